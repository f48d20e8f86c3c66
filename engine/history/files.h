// File plumbing of the store: a folder listing, a line reader with a cap on
// line length, the repair of a torn last line, and a small write buffer.
// Internal.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::history::detail {

// The names of the entries of `dir` that `keep` accepts ("." and ".." never
// reach it), sorted; none when the folder does not exist. Fails with
// "store: reading <dir>: <reason>".
platform::Result<std::vector<std::string>> DirNames(const std::string& dir,
                                                    const std::function<bool(const struct dirent&)>& keep);

// An entry of a folder with its type as the folder states it (DT_UNKNOWN
// where the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// DirNames with each entry's type.
platform::Result<std::vector<DirEntry>> DirEntries(const std::string& dir,
                                                   const std::function<bool(const struct dirent&)>& keep);

// Longest line the store reads (400 MiB): above any event the program
// accepts now (a prompt is at most 16 MiB, an answer at most 64 MiB), even
// with every byte escaped six-fold. Files written before those bounds may
// hold longer lines, which readers report or skip.
inline constexpr size_t kMaxLine = size_t{400} * 1024 * 1024;
// How much of a skipped line's end SkipLine keeps.
inline constexpr size_t kKeptTail = 4096;

// Reads an open file line by line. Lines come without their "\n"; a final
// line without one is still a line. A line whose length reaches the cap is
// reported as kTooLong instead (`line` then holds the part read so far);
// SkipLine then drops it so reading can go on. The buffer grows with the
// longest line seen, up to the cap.
class LineReader {
 public:
  enum class Next { kLine, kEnd, kTooLong, kError };

  LineReader(int fd, std::string path, size_t max_line = kMaxLine);
  // Reads into `buffer` instead of a buffer of its own, so that a caller
  // reading many files fills one buffer once rather than one per file. The
  // buffer must outlive the reader; what it held is lost. `expected_size`
  // (the file's size when it was looked at) sizes it, and a read that
  // comes back short of what it asked for ends the file: what is appended
  // meanwhile is left to the next reading.
  LineReader(int fd, std::string path, std::string& buffer, size_t expected_size);
  // `line` stays valid until the next call.
  Next Read(std::string_view& line);
  // `tail`, when given, receives the line's last bytes (at most kKeptTail).
  void SkipLine(std::string* tail = nullptr);
  // After kError: "read <path>: <reason>".
  const platform::Error& error() const { return error_; }

 private:
  bool Fill();  // false at end of file or on error

  int fd_;
  std::string path_;
  size_t max_;
  std::string own_;
  std::string& buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool short_read_ends_ = false;
  platform::Error error_{""};
};

// Writes "\n" when the file's last byte is not one, so that the next
// appended line starts on a line of its own. `fd` must be open for
// appending.
platform::Status EndLastLine(int fd, const std::string& path);

// Cuts off whatever follows the last "\n" of the file (everything, when it
// has none), so that the next appended line starts on a line of its own.
// A last line that `whole` accepts (given it trimmed) is a record that
// readers already take, short only of its "\n": it is ended instead. `fd`
// must be open for appending.
platform::Status CutTornTail(int fd, const std::string& path, const std::function<bool(std::string_view)>& whole = {});

// A write buffer of 4096 bytes: small writes gather, a large write into
// an empty buffer goes straight through, and what was passed on before a
// failure stays in the file.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::Status Write(std::string_view data);
  platform::Status Flush();

 private:
  platform::Status WriteOut(std::string_view data);
  int fd_;
  std::string path_;
  char buf_[4096];
  size_t n_ = 0;
};

// CheckSessionID's refusal with "store: " before it.
platform::Status RefuseBadID(std::string_view session_id);

// The whole of `data` with write(2), retrying short writes.
platform::Status WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace brevon::history::detail
