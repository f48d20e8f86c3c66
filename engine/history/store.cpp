/*
 * Maps workspace paths to project folders below one store root and lists the folders found there.
 * Open comes first, because it makes the "projects" folder; Store::Project then reduces a path to
 * one spelling, names a folder by its hash and records the path in project.json, which Projects
 * later reads back. A Store carries nothing but its root string, so each call works from what is
 * on disk at that moment.
 */
#include "engine/history/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/history/files.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "platform/text/timefmt.h"

namespace brevon::history {

namespace json = platform::json;
namespace fs = platform::fs;
namespace path = platform::path;
using platform::Fail;
using platform::Result;
using platform::Status;

Result<Store> Open(std::string_view root) {
  if (root.empty()) return Fail("store: a root directory is required");
  const std::string r(root);
  if (auto made = fs::MkdirAll(path::Join(r, "projects"), 0700); !made) {
    return Fail(platform::WrapErrorf(made.error(), "store: creating {}: {}", r, made.error()));
  }
  return Store(r);
}

Result<std::string> DefaultRoot() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) {
    return Fail(platform::Wrap("store: locating the home directory", platform::Error("$HOME is not defined")));
  }
  return path::Join(home, ".velto");
}

Result<Project> Store::Project(std::string_view workspace) const {
  auto abs = path::Abs(workspace);
  if (!abs) return Fail(platform::WrapErrorf(abs.error(), "store: resolving {}: {}", workspace, abs.error()));
  std::string resolved = *abs;
  // Resolving links may fail, as for a folder that does not exist yet; the absolute form then
  // stands.
  if (auto real = path::EvalSymlinks(resolved)) resolved = *real;
  // The name depends on the resolved text alone, so every spelling that resolves alike reaches the
  // same folder.
  const std::string id = platform::crypto::Sha256Hex(resolved).substr(0, 16);
  const std::string dir = root_ + "/projects/" + id;
  if (auto made = fs::MkdirAll(dir + "/sessions", 0700); !made) {
    return Fail(platform::WrapErrorf(made.error(), "store: creating project {}: {}", id, made.error()));
  }
  const std::string pj = dir + "/project.json";
  struct stat st {};
  // Only a missing record is written. A damaged one, or one whose status can't be read for another
  // reason, is left as it is.
  if (::stat(pj.c_str(), &st) != 0 && errno == ENOENT) {
    json::Ordered rec{{"workspace", resolved}, {"created", platform::timefmt::NowUnixMilli() / 1000}};
    // Written whole under a temporary name and renamed, so a crash never
    // leaves a half-written record that would hide the project.
    if (auto w = fs::WriteFileAtomic(pj, json::EncodeIndent(rec, "  ") + "\n", 0600); !w) {
      return Fail(platform::WrapErrorf(w.error(), "store: writing {}: {}", pj, w.error()));
    }
  }
  // Qualified because inside Store the plain name Project means this method.
  return history::Project(dir, resolved, id);
}

Result<std::vector<Project>> Store::Projects() const {
  const std::string dir = root_ + "/projects";
  auto names = detail::DirNames(dir, [&dir](const struct dirent& e) {
    // Some file systems report no entry type; lstat then decides, and a link to a folder does not
    // count as one.
    if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
    struct stat st {};
    return ::lstat((dir + "/" + e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (!names) return Fail(names.error());
  std::vector<history::Project> out;
  for (const std::string& name : *names) {
    const std::string pdir = dir + "/" + name;
    auto text = fs::ReadFile(pdir + "/project.json");
    // One unreadable record drops its own project and not the whole list.
    if (!text) continue;
    auto v = json::Parse(*text);
    if (!v || !(v->is_object() || v->is_null())) continue;
    std::string workspace;
    int64_t created = 0;
    if (!json::ReadFields(*v, "projectFile", {{"workspace", &workspace}, {"created", &created}})) continue;
    out.push_back(history::Project(pdir, workspace, name));
  }
  // Stable, so projects with equal workspaces keep the order DirNames gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const history::Project& a, const history::Project& b) { return a.Workspace < b.Workspace; });
  return out;
}

}  // namespace brevon::history
