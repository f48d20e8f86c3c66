/*
 * Decides whether a path as written lies inside the workspace or a temporary folder. The workspace
 * check expands a leading ~, makes the path absolute, resolves links on both sides and then
 * compares whole path components. The temporary-folder check compares cleaned and link-resolved
 * spellings of path and roots instead. Nothing is cached, so answers follow the file system and
 * environment at the time of the call.
 */
#include "internal/audit/paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/path.h"
#include "platform/utf8.h"

namespace brevon::audit {

namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // pw_dir points into buf and has to be copied before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir &&
      *pw.pw_dir != '\0') {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

// `p` made absolute against `base` without resolving ".." lexically.
std::optional<std::string> joinAbsolute(std::string_view p, std::string_view base) {
  if (p.starts_with('/')) return std::string(p);
  std::string root;
  if (base.empty() || !base.starts_with('/')) {
    auto cwd = currentDir();
    if (!cwd) return std::nullopt;
    root = *cwd;
    if (!base.empty()) root += "/" + std::string(base);
  } else {
    root = std::string(base);
  }
  return root + "/" + std::string(p);
}

// Compares bytes, so both paths should be clean: /tmp holds /tmp/a but not /tmpfoo, whose byte 4
// is no slash.
bool within(const std::string& base, const std::string& p) {
  if (p == base || base == "/") return true;
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

}  // namespace

// Climbs one name per call until realpath succeeds, then appends the missing names on the way
// back. If /ws links to /data/ws and /ws/new is missing, /ws/new/a.txt becomes /data/ws/new/a.txt.
std::string resolveExistingPrefix(const std::string& path) {
  if (auto real = realPath(path)) return *real;
  size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return path;  // the root itself
  std::string trimmed = path.substr(0, slash + 1);
  size_t last = trimmed.rfind('/');
  if (last == std::string::npos) return path;
  std::string parent = last == 0 ? "/" : trimmed.substr(0, last);
  std::string elem = trimmed.substr(last + 1);
  if (parent == path) return path;
  // The parent is resolved before ".." or the last name is applied to it, so
  // "link/../x" means what it means to the kernel.
  return platform::path::Clean(resolveExistingPrefix(parent) + "/" + elem);
}

std::string absoluteInWorkspace(std::string_view raw, std::string_view workspace) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty()) return "";
  std::string expanded(p);
  if (p == "~" || p.starts_with("~/")) {
    // Dropping only the tilde keeps the slash, so ~/x with home /home/u gives /home/u/x. With no
    // known home, ~/x stays relative and is joined to the workspace.
    auto home = homeDir();
    if (home) {
      expanded = *home + std::string(p.substr(1));
    } else if (p == "~") {
      return "";
    }
  } else if (p.starts_with('~')) {
    return "";  // another user's home: never inside
  }
  if (!expanded.starts_with('/') && workspace.empty()) return "";
  auto abs = joinAbsolute(expanded, workspace);
  return abs ? *abs : "";
}

bool pathWithinWorkspace(std::string_view raw, std::string_view workspace) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty()) return false;
  if (p.starts_with('~') && !(p == "~" || p.starts_with("~/"))) return false;
  bool home_form = p == "~" || p.starts_with("~/");
  if (!home_form && !p.starts_with('/') && workspace.empty()) return true;
  if (workspace.empty()) {
    if (!home_form) return false;
    // "~/x" with an unknown home stays relative, which an empty workspace accepts.
    return !homeDir().has_value() && p != "~";
  }
  std::string abs = absoluteInWorkspace(p, workspace);
  if (abs.empty()) return false;
  auto ws = joinAbsolute(workspace, "");
  if (!ws) return false;
  // abs is passed uncleaned so that links before a .. are followed first. With /ws/link pointing
  // to /data/d, /ws/link/../x is /data/x and outside, where lexical cleaning would give /ws/x.
  return within(resolveExistingPrefix(platform::path::Clean(*ws)), resolveExistingPrefix(abs));
}

bool IsTempPath(std::string_view raw) {
  std::string_view p = platform::utf8::TrimSpace(raw);
  if (p.empty()) return false;
  std::string abs(p);
  if (!p.starts_with('/')) {
    auto cwd = currentDir();
    if (!cwd) return false;
    abs = *cwd + "/" + abs;
  }
  std::vector<std::string> candidates = {platform::path::Clean(abs)};
  // realpath fails for a file that does not exist yet, which leaves the cleaned form as the only
  // candidate.
  if (auto real = realPath(abs)) candidates.push_back(*real);

  std::vector<std::string> roots = {"/tmp", "/var/tmp"};
  const char* tmpdir = std::getenv("TMPDIR");
  std::string third = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  if (!platform::utf8::TrimSpace(third).empty()) roots.push_back(third);
  for (const std::string& root : roots) {
    std::vector<std::string> forms;
    auto abs_root = joinAbsolute(root, "");
    std::string r = abs_root ? platform::path::Clean(*abs_root) : root;
    forms.push_back(r);
    // A root can itself be a link: where /tmp leads to /private/tmp, a resolved candidate matches
    // only this second form.
    if (auto real = realPath(r)) forms.push_back(*real);
    for (const std::string& form : forms) {
      for (const std::string& c : candidates) {
        if (within(form, c)) return true;
      }
    }
  }
  return false;
}

}  // namespace brevon::audit
