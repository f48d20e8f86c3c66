// Running a piece of a test as an unprivileged user with a throwaway home,
// the way the program runs on a person's machine. Tests run as root in CI,
// and root is allowed more by the kernel (namespaces, mounts, other users'
// files), so what a sandbox keeps out must be shown from below.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brevon::testkit {

// The user "nobody" of Debian and most other systems.
inline constexpr uid_t kUnprivilegedId = 65534;

// Hands `path` and everything below it to the unprivileged user (when this
// process may; otherwise it already is the owner).
inline void GiveToUnprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  (void)::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
  }
}

// A home folder for one test, owned by the unprivileged user and removed
// with everything below it. It lies in the test's working folder, not in a
// temporary folder: a sandbox gives its commands a /tmp of their own, and a
// home there would hide itself.
class ThrowawayHome {
 public:
  ThrowawayHome() {
    std::string tmpl = (std::filesystem::current_path() / "throwaway-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    if (!path_.empty()) GiveToUnprivileged(path_);
  }
  ~ThrowawayHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ThrowawayHome(const ThrowawayHome&) = delete;
  ThrowawayHome& operator=(const ThrowawayHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct UnprivilegedOutcome {
  bool ran = false;  // the child dropped its privileges and finished
  std::string text;  // what `body` gave back
};

// Forks; the child drops to the unprivileged user (when root), sets HOME to
// `home`, runs `body` and sends back its text. `body` runs in the child:
// report through the text, not through test assertions.
inline UnprivilegedOutcome RunUnprivileged(const std::string& home, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      ::_exit(3);
    }
    ::setenv("HOME", home.c_str(), 1);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  UnprivilegedOutcome out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  out.ran = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace brevon::testkit
