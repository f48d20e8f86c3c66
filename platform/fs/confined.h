// Opening files below a folder without ever leaving it.
//
// Callers decide confinement on link-resolved paths; between that decision
// and the open, someone could swap a folder for a link. These helpers take
// the folder and the path below it and follow no link anywhere below the
// folder, so such a swap makes the open fail (ELOOP) instead of escaping.
// Linux's openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) does it in one
// call; where the kernel or a sandbox lacks it, the path is walked one
// component at a time with openat(O_NOFOLLOW). Every confined reader and
// writer of the program goes through here.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace brevon::platform::confined {

// The descriptors these helpers hand back.
using Fd = platform::UniqueFd;

// Opens `rel` below the folder open as `dir_fd`. `rel` is a relative path
// of plain components ("", "." and "a/./b" are fine; ".." and a leading "/"
// are refused with EXDEV). `flags` are open(2) flags (O_CLOEXEC is added);
// `mode` applies when O_CREAT creates the file. `display` names the path in
// error texts ("open <display>: <reason>").
Result<Fd> OpenAt(int dir_fd, std::string_view rel, int flags, mode_t mode, std::string_view display);

// `rel` with every symbolic link below the folder open as `dir_fd` (whose
// absolute path is `root`) replaced by what it points to, as a relative path
// without links or "..": for callers that accept links as long as they stay
// inside. A link whose absolute target is not below `root`, or a path that
// climbs above the folder, fails with EXDEV; names that do not exist yet
// are kept as given. Opening the result with OpenAt still follows no link,
// so a link swapped in afterwards makes that open fail instead of escaping.
Result<std::string> ResolveBeneath(int dir_fd, std::string_view root, std::string_view rel, std::string_view display);

// The same below the folder `root` (which itself may be reached through
// links: it is the trusted anchor). Errors name Join(root, rel).
Result<Fd> Open(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// Creates every missing folder of `rel` below `root` with `mode`, following
// no link. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& root, std::string_view rel, mode_t mode);

// The same below the folder open as `dir_fd`, which stays open and
// unmoved. Errors name Join(display, rel).
Status MkdirAllAt(int dir_fd, std::string_view rel, mode_t mode, std::string_view display);

// Whether the one-call kernel path is in use (for tests of the fallback).
bool HaveOpenat2();
// Forces the component walk, for tests.
void DisableOpenat2ForTesting(bool disable);

}  // namespace brevon::platform::confined
