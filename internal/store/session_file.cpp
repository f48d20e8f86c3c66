// Session files: one JSON record per line, appended and synced; replayed
// into a fresh event log; summarised for listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/session/message_json.h"
#include "internal/store/common_line.h"
#include "internal/store/files.h"
#include "internal/store/records.h"
#include "internal/store/replay.h"
#include "internal/store/store.h"
#include "platform/confined.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace brevon::store {

namespace json = platform::json;
namespace fs = platform::fs;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::confined::Fd;

// Maps an id to a file name made only of ASCII letters, digits, "-" and "_", so neither "/" nor
// "." can reach the path. The mapping is not one to one: "a/b" and "a.b" both give "a-b".
std::string SessionFileStem(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "-" per character, however many bytes it takes.
    out.push_back('-');
    // The minimum of 1 keeps the loop moving even if the decoder reports size 0. A two-byte "é"
    // advances by 2 and leaves one "-".
    i += std::max<size_t>(1, platform::utf8::DecodeRune(id, i).size);
  }
  return out;
}

// A valid id is one that SessionFileStem leaves unchanged, so two valid ids never share a file.
// Empty needs its own test because its stem equals itself. The length is in bytes, which is the
// character count for ids that also pass the alphabet test.
Status CheckSessionID(std::string_view id) {
  if (id.empty()) return Fail("a session id is required");
  if (id.size() > kMaxSessionID) {
    return Fail(platform::Errorf("a session id is at most {} characters long; this one has {}", kMaxSessionID, id.size()));
  }
  if (SessionFileStem(id) != id) return Fail(R"(a session id may hold only ASCII letters, digits, "-" and "_")");
  return platform::Ok();
}

namespace internal {

// Adds the "store: " prefix while keeping the original error as the wrapped cause.
Status RefuseBadID(std::string_view id) {
  auto st = CheckSessionID(id);
  if (!st) return Fail(platform::WrapErrorf(st.error(), "store: {}", st.error()));
  return st;
}

}  // namespace internal

// Folds the id silently, so Append, Load and Delete call RefuseBadID first; otherwise different
// ids could land on one file.
std::string Project::SessionPath(std::string_view id) const {
  return dir_ + "/sessions/" + SessionFileStem(id) + ".jsonl";
}

// This name also ends in ".jsonl", which is why Sessions has to exclude it explicitly.
std::string Project::ReviewPath(std::string_view id) const {
  return dir_ + "/sessions/" + SessionFileStem(id) + ".review.jsonl";
}

// Success means the whole batch was written and synced. Failure does not mean nothing was written:
// if fsync fails, the lines have already gone to the file. An empty batch returns before the id
// check and creates no file.
Status Project::Append(std::string_view id, std::span<const session::Event> events) const {
  if (events.empty()) return platform::Ok();
  if (auto bad = internal::RefuseBadID(id); !bad) return bad;
  const std::string p = SessionPath(id);
  // Appending alone would need only write access; the descriptor is also handed to CutTornTail.
  // Mode 0600 applies only when the file is created.
  Fd fd(::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    auto e = fs::OsError("open", p, errno);
    return Fail(platform::WrapErrorf(e, "store: opening {}: {}", p, e));
  }
  // Must come before the first write: O_APPEND would otherwise join the new record to an
  // unfinished last line and spoil both.
  if (auto cut = internal::CutTornTail(fd.get(), p); !cut) {
    return Fail(platform::WrapErrorf(cut.error(), "store: repairing {}: {}", p, cut.error()));
  }
  internal::BufferedWriter w(fd.get(), p);
  std::string line;
  for (const session::Event& ev : events) {
    // EncodeEvent appends, so the buffer is emptied for each event.
    line.clear();
    if (auto enc = internal::EncodeEvent(ev, line); !enc) return enc;
    line.push_back('\n');
    if (auto s = w.Write(line); !s) {
      return Fail(platform::WrapErrorf(s.error(), "store: writing event {}: {}", ev.Seq, s.error()));
    }
  }
  // Flush has to precede fsync, which covers only bytes the kernel already has, not those still
  // held by the writer.
  if (auto s = w.Flush(); !s) return Fail(platform::WrapErrorf(s.error(), "store: flushing {}: {}", p, s.error()));
  if (::fsync(fd.get()) != 0) {
    auto e = fs::OsError("sync", p, errno);
    return Fail(platform::WrapErrorf(e, "store: syncing {}: {}", p, e));
  }
  return platform::Ok();
}

// Opens without O_CREAT, so a session that was never written is an error rather than an empty log.
// A failed replay returns no partial log.
Result<std::shared_ptr<session::Log>> Project::Load(std::string_view id) const {
  if (auto bad = internal::RefuseBadID(id); !bad) return Fail(bad.error());
  const std::string p = SessionPath(id);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    auto e = fs::OsError("open", p, errno);
    return Fail(platform::WrapErrorf(e, "store: opening {}: {}", p, e));
  }
  auto log = session::New();
  if (auto st = internal::Replay(fd.get(), p, *log); !st) return Fail(st.error());
  return log;
}

namespace {

// Opening of a header that FirstText drops from previews.
constexpr std::string_view kTeamPrefix = "[Redoreroru ZOR Idiv (Beta):";

struct Summary {
  int64_t events = 0;
  std::string preview;
};

// Has no failure result: when reading or decoding stops early, the count and preview so far are
// the answer.
Summary Summarise(int fd, const std::string& p) {
  Summary s;
  internal::LineReader reader(fd, p);
  std::string_view line;
  internal::CommonLine common;
  for (;;) {
    const auto next = reader.Read(line);
    if (next == internal::LineReader::Next::kTooLong) {
      // Loading shows it as left out; it still counts.
      reader.SkipLine();
      ++s.events;
      continue;
    }
    if (next != internal::LineReader::Next::kLine) break;
    // A false result sends the line on to the full decoder, which decides whether it is a record
    // at all.
    if (internal::DecodeCommonLine(line, common, /*want_message=*/false)) {
      ++s.events;
      // The emptiness test lets a later user message supply the preview when earlier ones had no
      // text.
      if (s.preview.empty() && common.type == session::kUserMessage) s.preview = internal::FirstText(common.message);
      continue;
    }
    auto rec = internal::DecodeRecordLine(line);
    if (!rec) {
      // Any other decoding error ends the count at this line.
      if (!json::NestedTooDeep(rec.error())) break;
      ++s.events;  // nested too deeply to read, left out when loaded
      continue;
    }
    // Counted before the preview is tried, so a user message with an unusable payload still
    // counts.
    ++s.events;
    if (!s.preview.empty() || rec->type != session::kUserMessage || rec->payload == nullptr) continue;
    auto msg = session::MessageFromJson(*rec->payload);
    if (!msg) continue;
    s.preview = internal::FirstText(*msg);
  }
  return s;
}

}  // namespace

namespace internal {

// Uses the first non-empty text block and folds its whitespace: "fix  the\nbug" becomes "fix the
// bug". A block of spaces alone is still chosen and gives an empty preview; later blocks are not
// tried.
std::string FirstText(const session::Message& m) {
  const session::Block* block = nullptr;
  for (const session::Block& b : m.Content) {
    if (b.Type == "text" && !b.Text.empty()) {
      block = &b;
      break;
    }
  }
  if (block == nullptr) return "";
  std::string_view text = block->Text;
  if (text.size() >= kTeamPrefix.size() && text.starts_with(kTeamPrefix)) {
    // The 3 steps over "]" and both newlines. Without that ending the text is kept whole.
    if (auto end = text.find("]\n\n"); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  std::string folded;
  for (std::string_view word : platform::utf8::Fields(text)) {
    if (!folded.empty()) folded.push_back(' ');
    folded.append(word);
  }
  // Counted in runes so that the cut never splits a character: 120 runes stay as they are, 121
  // become the first 120 plus "...".
  if (platform::utf8::RuneCount(folded) > 120) {
    std::string cut(platform::utf8::TruncateRunes(folded, 120));
    cut.append("...");
    return cut;
  }
  return folded;
}

}  // namespace internal

// Only a failure to read the folder fails the listing; trouble with a single file affects that
// entry alone.
Result<std::vector<Info>> Project::Sessions() const {
  const std::string dir = dir_ + "/sessions";
  auto names = internal::DirNames(dir, [](const struct dirent& e) {
    std::string_view n = e.d_name;
    return e.d_type != DT_DIR && n.ends_with(".jsonl") && !n.ends_with(".review.jsonl");
  });
  if (!names) return Fail(names.error());
  std::vector<Info> out;
  for (const std::string& name : *names) {
    const std::string p = dir + "/" + name;
    struct stat st{};
    // Some file systems do not report a type in d_type, so folders are ruled out again here. A
    // file removed since the folder was read is skipped.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Info info;
    info.ID = name.substr(0, name.size() - std::string_view(".jsonl").size());
    info.Updated = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file that cannot be opened is still listed, without a count or preview.
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
      Summary s = Summarise(fd.get(), p);
      info.Events = s.events;
      info.Preview = std::move(s.preview);
    }
    out.push_back(std::move(info));
  }
  // Newest first; the stable sort keeps equal times in the order DirNames gave.
  std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.Updated > b.Updated; });
  return out;
}

// A file already gone counts as removed, so deleting twice succeeds, and a call that failed on the
// review log can be repeated.
Status Project::Delete(std::string_view id) const {
  if (auto bad = internal::RefuseBadID(id); !bad) return bad;
  const std::string p = SessionPath(id);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    auto e = fs::OsError("remove", p, errno);
    return Fail(platform::WrapErrorf(e, "store: removing session {}: {}", id, e));
  }
  const std::string r = ReviewPath(id);
  if (::unlink(r.c_str()) != 0 && errno != ENOENT) {
    auto e = fs::OsError("remove", r, errno);
    return Fail(platform::WrapErrorf(e, "store: removing review log for session {}: {}", id, e));
  }
  return platform::Ok();
}

}  // namespace brevon::store
