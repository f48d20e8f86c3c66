// Test helper: a private X server on a display number of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace brevon::launcher {

class Xvfb {
 public:
  // Several test processes start servers at once, and Xvfb's own choice of a
  // free display is not safe against that; so starts are taken one at a time
  // across processes, and the server counts as up once it says it accepts
  // connections. Servers started here make no lock file (-displayfd implies
  // that), so a number one of them holds is found when the new server cannot
  // listen on it and exits; a lock file still marks a server started
  // elsewhere.
  // `screen` is the screen's size and depth, as Xvfb's -screen takes it.
  explicit Xvfb(std::string screen = "1400x1000x24") : screen_(std::move(screen)) {
    int lock = ::open("/tmp/brevon-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    for (int n = 90; n < 190 && display_.empty(); ++n) {
      if (Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      Start(n);
    }
    if (lock >= 0) ::close(lock);
  }
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  // The server says on a pipe when it accepts connections; a socket file
  // proves less: one left by a server still shutting down on the same
  // number looks the same, and a fresh one exists before it is listened on.
  // A server that exits without saying so (the number was taken after all)
  // closes the pipe, and the next number is tried.
  void Start(int n) {
    std::string display = ":" + std::to_string(n);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::fcntl(ready[1], F_SETFD, 0);
      const std::string fd = std::to_string(ready[1]);
      // -noreset: by default the server resets each time its last client
      // leaves, and drops a connection that arrives meanwhile. The tests'
      // own probes (xwininfo, xdotool, import) come and go while the
      // program starts, so the program's first connection could be dropped,
      // and it would end with "no display" before it made its window.
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen_.c_str(), "-nolisten", "tcp", "-noreset",
               "-displayfd", fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (pid_ < 0) {
      ::close(ready[0]);
      return;
    }
    // A loaded machine can take many seconds to start the server; only a
    // server that neither answers nor exits for two minutes counts as stuck.
    std::string said;
    pollfd p{ready[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 120'000) > 0) {
      char buf[16];
      ssize_t got = ::read(ready[0], buf, sizeof buf);
      if (got <= 0) break;
      said.append(buf, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    if (said.find('\n') != std::string::npos) {
      display_ = display;
      return;
    }
    Stop();
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string screen_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace brevon::launcher
