// What an unasked call leaves among the project's control files. Inside the
// sandbox the control files that exist are read-only; one that does not
// exist yet cannot be made read-only without making it, so a call may
// create it. The launchers compare before and after each unasked call and
// rename what the call created, so that no program runs or obeys it before
// a person has looked at it.
#pragma once

#include <string>
#include <vector>

#include "platform/sandbox.h"

namespace brevon::platform::sandbox {

// The control files (ControlPaths) of the sandbox's writable folders that
// exist now, and every git hook, sorted.
std::vector<std::string> ControlFilesNow(const Sandbox& sandbox);

// Renames each control file that exists now but is not in `before` to
// "<name>.unasked" ("<name>.unasked-2", ... when taken). The sentence that
// says what was renamed, or empty.
std::string SetAsideNewControlFiles(const Sandbox& sandbox, const std::vector<std::string>& before);

}  // namespace brevon::platform::sandbox
