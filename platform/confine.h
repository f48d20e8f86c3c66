// Kernel confinement of child processes that run without a person's
// approval: with Landlock, such a child may read and run anything but may
// write only below a given list of folders, whatever its command line does.
// The policy that approved the command is a parser and may be wrong; this is
// the fence that holds when it is.
//
// Where the kernel lacks Landlock, nothing is confined and Available() says
// so: callers show it rather than pretend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace brevon::platform::confine {

// The Landlock ABI version the kernel offers; 0 when it offers none.
int LandlockAbi();
inline bool Available() { return LandlockAbi() > 0; }

// The folders every confined command may write besides its workspace: the
// temporary roots (/tmp, /var/tmp, $TMPDIR) and the package managers' caches
// below `home` (npm, pnpm, yarn, bun, pip and the shared cache folder, cargo,
// go, maven, gradle, composer), so installing dependencies still works.
// Folders that do not exist are left out.
std::vector<std::string> StandardWritableFolders(const std::string& home);

class WriteRules;

// The rules for a command that runs unasked in `workspace`: the workspace
// and StandardWritableFolders of $HOME. Null when the kernel lacks Landlock
// (or refuses the rules): the command policy alone decides then.
std::shared_ptr<const WriteRules> ForWorkspace(const std::string& workspace);

// A prepared rule set: writes allowed below `folders` (and to the terminal
// and null devices), every other write refused. Immutable once made; shared
// by any number of spawns.
class WriteRules {
 public:
  // Fails when the kernel lacks Landlock or refuses the rules. Folders that
  // cannot be opened are skipped.
  static Result<std::shared_ptr<const WriteRules>> Make(const std::vector<std::string>& folders);

  // Confines the calling thread and everything it starts from now on. Cannot
  // be undone: call it only on a thread made for the purpose.
  Status ApplyToThisThread() const;

  const std::vector<std::string>& folders() const { return folders_; }

 private:
  WriteRules() = default;
  UniqueFd ruleset_;
  std::vector<std::string> folders_;
};

}  // namespace brevon::platform::confine
