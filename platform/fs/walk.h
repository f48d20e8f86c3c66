// A depth-first folder walk in byte order of names that never follows a
// link. Each folder is opened relative to its parent's descriptor with
// O_NOFOLLOW, so the walk stays inside the tree it started in even when the
// tree changes under it; entries are typed from readdir without a stat per
// file where the file system says what they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::platform::walk {

enum class Type { kFile, kDir, kSymlink, kOther };

struct Entry {
  // Path below the walk's root, "/"-separated ("a/b.txt").
  std::string_view rel;
  std::string_view name;
  Type type;
  // The open folder holding the entry, valid during the callback only: open
  // the entry with openat(dir_fd, name, ... | O_NOFOLLOW).
  int dir_fd;
};

enum class Action {
  kContinue,  // go on; a folder is entered
  kSkip,      // a folder is not entered (same as kContinue for other entries)
  kStop,      // end the walk
};

// Visits every entry below `root` (not `root` itself). Folders that cannot be
// opened or read are passed over silently. Fails only when `root` itself
// cannot be opened as a folder (the errno travels with the error).
Status Walk(const std::string& root, const std::function<Action(const Entry&)>& visit);

// Walk on several threads at once, in no particular order: the calling
// thread and up to `threads` - 1 of the shared pool's workers (platform/
// pool.h), folders read by whichever is free, and `visit` called from
// several threads at the same time (it must be safe for that). Entries are
// the same as Walk's, and kSkip and kStop mean the same; after kStop, calls
// already under way on other threads still finish. Every call of `visit`
// has returned when it returns.
Status WalkParallel(const std::string& root, unsigned threads, const std::function<Action(const Entry&)>& visit);

}  // namespace brevon::platform::walk
