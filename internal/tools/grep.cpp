// grep: lines matching a regular expression, in walk order, up to a bound.
//
// Files are streamed, never held whole: the binary probe looks at the first
// bytes, then the text is searched a buffer at a time. The buffer is scanned
// for candidate matches in one pass and each candidate's line is confirmed
// on its own, so the hits are exactly those of matching every line alone.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/tools/file_common.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/tool_args.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "platform/walk.h"

namespace brevon::tools {

namespace path = platform::path;

namespace {

// Patterns whose anchors mean "start/end of the text" (\A, \z, or ^ and $
// after multi-line mode is switched off) can't be searched across a whole
// buffer; they are matched line by line. Anything that merely looks like one
// (an escaped backslash before A, say) only costs speed.
bool NeedsLineByLine(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return true;
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    for (size_t i = at + 2; i < p.size() && p[i] != ')' && p[i] != ':'; ++i) {
      if (p[i] == 'm') return true;
    }
  }
  return false;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

class Matcher {
 public:
  explicit Matcher(const std::string& pattern) : line_(pattern, Quiet()) {
    if (line_.ok() && !NeedsLineByLine(pattern)) {
      // (?m): ^ and $ match at the line ends inside the buffer, as they do at
      // the ends of a line matched alone.
      auto buffer = std::make_unique<RE2>("(?m)" + pattern, Quiet());
      if (buffer->ok()) buffer_ = std::move(buffer);
    }
  }
  bool ok() const { return line_.ok(); }
  const std::string& error() const { return line_.error(); }

  bool MatchLine(std::string_view line) const {
    return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_);
  }

  // The start of the first line at or after `from` in text[0, end) (whole
  // lines, each ending in "\n" except possibly the last) that matches, or
  // npos.
  size_t FirstMatchingLine(std::string_view text, size_t from, size_t end) const {
    while (from < end) {
      size_t cand_start;
      if (buffer_) {
        re2::StringPiece m;
        if (!buffer_->Match(re2::StringPiece(text.data(), text.size()), from, end, RE2::UNANCHORED, &m, 1)) {
          return std::string_view::npos;
        }
        const size_t at = static_cast<size_t>(m.data() - text.data());
        // An empty match just past the last line end belongs to a line that
        // is not in this buffer yet.
        if (at >= end && text[end - 1] == '\n') return std::string_view::npos;
        // The line holding the match's start; a match starting on a "\n"
        // ends that line.
        cand_start = 0;
        if (at > 0) {
          const size_t nl = text.rfind('\n', at - 1);
          if (nl != std::string_view::npos) cand_start = nl + 1;
        }
        cand_start = std::max(cand_start, from);
      } else {
        cand_start = from;
      }
      const char* nl = static_cast<const char*>(std::memchr(text.data() + cand_start, '\n', end - cand_start));
      const size_t cand_end = nl ? static_cast<size_t>(nl - text.data()) : end;
      if (MatchLine(text.substr(cand_start, cand_end - cand_start))) return cand_start;
      from = cand_end + 1;
    }
    return std::string_view::npos;
  }

 private:
  RE2 line_;
  std::unique_ptr<RE2> buffer_;
};

class Search {
 public:
  Search(const Workspace& ws, const Matcher& m, const platform::Context& ctx) : ws_(ws), m_(m), ctx_(ctx) {}

  bool Full() const { return hits_.size() >= static_cast<size_t>(kGrepMaxHits); }
  bool Stopped() const { return Full() || ctx_.Done(); }
  std::vector<std::string>& hits() { return hits_; }

  // Searches one open file; `shown` is its display path.
  void File(int fd, const std::string& shown) {
    struct stat st{};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string buf;
    buf.resize(kChunk);
    size_t len = 0;
    bool eof = false;
    // The binary probe needs the first bytes in hand before any line counts.
    while (len < kGrepBinaryProbe && !eof) {
      if (!Fill(fd, buf, len, eof)) return;
    }
    if (std::memchr(buf.data(), '\0', std::min(len, kGrepBinaryProbe)) != nullptr) return;
    uint64_t line_no = 1;
    for (;;) {
      // Whole lines only, unless the file has ended.
      size_t end = len;
      if (!eof) {
        const void* last_nl = ::memrchr(buf.data(), '\n', len);
        if (last_nl == nullptr) {
          if (len == buf.size()) buf.resize(buf.size() * 2);  // one long line
          if (!Fill(fd, buf, len, eof)) return;
          continue;
        }
        end = static_cast<size_t>(static_cast<const char*>(last_nl) - buf.data()) + 1;
      }
      std::string_view text(buf.data(), len);
      size_t pos = 0;
      while (pos < end) {
        size_t hit = m_.FirstMatchingLine(text, pos, end);
        if (hit == std::string_view::npos) break;
        line_no += static_cast<uint64_t>(std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(hit), '\n'));
        const char* nl = static_cast<const char*>(std::memchr(text.data() + hit, '\n', end - hit));
        const size_t line_end = nl ? static_cast<size_t>(nl - text.data()) : end;
        hits_.push_back(fmt::format("{}:{}:", shown, line_no));
        hits_.back().append(text.substr(hit, line_end - hit));
        if (Full()) return;
        pos = line_end + 1;
        ++line_no;
      }
      if (pos < end) {
        line_no += static_cast<uint64_t>(std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(end), '\n'));
      }
      if (eof) {
        // The piece after the last line end (empty after a final one) is a
        // line of its own.
        if (end == len && (len == 0 || buf[len - 1] == '\n') && m_.MatchLine("")) {
          hits_.push_back(fmt::format("{}:{}:", shown, line_no));
        }
        return;
      }
      if (ctx_.Done()) return;
      std::memmove(buf.data(), buf.data() + end, len - end);
      len -= end;
      if (!Fill(fd, buf, len, eof)) return;
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  // false when the file cannot be read any further (it is passed over).
  static bool Fill(int fd, std::string& buf, size_t& len, bool& eof) {
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      return true;
    }
  }

  const Workspace& ws_;
  const Matcher& m_;
  const platform::Context& ctx_;
  std::vector<std::string> hits_;
};

class GrepTool : public Tool {
 public:
  explicit GrepTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {"grep",
            "Search file contents with a regular expression. Returns path:line:text for each match, up to a bounded "
            "number of hits.",
            filetools::Schema({{"pattern", "string", "Regular expression to search for."},
                               {"path", "string", "Optional subdirectory or file to search."},
                               {"ignore_case", "boolean", "Match case-insensitively."}},
                              {"pattern"}),
            false, true};
  }

  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view raw) const override {
    std::string pattern, where;
    bool ignore_case = false;
    if (auto bad = ReadArguments("grep", raw, {{"pattern", &pattern}, {"path", &where}, {"ignore_case", &ignore_case}})) {
      return *bad;
    }

    const Matcher matcher(ignore_case ? "(?i)" + pattern : pattern);
    if (!matcher.ok()) return ErrorResult("grep: invalid regular expression: " + matcher.error());
    auto start = ws_.Resolve(where);
    if (!start) return ErrorResult("grep: " + start.error().message());

    Search search(ws_, matcher, ctx);
    struct stat st{};
    if (::lstat(start->c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (auto fd = ws_.Open(*start, O_RDONLY | O_NONBLOCK)) search.File(fd->get(), ws_.Display(*start));
      } else if (path::Base(*start) != ".git") {
        Walk(*start, search);
      }
    }
    if (ctx.Done()) return ErrorResult("grep: " + ctx.Err()->message());
    auto& hits = search.hits();
    if (hits.empty()) return Text(fmt::format("No matches for {}.", platform::Quote(pattern)));
    std::string text;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(hits[i]);
    }
    Omitted omitted{std::string(search.Full() ? kOmittedUnknown : kOmittedNone), 0, "hits"};
    return TextWithNotice(text, omitted);
  }

 private:
  void Walk(const std::string& start, Search& search) const {
    (void)platform::walk::Walk(start, [&](const platform::walk::Entry& e) {
      if (search.Stopped()) return platform::walk::Action::kStop;
      if (e.type == platform::walk::Type::kDir) {
        return e.name == ".git" ? platform::walk::Action::kSkip : platform::walk::Action::kContinue;
      }
      const std::string abs = start + "/" + std::string(e.rel);
      if (e.type == platform::walk::Type::kSymlink) {
        // Read through a link only when it leads to a file inside the
        // workspace: grep never shows what read would refuse.
        auto target = path::EvalSymlinks(abs);
        if (!target) return platform::walk::Action::kContinue;
        auto rel = path::Rel(ws_.Root(), *target);
        if (!rel || !path::IsLocalRel(*rel)) return platform::walk::Action::kContinue;
        if (auto fd = ws_.Open(*target, O_RDONLY | O_NONBLOCK)) search.File(fd->get(), ws_.Display(abs));
        return platform::walk::Action::kContinue;
      }
      std::string name(e.name);
      int fd = ::openat(e.dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return platform::walk::Action::kContinue;
      search.File(fd, ws_.Display(abs));
      ::close(fd);
      return platform::walk::Action::kContinue;
    });
  }

  Workspace ws_;
};

}  // namespace

std::shared_ptr<Tool> NewGrepTool(Workspace ws) { return std::make_shared<GrepTool>(std::move(ws)); }

}  // namespace brevon::tools
