// Session files: one JSON record per line, appended and synced; replayed
// into a fresh event log; summarised for listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/conversation/message_json.h"
#include "engine/history/common_line.h"
#include "engine/history/files.h"
#include "engine/history/records.h"
#include "engine/history/replay.h"
#include "engine/history/store.h"
#include "platform/fs/confined.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"

namespace brevon::history {

namespace json = platform::json;
namespace fs = platform::fs;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::confined::Fd;

// Bytes outside ASCII letters, digits, "-" and "_" are replaced character by character, so "a b/c"
// gives "a-b-c" and "../x" gives "---x". Different ids can share a stem, which is why
// CheckSessionID accepts only an id that equals its own stem.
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
    // The minimum step of one byte keeps the loop moving even if the decoder reports a size of
    // zero.
    i += std::max<size_t>(1, platform::utf8::DecodeRune(id, i).size);
  }
  return out;
}

// An accepted id is its own file stem, so two different accepted ids cannot end up in one file.
// The length is counted in bytes, which equals characters for an id that passes the last test.
Status CheckSessionID(std::string_view id) {
  if (id.empty()) return Fail("a session id is required");
  if (id.size() > kMaxSessionID) {
    return Fail(
        platform::Errorf("a session id is at most {} characters long; this one has {}", kMaxSessionID, id.size()));
  }
  if (SessionFileStem(id) != id) return Fail(R"(a session id may hold only ASCII letters, digits, "-" and "_")");
  return platform::Ok();
}

namespace detail {

// Append, Load and Delete call this before they touch the disk; it puts the "store: " prefix on
// the refusal.
Status RefuseBadID(std::string_view id) {
  auto st = CheckSessionID(id);
  if (!st) return Fail(platform::WrapErrorf(st.error(), "store: {}", st.error()));
  return st;
}

}  // namespace detail

std::string Project::SessionPath(std::string_view id) const {
  return dir_ + "/sessions/" + SessionFileStem(id) + ".jsonl";
}

// This name ends in ".jsonl" too, so Sessions has to filter it out. It cannot clash with a
// session's own file, because an accepted id holds no ".".
std::string Project::ReviewPath(std::string_view id) const {
  return dir_ + "/sessions/" + SessionFileStem(id) + ".review.jsonl";
}

// An empty batch returns before the open, so it leaves no empty session file behind. Otherwise the
// events are written in the order given, without sorting or checking their numbers.
Status Project::Append(std::string_view id, std::span<const conversation::Event> events) const {
  if (events.empty()) return platform::Ok();
  if (auto bad = detail::RefuseBadID(id); !bad) return bad;
  const std::string p = SessionPath(id);
  Fd fd(::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    auto e = fs::OsError("open", p, errno);
    return Fail(platform::WrapErrorf(e, "store: opening {}: {}", p, e));
  }
  // A line left unfinished by a crash is ended, not cut away: whatever it
  // holds stays in the file as it was, and loading passes over it.
  if (auto ended = detail::EndLastLine(fd.get(), p); !ended) {
    return Fail(platform::WrapErrorf(ended.error(), "store: ending the last line of {}: {}", p, ended.error()));
  }
  detail::BufferedWriter w(fd.get(), p);
  std::string line;
  for (const conversation::Event& ev : events) {
    line.clear();
    // A payload that cannot be encoded ends the call without the flush below, so lines still in
    // the buffer are not written by this function.
    if (auto enc = detail::EncodeEvent(ev, line); !enc) return enc;
    line.push_back('\n');
    if (auto s = w.Write(line); !s) {
      return Fail(platform::WrapErrorf(s.error(), "store: writing event {}: {}", ev.Seq, s.error()));
    }
  }
  // The flush has to come before fsync, which covers only bytes already handed to the kernel.
  // Success is reported only after both.
  if (auto s = w.Flush(); !s) return Fail(platform::WrapErrorf(s.error(), "store: flushing {}: {}", p, s.error()));
  if (::fsync(fd.get()) != 0) {
    auto e = fs::OsError("sync", p, errno);
    return Fail(platform::WrapErrorf(e, "store: syncing {}: {}", p, e));
  }
  return platform::Ok();
}

// The stored records are replayed into a new log, so a failure leaves no half-filled log with the
// caller. The notes are optional and are set only when the replay succeeds.
Result<std::shared_ptr<conversation::Log>> Project::Load(std::string_view id, LoadNotes* notes) const {
  if (auto bad = detail::RefuseBadID(id); !bad) return Fail(bad.error());
  const std::string p = SessionPath(id);
  auto fd = fs::OpenRegular(AT_FDCWD, p.c_str(), p);
  if (!fd) return Fail(platform::WrapErrorf(fd.error(), "store: opening {}: {}", p, fd.error()));
  auto log = conversation::New();
  detail::ReplayNotes replayed;
  if (auto st = detail::Replay(fd->get(), p, *log, &replayed); !st) return Fail(st.error());
  if (notes != nullptr) notes->Damaged = replayed.damaged;
  return log;
}

namespace {

constexpr std::string_view kTeamPrefix = "[Redoreroru ZOR Idiv (Beta):";

// A line adds to one of the two counts at most; blank lines add to neither.
struct Summary {
  int64_t events = 0;
  int64_t damaged = 0;
  std::string preview;
};

// Counts what a listing shows without replaying, so a file that Load refuses can still be
// summarised. Each line is tried with DecodeCommonLine first and goes through DecodeRecordLine
// only when that declines it. A Resume call marks a line that holds a record, which separates
// damage inside the file from damage at its end.
Summary Summarise(int fd, const std::string& p) {
  Summary s;
  detail::LineReader reader(fd, p);
  std::string_view line;
  detail::CommonLine common;
  detail::DamageSkip damage;
  for (;;) {
    const auto next = reader.Read(line);
    if (next == detail::LineReader::Next::kTooLong) {
      // Loading shows it as left out; it still counts.
      reader.SkipLine();
      damage.Resume(std::nullopt, 0);
      ++s.events;
      continue;
    }
    if (next != detail::LineReader::Next::kLine) break;
    if (detail::DecodeCommonLine(line, common, /*want_message=*/false)) {
      damage.Resume(std::nullopt, 0);
      ++s.events;
      // The preview stays empty when a user message yields no text, so a blank first prompt lets a
      // later one supply it.
      if (s.preview.empty() && common.type == conversation::kUserMessage) s.preview = detail::FirstText(common.message);
      continue;
    }
    auto rec = detail::DecodeRecordLine(line);
    if (!rec) {
      if (json::NestedTooDeep(rec.error())) {
        damage.Resume(std::nullopt, 0);
        ++s.events;  // nested too deeply to read, left out when loaded
      } else if (!platform::utf8::TrimSpace(line).empty()) {
        damage.Damaged();  // passed over when loaded
      }
      continue;
    }
    damage.Resume(std::nullopt, 0);
    ++s.events;
    // The event is already counted here, so a payload that does not decode costs only the preview.
    if (!s.preview.empty() || rec->type != conversation::kUserMessage || rec->payload == nullptr) continue;
    auto msg = conversation::MessageFromJson(*rec->payload);
    if (!msg) continue;
    s.preview = detail::FirstText(*msg);
  }
  s.damaged = damage.passed();
  return s;
}

}  // namespace

namespace detail {

// Picks the first non-empty text block, drops a leading team header, folds each run of white space
// into one space and shortens the result to 120 characters plus "...".
std::string FirstText(const conversation::Message& m) {
  const conversation::Block* block = nullptr;
  for (const conversation::Block& b : m.Content) {
    if (b.Type == "text" && !b.Text.empty()) {
      block = &b;
      break;
    }
  }
  if (block == nullptr) return "";
  std::string_view text = block->Text;
  if (text.size() >= kTeamPrefix.size() && text.starts_with(kTeamPrefix)) {
    // The header is cut through its closing "]" and the two newlines, three bytes past the match.
    // Without that ending the text is kept whole.
    if (auto end = text.find("]\n\n"); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  std::string folded;
  for (std::string_view word : platform::utf8::Fields(text)) {
    if (!folded.empty()) folded.push_back(' ');
    folded.append(word);
  }
  // Length is measured in runes, not bytes, so the cut cannot split a multi-byte character.
  if (platform::utf8::RuneCount(folded) > 120) {
    std::string cut(platform::utf8::TruncateRunes(folded, 120));
    cut.append("...");
    return cut;
  }
  return folded;
}

}  // namespace detail

// Lists session files by modification time, newest first; those with equal times keep the order
// DirNames gave.
Result<std::vector<Info>> Project::Sessions() const {
  const std::string dir = dir_ + "/sessions";
  auto names = detail::DirNames(dir, [](const struct dirent& e) {
    std::string_view n = e.d_name;
    return e.d_type != DT_DIR && n.ends_with(".jsonl") && !n.ends_with(".review.jsonl");
  });
  if (!names) return Fail(names.error());
  std::vector<Info> out;
  for (const std::string& name : *names) {
    const std::string p = dir + "/" + name;
    struct stat st {};
    // The type is checked again here because some file systems do not fill in d_type. A file that
    // vanished since the directory was read is skipped.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Info info;
    info.ID = name.substr(0, name.size() - std::string_view(".jsonl").size());
    info.Updated =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file that cannot be opened stays in the list with its id and time, but without counts or a
    // preview.
    if (auto fd = fs::OpenRegular(AT_FDCWD, p.c_str(), p)) {
      Summary s = Summarise(fd->get(), p);
      info.Events = s.events;
      info.Damaged = s.damaged;
      info.Preview = std::move(s.preview);
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.Updated > b.Updated; });
  return out;
}

// A missing file counts as removed, so a call that failed on the review log can be repeated after
// the session file is gone.
Status Project::Delete(std::string_view id) const {
  if (auto bad = detail::RefuseBadID(id); !bad) return bad;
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

}  // namespace brevon::history
