// Test helper: a private X server on a display number of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  // across processes, on a display number with no lock file, and the server
  // counts as up once it listens on its socket.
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
  // The socket file appears before the server listens on it; a client that
  // connects in between is refused and takes the display for missing.
  static bool Listening(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  void Start(int n) {
    std::string display = ":" + std::to_string(n);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen_.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return;
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    // A loaded machine can take many seconds to start the server; only a
    // server that neither exits nor listens for two minutes counts as stuck.
    const auto stuck = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < stuck) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (Listening(socket)) {
        display_ = display;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
