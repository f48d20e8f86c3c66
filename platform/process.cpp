/*
 * Starts child programs, tells when they end and collects their output. Process::Start builds the
 * pipes and signal setup and makes the child leader of its own process group, so that one signal
 * reaches the whole group. The end is noticed through a pidfd, where whoever asks reaps the child,
 * or by a waiter thread that runs the exit callback; exit_fd becomes readable either way. Reaping
 * and signalling both hold mu_, so no signal goes to a pid already given back. Run and RunCaptured
 * are poll loops over output, exit and cancellation.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/lock.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

extern char** environ;

namespace brevon::platform::process {

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {

std::string_view EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

// The first entry of that name is replaced where it stands and later ones are erased: setting A to
// 9 in A=1, B=2, A=3 leaves A=9, B=2.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool set = false;
  for (auto it = env.begin(); it != env.end();) {
    if (EnvName(*it) != name) {
      ++it;
    } else if (!set) {
      *it = entry;
      set = true;
      ++it;
    } else {
      it = env.erase(it);
    }
  }
  if (!set) env.push_back(std::move(entry));
}

std::optional<std::string> GetEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The min covers an entry without an equals sign: for FOO, size 3, the value would start at 4
    // and substr would throw; it gives an empty value instead.
    if (EnvName(e) == name) return e.substr(std::min(e.size(), name.size() + 1));
  }
  return std::nullopt;
}

void RemoveEnv(std::vector<std::string>& env, const std::function<bool(std::string_view)>& drop) {
  std::erase_if(env, [&](const std::string& e) { return drop(EnvName(e)); });
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_list) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    int err = errno == 0 ? ENOENT : errno;
    return Fail(Error(fmt::format("exec: {}: {}", Quote(n), fs::ErrnoText(err))));
  }
  std::string paths;
  if (path_list) {
    paths = *path_list;
  } else if (const char* p = std::getenv("PATH")) {
    paths = p;
  }
  if (!n.empty()) {
    size_t start = 0;
    // With <= the empty element after a final colon is visited too: for /bin: the second round
    // starts at 5, the size, and stands for the current directory.
    while (start <= paths.size()) {
      size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      std::string dir = paths.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + n;
      if (IsExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(n))));
}

namespace {

// The attribute and file-action objects of posix_spawn, destroyed on every
// way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  // Close-on-exec keeps other children from inheriting these ends, since a stray copy of a write
  // end would hold back end-of-file. The dup2 made for the child clears the flag on its copies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fs::OsError("pipe", "", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A pipe that already holds `data`, its write end closed: the reader sees
// the data and then end-of-file.
Result<std::pair<UniqueFd, UniqueFd>> FilledPipe(std::string_view data) {
  auto p = MakePipe();
  if (!p) return Fail(p.error());
  constexpr size_t kMax = 1 << 20;
  // Nobody reads yet, so all of the data has to fit at once. Linux pipes hold 65536 bytes by
  // default; more needs a larger pipe, asked for here.
  if (data.size() > 65536) {
    if (data.size() > kMax || ::fcntl(p->second.get(), F_SETPIPE_SZ, static_cast<int>(data.size())) < 0) {
      return Fail("process: standard input larger than a pipe holds");
    }
  }
  ::fcntl(p->second.get(), F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < data.size()) {
    // Non-blocking, so a write that finds the pipe full returns an error rather than waiting for a
    // reader that does not exist yet.
    ssize_t n = ::write(p->second.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::OsError("write", "stdin pipe", errno));
    done += static_cast<size_t>(n);
  }
  p->second.reset();
  return p;
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Options& given) {
  if (given.argv.empty()) return Fail("process: no program given");
  if (!given.dir.empty()) {
    struct stat st {};
    if (::stat(given.dir.c_str(), &st) != 0) return Fail(fs::OsError("chdir", given.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(fs::OsError("chdir", given.dir, ENOTDIR));
  }
  std::optional<Options> wrapped;
  if (given.sandbox) {
    // Works on a copy: the sandbox supplies the command line and environment, confine is cleared
    // so that it is not applied as well, and the rest carries over.
    wrapped = given;
    wrapped->argv = given.sandbox->Command(given.argv, given.dir, given.sandbox_lifetime);
    wrapped->env = given.sandbox->Environment(given.env);
    wrapped->confine = nullptr;
  }
  const Options& opts = wrapped ? *wrapped : given;
  auto path = LookPath(opts.argv[0]);
  if (!path) return Fail(path.error());

  auto out = MakePipe();
  if (!out) return Fail(out.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> err;
  if (!opts.combine_output) {
    auto e = MakePipe();
    if (!e) return Fail(e.error());
    err = std::move(*e);
  }
  // Made before the child exists, so that a failure here leaves no process behind. A pidfd may
  // take its place below.
  UniqueFd exit_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!exit_fd.valid()) return Fail(fs::OsError("eventfd", "", errno));

  std::optional<std::pair<UniqueFd, UniqueFd>> in;
  if (opts.input) {
    auto made = FilledPipe(*opts.input);
    if (!made) return Fail(made.error());
    in = std::move(*made);
  }

  SpawnSetup s;
  if (in) {
    posix_spawn_file_actions_adddup2(&s.actions, in->first.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err ? err->second.get() : out->second.get(), 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, opts.dir.c_str());

  // Dispositions the program set for itself (SIGPIPE ignored, above all)
  // must not leak into children: a pipeline stage would see EPIPE instead of
  // dying quietly.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  // A blocked-signal mask survives exec, so without this the child would start with whatever
  // signals the calling thread blocks.
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // A sandboxed child leads a session of its own, which makes it the leader
  // of its process group too: no controlling terminal is left to reach.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Both branches make the child's pid its group id as well, which the kill(-pid_) in SignalGroup
  // relies on.
  if (given.sandbox) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (opts.confine) {
    std::optional<Error> refused;
    // A thread made for this one spawn applies the confinement and starts the child, so the
    // calling thread does not take it on. It is joined at once, so pid, rc and refused can be read
    // without a lock.
    std::jthread([&] {
      if (auto st = opts.confine->ApplyToThisThread(); !st) {
        refused = st.error();
        return;
      }
      rc = ::posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    }).join();
    if (refused) return Fail(Wrap("confine", *refused));
  } else {
    rc = ::posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  }
  if (rc != 0) return Fail(fs::OsError("fork/exec", *path, rc));

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_ = std::move(out->first);
  if (err) p->err_ = std::move(err->first);
  p->exit_fd_ = std::move(exit_fd);
  p->on_exit_ = opts.on_exit;
  // Without an exit callback nobody needs a reaping thread: a pidfd tells
  // when the child has ended, and whoever asks reaps it. That saves a thread
  // and a wake-up hand-off on every short command.
  if (!p->on_exit_) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      p->exit_fd_.reset(pidfd);
      p->pidfd_ = true;
      return p;
    }
  }
  // The write ends close here, in the parent, so end-of-file comes once the
  // child and everything that inherited them are gone.
  p->waiter_ = std::jthread([raw = p.get()] { raw->Reap(); });
  return p;
}

// Needs mu_ held. WNOHANG makes waitpid return 0 while the child runs, which leaves status_ empty.
// Reaping and setting status_ under one lock lets SignalGroup take an unset status to mean that
// the pid is still the child's.
bool Process::TryReapLocked() const {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = FromWaitStatus(st);
  } else if (r < 0) {
    status_ = ExitStatus{};  // not our child any more: nothing to wait for
  }
  return status_.has_value();
}

// Alternates between trying to reap and sleeping on exit_fd_, with the lock released during the
// sleep so that signals can still be sent. Without a deadline it returns only with a status.
// Several threads may be in here: one reaps, the others find status_ set.
std::optional<ExitStatus> Process::PollExit(std::optional<Clock::time_point> until) const {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (TryReapLocked()) return status_;
    }
    int timeout = -1;
    if (until) {
      // Rounded up, since 0.4 ms cut down to 0 would count as expired too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd pfd{exit_fd_.get(), POLLIN, 0};
    ::poll(&pfd, 1, timeout);
  }
}

void Process::Reap() {
  // Wait without reaping first, so that the pid stays reserved until the
  // lock that SignalGroup takes is held.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ExitStatus status;
  {
    std::scoped_lock lock(mu_);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? FromWaitStatus(st) : ExitStatus{};
    status = *status_;
  }
  // Called without the lock, so the callback may ask for Status. status_ is already set, so a Wait
  // on another thread can return before the callback has finished.
  if (on_exit_) on_exit_(status);
  cv_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(exit_fd_.get(), &one, sizeof one);
}

Process::~Process() {
  // Kills first, as neither wait below has a time limit. An on_exit callback must not destroy the
  // object: it runs on the very thread joined here.
  SignalGroup(SIGKILL);
  if (pidfd_) PollExit(std::nullopt);
  if (waiter_.joinable()) waiter_.join();
}

std::optional<ExitStatus> Process::Status() const {
  std::scoped_lock lock(mu_);
  // On the pidfd path asking is what reaps; until someone does, an ended child stays a zombie.
  if (pidfd_) TryReapLocked();
  return status_;
}

ExitStatus Process::Wait() const {
  if (pidfd_) return *PollExit(std::nullopt);
  UniqueLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return status_.has_value(); });
  return *status_;
}

std::optional<ExitStatus> Process::WaitFor(Clock::duration d) const {
  if (pidfd_) return PollExit(Clock::now() + d);
  UniqueLock lock(mu_);
  cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return status_.has_value(); });
  return status_;
}

// True means that the child had not been reaped when the signal was tried, not that it was
// delivered. Once status_ is set nothing is sent, not even to group members still running.
bool Process::SignalGroup(int sig) {
  std::scoped_lock lock(mu_);
  if (status_ || pid_ <= 0) return false;
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  return true;
}

// Takes up to grace + after_kill; an empty result means the child outlived both. If the child ends
// within the grace, no SIGKILL follows, so group members that ignored SIGTERM stay.
std::optional<ExitStatus> Process::Terminate(Clock::duration grace, Clock::duration after_kill) {
  SignalGroup(SIGTERM);
  if (auto s = WaitFor(grace)) return s;
  SignalGroup(SIGKILL);
  return WaitFor(after_kill);
}

HeadTail::HeadTail(size_t head, size_t tail) : head_(head), tail_(tail) {}

void HeadTail::Append(std::string_view bytes) {
  total_ += bytes.size();
  // One byte more than head_ is kept, so that Bound can see whether a cut after head_ bytes would
  // split a character.
  size_t want = head_ + 1 - std::min(head_ + 1, head_bytes_.size());
  size_t take = std::min(want, bytes.size());
  head_bytes_.append(bytes.substr(0, take));
  // The tail overlaps the head on purpose: a short text must come back whole.
  if (tail_ == 0) return;
  if (bytes.size() >= tail_) {
    tail_bytes_.assign(bytes.substr(bytes.size() - tail_));
    return;
  }
  // The buffer holds at least the last tail_ bytes, or everything if less came, and the trim keeps
  // it below twice tail_.
  tail_bytes_.append(bytes);
  // Trimming only when twice the size keeps appends amortised O(1).
  if (tail_bytes_.size() >= 2 * tail_) tail_bytes_.erase(0, tail_bytes_.size() - tail_);
}

HeadTail::Cut HeadTail::Bound() const {
  Cut c;
  uint64_t n = total_;
  // With head_ 4, tail_ 4 and the text abcdefg, 8 >= 7: the head holds abcde and the remaining 2
  // bytes, fg, come from the end of the tail.
  if (static_cast<uint64_t>(head_) + tail_ >= n) {
    // Everything fits: the head holds min(n, head+1) bytes and the tail the rest.
    size_t from_head = std::min<size_t>(head_bytes_.size(), n);
    size_t rest = static_cast<size_t>(n) - from_head;
    c.text.reserve(static_cast<size_t>(n));
    c.text.append(head_bytes_, 0, from_head);
    c.text.append(tail_bytes_, tail_bytes_.size() - rest, rest);
    return c;
  }
  // Byte head_ exists, as more than head_ + tail_ bytes came. Stepping back while the byte after
  // the cut continues a character drops a split one whole: with head_ 4 and a text starting abcé,
  // byte 4 is the second half of é, so abc is left.
  size_t head_end = head_;
  while (head_end > 0 && utf8::IsContinuation(static_cast<unsigned char>(head_bytes_[head_end]))) --head_end;
  std::string_view tail_view(tail_bytes_);
  tail_view = tail_view.substr(tail_view.size() - tail_);
  size_t skip = 0;
  while (skip < tail_view.size() && utf8::IsContinuation(static_cast<unsigned char>(tail_view[skip]))) ++skip;
  tail_view.remove_prefix(skip);
  c.cut = true;
  // Counts what both adjustments dropped as well: with n 100, tail_ 10, skip 1 and head_end 3 it
  // is 91 - 3 = 88, and 3 + 9 bytes are kept.
  c.omitted = (n - tail_ + skip) - head_end;
  c.text.reserve(head_end + kOmittedMarker.size() + tail_view.size());
  c.text.append(head_bytes_, 0, head_end);
  c.text.append(kOmittedMarker);
  c.text.append(tail_view);
  return c;
}

// Hands output to on_output on the calling thread as it comes. Cancellation after the start is no
// error here: the child is signalled, and the result comes back once it has ended, with killed
// telling of the signal.
Result<RunResult> Run(const Context& ctx, Options opts, const RunOptions& run,
                      const std::function<void(std::string_view)>& on_output) {
  opts.combine_output = true;
  if (auto err = ctx.Err()) return Fail(*err);
  auto started = Process::Start(opts);
  if (!started) return Fail(started.error());
  std::unique_ptr<Process>& p = *started;
  UniqueFd out = p->TakeOutput();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  RunResult result;
  const bool term_first = run.kill_grace > Clock::duration::zero();
  // Declared after `p`, so the callback is gone before the process object.
  std::atomic<bool> signalled{false};
  // May run on another thread, hence the atomic. The write to wake ends a poll that would
  // otherwise sleep on while the child stays silent.
  Registration reg = ctx.OnCancel([&p, &wake, &signalled, term_first] {
    if (p->SignalGroup(term_first ? SIGTERM : SIGKILL)) signalled = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });

  std::optional<Clock::time_point> drain_until;
  std::optional<Clock::time_point> kill_at;
  bool exited = false;
  bool cancelled = false;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto now = Clock::now();
    if (!exited && p->Status()) exited = true;
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      // The cancel callback may not have run yet; signalling twice is harmless.
      if (!exited && p->SignalGroup(term_first ? SIGTERM : SIGKILL)) signalled = true;
      if (term_first && !exited) kill_at = now + run.kill_grace;
    }
    // Starts at the exit or the cancellation, whichever is seen first. With a drain of 1 s and a
    // kill_grace of 5 s, output is given up after 1 s while the child may run on until the fifth.
    if (!drain_until && (exited || cancelled)) drain_until = now + run.drain;
    if (kill_at && now >= *kill_at) {
      p->SignalGroup(SIGKILL);
      kill_at.reset();
    }
    if (out.valid() && drain_until && now >= *drain_until) {
      out.reset();
      result.output_closed = false;
    }
    if (!out.valid() && exited) break;

    pollfd fds[3];
    nfds_t nfds = 0;
    // Goes in first, as the read below looks for it at fds[0].
    if (out.valid()) fds[nfds++] = {out.get(), POLLIN, 0};
    if (!exited) fds[nfds++] = {p->exit_fd(), POLLIN, 0};
    // Left out once cancelled: the eventfd is never read and would make each later poll return at
    // once. The exit descriptor is left out after the exit for the same reason.
    if (!cancelled && wake.valid()) fds[nfds++] = {wake.get(), POLLIN, 0};
    int timeout = -1;
    for (const auto& t : {drain_until, kill_at}) {
      if (!t) continue;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
      int m = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
      timeout = timeout < 0 ? m : std::min(timeout, m);
    }
    int rc = ::poll(fds, nfds, timeout);
    if (rc < 0 && errno != EINTR) return Fail(fs::OsError("poll", "", errno));
    if (rc <= 0) continue;
    // A hang-up leads to a read too: bytes may still be in the pipe, and a read of 0 marks its
    // end.
    if (out.valid() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::read(out.get(), buf.data(), buf.size());
      if (n > 0) {
        on_output(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
  }
  reg.Reset();
  result.killed = signalled;
  result.status = p->Wait();
  return result;
}

// Unlike Run it keeps the two streams apart, and a cancellation is returned as an error with the
// output so far dropped. The cancel callback only wakes the loop, which does the signalling
// itself.
Result<Captured> RunCaptured(const Context& ctx, Options opts, size_t limit, Clock::duration kill_grace) {
  opts.combine_output = false;
  if (auto err = ctx.Err()) return Fail(*err);
  auto started = Process::Start(opts);
  if (!started) return Fail(started.error());
  std::unique_ptr<Process>& p = *started;
  UniqueFd pipes[2] = {p->TakeOutput(), p->TakeError()};
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Registration reg = ctx.OnCancel([&wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });

  Captured c;
  std::string* sinks[2] = {&c.out, &c.err};
  // Something the child started may keep a pipe open after the child ended;
  // its output is not waited for beyond this.
  std::optional<Clock::time_point> drain_until;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (ctx.Done()) {
      if (kill_grace > Clock::duration::zero()) {
        // The destructor reaps whatever outlives both waits.
        p->Terminate(kill_grace, std::chrono::seconds(5));
      } else {
        p->SignalGroup(SIGKILL);
        p->Wait();
      }
      return Fail(*ctx.Err());
    }
    bool exited = p->Status().has_value();
    auto now = Clock::now();
    if (exited && !drain_until) drain_until = now + std::chrono::milliseconds(200);
    if (!pipes[0].valid() && !pipes[1].valid() && exited) break;
    if (drain_until && now >= *drain_until) break;

    pollfd fds[4];
    // Maps each poll slot to its pipe; -1 marks slots that only wake the loop. Two pipes, the exit
    // and the wake make four at most.
    int which[4];
    nfds_t nfds = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].valid()) continue;
      which[nfds] = i;
      fds[nfds++] = {pipes[i].get(), POLLIN, 0};
    }
    if (!exited) {
      which[nfds] = -1;
      fds[nfds++] = {p->exit_fd(), POLLIN, 0};
    }
    which[nfds] = -1;
    fds[nfds++] = {wake.get(), POLLIN, 0};
    int timeout = -1;
    if (drain_until) {
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*drain_until - now).count()));
    }
    int rc = ::poll(fds, nfds, timeout);
    if (rc < 0 && errno != EINTR) return Fail(fs::OsError("poll", "", errno));
    if (rc <= 0) continue;
    for (nfds_t k = 0; k < nfds; ++k) {
      int i = which[k];
      if (i < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(pipes[i].get(), buf.data(), buf.size());
      if (n > 0) {
        std::string& sink = *sinks[i];
        // Bytes beyond limit are read and thrown away, so the child does not block on a full pipe.
        // With limit 10, 8 stored and 5 read, 2 are added; the inner min keeps the subtraction
        // from wrapping.
        sink.append(buf.data(), std::min(static_cast<size_t>(n), limit - std::min(limit, sink.size())));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i].reset();
      }
    }
  }
  reg.Reset();
  c.status = p->Wait();
  return c;
}

}  // namespace brevon::platform::process
