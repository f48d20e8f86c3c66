#include "engine/history/replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/conversation/event.h"
#include "engine/history/common_line.h"
#include "engine/history/files.h"
#include "engine/history/records.h"
#include "engine/history/store.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/lock.h"
#include "platform/pool.h"
#include "platform/text/utf8.h"
#include "platform/thread_annotations.h"

namespace brevon::history::detail {

namespace json = platform::json;
using platform::Fail;
using platform::Status;

namespace {

constexpr std::string_view kTooLarge = "(Left out: this part of the conversation is too large to load.)";

// Room read past a stretch for the end of its last line, which is usually
// short; a longer one grows the buffer.
constexpr size_t kOverhang = size_t{16} << 10;
// Workers beyond this gain little: appending on the calling thread is then
// what bounds the speed.
constexpr unsigned kMaxWorkers = 4;

// Event types are a handful of constants; matching them saves an
// allocation per line, since most are longer than a short string holds.
std::string_view KnownType(std::string_view t) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      conversation::kSystemMessage,    conversation::kDeveloperMessage, conversation::kUserMessage,
      conversation::kAssistantMessage, conversation::kToolResult,       conversation::kCompactionReplace,
      conversation::kUsageReport,      conversation::kActivity,         conversation::kActivityOwner};
  for (std::string_view k : kKnown) {
    if (k == t) return k;
  }
  return {};
}

// What one line comes to.
struct Decoded {
  enum class Kind : uint8_t { kEvent, kDamage, kFail };
  Kind kind = Kind::kEvent;
  // The line's own number for a decoded event. A stand-in has none: its
  // failure to append names the log's length, as it always has.
  std::optional<int64_t> seq;
  std::string_view known_type;  // one of the constants, or empty
  std::string other_type;
  conversation::Payload payload;
  std::optional<conversation::SurfaceOp> surface;
  std::optional<platform::Error> error;  // for kFail

  std::string_view type() const { return known_type.empty() ? std::string_view(other_type) : known_type; }
  void SetType(std::string&& t) {
    known_type = KnownType(t);
    if (known_type.empty()) other_type = std::move(t);
  }
};

Decoded FromStandIn(StandIn&& s) {
  Decoded d;
  d.SetType(std::move(s.type));
  d.payload = std::move(s.payload);
  d.surface = s.surface;
  return d;
}

// One thread's working space for decoding lines.
class Decoder {
 public:
  // `line` is trimmed and not empty.
  Decoded Line(std::string_view line) {
    Decoded d;
    if (DecodeCommonLine(line, common_)) {
      d.seq = common_.seq;
      d.SetType(std::move(common_.type));
      d.payload = conversation::Payload(std::move(common_.message));
      d.surface = common_.surface;
      return d;
    }
    auto rec = DecodeRecordLine(line);
    if (!rec) {
      // A whole record nested deeper than JSON is read (a model's tool-call
      // arguments can be) is left out, not taken for damage at the end.
      if (auto stand_in = LeftOutTooDeep(rec.error(), line)) {
        return FromStandIn(std::move(*stand_in));
      }
      d.kind = Decoded::Kind::kDamage;
      return d;
    }
    auto payload = DecodePayload(rec->type, rec->payload, line);
    if (!payload) {
      d.kind = Decoded::Kind::kFail;
      d.error =
          platform::WrapErrorf(payload.error(), "store: decoding the payload of {}: {}", rec->type, payload.error());
      return d;
    }
    d.seq = rec->seq;
    d.SetType(std::move(rec->type));
    d.payload = std::move(*payload);
    d.surface = rec->surface;
    return d;
  }

 private:
  CommonLine common_;
};

// Where a replay stands between lines, carried from one stretch to the
// next and into the line-by-line reading.
struct Progress {
  Status status = platform::Ok();
  DamageSkip damage;
};

// Appends one decoded line, or notes a damaged one. False when the reading
// ends here, with `p.status` set to the failure.
bool Apply(Decoded& d, conversation::Log& log, Progress& p) {
  if (d.kind == Decoded::Kind::kDamage) {
    p.damage.Damaged();
    return true;
  }
  if (d.kind == Decoded::Kind::kFail) {
    p.status = Fail(*d.error);
    return false;
  }
  for (int64_t k = p.damage.Resume(d.seq, log.Len()); k > 0; --k) {
    if (auto placed = log.Restore(kDamagedRecord, {}, std::nullopt); !placed) {
      p.status = Fail(platform::WrapErrorf(placed.error(), "store: replaying event {}: {}", log.Len(), placed.error()));
      return false;
    }
  }
  auto appended = log.Restore(d.type(), std::move(d.payload), d.surface);
  if (!appended) {
    p.status = Fail(platform::WrapErrorf(appended.error(), "store: replaying event {}: {}", d.seq ? *d.seq : log.Len(),
                                         appended.error()));
    return false;
  }
  return true;
}

Status Finish(Progress& p, ReplayNotes* notes) {
  if (notes != nullptr) notes->damaged = p.damage.passed();
  return p.status;
}

Status LineByLine(int fd, const std::string& path, conversation::Log& log, Progress& progress);

}  // namespace

Status ReplayLineByLine(int fd, const std::string& path, conversation::Log& log, ReplayNotes* notes) {
  Progress progress;
  if (auto st = LineByLine(fd, path, log, progress); !st) return st;
  return Finish(progress, notes);
}

namespace {

Status LineByLine(int fd, const std::string& path, conversation::Log& log, Progress& progress) {
  LineReader reader(fd, path);
  Decoder decoder;
  std::string_view line;
  std::string tail;
  for (;;) {
    auto next = reader.Read(line);
    if (next == LineReader::Next::kEnd) return progress.status;
    if (next == LineReader::Next::kTooLong) {
      const std::string head(line.substr(0, kKeptTail));
      reader.SkipLine(&tail);
      auto stand_in = LeftOut(head, tail, kTooLarge);
      if (!stand_in) return Fail(platform::Errorf("store: reading {}: bufio.Scanner: token too long", path));
      Decoded d = FromStandIn(std::move(*stand_in));
      if (!Apply(d, log, progress)) return progress.status;
      continue;
    }
    if (next == LineReader::Next::kError) {
      return Fail(platform::WrapErrorf(reader.error(), "store: reading {}: {}", path, reader.error()));
    }
    line = platform::utf8::TrimSpace(line);
    if (line.empty()) continue;
    Decoded d = decoder.Line(line);
    if (!Apply(d, log, progress)) return progress.status;
  }
}

}  // namespace

namespace {

// One stretch of the file and what a worker made of it. A line belongs to
// the stretch it starts in, and is read to its end even when that lies
// beyond the stretch.
struct Batch {
  off_t start = 0;
  off_t end = 0;
  std::string buf;
  std::vector<Decoded> out;
  // Just past the last line the stretch owns; unset when none starts in it.
  std::optional<off_t> next_line;
  // Where the line-by-line reading must take over: a line too long to
  // batch, or one that could not be read, starts there. `out` holds the
  // lines before it.
  std::optional<off_t> hand_over;
  // Nothing could be read: the reading takes over where the lines before
  // this stretch ended.
  bool failed = false;
  bool ready = false;  // guarded by Workers::mu_
};

// Reads `n` bytes at `at` into `to`; fewer only at the end of the file.
// -1 on a read error.
ssize_t ReadAt(int fd, char* to, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, to + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Reads the batch's stretch and decodes the lines it owns.
void Fill(int fd, Decoder& decoder, Batch& b) {
  b.out.clear();
  b.next_line.reset();
  b.hand_over.reset();
  b.failed = false;
  // One byte before the stretch tells whether a line starts at its first.
  const off_t from = b.start == 0 ? 0 : b.start - 1;
  const size_t want = static_cast<size_t>(b.end - from);
  if (b.buf.size() < want + kOverhang) b.buf.resize(want + kOverhang);
  const ssize_t n = ReadAt(fd, b.buf.data(), want, from);
  if (n < 0) {
    b.failed = true;
    return;
  }
  size_t len = static_cast<size_t>(n);
  bool eof = len < want;
  size_t cursor = 0;  // where the next owned line starts, in `buf`
  if (b.start != 0) {
    // Lines that start before the stretch's last byte... (file offsets
    // start-1 … end-2 hold the "\n" before them).
    const size_t limit = std::min(len, want - 1);
    const auto* nl = static_cast<const char*>(std::memchr(b.buf.data(), '\n', limit));
    if (nl == nullptr) return;  // a line from an earlier stretch covers it all
    cursor = static_cast<size_t>(nl - b.buf.data()) + 1;
  }
  size_t scanned = cursor;  // no "\n" in [cursor, scanned)
  while (from + static_cast<off_t>(cursor) < b.end) {
    const auto* nl = static_cast<const char*>(std::memchr(b.buf.data() + scanned, '\n', len - scanned));
    if (nl == nullptr && !eof) {
      if (len - cursor >= kMaxBatchedLine) {
        b.hand_over = from + static_cast<off_t>(cursor);
        return;
      }
      // Never past the batched length, so that a longer line is always
      // handed over rather than read here by chance.
      if (b.buf.size() == len) b.buf.resize(std::min(2 * len, cursor + kMaxBatchedLine));
      const size_t room = std::min(b.buf.size(), cursor + kMaxBatchedLine) - len;
      const ssize_t more = ReadAt(fd, b.buf.data() + len, room, from + static_cast<off_t>(len));
      if (more < 0) {
        b.hand_over = from + static_cast<off_t>(cursor);
        return;
      }
      scanned = len;
      len += static_cast<size_t>(more);
      eof = static_cast<size_t>(more) < room;
      continue;
    }
    // A line, or what is left at the end of the file, which is one too.
    const size_t stop = nl != nullptr ? static_cast<size_t>(nl - b.buf.data()) : len;
    const std::string_view line = platform::utf8::TrimSpace(std::string_view(b.buf.data() + cursor, stop - cursor));
    if (!line.empty()) b.out.push_back(decoder.Line(line));
    cursor = nl != nullptr ? stop + 1 : len;
    scanned = cursor;
    if (nl == nullptr) break;
  }
  b.next_line = from + static_cast<off_t>(cursor);
}

// Reads and decodes submitted batches, in any order, on up to `n` tasks of
// the worker pool at once. Owned by one call of ReplayBatched, which alone
// submits and waits; the destructor waits for the tasks under way. A task
// reads queued batches until none is left and ends; the next submission
// starts another. Nobody waits for a task to begin: the caller reads a
// batch whose turn has come itself when it is still queued.
class Workers {
 public:
  Workers(int fd, unsigned n) : fd_(fd), n_(n) {}
  ~Workers() { (void)tasks_.Wait(platform::Context::Background()); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t size() const { return n_; }

  void Submit(Batch& b) {
    bool start = false;
    {
      std::scoped_lock lock(mu_);
      b.ready = false;
      queue_.push_back(&b);
      if (running_ < n_) {
        ++running_;
        start = true;
      }
    }
    if (start) tasks_.Run([this] { Work(); });
  }

  // Waits for `b`, meanwhile reading queued batches with `decoder`: on a
  // busy machine the pool may not get to them for a while, and the caller
  // then goes on at its own speed rather than waiting for it.
  void Wait(Batch& b, Decoder& decoder) {
    platform::UniqueLock lock(mu_);
    while (!b.ready) {
      if (queue_.empty()) {
        done_cv_.wait(lock);
        continue;
      }
      Batch* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Fill(fd_, decoder, *next);
      lock.lock();
      next->ready = true;
    }
  }

 private:
  void Work() {
    std::unique_ptr<Decoder> decoder;
    platform::UniqueLock lock(mu_);
    // Decoders keep their working space from one task to the next.
    if (!spare_.empty()) {
      decoder = std::move(spare_.back());
      spare_.pop_back();
    }
    while (!queue_.empty()) {
      Batch* b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      if (!decoder) decoder = std::make_unique<Decoder>();
      Fill(fd_, *decoder, *b);
      lock.lock();
      b->ready = true;
      done_cv_.notify_all();
    }
    --running_;
    if (decoder) spare_.push_back(std::move(decoder));
  }

  const int fd_;
  const unsigned n_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<Batch*> queue_ GUARDED_BY(mu_);
  unsigned running_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Decoder>> spare_ GUARDED_BY(mu_);
  platform::TaskGroup tasks_;  // last: waited for before the rest goes
};

// The file, `size` bytes long when it was opened, in stretches that workers
// read and decode while this thread appends the ones before them in order.
// The line-by-line reading takes over where a stretch could not go on, and
// at the end for whatever was appended meanwhile.
Status ReplayBatched(int fd, const std::string& path, conversation::Log& log, off_t size, unsigned threads,
                     Progress& progress) {
  std::vector<Batch> ring(2 * threads);
  Workers workers(fd, threads);  // after `ring`: done with before it goes
  if (workers.size() == 0) return LineByLine(fd, path, log, progress);
  Decoder decoder;
  auto hand_over = [&](off_t at) -> Status {
    char probe;
    const ssize_t r = ::pread(fd, &probe, 1, at);
    if (r == 0) return progress.status;  // nothing more: the usual end
    if (::lseek(fd, at, SEEK_SET) < 0) {
      auto e = platform::fs::OsError("seek", path, errno);
      return Fail(platform::WrapErrorf(e, "store: reading {}: {}", path, e));
    }
    return LineByLine(fd, path, log, progress);
  };
  const size_t count =
      static_cast<size_t>((size + static_cast<off_t>(kReplayStretch) - 1) / static_cast<off_t>(kReplayStretch));
  size_t submitted = 0;
  off_t applied_to = 0;  // just past the last line appended
  for (size_t applied = 0; applied < count; ++applied) {
    for (; submitted < count && submitted - applied < ring.size(); ++submitted) {
      Batch& b = ring[submitted % ring.size()];
      b.start = static_cast<off_t>(submitted * kReplayStretch);
      b.end = std::min(size, b.start + static_cast<off_t>(kReplayStretch));
      workers.Submit(b);
    }
    Batch& b = ring[applied % ring.size()];
    workers.Wait(b, decoder);
    if (b.failed) return hand_over(applied_to);
    for (Decoded& d : b.out) {
      if (!Apply(d, log, progress)) return progress.status;
    }
    b.out.clear();
    if (b.hand_over) return hand_over(*b.hand_over);
    if (b.next_line) applied_to = *b.next_line;
  }
  return hand_over(applied_to);
}

}  // namespace

Status Replay(int fd, const std::string& path, conversation::Log& log, ReplayNotes* notes) {
  struct stat st {};
  const unsigned cores = platform::Pool::Shared().Workers();
  if (cores < 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) < kReplayInParallelFrom || ::lseek(fd, 0, SEEK_CUR) != 0) {
    return ReplayLineByLine(fd, path, log, notes);
  }
  Progress progress;
  if (auto s = ReplayBatched(fd, path, log, st.st_size, std::min(cores - 1, kMaxWorkers), progress); !s) return s;
  return Finish(progress, notes);
}

}  // namespace brevon::history::detail
