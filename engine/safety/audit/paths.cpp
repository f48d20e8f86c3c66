#include "engine/safety/audit/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/safety/audit/shellargs.h"
#include "platform/fs/confined.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"

namespace brevon::audit {

namespace {

// As many links as realpath(3) follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::optional<std::string> readCurrentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> readHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir &&
      *pw.pw_dir != '\0') {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

// `p` made absolute against `base` without resolving ".." lexically.
std::optional<std::string> joinAbsolute(std::string_view p, std::string_view base, PathMemo& memo) {
  if (p.starts_with('/')) return std::string(p);
  std::string root;
  if (base.empty() || !base.starts_with('/')) {
    auto cwd = memo.cwd();
    if (!cwd) return std::nullopt;
    root = *cwd;
    if (!base.empty()) root += "/" + std::string(base);
  } else {
    root = std::string(base);
  }
  return root + "/" + std::string(p);
}

bool within(const std::string& base, const std::string& p) {
  if (p == base || base == "/") return true;
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

}  // namespace

std::optional<std::string> PathMemo::cwd() {
  if (!cwd_) cwd_ = readCurrentDir();
  return *cwd_;
}

std::optional<std::string> PathMemo::home() {
  if (!home_) home_ = readHomeDir();
  return *home_;
}

const PathMemo::Entry* PathMemo::look(const std::string& path, bool need_folder, bool may_read) {
  auto it = entries_.find(path);
  if (it != entries_.end() && !(need_folder && it->second.kind == Kind::kPresent)) return &it->second;
  if (!may_read) return nullptr;
  Entry& e = entries_[path];
  e = Entry{};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return &e;  // kMissing
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // A link replaced between the two reads (longer now, or gone) counts
    // as missing, as realpath(3) would fail on it.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return &e;
    target.resize(static_cast<size_t>(n));
    e.kind = Kind::kLink;
    e.target = std::move(target);
  } else {
    e.kind = S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kFile;
  }
  return &e;
}

std::optional<std::string> PathMemo::real(std::string_view path) {
  if (path.size() >= PATH_MAX) return std::nullopt;
  std::string key(path);
  if (auto it = reals_.find(key); it != reals_.end()) return it->second;
  Walk known = walk(path, false);
  // One open that meets no link answers for every name of the path at
  // once; it costs two system calls, so it is worth it for three names or
  // more (a workspace and a path below it, usually).
  if (!known.complete && !known.through_link && known.unread >= 3 && path.starts_with('/')) {
    if (auto opened = openWithoutLinks(path)) known = Walk{true, std::move(opened), 0, false, std::nullopt};
  }
  if (!known.complete) known = walk(path, true);
  reals_.emplace(std::move(key), known.real);
  return known.real;
}

// Opens `path` (absolute) with the kernel refusing every link on the way;
// when that succeeds, every name on it is known (each one followed by more
// is a folder, the last one exists) and, with no link on it, the path is
// its own resolution once "." and ".." are applied in order.
std::optional<std::string> PathMemo::openWithoutLinks(std::string_view path) {
  if (!platform::confined::HaveOpenat2()) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const std::string p(path);
  long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  ::close(static_cast<int>(fd));
  std::string dest = "/";
  size_t pos = 0;
  while (true) {
    while (pos < p.size() && p[pos] == '/') ++pos;
    if (pos >= p.size()) break;
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    std::string_view name(p.data() + pos, end - pos);
    pos = end;
    if (name == ".") continue;
    if (name == "..") {
      size_t slash = dest.rfind('/');
      dest.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (dest.size() > 1) dest.push_back('/');
    dest.append(name);
    Entry& e = entries_[dest];
    const bool last = p.find_first_not_of('/', end) == std::string::npos;
    if (!last || e.kind != Kind::kFolder) e = Entry{last ? Kind::kPresent : Kind::kFolder, {}};
  }
  return dest;
}

// The walk of realpath(3), element by element from the root, reading each
// canonical prefix through the memo: "." stays, ".." goes up from what the
// links before it resolved to, a link's target is put in front of what is
// left, and a file followed by anything (even a trailing "/") fails. Without
// `may_read` it stops at the first name the memo does not know.
PathMemo::Walk PathMemo::walk(std::string_view path, bool may_read) {
  Walk out;
  out.complete = true;
  if (path.empty()) return out;
  std::string rest;
  if (path.starts_with('/')) {
    rest = std::string(path);
  } else {
    auto dir = cwd();
    if (!dir) return out;
    rest = *dir + "/" + std::string(path);
  }
  std::string dest = "/";
  int links = 0;
  size_t pos = 0;
  while (true) {
    while (pos < rest.size() && rest[pos] == '/') ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string_view name(rest.data() + pos, end - pos);
    if (name == ".") {
      pos = end;
      continue;
    }
    if (name == "..") {
      size_t slash = dest.rfind('/');
      dest.resize(slash == 0 ? 1 : slash);
      pos = end;
      continue;
    }
    std::string candidate = dest;
    if (candidate.size() > 1) candidate.push_back('/');
    candidate.append(name);
    const bool more = end < rest.size();
    const Entry* e = look(candidate, more, may_read);
    if (e == nullptr) {
      out.complete = false;
      out.through_link = links > 0;
      for (size_t at = pos; at < rest.size();) {
        size_t stop = rest.find('/', at);
        if (stop == std::string::npos) stop = rest.size();
        if (stop > at) ++out.unread;
        at = stop + 1;
      }
      return out;
    }
    switch (e->kind) {
      case Kind::kMissing: out.prefix_and_rest = platform::path::Clean(dest + "/" + rest.substr(pos)); return out;
      case Kind::kLink: {
        if (++links > kMaxLinks) return out;
        if (e->target.starts_with('/')) dest = "/";
        rest = e->target + rest.substr(end);
        if (rest.size() >= PATH_MAX) return out;
        pos = 0;
        continue;
      }
      case Kind::kFile:
        if (more) {
          out.prefix_and_rest = platform::path::Clean(dest + "/" + rest.substr(pos));
          return out;
        }
        break;
      case Kind::kPresent:
      case Kind::kFolder: break;
    }
    dest = std::move(candidate);
    pos = end;
  }
  out.real = std::move(dest);
  return out;
}

std::string PathMemo::resolvedPrefix(const std::string& path) {
  Walk w = walk(path, true);
  if (w.real) return *w.real;
  if (w.prefix_and_rest) return *w.prefix_and_rest;
  return platform::path::Clean(path);  // a loop of links
}

std::string resolveExistingPrefix(const std::string& path, PathMemo& memo) {
  // The kernel opens no longer path, so nothing longer is resolved (callers
  // never count such a path as inside anything).
  if (path.size() >= PATH_MAX) return platform::path::Clean(path);
  if (auto real = memo.real(path)) return *real;
  // Walked again through what real() has read: the walk stops at the first
  // missing name, and ".." after it applies to the resolved folder before
  // it, as the kernel does once that name exists.
  return memo.resolvedPrefix(path);
}

std::string absoluteInWorkspace(std::string_view raw, std::string_view workspace, PathMemo& memo) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty()) return "";
  std::string expanded(p);
  if (p == "~" || p.starts_with("~/")) {
    auto home = memo.home();
    if (home) {
      expanded = *home + std::string(p.substr(1));
    } else if (p == "~") {
      return "";
    }
  } else if (p.starts_with('~')) {
    return "";  // another user's home: never inside
  }
  if (!expanded.starts_with('/') && workspace.empty()) return "";
  auto abs = joinAbsolute(expanded, workspace, memo);
  return abs ? *abs : "";
}

bool pathWithinWorkspace(std::string_view raw, std::string_view workspace, PathMemo& memo) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty()) return false;
  if (p.starts_with('~') && !(p == "~" || p.starts_with("~/"))) return false;
  bool home_form = p == "~" || p.starts_with("~/");
  if (!home_form && !p.starts_with('/') && workspace.empty()) return true;
  if (workspace.empty()) {
    if (!home_form) return false;
    // "~/x" with an unknown home stays relative, which an empty workspace accepts.
    return !memo.home().has_value() && p != "~";
  }
  std::string abs = absoluteInWorkspace(p, workspace, memo);
  if (abs.empty() || abs.size() >= PATH_MAX) return false;
  auto ws = joinAbsolute(workspace, "", memo);
  if (!ws) return false;
  // The path first: reading it usually reads the workspace on the way.
  const std::string real = resolveExistingPrefix(abs, memo);
  return within(resolveExistingPrefix(platform::path::Clean(*ws), memo), real);
}

bool pathWithinWorkspace(std::string_view path, std::string_view workspace) {
  PathMemo memo;
  return pathWithinWorkspace(path, workspace, memo);
}

bool IsTempPath(std::string_view raw, PathMemo& memo) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty() || p.size() >= PATH_MAX) return false;
  std::string abs(p);
  if (!p.starts_with('/')) {
    auto cwd = memo.cwd();
    if (!cwd) return false;
    abs = *cwd + "/" + abs;
  }
  std::vector<std::string> candidates = {platform::path::Clean(abs)};
  if (auto real = memo.real(abs)) candidates.push_back(*real);

  for (const std::string& root : platform::fs::TempRoots()) {
    if (platform::utf8::TrimSpace(root).empty()) continue;
    std::vector<std::string> forms;
    auto abs_root = joinAbsolute(root, "", memo);
    std::string r = abs_root ? platform::path::Clean(*abs_root) : root;
    forms.push_back(r);
    if (auto real = memo.real(r)) forms.push_back(*real);
    for (const std::string& form : forms) {
      for (const std::string& c : candidates) {
        if (within(form, c)) return true;
      }
    }
  }
  return false;
}

bool IsTempPath(std::string_view path) {
  PathMemo memo;
  return IsTempPath(path, memo);
}

bool runsFromWritableLocation(std::string_view word, std::string_view workspace, PathMemo& memo) {
  auto read = shellArgs(word);
  if (!read || read->size() != 1) return true;
  const ShellArg& program = (*read)[0];
  if (program.expands || program.glob || !program.text.starts_with('/') || program.text.size() >= PATH_MAX) {
    return true;
  }
  const std::string path = resolveExistingPrefix(platform::path::Clean(program.text), memo);
  static constexpr std::string_view kSystemFolders[] = {"/usr/",   "/bin/", "/sbin/", "/lib/",
                                                        "/lib64/", "/opt/", "/snap/", "/nix/"};
  bool system = false;
  for (std::string_view folder : kSystemFolders) system = system || path.starts_with(folder);
  if (!system) return true;
  if (auto home = memo.home(); home && within(resolveExistingPrefix(platform::path::Clean(*home), memo), path)) {
    return true;
  }
  return !workspace.empty() && pathWithinWorkspace(path, workspace, memo);
}

}  // namespace brevon::audit
