// read: numbered lines of one file, paged by offset and limit.
//
// The numbered text is streamed through a bounded head and a rolling tail,
// so a file of any size costs bounded memory while the result is exactly the
// cut of the whole numbered text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/tools/bound.h"
#include "engine/tools/file_common.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/tool_args.h"
#include "platform/fs/fs.h"
#include "platform/process.h"
#include "engine/tools/names.h"

namespace brevon::tools {

namespace {

class ReadTool : public Tool {
 public:
  explicit ReadTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {.Name = std::string(tools::names::kRead),
            .Description =
                "Read a file from the workspace. Returns the file with line numbers. Use offset and limit to page "
                "through a large file.",
            .Parameters = filetools::Schema({{"path", "string", "File path relative to the workspace root."},
                                             {"offset", "integer", "First line to return, 1-based."},
                                             {"limit", "integer", "Maximum number of lines to return."}},
                                            {"path"}),
            .ReadOnly = true};
  }

  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view raw) const override {
    std::string path;
    int64_t offset = 0, limit = 0;
    if (auto bad = ReadArguments("read", raw, {{"path", &path}, {"offset", &offset}, {"limit", &limit}})) return *bad;

    auto abs = ws_.Resolve(path);
    if (!abs) return ErrorResult("read: " + abs.error().message());
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) return ErrorResult(fmt::format("read: {} does not exist.", ws_.Display(*abs)));
    if (S_ISDIR(st.st_mode))
      return ErrorResult(fmt::format("read: {} is a directory; use glob to list it.", ws_.Display(*abs)));
    auto fd = ws_.OpenRegular(*abs, O_RDONLY);
    if (!fd && IsNotRegular(fd.error())) return ErrorResult(filetools::NotRegularText("read", ws_, *abs));
    if (!fd) return ErrorResult("read: " + fd.error().message());

    // Lines are numbered from 0 here; [first, last) are shown.
    const uint64_t first = offset <= 1 ? 0 : static_cast<uint64_t>(offset - 1);
    const uint64_t last = limit <= 0 ? std::numeric_limits<uint64_t>::max() : first + static_cast<uint64_t>(limit);
    platform::process::HeadTail out(static_cast<size_t>(kReadHead), static_cast<size_t>(kReadTail));
    uint64_t line = 0;
    bool at_line_start = true;
    auto emit = [&](std::string_view piece, bool ends_line) {
      if (line >= first && line < last) {
        if (at_line_start) out.Append(fmt::format("{}\t", line + 1));
        out.Append(piece);
        if (ends_line) out.Append("\n");
      }
      at_line_start = ends_line;
      if (ends_line) ++line;
    };
    std::string buf(1 << 16, '\0');
    for (;;) {
      if (ctx.Done()) return ErrorResult("read: " + ctx.Err()->message());
      ssize_t n = ::read(fd->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrorResult("read: " + platform::fs::OsError("read", *abs, errno).message());
      if (n == 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
        if (nl == nullptr) {
          emit(chunk, false);
          break;
        }
        const size_t len = static_cast<size_t>(nl - chunk.data());
        emit(chunk.substr(0, len), true);
        chunk.remove_prefix(len + 1);
      }
      // Nothing after the last shown line can change the result.
      if (line >= last) break;
    }
    // The piece after the last line end (empty after a final one) is a line.
    if (line < last) emit("", true);

    auto cut = out.Bound();
    Omitted omitted{std::string(kOmittedNone), 0, "bytes"};
    if (cut.cut) omitted = {std::string(kOmittedExact), static_cast<int64_t>(cut.omitted), "bytes"};
    return TextWithNotice(cut.text, omitted);
  }

 private:
  Workspace ws_;
};

}  // namespace

std::shared_ptr<Tool> NewReadTool(Workspace ws) { return std::make_shared<ReadTool>(std::move(ws)); }

}  // namespace brevon::tools
