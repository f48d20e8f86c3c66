// Listing a project's sessions together with what loading each would say,
// reading every file once, several files at a time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "engine/conversation/message_json.h"
#include "engine/history/common_line.h"
#include "engine/history/files.h"
#include "engine/history/records.h"
#include "engine/history/store.h"
#include "platform/fs/confined.h"
#include "platform/fs/fs.h"
#include "platform/pool.h"
#include "platform/text/utf8.h"

namespace brevon::history {

namespace {

using platform::confined::Fd;

// At most this many files are read at once: enough to hide the reading of
// one behind the decoding of others without crowding the machine.
constexpr unsigned kMaxReaders = 8;
// Folders with fewer files than this are looked at before they are read,
// and get a reader for each this many bytes to read.
constexpr size_t kLookFirstBelow = 64;
constexpr uint64_t kBytesPerReader = 256u << 10;

// One reading of an open session file that gives both the listing's
// summary (lines counted as read, untrimmed, when they are records) and
// Load's verdict (lines trimmed, blank ones skipped, damaged ones passed
// over, replayed into a log).
void ReadSession(int fd, const std::string& path, size_t size, std::string_view keep_type, std::string& buffer,
                 Listing& out) {
  detail::LineReader reader(fd, path, buffer, size);
  detail::CommonLine common;
  detail::DamageSkip damage;
  // Replayed without payloads: only the log's checks of the surface
  // operations matter here, and they do not look at payloads.
  conversation::Log log([] { return int64_t{0}; });
  bool loading = true;
  out.Loads = true;
  auto replay = [&](std::optional<int64_t> seq, std::string_view type, std::optional<conversation::SurfaceOp> op) {
    for (int64_t k = damage.Resume(seq, log.Len()); k > 0 && loading; --k) {
      if (!log.Append(kDamagedRecord)) out.Loads = loading = false;
    }
    if (loading && !log.Append(type, {}, op)) out.Loads = loading = false;
  };
  std::string_view line;
  for (;;) {
    const auto next = reader.Read(line);
    if (next != detail::LineReader::Next::kLine) {
      // A cap or a read failure fails the load; the count just ends.
      if (next != detail::LineReader::Next::kEnd && loading) out.Loads = false;
      break;
    }
    const std::string_view trimmed = platform::utf8::TrimSpace(line);
    if (trimmed.size() == line.size() && !line.empty() && detail::DecodeCommonLine(line, common, false) &&
        common.type != keep_type) {
      ++out.Info.Events;
      if (out.Info.Preview.empty() && common.type == conversation::kUserMessage) {
        out.Info.Preview = detail::FirstText(common.message);
      }
      if (loading) replay(common.seq, common.type, common.surface);
      continue;
    }
    const platform::Result<detail::Record> raw = detail::DecodeRecordLine(line);
    if (raw) {
      ++out.Info.Events;
      if (out.Info.Preview.empty() && raw->type == conversation::kUserMessage && raw->payload != nullptr) {
        if (auto msg = conversation::MessageFromJson(*raw->payload)) out.Info.Preview = detail::FirstText(*msg);
      }
    } else if (platform::json::NestedTooDeep(raw.error())) {
      ++out.Info.Events;  // left out of a load, which goes on
    }
    if (!loading || trimmed.empty()) continue;
    std::optional<platform::Result<detail::Record>> own;
    if (trimmed.size() != line.size()) own.emplace(detail::DecodeRecordLine(trimmed));
    const platform::Result<detail::Record>& rec = own ? *own : raw;
    if (!rec) {
      if (auto stand_in = detail::LeftOutTooDeep(rec.error(), trimmed)) {
        if (stand_in->type == keep_type) out.Kept.push_back(stand_in->payload);
        replay(std::nullopt, stand_in->type, stand_in->surface);
      } else {
        damage.Damaged();
      }
      continue;
    }
    auto payload = detail::DecodePayload(rec->type, rec->payload, trimmed);
    if (!payload) {
      out.Loads = loading = false;
      continue;
    }
    if (rec->type == keep_type) out.Kept.push_back(*payload);
    replay(rec->seq, rec->type, rec->surface);
  }
  out.Info.Damaged = damage.passed();
  if (!out.Loads) out.Kept.clear();
}

// What a file's status says about its contents, as one comparable text.
std::string StatusKey(const struct ::stat& st, std::string_view keep_type) {
  std::string key;
  for (long long v :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)}) {
    key += std::to_string(v);
    key.push_back(' ');
  }
  key.append(keep_type);
  return key;
}

// The present listings, newest first and in folder order among equals,
// ordered where they lie: the positions are sorted and the listings
// moved along the cycles of that order, so neither a second array of
// listings nor a stable sort's buffer is needed. Both would be as large
// as the listing itself, and a fresh process pays for every page of them.
std::vector<Listing> NewestFirst(std::vector<Listing> slots, std::vector<char>& present) {
  const size_t n = slots.size();
  std::vector<size_t> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (present[i]) order.push_back(i);
  }
  const size_t count = order.size();
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto ta = slots[a].Info.Updated, tb = slots[b].Info.Updated;
    return ta != tb ? ta > tb : a < b;
  });
  for (size_t i = 0; i < n; ++i) {
    if (!present[i]) order.push_back(i);  // dropped below
  }
  // Slot `at` takes the listing at `order[at]`; `present` now marks the
  // slots already filled.
  std::fill(present.begin(), present.end(), 0);
  for (size_t start = 0; start < n; ++start) {
    if (present[start]) continue;
    present[start] = 1;
    if (order[start] == start) continue;
    Listing held = std::move(slots[start]);
    size_t at = start;
    for (size_t from = order[at]; from != start; from = order[at]) {
      slots[at] = std::move(slots[from]);
      present[from] = 1;
      at = from;
    }
    slots[at] = std::move(held);
  }
  slots.resize(count);
  return slots;
}

}  // namespace

std::optional<Listing> ListingCache::Find(const std::string& path, const struct ::stat& st,
                                          std::string_view keep_type) const {
  const std::string key = StatusKey(st, keep_type);
  std::scoped_lock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.key != key) return std::nullopt;
  return it->second.listing;
}

void ListingCache::Keep(const std::string& path, const struct ::stat& st, std::string_view keep_type,
                        const Listing& listing) {
  Entry e{StatusKey(st, keep_type), listing};
  std::scoped_lock lock(mu_);
  entries_.insert_or_assign(path, std::move(e));
}

platform::Result<std::vector<Listing>> Project::List(std::string_view keep_type, ListingCache* cache) const {
  const std::string dir = dir_ + "/sessions";
  auto entries = detail::DirEntries(dir, [](const struct dirent& e) {
    std::string_view n = e.d_name;
    return e.d_type != DT_DIR && n.ends_with(".jsonl") && !n.ends_with(".review.jsonl");
  });
  if (!entries) return platform::Fail(entries.error());
  const size_t n = entries->size();
  // Each reader fills the slots of the files it takes; `present` marks the
  // ones that are sessions. A char each, not a bit: readers write
  // neighbouring marks at once.
  std::vector<Listing> slots(n);
  std::vector<char> present(n, 0);
  // Files are looked at and opened by name within the folder, so the kernel
  // walks the folder's path once rather than twice per file.
  const Fd dir_fd(n == 0 ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int at = dir_fd ? dir_fd.get() : AT_FDCWD;
  auto path_of = [&](size_t i) { return dir + "/" + (*entries)[i].name; };
  auto at_name = [&](size_t i, const std::string& path) { return dir_fd ? (*entries)[i].name.c_str() : path.c_str(); };
  // The status is the name's own (a link is not followed), the contents
  // those the name leads to; a folder is no session.
  auto stat_at = [&](size_t i, const std::string& path, struct ::stat& st) {
    return ::fstatat(at, at_name(i, path), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
  };
  auto cached = [&](size_t i, const std::string& path, const struct ::stat& st) {
    if (cache == nullptr) return false;
    auto kept = cache->Find(path, st, keep_type);
    if (kept) {
      slots[i] = std::move(*kept);
      present[i] = 1;
    }
    return kept.has_value();
  };

  // A small folder's files are looked at first, on this thread, so that
  // the number of readers can follow what is left to read: handing a
  // reader over costs more than a few small files take to read.
  std::vector<size_t> todo;
  std::vector<struct ::stat> taken;
  unsigned readers = platform::Pool::Shared().Workers();
  if (n < kLookFirstBelow) {
    taken.resize(n);
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string p = path_of(i);
      if (!stat_at(i, p, taken[i]) || cached(i, p, taken[i])) continue;
      todo.push_back(i);
      bytes += static_cast<uint64_t>(std::max<off_t>(taken[i].st_size, 0));
    }
    readers = static_cast<unsigned>(std::min<uint64_t>(readers, 1 + bytes / kBytesPerReader));
  } else {
    todo.resize(n);
    for (size_t i = 0; i < n; ++i) todo[i] = i;
  }
  readers = static_cast<unsigned>(std::min<size_t>({readers, kMaxReaders, todo.size()}));

  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string buffer;  // one per reader, for every file it reads
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      const size_t i = todo[k];
      const std::string p = path_of(i);
      struct ::stat st {};
      Fd fd;
      if (!taken.empty()) {
        st = taken[i];
      } else if ((*entries)[i].type == DT_REG && cache == nullptr) {
        // A plain file is opened first and its status taken from the open
        // file: one walk of its name instead of two. Anything else, and a
        // file replaced meanwhile, goes the long way below.
        fd = Fd(::openat(at, at_name(i, p), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd = Fd();
      }
      if (taken.empty() && !fd && (!stat_at(i, p, st) || cached(i, p, st))) continue;
      Listing& l = slots[i];
      present[i] = 1;
      const std::string& name = (*entries)[i].name;
      l.Info.ID = name.substr(0, name.size() - std::string_view(".jsonl").size());
      l.Info.Updated =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (!fd) {
        auto opened = platform::fs::OpenRegular(at, at_name(i, p), p);
        if (!opened) continue;
        fd = std::move(*opened);
      }
      ReadSession(fd.get(), p, static_cast<size_t>(std::max<off_t>(st.st_size, 0)), keep_type, buffer, l);
      // Load refuses an id that is not its file's own name.
      if (!CheckSessionID(l.Info.ID)) {
        l.Loads = false;
        l.Kept.clear();
      }
      // Keyed by the status taken before the reading: a file that grew
      // meanwhile no longer matches it and is read again next time.
      if (cache != nullptr) cache->Keep(p, st, keep_type, l);
    }
  };
  {
    // Readers that begin late find nothing left and end at once.
    platform::TaskGroup helpers;
    for (unsigned k = 1; k < readers; ++k) helpers.Run(work);
    work();
  }  // every reader is done here
  return NewestFirst(std::move(slots), present);
}

}  // namespace brevon::history
