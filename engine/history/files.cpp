#include "engine/history/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/text/utf8.h"

namespace brevon::history::detail {

using platform::Fail;
using platform::Status;
namespace fs = platform::fs;

platform::Result<std::vector<DirEntry>> DirEntries(const std::string& dir,
                                                   const std::function<bool(const struct dirent&)>& keep) {
  std::vector<DirEntry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return entries;
    auto e = fs::OsError("open", dir, errno);
    return Fail(platform::WrapErrorf(e, "store: reading {}: {}", dir, e));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (keep(*e)) entries.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

platform::Result<std::vector<std::string>> DirNames(const std::string& dir,
                                                    const std::function<bool(const struct dirent&)>& keep) {
  auto entries = DirEntries(dir, keep);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

namespace {

// Most conversation files are small: a reader of its own starts with a
// buffer that fits them and doubles it for longer lines.
constexpr size_t kFirstBuffer = 64u << 10;

// Grows `buf` to `size` without writing the new bytes: they are read into
// before they are looked at, and zero-filling a large buffer costs as much
// as reading a small file.
void GrowUnfilled(std::string& buf, size_t size) {
  if (buf.size() >= size) return;
  buf.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

}  // namespace

LineReader::LineReader(int fd, std::string path, size_t max_line)
    : fd_(fd), path_(std::move(path)), max_(max_line), buf_(own_) {
  GrowUnfilled(buf_, std::min(kFirstBuffer, max_ + 1));
}

LineReader::LineReader(int fd, std::string path, std::string& buffer, size_t expected_size)
    : fd_(fd), path_(std::move(path)), max_(kMaxLine), buf_(buffer), short_read_ends_(true) {
  // Room for the whole file and the read that finds its end, up to 1 MiB. A
  // buffer grown by an earlier file keeps its size. Sized by the file, a
  // reader of small files stays below the allocator's threshold for a
  // mapping of its own: a fresh megabyte per reader cost a process listing
  // a thousand small files a third of its time in page faults and unmapping.
  GrowUnfilled(buf_, std::min({std::max<size_t>(expected_size + 1, 4096), size_t{1} << 20, max_ + 1}));
}

bool LineReader::Fill() {
  if (eof_ || failed_) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) GrowUnfilled(buf_, std::min(buf_.size() * 2, max_ + 1));
  for (;;) {
    const size_t want = buf_.size() - end_;
    ssize_t n = ::read(fd_, buf_.data() + end_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      error_ = fs::OsError("read", path_, errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    // A regular file reads short only at its end; asking again to hear so
    // was a fifth of the system calls of listing small files.
    if (short_read_ends_ && static_cast<size_t>(n) < want) eof_ = true;
    return true;
  }
}

LineReader::Next LineReader::Read(std::string_view& line) {
  size_t scanned = start_;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(nl - buf_.data());
      if (pos - start_ >= max_) {
        line = std::string_view(buf_.data() + start_, pos - start_);
        return Next::kTooLong;
      }
      line = std::string_view(buf_.data() + start_, pos - start_);
      start_ = pos + 1;
      return Next::kLine;
    }
    if (end_ - start_ >= max_) {
      line = std::string_view(buf_.data() + start_, end_ - start_);
      return Next::kTooLong;
    }
    scanned = end_;
    const size_t before = start_;
    if (!Fill()) {
      if (failed_) return Next::kError;
      if (start_ == end_) return Next::kEnd;
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return Next::kLine;
    }
    scanned -= before - start_;
  }
}

void LineReader::SkipLine(std::string* tail) {
  if (tail != nullptr) tail->clear();
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
    if (tail != nullptr) {
      std::string_view part(buf_.data() + start_,
                            (nl != nullptr ? static_cast<size_t>(nl - buf_.data()) : end_) - start_);
      if (part.size() > kKeptTail) part.remove_prefix(part.size() - kKeptTail);
      tail->append(part);
      if (tail->size() > kKeptTail) tail->erase(0, tail->size() - kKeptTail);
    }
    if (nl != nullptr) {
      start_ = static_cast<size_t>(nl - buf_.data()) + 1;
      return;
    }
    start_ = end_;
    if (!Fill()) return;
  }
}

Status EndLastLine(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fs::OsError("stat", path, errno));
  if (st.st_size == 0) return platform::Ok();
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return Fail(fs::OsError("read", path, errno));
  if (last == '\n') return platform::Ok();
  return WriteAll(fd, "\n", path);
}

Status CutTornTail(int fd, const std::string& path, const std::function<bool(std::string_view)>& whole) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fs::OsError("stat", path, errno));
  off_t end = st.st_size;
  if (end == 0) return platform::Ok();
  char last = 0;
  if (::pread(fd, &last, 1, end - 1) != 1) return Fail(fs::OsError("read", path, errno));
  if (last == '\n') return platform::Ok();
  char block[65536];
  off_t keep = 0;
  for (off_t hi = end; hi > 0;) {
    const off_t lo = std::max<off_t>(0, hi - static_cast<off_t>(sizeof block));
    const size_t len = static_cast<size_t>(hi - lo);
    ssize_t n = ::pread(fd, block, len, lo);
    if (n != static_cast<ssize_t>(len)) return Fail(fs::OsError("read", path, n < 0 ? errno : EIO));
    if (const void* nl = ::memrchr(block, '\n', len)) {
      keep = lo + (static_cast<const char*>(nl) - block) + 1;
      break;
    }
    hi = lo;
  }
  if (whole && static_cast<size_t>(end - keep) < kMaxLine) {
    std::string last_line(static_cast<size_t>(end - keep), '\0');
    ssize_t n = ::pread(fd, last_line.data(), last_line.size(), keep);
    if (n != static_cast<ssize_t>(last_line.size())) return Fail(fs::OsError("read", path, n < 0 ? errno : EIO));
    if (whole(platform::utf8::TrimSpace(last_line))) return WriteAll(fd, "\n", path);
  }
  if (::ftruncate(fd, keep) != 0) return Fail(fs::OsError("truncate", path, errno));
  return platform::Ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return platform::Ok();
}

Status BufferedWriter::WriteOut(std::string_view data) { return WriteAll(fd_, data, path_); }

Status BufferedWriter::Write(std::string_view data) {
  while (data.size() > sizeof buf_ - n_) {
    if (n_ == 0) return WriteOut(data);
    const size_t take = sizeof buf_ - n_;
    std::memcpy(buf_ + n_, data.data(), take);
    n_ += take;
    data.remove_prefix(take);
    if (auto s = Flush(); !s) return s;
  }
  std::memcpy(buf_ + n_, data.data(), data.size());
  n_ += data.size();
  return platform::Ok();
}

Status BufferedWriter::Flush() {
  if (n_ == 0) return platform::Ok();
  auto s = WriteOut(std::string_view(buf_, n_));
  n_ = 0;
  return s;
}

}  // namespace brevon::history::detail
