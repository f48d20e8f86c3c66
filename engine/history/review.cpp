// The review log beside each session file: one record per line, appended
// and synced; read back as one record per turn.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "engine/history/files.h"
#include "engine/history/store.h"
#include "platform/fs/confined.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace brevon::history {

namespace json = platform::json;
namespace fs = platform::fs;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::confined::Fd;

Status Project::AppendReview(std::string_view id, const Review& review) const {
  if (auto bad = detail::RefuseBadID(id); !bad) return bad;
  const std::string p = ReviewPath(id);
  Fd fd(::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(platform::Wrap("store: opening review log", fs::OsError("open", p, errno)));
  // A record torn by a crash would swallow this one and every later one.
  // One short only of its newline is read as it is, and is kept.
  auto whole = [](std::string_view last) {
    auto v = json::Parse(last);
    return v.has_value() && ReviewFromJson(*v).has_value();
  };
  if (auto cut = detail::CutTornTail(fd.get(), p, whole); !cut)
    return Fail(platform::Wrap("store: opening review log", cut.error()));
  std::string line = json::Encode(ToJson(review));
  line.push_back('\n');
  if (auto w = detail::WriteAll(fd.get(), line, p); !w) return Fail(platform::Wrap("store: writing review", w.error()));
  if (::fsync(fd.get()) != 0) return Fail(platform::Wrap("store: syncing review log", fs::OsError("sync", p, errno)));
  return platform::Ok();
}

Result<std::vector<Review>> Project::Reviews(std::string_view id) const {
  if (auto bad = detail::RefuseBadID(id); !bad) return Fail(bad.error());
  const std::string p = ReviewPath(id);
  std::vector<Review> out;
  auto opened = fs::OpenRegular(AT_FDCWD, p.c_str(), p);
  if (!opened) {
    if (fs::IsNotExist(opened.error())) return out;
    return Fail(platform::Wrap("store: opening review log", opened.error()));
  }
  const Fd fd = std::move(*opened);
  std::unordered_map<std::string, size_t> index;
  // A turn's record holds every tool call's arguments and output, so it is
  // read up to the same length as a session's lines; a longer line is
  // damage and is skipped.
  detail::LineReader reader(fd.get(), p);
  std::string_view line;
  for (;;) {
    auto next = reader.Read(line);
    if (next == detail::LineReader::Next::kEnd) break;
    if (next == detail::LineReader::Next::kError)
      return Fail(platform::Wrap("store: reading review log", reader.error()));
    if (next == detail::LineReader::Next::kTooLong) {
      // One oversized record must not cost the turns after it.
      reader.SkipLine();
      continue;
    }
    line = platform::utf8::TrimSpace(line);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v) break;
    auto r = ReviewFromJson(*v);
    if (!r) break;
    std::string key = r->TurnID.empty() ? fmt::format("assistant-{}", r->AssistantSeq) : r->TurnID;
    auto [it, fresh] = index.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(*r));
    } else {
      out[it->second] = std::move(*r);
    }
  }
  return out;
}

}  // namespace brevon::history
