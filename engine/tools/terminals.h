// Background terminals: long-running shell processes of one workspace that
// outlive the turn that started them, with their output kept in a bounded
// window addressed by absolute byte offsets.
//
// Threads and locks: a Terminals manager is shared by every turn on its
// workspace and may be used from any thread. Its lock guards the table and
// the id counter; each terminal's own lock guards its output and state. The
// manager lock may be held while a terminal lock is taken, never the other
// way round. Each terminal owns two threads (output capture and the
// process's reaper), joined when the terminal is dropped; spawning, waiting
// and signalling happen with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sandbox.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::tools {

// The last `capacity` bytes of a stream together with the absolute offset of
// the first kept byte. Not thread-safe: its owner locks.
class OutputRing {
 public:
  explicit OutputRing(size_t capacity);
  void Append(std::string_view bytes);
  // Bytes captured since the start.
  uint64_t total() const { return total_; }
  size_t size() const { return size_; }
  // Absolute offset of the oldest kept byte.
  uint64_t start() const { return total_ - size_; }
  // The kept bytes from absolute offset `from` to `to` (both within the
  // window).
  std::string Copy(uint64_t from, uint64_t to) const;

 private:
  std::string buf_;
  size_t size_ = 0;
  uint64_t total_ = 0;
};

// Terminal output made readable as text: invalid UTF-8 becomes U+FFFD and
// escape sequences (colours, window titles, two-character escapes) are
// dropped; other control characters stay.
std::string SanitizeTerminal(std::string_view raw);

// A duration rounded to whole seconds in FormatDuration's text: "0s", "45s", "2m5s".
std::string RoundedSeconds(std::chrono::steady_clock::duration d);

// A snapshot of one terminal, taken under its lock.
struct TerminalRead {
  std::string id;
  std::string command;
  std::string cwd;
  int pid = 0;
  bool running = false;
  std::optional<int> exit_code;
  std::string text;  // the sanitized window
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
  uint64_t total = 0;
  bool discarded = false;  // the requested offset lay before the kept window
  std::chrono::steady_clock::duration elapsed{};
  // For a sandboxed terminal: what was said about control files its
  // commands created and that were renamed, not said before; else empty.
  std::string set_aside;

  // "running", "exited", "terminated" or "exited %d".
  std::string StatusText() const;
  std::string StartedMessage() const;
  std::string StopMessage() const;
  // The read message with the offsets and the text.
  std::string Format() const;
};

class ManagedTerminal;

class Terminals {
 public:
  static constexpr size_t kMaxRunning = 16;
  static constexpr size_t kMaxFinished = 20;
  static constexpr size_t kWindow = 262144;
  static constexpr size_t kDefaultTail = 8192;
  static constexpr size_t kMaxRead = 65536;

  Terminals();
  // Drops every terminal: a process still running is killed with its group.
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Starts `command` with `shell` -c in `cwd` as the leader of a new process
  // group, and waits up to `wait` for it to end; with `sandbox` set, the
  // shell runs inside it, and the sandbox lives as long as the shell, and
  // each Start, Read and Stop of it, and its end, renames the control files
  // (platform/sandbox_controls.h) its commands created since it started. Fails
  // with the limit text while 16 terminals run, or with the platform's spawn
  // error (the id stays used).
  platform::Result<TerminalRead> Start(const std::string& command, const std::string& cwd, const std::string& shell,
                                       std::chrono::milliseconds wait,
                                       std::shared_ptr<const platform::sandbox::Sandbox> sandbox = nullptr);
  // The window from `offset` (absolute), or the last `tail` bytes.
  platform::Result<TerminalRead> Read(std::string_view id, std::optional<int64_t> offset, int64_t tail) const;
  // SIGTERM to the group, SIGKILL when `grace` passes, then up to 1 second.
  platform::Result<TerminalRead> Stop(std::string_view id, std::chrono::milliseconds grace);
  std::string FormatList() const;

  // Stops every running terminal (2 seconds of grace each); how many.
  int StopAll();
  // StopAll, then forgets every terminal; ids keep counting.
  void Dispose();

 private:
  platform::Result<std::shared_ptr<ManagedTerminal>> Require(std::string_view id) const;
  void PruneLocked() REQUIRES(mu_);

  mutable std::mutex mu_;  // taken before any terminal's lock
  std::map<std::string, std::shared_ptr<ManagedTerminal>> terminals_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 0;
};

}  // namespace brevon::tools
