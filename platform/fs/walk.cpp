#include "platform/fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/lock.h"
#include "platform/pool.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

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
bool ReadFolder(int fd, std::vector<Item>& items, bool sorted = true) {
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
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = FromMode(st.st_mode);
        break;
      }
      default: t = Type::kOther;
    }
    items.push_back(Item{n, t});
  }
  ::closedir(d);
  if (sorted) std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return true;
}

// false when the walk was stopped.
bool WalkFolder(int fd, std::string& rel, const std::function<Action(const Entry&)>& visit) {
  std::vector<Item> items;
  if (!ReadFolder(fd, items)) return true;
  const size_t base = rel.size();
  for (const Item& it : items) {
    rel.resize(base);
    if (base > 0) rel.push_back('/');
    rel.append(it.name);
    Entry e{rel, std::string_view(rel).substr(rel.size() - it.name.size()), it.type, fd};
    Action a = visit(e);
    if (a == Action::kStop) return false;
    if (it.type != Type::kDir || a == Action::kSkip) continue;
    int child = ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    bool go_on = WalkFolder(child, rel, visit);
    ::close(child);
    if (!go_on) return false;
  }
  rel.resize(base);
  return true;
}

// The folders still to read, shared by the threads of WalkParallel. A
// folder waits as its name below its parent's open descriptor, and the
// newest is read first, so the descriptors held stay near the depth of the
// tree times the threads, however wide a folder is. `mu` guards all of it; a
// thread waits for a folder while others may still find more, and all leave
// once none is queued and none is being read.
struct Pending {
  struct Folder {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    std::string rel;
  };
  explicit Pending(Folder first) { folders.push_back(std::move(first)); }
  std::mutex mu;
  std::condition_variable more;
  std::vector<Folder> folders GUARDED_BY(mu);
  unsigned reading GUARDED_BY(mu) = 0;
  bool stop GUARDED_BY(mu) = false;
};

void ReadFolders(Pending& p, const std::function<Action(const Entry&)>& visit) {
  std::vector<Item> items;
  std::vector<Pending::Folder> found;
  for (;;) {
    Pending::Folder folder;
    {
      UniqueLock lock(p.mu);
      p.more.wait(lock, [&]() REQUIRES(p.mu) { return p.stop || !p.folders.empty() || p.reading == 0; });
      if (p.stop || p.folders.empty()) return;
      folder = std::move(p.folders.back());
      p.folders.pop_back();
      ++p.reading;
    }
    items.clear();
    found.clear();
    bool stop = false;
    auto fd = std::make_shared<UniqueFd>(
        ::openat(folder.parent->get(), folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    folder.parent.reset();
    if (*fd && ReadFolder(fd->get(), items, false)) {
      std::string rel = folder.rel;
      const size_t base = rel.size();
      for (const Item& it : items) {
        rel.resize(base);
        if (base > 0) rel.push_back('/');
        rel.append(it.name);
        Entry e{rel, std::string_view(rel).substr(rel.size() - it.name.size()), it.type, fd->get()};
        Action a = visit(e);
        if (a == Action::kStop) {
          stop = true;
          break;
        }
        if (it.type == Type::kDir && a != Action::kSkip) found.push_back({fd, it.name, rel});
      }
    }
    std::scoped_lock lock(p.mu);
    --p.reading;
    if (stop) p.stop = true;
    if (!p.stop) {
      for (auto& f : found) p.folders.push_back(std::move(f));
    }
    p.more.notify_all();
  }
}

}  // namespace

Status WalkParallel(const std::string& root, unsigned threads, const std::function<Action(const Entry&)>& visit) {
  auto fd = std::make_shared<UniqueFd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*fd) return Fail(fs::OsError("open", root, errno));
  Pending p({std::move(fd), ".", ""});
  // Helpers wait for folders only while some thread reads one, which is
  // then under way; a helper that begins after the walk has ended finds
  // nothing to do.
  TaskGroup helpers;
  const unsigned n = std::min(std::max(threads, 1u), helpers.pool().Workers());
  for (unsigned i = 1; i < n; ++i) helpers.Run([&] { ReadFolders(p, visit); });
  ReadFolders(p, visit);
  (void)helpers.Wait(Context::Background());
  return Ok();
}

Status Walk(const std::string& root, const std::function<Action(const Entry&)>& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::OsError("open", root, errno));
  std::string rel;
  WalkFolder(fd, rel, visit);
  ::close(fd);
  return Ok();
}

}  // namespace brevon::platform::walk
