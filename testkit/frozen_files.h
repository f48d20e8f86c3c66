// Makes files unwritable even for root, for tests of a store that turns
// read-only while the program runs: the file system's immutable attribute
// (the one chattr +i sets), on a folder and everything directly in it. An
// immutable file cannot be written, appended to, renamed or removed, and an
// immutable folder takes no new entries; reading goes on as before.
#pragma once

#include <string>

#include "platform/error.h"

namespace brevon::testkit {

// Sets (or clears) the attribute on `folder` and on every entry directly
// in it. Fails where the file system or the process's privileges do not
// allow the attribute; callers skip their test then.
platform::Status SetFrozen(const std::string& folder, bool frozen);

}  // namespace brevon::testkit
