/*
 * Opens, resolves and creates paths relative to a folder's descriptor while refusing those that
 * lead outside it. OpenAt follows no links: it uses openat2 where HaveOpenat2 finds it and
 * WalkOpen otherwise. ResolveBeneath follows links by hand, looking at each parent through OpenAt,
 * and returns a relative path. Open and MkdirAll first open the root by its path, then pass the
 * descriptor to OpenAt and MkdirAllAt.
 */
#include "platform/fs/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace brevon::platform::confined {

namespace {

// 0 unknown, 1 available, -1 missing (or disabled).
std::atomic<int> g_openat2{0};
// Kept apart from the probed state, so switching openat2 back on returns to the earlier answer
// without a new probe.
std::atomic<bool> g_disabled{false};

// Splits into components; false when a component is "..", or the path is
// absolute.
bool Components(std::string_view rel, std::vector<std::string_view>& out) {
  if (!rel.empty() && rel[0] == '/') return false;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c == "..") return false;
    // "a//./b/" gives a and b; "" and "." give no parts, which stands for the folder itself. The
    // views point into `rel`, which must outlive them.
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return true;
}

long SysOpenat2(int dir_fd, const char* p, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // The kernel applies the rule during the lookup itself: no leaving `dir_fd`, no links anywhere
  // on the way.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir_fd, p, &how, sizeof how);
}

int OpenComponent(int dir_fd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir_fd, name.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The component walk: every folder on the way is opened with O_NOFOLLOW and
// O_DIRECTORY, so a link anywhere fails with ELOOP or ENOTDIR.
int WalkOpen(int dir_fd, const std::vector<std::string_view>& parts, int flags, mode_t mode) {
  if (parts.empty()) {
    // The folder itself.
    return OpenComponent(dir_fd, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
  }
  Fd cur;
  int at = dir_fd;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    int fd = OpenComponent(at, std::string(parts[k]), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    // `cur` holds only folders opened in this loop; `dir_fd` is never put into it and stays the
    // caller's.
    cur.reset(fd);
    at = cur.get();
  }
  return OpenComponent(at, std::string(parts.back()), flags | O_NOFOLLOW, mode);
}

}  // namespace

bool HaveOpenat2() {
  if (g_disabled.load()) return false;
  int state = g_openat2.load();
  // Threads may probe at the same time without harm: each stores its own finding about the same
  // kernel.
  if (state == 0) {
    long fd = SysOpenat2(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // The four listed errors mean that the call is missing, blocked or not understood. Another
    // error, such as too many open files, still shows that the call exists.
    state = fd >= 0 ? 1 : (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) ? -1 : 1;
    if (fd >= 0) ::close(static_cast<int>(fd));
    g_openat2.store(state);
  }
  return state == 1;
}

void DisableOpenat2ForTesting(bool disable) { g_disabled.store(disable); }

Result<Fd> OpenAt(int dir_fd, std::string_view rel, int flags, mode_t mode, std::string_view display) {
  flags |= O_CLOEXEC;
  // c_str() would end at a NUL, so a different name would be opened from the one checked.
  if (path::HasNul(rel)) return Fail(fs::OsError("open", display, EINVAL));
  std::vector<std::string_view> parts;
  // EXDEV is also what openat2 reports for a path that leaves the folder. Even "a/../b" is refused
  // here, though it would stay inside.
  if (!Components(rel, parts)) return Fail(fs::OsError("open", display, EXDEV));
  if (HaveOpenat2()) {
    // Without ".." components, cleaning only drops "." and repeated slashes.
    const std::string p = path::Clean(rel);
    if (p == ".") flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    // EINTR is retried without limit, EAGAIN only while `attempt` is below 16, so constant renames
    // cannot hold the loop forever.
    for (int attempt = 0;; ++attempt) {
      long fd = SysOpenat2(dir_fd, p.c_str(), flags, mode);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
      if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
      return Fail(fs::OsError("open", display, errno));
    }
  }
  int fd = WalkOpen(dir_fd, parts, flags, mode);
  if (fd < 0) return Fail(fs::OsError("open", display, errno));
  return Fd(fd);
}

Result<std::string> ResolveBeneath(int dir_fd, std::string_view root, std::string_view rel, std::string_view display) {
  auto refuse = [&](int err) { return Fail(fs::OsError("open", display, err)); };
  if (path::HasNul(rel)) return refuse(EINVAL);
  if (!rel.empty() && rel[0] == '/') return refuse(EXDEV);
  std::deque<std::string> todo;
  auto push_front_all = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    // Goes in front of what is left, in order: if a links to b/c, resolving a/d continues with b,
    // c, d.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front_all(rel);
  std::vector<std::string> done;
  auto joined = [&done] {
    std::string out;
    for (const std::string& c : done) out += (out.empty() ? "" : "/") + c;
    return out.empty() ? std::string(".") : out;
  };
  bool missing = false;  // past a name that does not exist, nothing can be a link
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." takes back the last accepted name; with none left, it would step out of the folder.
      if (done.empty()) return refuse(EXDEV);
      done.pop_back();
      continue;
    }
    if (!missing) {
      auto parent = OpenAt(dir_fd, joined(), O_RDONLY | O_DIRECTORY, 0, display);
      if (!parent) return Fail(parent.error());
      struct stat st {};
      if (::fstatat(parent->get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return refuse(errno);
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        // Stops links that lead back to themselves, such as a pointing to a: the 41st link is
        // refused.
        if (++links > 40) return refuse(ELOOP);
        // The spare byte shows truncation: a completely filled buffer means the target is longer
        // than its reported size. Where the size is reported as zero, 4096 is assumed.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlinkat(parent->get(), c.c_str(), target.data(), target.size());
        if (n < 0) return refuse(errno);
        if (static_cast<size_t>(n) >= target.size()) return refuse(ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        if (target.empty()) return refuse(ENOENT);
        if (target[0] == '/') {
          // An absolute target counts only when it names a place below the
          // folder's own path; it then starts again from the folder.
          const std::string cleaned = path::Clean(target);
          if (root.empty() || root[0] != '/') return refuse(EXDEV);
          auto inside = path::Rel(path::Clean(root), cleaned);
          // Compared by path, not by text prefix: below /srv/app, the target /srv/app/x continues
          // as x, while /srv/apple is refused.
          if (!inside || *inside == ".." || inside->starts_with("../")) return refuse(EXDEV);
          done.clear();
          push_front_all(*inside);
          continue;
        }
        // A relative target starts from the link's own folder, which is what `done` names, as the
        // link itself was not added.
        push_front_all(target);
        continue;
      }
    }
    done.push_back(std::move(c));
  }
  return joined();
}

Result<Fd> Open(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  const std::string display = path::Join(root, rel);
  // Opened without O_NOFOLLOW, so the root may itself be a link; only `rel` is confined.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(fs::OsError("open", display, errno));
  return OpenAt(dir.get(), rel, flags, mode, display);
}

Status MkdirAll(const std::string& root, std::string_view rel, mode_t mode) {
  std::vector<std::string_view> parts;
  // Checked before the root is opened, so a path that leaves it is refused even when the root does
  // not exist.
  if (!Components(rel, parts)) return Fail(fs::OsError("mkdir", path::Join(root, rel), EXDEV));
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(fs::OsError("mkdir", root, errno));
  return MkdirAllAt(dir.get(), rel, mode, root);
}

// Opens each folder in turn and creates those that are missing, with `mode` applying only to the
// new ones. If a later step fails, folders already made remain.
Status MkdirAllAt(int dir_fd, std::string_view rel, mode_t mode, std::string_view display) {
  if (path::HasNul(rel)) return Fail(fs::OsError("mkdir", path::Join(display, rel), EINVAL));
  std::vector<std::string_view> parts;
  if (!Components(rel, parts)) return Fail(fs::OsError("mkdir", path::Join(display, rel), EXDEV));
  Fd cur;
  int at = dir_fd;
  std::string done(display);
  for (auto c : parts) {
    done = path::Join(done, c);
    const std::string name(c);
    int fd = OpenComponent(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the name since the open. The
      // second open then decides whether it really is a folder.
      if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(fs::OsError("mkdir", done, errno));
      }
      fd = OpenComponent(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    // A link may surface as ELOOP; it is reported as ENOTDIR, the same as a plain file.
    if (fd < 0) {
      // A file or link where a folder should be.
      return Fail(fs::OsError("mkdir", done, errno == ELOOP ? ENOTDIR : errno));
    }
    cur.reset(fd);
    at = cur.get();
  }
  return Ok();
}

}  // namespace brevon::platform::confined
