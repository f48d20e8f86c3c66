// Child processes: argv spawn (no shell unless the shell is the job), each
// child the leader of its own process group, close-on-exec pipes, default
// signal dispositions in the child (the program itself ignores SIGPIPE), an
// explicit environment, group kills, waits with a time-out, and a bounded
// drain of pipes that a background grandchild keeps open.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/confine.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/sandbox.h"
#include "platform/unique_fd.h"
#include "platform/thread_annotations.h"

namespace brevon::platform::process {

// Pipe ends and pidfds are owned descriptors (platform/unique_fd.h).
using UniqueFd = platform::UniqueFd;

// The environment of this process, as NAME=value entries in their order.
std::vector<std::string> Environ();
// Sets NAME to `value` in `env`: replaces the first entry of that name and
// removes later duplicates, or appends one.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);
// The value of NAME in `env`, or nothing.
std::optional<std::string> GetEnv(const std::vector<std::string>& env, std::string_view name);
// Removes every entry whose name satisfies `drop`.
void RemoveEnv(std::vector<std::string>& env, const std::function<bool(std::string_view name)>& drop);

// The path of the executable `name` found on the colon-separated `path_list`
// (this process's PATH when absent). A name with a slash is returned as is
// when it is an executable file. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_list = std::nullopt);

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is its status
  int code = 0;
  int signal = 0;  // the signal that ended it when not exited
  // The exit status, or -1 when a signal ended the process.
  int ExitCode() const { return exited ? code : -1; }
  bool Success() const { return exited && code == 0; }
};

struct Options {
  // argv[0] is the program: a path, or a bare name looked up on this
  // process's PATH.
  std::vector<std::string> argv;
  // Working folder; empty means this process's.
  std::string dir;
  // The child's complete environment (use Environ() to inherit).
  std::vector<std::string> env;
  // Standard output and standard error share one pipe, so their bytes
  // interleave exactly as written; otherwise each has its own pipe.
  bool combine_output = true;
  // What the child reads on standard input, then end-of-file; absent means
  // the null device. It is in the pipe before the child starts, so it never
  // shows in an argument list and no writer thread is needed; more than a
  // pipe can hold (1 MiB at most) fails the start.
  std::optional<std::string> input;
  // When set, the child can write only where these rules allow (Landlock).
  // The spawn happens on a short-lived thread of its own that takes the
  // rules first, so no other thread of this process is ever confined.
  std::shared_ptr<const confine::WriteRules> confine;
  // When set, the child runs inside this sandbox, in a session of its own
  // (no controlling terminal), and `confine` is not used: the sandbox
  // brings its own fence. The environment and working folder above are
  // the command's.
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  sandbox::Lifetime sandbox_lifetime = sandbox::Lifetime::kCall;
  // Called once on the reaping thread right after the child was reaped,
  // before any waiter wakes. It must not destroy the Process.
  std::function<void(const ExitStatus&)> on_exit;
};

// One started child. Standard input is the
// null device unless Options::input is given. The child leads a new process group (its pgid is its pid), so
// SignalGroup reaches everything it started that stayed in the group.
//
// Reaping: with an on_exit callback (or where the kernel has no pidfd) a
// waiter thread reaps the child as soon as it ends; otherwise the first
// Status/Wait/WaitFor call after the end does.
//
// Thread-safety: every member may be called from any thread. The pid is
// reserved until it is reaped, and signals are sent under the same lock as
// the reaping, so a signal never reaches a recycled pid.
class Process {
 public:
  // Fails with "chdir <dir>: ..." for a missing working folder, with the
  // LookPath error for an unknown program, and "fork/exec <path>: ..." when
  // the system refuses the spawn.
  static Result<std::unique_ptr<Process>> Start(const Options& opts);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group with SIGKILL when the child has not been reaped yet,
  // then joins the waiter. Never leaves a zombie behind.
  ~Process();

  pid_t pid() const { return pid_; }
  // The read ends of the pipes; Output() is the combined pipe when
  // combine_output was set. The caller takes ownership.
  UniqueFd TakeOutput() { return std::move(out_); }
  UniqueFd TakeError() { return std::move(err_); }
  // Readable (never consumed) once the child has ended: for poll loops,
  // which then ask Status.
  int exit_fd() const { return exit_fd_.get(); }

  // The status once reaped, or nothing while it runs.
  std::optional<ExitStatus> Status() const;
  ExitStatus Wait() const;
  // Nothing when `d` passed first.
  std::optional<ExitStatus> WaitFor(Clock::duration d) const;

  // Signals the process group; if that fails, the process alone. Nothing
  // once the child has been reaped; false then.
  bool SignalGroup(int sig);
  // SIGTERM to the group, up to `grace` for the end, then SIGKILL and up to
  // `after_kill` more. The status, or nothing when it still runs.
  std::optional<ExitStatus> Terminate(Clock::duration grace, Clock::duration after_kill);

 private:
  Process() = default;
  // The waiter thread's loop (used when there is an exit callback or no
  // pidfd).
  void Reap();
  // pidfd mode: reaps the child if it has ended (mu_ held).
  bool TryReapLocked() const REQUIRES(mu_);
  // pidfd mode: waits for the end until `until` (forever when absent).
  std::optional<ExitStatus> PollExit(std::optional<Clock::time_point> until) const;

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  // A pidfd (readable once the child ended), or an eventfd the waiter
  // thread writes after reaping.
  UniqueFd exit_fd_;
  bool pidfd_ = false;
  mutable std::mutex mu_;  // guards status_; held while reaping and signalling
  mutable std::condition_variable cv_;
  mutable std::optional<ExitStatus> status_ GUARDED_BY(mu_);
  std::function<void(const ExitStatus&)> on_exit_;
  std::jthread waiter_;
};

// Keeps the first `head` bytes and a rolling tail of what is appended, in
// memory bounded by head + tail, and cuts it exactly as the whole text would
// be cut: the head ends before a UTF-8 continuation byte, the tail begins
// after one, and the omitted middle is replaced by OmittedMarker.
class HeadTail {
 public:
  HeadTail(size_t head, size_t tail);
  void Append(std::string_view bytes);
  uint64_t total() const { return total_; }

  struct Cut {
    std::string text;
    uint64_t omitted = 0;  // bytes between the head and the tail
    bool cut = false;      // false: `text` is everything appended
  };
  Cut Bound() const;

 private:
  size_t head_;
  size_t tail_;
  std::string head_bytes_;  // the first head_ + 1 bytes: the cut looks at the byte after the head
  std::string tail_bytes_;  // the last bytes, rolling; trimmed to tail_ lazily
  uint64_t total_ = 0;
};

inline constexpr std::string_view kOmittedMarker = "\n\n[... content omitted ...]\n\n";

struct RunOptions {
  // How long to keep reading the output once the child has ended or the
  // context is done, before closing the pipe ourselves.
  Clock::duration drain = std::chrono::milliseconds(200);
  // On cancellation: 0 sends SIGKILL to the group at once; otherwise
  // SIGTERM first and SIGKILL when the grace has passed.
  Clock::duration kill_grace = Clock::duration::zero();
};

struct RunResult {
  ExitStatus status;
  // The output reached end-of-file before the drain ran out.
  bool output_closed = true;
  // The group was signalled because the context ended.
  bool killed = false;
};

// Starts `opts` with one combined output pipe, hands every piece of output
// to `on_output` (on the calling thread) as it arrives, and returns once the
// child has been reaped and the output has closed or drained. When `ctx`
// ends first the whole group is killed; a child that ends normally is not
// signalled, so background work it leaves behind keeps running. A context
// that is already done starts nothing and gives its error.
Result<RunResult> Run(const Context& ctx, Options opts, const RunOptions& run,
                      const std::function<void(std::string_view)>& on_output);

struct Captured {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts `opts` with separate output pipes, waits for the child and returns
// what it wrote, each stream cut at `limit` bytes. When `ctx` ends first the
// group is killed and the context's error is the result: at once when
// `kill_grace` is zero, else SIGTERM first (a program that keeps files
// consistent cleans up) and SIGKILL once the grace has passed.
Result<Captured> RunCaptured(const Context& ctx, Options opts, size_t limit = 1 << 20,
                             Clock::duration kill_grace = Clock::duration::zero());

}  // namespace brevon::platform::process
