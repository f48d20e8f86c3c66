// Where a path lies: inside the workspace, in a temporary folder. These are
// the only file-system reads of the audit (symbolic links, the home folder,
// the TMPDIR variable); each call reads them afresh.
#pragma once

#include <string>
#include <string_view>

namespace brevon::audit {

// True when `path` lies in /tmp, /var/tmp or $TMPDIR (links resolved on both
// sides). A relative path is taken against the process's current folder.
bool IsTempPath(std::string_view path);

// True when `path` lies inside `workspace` once symbolic links are resolved.
// A relative path is taken against the workspace; "~" and "~/..." are the
// home folder; "~name" is never inside. With an empty workspace only relative
// paths count as inside.
bool pathWithinWorkspace(std::string_view path, std::string_view workspace);

// The absolute path that `path` (a word as written, relative to the
// workspace) names, with "~" put in place the way pathWithinWorkspace reads
// it; empty when it cannot be made absolute.
std::string absoluteInWorkspace(std::string_view path, std::string_view workspace);

// `path` (absolute) with every symbolic link of its deepest existing
// ancestor resolved and the missing rest appended, so a file that does not
// exist yet is judged by the real location of its nearest existing folder.
// ".." is applied after the links before it are resolved, as the kernel
// does, never lexically first.
std::string resolveExistingPrefix(const std::string& path);

}  // namespace brevon::audit
