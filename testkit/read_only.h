// Running a piece of a test against a folder mounted read-only, the way a
// store on a read-only disk looks to the program. The folder is bind-mounted
// read-only over itself in a private mount namespace of a forked child, so
// nothing outside the child sees the change.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

namespace brevon::testkit {

// What RunWithReadOnly gives when the system offers no private mounts (the
// caller skips the test).
inline constexpr int kNoPrivateMounts = 77;

namespace detail {

inline bool WriteProcFile(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  // Without the right to mount here, a user namespace of our own grants it.
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  (void)WriteProcFile("/proc/self/setgroups", "deny");
  return WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
         WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

}  // namespace detail

// Forks; the child makes `dir` read-only and gives `body`'s result as its
// exit status, which is returned here (kNoPrivateMounts when the mount could
// not be made, 255 when the child died otherwise). `body` runs in the child:
// report through the result, not through test assertions.
inline int RunWithReadOnly(const std::string& dir, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return kNoPrivateMounts;
  if (pid == 0) {
    if (!detail::EnterPrivateMounts() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(kNoPrivateMounts);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

}  // namespace brevon::testkit
