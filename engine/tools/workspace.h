// The folder a turn works on, and the gate every path from the model passes.
//
// Paths are judged in link-resolved form: a link inside the workspace that
// points out makes every path through it an outside path, one that points
// back inside is followed. Writers may also reach the machine's temporary
// folders. Files are then opened through platform/fs/confined.h below the
// folder that admitted them, so a folder swapped for a link after the check
// cannot redirect a read or a write.
//
// A Workspace never changes after creation; copies and concurrent use from
// any thread are fine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/confined.h"
#include "platform/error.h"

namespace brevon::tools {

class Workspace {
 public:
  // The absolute, link-resolved root folder (absolute only, when it does not
  // exist yet).
  const std::string& Root() const { return root_; }

  // The absolute, link-resolved form of a path argument inside the
  // workspace; a blank argument is the root. Fails with
  // "tools: %q is outside the workspace" quoting the argument as given.
  platform::Result<std::string> Resolve(std::string_view arg) const;

  // Resolve, but a path in a temporary folder ("/tmp", "/var/tmp", $TMPDIR)
  // is accepted too.
  platform::Result<std::string> ResolveWritable(std::string_view arg) const;

  // Relative to the root for texts shown to the model and the user; the
  // root is "."; a path outside stays as it is.
  std::string Display(std::string_view abs) const;

  // Creates the missing parent folders (0755) and writes the file in place
  // (created 0644, an existing file keeps its mode). Room for a longer text
  // is claimed first, so a full disk or a size limit leaves the old text.
  // `abs` is a result of Resolve or ResolveWritable. Errors are the system's
  // ("open <path>: ..."), and OpenRegular's for anything but a regular file.
  platform::Status WriteFile(const std::string& abs, std::string_view data) const;

  // Opens a resolved path (inside the workspace or a temporary folder)
  // without following links below the admitting folder.
  platform::Result<platform::confined::Fd> Open(const std::string& abs, int flags, mode_t mode = 0) const;

  // Open for a regular file only. The open never waits (a FIFO without a
  // writer would hold it for ever), and anything but a regular file (a
  // FIFO, a device, a socket), whose reading or writing could block or
  // never end, is refused with an error that IsNotRegular accepts.
  platform::Result<platform::confined::Fd> OpenRegular(const std::string& abs, int flags, mode_t mode = 0) const;

 private:
  friend platform::Result<Workspace> NewWorkspace(std::string_view root);
  explicit Workspace(std::string root) : root_(std::move(root)) {}

  // The folder (the root or a form of a temporary root) that holds `abs`,
  // and the path below it.
  struct Anchor {
    std::string dir;
    std::string rel;
  };
  std::optional<Anchor> AnchorOf(const std::string& abs) const;

  std::string root_;
};

// Fails with "tools: workspace root is required" for a blank root and
// "tools: resolving workspace root: %w" when it cannot be made absolute. A
// root that does not exist yet is accepted in its absolute form.
platform::Result<Workspace> NewWorkspace(std::string_view root);

// Whether OpenRegular refused the path for not being a regular file.
bool IsNotRegular(const platform::Error& err);

// Whether an argument names a path in one of the temporary folders, judged
// on its link-resolved absolute form (relative arguments against the
// process's current folder).
bool IsTempPath(std::string_view arg);

}  // namespace brevon::tools
