#include "engine/tools/terminals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "engine/tools/child_env.h"
#include "platform/lock.h"
#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "platform/process.h"
#include "platform/sandbox_controls.h"
#include "platform/text/utf8.h"

namespace brevon::tools {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

OutputRing::OutputRing(size_t capacity) : buf_(capacity, '\0') {}

void OutputRing::Append(std::string_view bytes) {
  const size_t cap = buf_.size();
  if (cap == 0) {
    total_ += bytes.size();
    return;
  }
  total_ += bytes.size();
  if (bytes.size() > cap) bytes = bytes.substr(bytes.size() - cap);
  // Where the first of these bytes lands: the total so far, modulo the size.
  size_t pos = static_cast<size_t>((total_ - bytes.size()) % cap);
  size_t first = std::min(bytes.size(), cap - pos);
  std::copy_n(bytes.data(), first, buf_.data() + pos);
  std::copy_n(bytes.data() + first, bytes.size() - first, buf_.data());
  size_ = static_cast<size_t>(std::min<uint64_t>(cap, size_ + bytes.size()));
}

std::string OutputRing::Copy(uint64_t from, uint64_t to) const {
  std::string out;
  if (to <= from || buf_.empty()) return out;
  const size_t cap = buf_.size();
  out.resize(static_cast<size_t>(to - from));
  size_t pos = static_cast<size_t>(from % cap);
  size_t first = std::min(out.size(), cap - pos);
  std::copy_n(buf_.data() + pos, first, out.data());
  std::copy_n(buf_.data(), out.size() - first, out.data() + first);
  return out;
}

std::string SanitizeTerminal(std::string_view raw) {
  constexpr char32_t kEsc = 27;
  constexpr char32_t kBel = 7;
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  auto next = [&]() -> char32_t {
    auto d = platform::utf8::DecodeRune(raw, i);
    i += d.size;
    return d.rune;
  };
  while (i < raw.size()) {
    char32_t r = next();
    if (r != kEsc) {
      platform::utf8::AppendRune(out, r);
      continue;
    }
    if (i >= raw.size()) break;
    char32_t kind = next();
    if (kind == '[') {
      // A control sequence ends with its first final byte, "@" to "~".
      while (i < raw.size()) {
        char32_t c = next();
        if (c >= 64 && c <= 126) break;
      }
    } else if (kind == ']') {
      // An operating-system command (a window title) ends with BEL.
      while (i < raw.size() && next() != kBel) {
      }
    }
  }
  return out;
}

std::string RoundedSeconds(Clock::duration d) {
  auto secs = std::chrono::round<std::chrono::seconds>(d);
  return platform::FormatDuration(secs);
}

namespace {

std::string DisplayPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string TrimmedOr(std::string_view text, std::string_view empty) {
  auto t = platform::utf8::TrimSpace(text);
  return t.empty() ? std::string(empty) : std::string(t);
}

}  // namespace

std::string TerminalRead::StatusText() const {
  if (running) return "running";
  if (!exit_code) return "exited";
  if (*exit_code < 0) return "terminated";
  return fmt::format("exited {}", *exit_code);
}

std::string TerminalRead::StartedMessage() const {
  std::string msg;
  if (running) {
    msg = fmt::format("Started {} (pid {}) in {}. It is still running.", id, pid, DisplayPath(cwd));
    msg += fmt::format(
        "\nUse terminal {{ action: \"output\", id: {} }} to read more output, and terminal {{ action: \"stop\", id: "
        "{} }} to shut it down.",
        platform::Quote(id), platform::Quote(id));
  } else {
    msg = fmt::format("Started {} in {}. It exited before returning", id, DisplayPath(cwd));
    msg += exit_code && *exit_code >= 0 ? fmt::format(" with code {}.", *exit_code) : std::string(".");
  }
  return msg + "\n\n" + TrimmedOr(text, "(no output captured yet)");
}

std::string TerminalRead::StopMessage() const {
  if (running) return fmt::format("Terminal {} is still running after a forced stop.", id);
  if (exit_code && *exit_code >= 0) return fmt::format("Stopped {}. Exit code {}.", id, *exit_code);
  return fmt::format("Stopped {}.", id);
}

std::string TerminalRead::Format() const {
  std::string msg = fmt::format("{} \u00b7 {} \u00b7 output characters {}-{} of {}{}.", id, StatusText(), start_offset,
                                end_offset, total, discarded ? " (older output was discarded from the buffer)" : "");
  if (end_offset < total) {
    msg += fmt::format("\nRead further with terminal {{ action: \"output\", id: {}, offset: {} }}.",
                       platform::Quote(id), end_offset);
  }
  return msg + "\n\n" + TrimmedOr(text, "(no new output)");
}

// One background process. Its reaper is the Process's waiter thread; its
// capture thread reads both pipes until they close or the terminal is
// dropped.
class ManagedTerminal {
 public:
  ManagedTerminal(std::string id, std::string command, std::string cwd)
      : id_(std::move(id)), command_(std::move(command)), cwd_(std::move(cwd)), started_at_(Clock::now()) {}

  ~ManagedTerminal() {
    // The process first: its waiter touches this object's state, and a
    // process still running when its terminal is forgotten is killed.
    std::unique_ptr<process::Process> proc;
    {
      std::scoped_lock lock(mu_);
      proc = std::move(proc_);
    }
    proc.reset();
    if (stop_fd_.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    if (capture_.joinable()) capture_.join();
  }

  const std::string& id() const { return id_; }
  Clock::time_point started_at() const { return started_at_; }

  // `command` as the model wrote it; the stored one is trimmed for listing.
  platform::Status Spawn(const std::string& shell, const std::string& command,
                         std::shared_ptr<const platform::sandbox::Sandbox> sandbox) {
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    exit_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    process::Options o;
    o.argv = {shell, "-c", command};
    o.dir = cwd_;
    o.env = ChildEnvironment();
    o.combine_output = false;
    if (sandbox) {
      controls_before_ = platform::sandbox::ControlFilesNow(*sandbox);
      sandbox_ = sandbox;
    }
    o.sandbox = std::move(sandbox);
    o.sandbox_lifetime = platform::sandbox::Lifetime::kBackground;
    o.on_exit = [this](const process::ExitStatus& st) { NoteExit(st); };
    auto started = process::Process::Start(o);
    if (!started) return platform::Fail(started.error());
    process::UniqueFd out = (*started)->TakeOutput();
    process::UniqueFd err = (*started)->TakeError();
    {
      std::scoped_lock lock(mu_);
      pid_ = (*started)->pid();
      proc_ = std::move(*started);
    }
    capture_ = std::jthread(
        [this, out = std::move(out), err = std::move(err)]() mutable { Capture(std::move(out), std::move(err)); });
    return platform::Ok();
  }

  bool running() const {
    std::scoped_lock lock(mu_);
    return running_;
  }
  uint64_t total() const {
    std::scoped_lock lock(mu_);
    return output_.total();
  }
  std::string status() const {
    std::scoped_lock lock(mu_);
    TerminalRead r;
    r.running = running_;
    r.exit_code = exit_code_;
    return r.StatusText();
  }
  const std::string& command() const { return command_; }

  // True when the shell was reaped within `d`.
  bool WaitSettled(Clock::duration d) const {
    platform::UniqueLock lock(mu_);
    return settled_.wait_for(lock, d, [&]() REQUIRES(mu_) { return done_; });
  }

  // Renames the control files the terminal's commands created since it
  // started; what was said about them since the last call, or empty.
  std::string SetAsideControls() {
    SetAsideNow();
    std::scoped_lock lock(mu_);
    return std::exchange(set_aside_, {});
  }

  void Signal(int sig) {
    std::scoped_lock lock(mu_);
    if (proc_) proc_->SignalGroup(sig);
  }

  TerminalRead Read(std::optional<int64_t> offset, int64_t tail) const {
    std::scoped_lock lock(mu_);
    TerminalRead r;
    r.id = id_;
    r.command = command_;
    r.cwd = cwd_;
    r.pid = pid_;
    r.running = running_;
    r.exit_code = exit_code_;
    r.total = output_.total();
    r.elapsed = Clock::now() - started_at_;
    const uint64_t start = output_.start();
    const uint64_t len = output_.size();
    uint64_t from = 0;
    if (offset) {
      if (*offset < 0 || static_cast<uint64_t>(*offset) < start) {
        r.discarded = true;
      } else {
        from = std::min(static_cast<uint64_t>(*offset) - start, len);
      }
    } else {
      uint64_t t = tail <= 0 ? Terminals::kDefaultTail : std::min<uint64_t>(tail, Terminals::kMaxRead);
      from = len - std::min(t, len);
    }
    uint64_t to = std::min(from + Terminals::kMaxRead, len);
    r.text = SanitizeTerminal(output_.Copy(start + from, start + to));
    r.start_offset = start + from;
    r.end_offset = start + to;
    return r;
  }

 private:
  // How long output may keep arriving after the shell has been reaped
  // before its end is reported anyway: a process it left in the background
  // can keep the pipes open and busy for ever.
  static constexpr auto kDrain = 200ms;

  // On the reaping thread. The end is reported by the capture thread once
  // it has read what the shell wrote, or here when that thread is gone.
  void NoteExit(const process::ExitStatus& st) {
    // Everything in the sandbox has ended: what it left is looked at now,
    // whether or not the model ever asks about this terminal again.
    SetAsideNow();
    {
      std::scoped_lock lock(mu_);
      exit_ = st;
      if (!capturing_) SettleLocked();
    }
    settled_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(exit_fd_.get(), &one, sizeof one);
  }

  void SetAsideNow() {
    if (!sandbox_) return;
    std::string note = platform::sandbox::SetAsideNewControlFiles(*sandbox_, controls_before_);
    if (note.empty()) return;
    std::scoped_lock lock(mu_);
    set_aside_ += (set_aside_.empty() ? "" : "\n\n") + note;
  }

  void SettleLocked() REQUIRES(mu_) {
    if (done_ || !exit_) return;
    running_ = false;
    if (exit_->exited) {
      exit_code_ = exit_->code;
    } else if (exit_->signal != 0) {
      exit_code_ = -1;
    }
    done_ = true;
  }

  void Settle() {
    {
      std::scoped_lock lock(mu_);
      SettleLocked();
    }
    settled_.notify_all();
  }

  // Reads both pipes until they close or the terminal is dropped. The
  // shell's end is reported once its output is all stored: when both pipes
  // have closed, or, when something it left behind holds them open, once
  // nothing more is waiting in them (within kDrain).
  void Capture(process::UniqueFd out, process::UniqueFd err) {
    struct Done {
      ManagedTerminal* t;
      ~Done() {
        {
          std::scoped_lock lock(t->mu_);
          t->capturing_ = false;
          t->SettleLocked();
        }
        t->settled_.notify_all();
      }
    } done{this};
    char buf[8192];
    bool settled = false;
    std::optional<Clock::time_point> reaped_at;
    for (;;) {
      pollfd fds[4];
      nfds_t n = 0;
      process::UniqueFd* owners[2] = {};
      for (process::UniqueFd* fd : {&out, &err}) {
        if (!fd->valid()) continue;
        owners[n] = fd;
        fds[n++] = {fd->get(), POLLIN, 0};
      }
      const nfds_t pipes = n;
      if (pipes == 0 && (settled || reaped_at)) return;
      fds[n++] = {stop_fd_.get(), POLLIN, 0};
      const nfds_t exit_slot = n;
      if (!reaped_at) fds[n++] = {exit_fd_.get(), POLLIN, 0};
      // Once the shell has been reaped, what it wrote is in the pipes
      // already: look without waiting until its end is reported.
      const int timeout = reaped_at && !settled ? 0 : -1;
      int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[pipes].revents != 0) return;
      if (!reaped_at && fds[exit_slot].revents != 0) {
        reaped_at = Clock::now();
        continue;
      }
      bool read_any = false;
      for (nfds_t i = 0; i < pipes; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          read_any = true;
          std::scoped_lock lock(mu_);
          output_.Append(std::string_view(buf, static_cast<size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
          owners[i]->reset();
        }
      }
      if (reaped_at && !settled && (!read_any || Clock::now() >= *reaped_at + kDrain)) {
        Settle();
        settled = true;
      }
    }
  }

  const std::string id_;
  const std::string command_;
  const std::string cwd_;
  const Clock::time_point started_at_;
  process::UniqueFd stop_fd_;  // set before the capture thread starts; wakes it to leave
  process::UniqueFd exit_fd_;  // set before the spawn; readable once the shell has been reaped
  // Set before the spawn, for a sandboxed terminal only.
  std::shared_ptr<const platform::sandbox::Sandbox> sandbox_;
  std::vector<std::string> controls_before_;

  mutable std::mutex mu_;
  mutable std::condition_variable settled_;
  OutputRing output_ GUARDED_BY(mu_){Terminals::kWindow};
  int pid_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = true;
  std::optional<int> exit_code_ GUARDED_BY(mu_);
  std::optional<process::ExitStatus> exit_ GUARDED_BY(mu_);  // the shell's status once reaped
  bool capturing_ GUARDED_BY(mu_) = true;                    // the capture thread still reads
  bool done_ GUARDED_BY(mu_) = false;
  std::unique_ptr<process::Process> proc_ GUARDED_BY(mu_);
  std::string set_aside_ GUARDED_BY(mu_);  // renames not yet reported

  std::jthread capture_;  // declared last: joined (by hand) before the rest goes
};

Terminals::Terminals() = default;

Terminals::~Terminals() = default;

void Terminals::PruneLocked() {
  std::vector<std::shared_ptr<ManagedTerminal>> finished;
  for (const auto& [id, t] : terminals_) {
    if (!t->running()) finished.push_back(t);
  }
  if (finished.size() <= kMaxFinished) return;
  std::sort(finished.begin(), finished.end(),
            [](const auto& a, const auto& b) { return a->started_at() < b->started_at(); });
  for (size_t i = 0; i + kMaxFinished < finished.size(); ++i) terminals_.erase(finished[i]->id());
}

platform::Result<TerminalRead> Terminals::Start(const std::string& command, const std::string& cwd,
                                                const std::string& shell, std::chrono::milliseconds wait,
                                                std::shared_ptr<const platform::sandbox::Sandbox> sandbox) {
  std::shared_ptr<ManagedTerminal> t;
  {
    std::scoped_lock lock(mu_);
    PruneLocked();
    size_t running = 0;
    for (const auto& [id, term] : terminals_) running += term->running() ? 1 : 0;
    if (running >= kMaxRunning) {
      return platform::Fail(
          fmt::format("at most {} background terminals can run at once; stop one first", kMaxRunning));
    }
    ++next_;
    t = std::make_shared<ManagedTerminal>(fmt::format("term-{}", next_),
                                          std::string(platform::utf8::TrimSpace(command)), cwd);
    terminals_[t->id()] = t;
  }
  // The shell gets the command exactly as written; only the listing trims it.
  if (auto st = t->Spawn(shell, command, std::move(sandbox)); !st) {
    std::scoped_lock lock(mu_);
    terminals_.erase(t->id());
    return platform::Fail(st.error());
  }
  t->WaitSettled(wait);
  TerminalRead r = t->Read(std::nullopt, 0);
  r.set_aside = t->SetAsideControls();
  return r;
}

platform::Result<std::shared_ptr<ManagedTerminal>> Terminals::Require(std::string_view id) const {
  if (platform::utf8::TrimSpace(id).empty()) {
    return platform::Fail("no terminal id was given. Use the list action to see open terminals");
  }
  std::scoped_lock lock(mu_);
  auto it = terminals_.find(std::string(id));
  if (it == terminals_.end()) {
    return platform::Fail(
        fmt::format("no background terminal named {}. Use the list action to see open terminals", platform::Quote(id)));
  }
  return it->second;
}

platform::Result<TerminalRead> Terminals::Read(std::string_view id, std::optional<int64_t> offset, int64_t tail) const {
  auto t = Require(id);
  if (!t) return platform::Fail(t.error());
  TerminalRead r = (*t)->Read(offset, tail);
  r.set_aside = (*t)->SetAsideControls();
  return r;
}

platform::Result<TerminalRead> Terminals::Stop(std::string_view id, std::chrono::milliseconds grace) {
  auto found = Require(id);
  if (!found) return platform::Fail(found.error());
  ManagedTerminal& t = **found;
  if (t.running()) {
    t.Signal(SIGTERM);
    if (!t.WaitSettled(grace)) {
      t.Signal(SIGKILL);
      t.WaitSettled(1s);
    }
  }
  TerminalRead r = t.Read(std::nullopt, 0);
  r.set_aside = t.SetAsideControls();
  return r;
}

std::string Terminals::FormatList() const {
  std::scoped_lock lock(mu_);
  if (terminals_.empty()) {
    return "No background terminals are open. Start one with the terminal tool, action start.";
  }
  std::vector<std::shared_ptr<ManagedTerminal>> all;
  for (const auto& [id, t] : terminals_) all.push_back(t);
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a->started_at() < b->started_at(); });
  std::string out = "Background terminals:";
  const auto now = Clock::now();
  for (const auto& t : all) {
    out += fmt::format("\n- {} \u00b7 {} \u00b7 {} \u00b7 {} \u00b7 {} characters captured", t->id(), t->status(),
                       t->command(), RoundedSeconds(now - t->started_at()), t->total());
  }
  return out;
}

int Terminals::StopAll() {
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, t] : terminals_) {
      if (t->running()) ids.push_back(id);
    }
  }
  for (const auto& id : ids) (void)Stop(id, 2s);
  return static_cast<int>(ids.size());
}

void Terminals::Dispose() {
  StopAll();
  std::map<std::string, std::shared_ptr<ManagedTerminal>> dropped;
  {
    std::scoped_lock lock(mu_);
    dropped.swap(terminals_);
  }
}

}  // namespace brevon::tools
