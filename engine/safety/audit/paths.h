// Where a path lies: inside the workspace, in a temporary folder. These are
// the only file-system reads of the audit (symbolic links, the home folder,
// the current folder, the TMPDIR variable).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brevon::audit {

// What one judgement has read of the file system, so that a command naming
// the workspace and several paths below it reads each folder and link once
// (a path of three names or more is first opened by the kernel with links
// refused, which answers for all its names in one go; links, missing names
// and kernels without that open are read name by name). It belongs to one
// call on one thread and ends with it: a verdict must see the file system as
// it is when that call is made, never as an earlier call saw it, so a
// PathMemo is never kept or shared.
class PathMemo {
 public:
  // realpath(3): `path` with every link resolved, or nullopt where
  // realpath(3) fails (a missing element, a file used as a folder, a loop).
  std::optional<std::string> real(std::string_view path);
  std::optional<std::string> home();
  std::optional<std::string> cwd();
  // The path with its deepest existing ancestor resolved and the rest of
  // its names put after it (see resolveExistingPrefix).
  std::string resolvedPrefix(const std::string& path);

 private:
  // kPresent: exists and is no link, but whether it is a folder is not
  // known (the last name of a path the kernel opened without any link).
  enum class Kind { kMissing, kFolder, kFile, kLink, kPresent };
  struct Entry {
    Kind kind = Kind::kMissing;
    std::string target;  // for kLink
  };
  struct Walk {
    bool complete = false;  // false: it stopped at a name not read yet
    std::optional<std::string> real;
    int unread = 0;             // names left when it stopped
    bool through_link = false;  // a link was followed before it stopped
    // When it stopped at a missing name (or a file with more after it): the
    // resolved folder and the names not resolved, joined and cleaned.
    std::optional<std::string> prefix_and_rest;
  };
  const Entry* look(const std::string& path, bool need_folder, bool may_read);
  Walk walk(std::string_view path, bool may_read);
  std::optional<std::string> openWithoutLinks(std::string_view path);

  std::unordered_map<std::string, Entry> entries_;  // by canonical path
  std::unordered_map<std::string, std::optional<std::string>> reals_;
  std::optional<std::optional<std::string>> home_;
  std::optional<std::optional<std::string>> cwd_;
};

// True when `path` lies in /tmp, /var/tmp or $TMPDIR (links resolved on both
// sides). A relative path is taken against the process's current folder.
bool IsTempPath(std::string_view path, PathMemo& memo);
bool IsTempPath(std::string_view path);

// True when `path` lies inside `workspace` once symbolic links are resolved.
// A relative path is taken against the workspace; "~" and "~/..." are the
// home folder; "~name" is never inside. With an empty workspace only relative
// paths count as inside.
bool pathWithinWorkspace(std::string_view path, std::string_view workspace, PathMemo& memo);
bool pathWithinWorkspace(std::string_view path, std::string_view workspace);

// The absolute path that `path` (a word as written, relative to the
// workspace) names, with "~" put in place the way pathWithinWorkspace reads
// it; empty when it cannot be made absolute.
std::string absoluteInWorkspace(std::string_view path, std::string_view workspace, PathMemo& memo);

// True when a program word that holds a "/" names a program that the
// command (or an earlier one) could have written: a relative path (it runs
// from the working folder), a home-folder form ("~/x", "~+/x", "~-/x"), an
// expansion, or an absolute path that, cleaned and with its links
// resolved, does not lie in a system folder (/usr, /bin, /sbin, /lib,
// /opt, /snap, /nix) or lies in the home folder or the workspace.
bool runsFromWritableLocation(std::string_view word, std::string_view workspace, PathMemo& memo);

// `path` (absolute) with every symbolic link of its deepest existing
// ancestor resolved and the missing rest appended, so a file that does not
// exist yet is judged by the real location of its nearest existing folder.
// ".." is applied after the links before it are resolved, as the kernel
// does, never lexically first.
std::string resolveExistingPrefix(const std::string& path, PathMemo& memo);

}  // namespace brevon::audit
