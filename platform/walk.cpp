/*
 * Visits a directory tree depth first, a folder before its contents and siblings in byte order of
 * name. A folder is read whole and sorted before its first visit, and subfolders are opened
 * relative to their parent's descriptor, which stays open during the descent. A root that cannot
 * be opened is an error, while a folder deeper down that cannot be opened or read is passed over.
 */
#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs.h"

namespace brevon::platform::walk {

namespace {

struct Item {
  std::string name;
  Type type;
};

Type FromMode(mode_t m) {
  if (S_ISDIR(m)) return Type::kDir;
  if (S_ISREG(m)) return Type::kFile;
  if (S_ISLNK(m)) return Type::kSymlink;
  return Type::kOther;
}

// Reads and sorts one folder; takes ownership of `fd` only for reading (the
// descriptor stays open for the caller).
bool ReadFolder(int fd, std::vector<Item>& items) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    Type t;
    switch (e->d_type) {
      case DT_DIR: t = Type::kDir; break;
      case DT_REG: t = Type::kFile; break;
      case DT_LNK: t = Type::kSymlink; break;
      // Some filesystems report no type here; an entry whose stat then fails is left out.
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = FromMode(st.st_mode);
        break;
      }
      default: t = Type::kOther;
    }
    items.push_back(Item{n, t});
  }
  ::closedir(d);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return true;
}

// false when the walk was stopped.
bool WalkFolder(int fd, std::string& rel, const std::function<Action(const Entry&)>& visit) {
  std::vector<Item> items;
  if (!ReadFolder(fd, items)) return true;
  const size_t base = rel.size();
  for (const Item& it : items) {
    // Drops what the previous entry or its subtree appended: with "a" as the folder, "a/b/c" goes
    // back to "a" before "a/d".
    rel.resize(base);
    if (base > 0) rel.push_back('/');
    rel.append(it.name);
    Entry e{rel, std::string_view(rel).substr(rel.size() - it.name.size()), it.type, fd};
    Action a = visit(e);
    if (a == Action::kStop) return false;
    if (it.type != Type::kDir || a == Action::kSkip) continue;
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since it was listed.
    int child = ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    bool go_on = WalkFolder(child, rel, visit);
    ::close(child);
    if (!go_on) return false;
  }
  rel.resize(base);
  return true;
}

}  // namespace

Status Walk(const std::string& root, const std::function<Action(const Entry&)>& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::OsError("open", root, errno));
  std::string rel;
  // The result is dropped because a stop asked for by the visitor still counts as success.
  WalkFolder(fd, rel, visit);
  ::close(fd);
  return Ok();
}

}  // namespace brevon::platform::walk
