/*
 * Turns path arguments into absolute, link-resolved paths and does file work only below a folder
 * that admits them. A path first goes through Resolve or ResolveWritable, and the string they
 * return is what Open, OpenRegular and WriteFile expect. Those find the admitting folder again
 * through AnchorOf instead of relying on the earlier check, so a path that was never admitted
 * still fails. WriteFile builds on OpenRegular, which builds on Open. The only state is the root,
 * fixed at creation.
 */
#include "engine/tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::tools {

namespace path = platform::path;
using platform::Fail;
using platform::Status;

namespace {

bool Blank(std::string_view s) { return platform::utf8::TrimSpace(s).empty(); }

platform::Error Outside(std::string_view arg) {
  return platform::Errorf("tools: {} is outside the workspace", platform::Quote(arg));
}

// Each temporary root in its cleaned form and, when its links resolve, its
// link-resolved form (they differ where /tmp or $TMPDIR is itself a link).
std::vector<std::string> TempRootForms() {
  std::vector<std::string> forms;
  for (const std::string& root : platform::fs::TempRoots()) {
    if (Blank(root)) continue;
    forms.push_back(path::Clean(root));
    if (auto real = path::EvalSymlinks(root)) forms.push_back(*real);
  }
  return forms;
}

// The path of `abs` relative to `dir`, or nothing when it leads out. With dir "/w", "/w/sub/f"
// gives "sub/f" and "/w" itself gives ".", while "/x" gives "../x" and is refused.
std::optional<std::string> Below(const std::string& dir, const std::string& abs) {
  auto rel = path::Rel(dir, abs);
  if (!rel || !path::IsLocalRel(*rel)) return std::nullopt;
  return *rel;
}

std::optional<std::string> ResolvedAbs(std::string_view arg) {
  auto abs = path::Abs(arg);
  if (!abs) return std::nullopt;
  return path::ResolveLinks(*abs);
}

}  // namespace

platform::Result<Workspace> NewWorkspace(std::string_view root) {
  if (Blank(root)) return Fail("tools: workspace root is required");
  auto abs = path::Abs(root);
  if (!abs) return Fail(platform::Wrap("tools: resolving workspace root", abs.error()));
  // Resolve compares link-resolved paths with the root, so a root kept in its link form would
  // refuse its own files.
  if (auto real = path::EvalSymlinks(*abs)) return Workspace(*real);
  return Workspace(*abs);
}

bool IsTempPath(std::string_view arg) {
  auto resolved = ResolvedAbs(arg);
  if (!resolved) return false;
  for (const std::string& form : TempRootForms()) {
    if (Below(form, *resolved)) return true;
  }
  return false;
}

platform::Result<std::string> Workspace::Resolve(std::string_view arg) const {
  std::string p;
  // Blankness is judged on trimmed text, but the argument is used untrimmed: " sub/f" means a
  // folder named " sub". Taking this branch first also keeps arg[0] off an empty string.
  if (Blank(arg)) {
    p = root_;
  } else if (arg[0] != '/') {
    p = path::Join(root_, arg);
  } else {
    p = path::Clean(arg);
  }
  // Links must be resolved before the check below: "out/x" looks inside the root until `out` turns
  // out to be a link to elsewhere.
  p = path::ResolveLinks(p);
  if (!Below(root_, p)) return Fail(Outside(arg));
  return p;
}

platform::Result<std::string> Workspace::ResolveWritable(std::string_view arg) const {
  auto inside = Resolve(arg);
  // When the temporary folders do not admit the path either, the caller gets the error from
  // Resolve unchanged.
  if (inside || !IsTempPath(arg)) return inside;
  auto resolved = ResolvedAbs(arg);
  if (!resolved) return inside;
  return *resolved;
}

std::string Workspace::Display(std::string_view abs) const {
  auto rel = path::Rel(root_, abs);
  if (!rel || rel->starts_with("..")) return std::string(abs);
  return *rel;
}

std::optional<Workspace::Anchor> Workspace::AnchorOf(const std::string& abs) const {
  // The root is tried first, so a workspace that itself lies in a temporary folder is anchored at
  // its root, not at the wider folder.
  if (auto rel = Below(root_, abs)) return Anchor{root_, *rel};
  for (const std::string& form : TempRootForms()) {
    if (auto rel = Below(form, abs)) return Anchor{form, *rel};
  }
  return std::nullopt;
}

platform::Result<platform::confined::Fd> Workspace::Open(const std::string& abs, int flags, mode_t mode) const {
  auto anchor = AnchorOf(abs);
  if (!anchor) return Fail(Outside(abs));
  return platform::confined::Open(anchor->dir, anchor->rel, flags, mode);
}

namespace {

const platform::Error& ErrNotRegular() {
  static const platform::Error err("not a regular file");
  return err;
}

}  // namespace

bool IsNotRegular(const platform::Error& err) { return platform::Is(err, ErrNotRegular()); }

platform::Result<platform::confined::Fd> Workspace::OpenRegular(const std::string& abs, int flags, mode_t mode) const {
  auto not_regular = [&] { return Fail(platform::WrapErrorf(ErrNotRegular(), "open {}: not a regular file", abs)); };
  auto fd = Open(abs, flags | O_NONBLOCK, mode);
  // A FIFO that nobody reads refuses a writer that will not wait.
  if (!fd && platform::fs::Errno(fd.error()) == ENXIO) return not_regular();
  if (!fd) return Fail(fd.error());
  // The type is read from the open descriptor, not the path, so it describes the very file that
  // will be used even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(platform::fs::OsError("stat", abs, errno));
  // A folder keeps the system's own answer, as when it is written to.
  if (S_ISDIR(st.st_mode)) return Fail(platform::fs::OsError("open", abs, EISDIR));
  if (!S_ISREG(st.st_mode)) return not_regular();
  return fd;
}

Status Workspace::WriteFile(const std::string& abs, std::string_view data) const {
  auto anchor = AnchorOf(abs);
  if (!anchor) return Fail(Outside(abs));
  if (auto made = platform::confined::MkdirAll(anchor->dir, path::Dir(anchor->rel), 0755); !made) return made;
  // No O_TRUNC here: it would empty the old text before room for the new one is claimed.
  auto fd = OpenRegular(abs, O_WRONLY | O_CREAT, 0644);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(platform::fs::OsError("stat", abs, errno));
  const auto old_size = static_cast<off_t>(st.st_size);
  const auto new_size = static_cast<off_t>(data.size());
  // The room for the new text is claimed before any old byte is touched: a
  // full disk or a file size limit then fails the write with the user's
  // file as it was, not cut short. A file system that cannot reserve space
  // is written all the same.
  if (new_size > old_size) {
    int rc;
    do {
      // Mode 0 also extends the file: going from 10 to 25 bytes leaves its size at 25 before any
      // data is written, which is why a failure sets the old size back.
      rc = ::fallocate(fd->get(), 0, 0, new_size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      // Saved first, since ftruncate may overwrite errno.
      const int err = errno;
      (void)::ftruncate(fd->get(), old_size);
      return Fail(platform::fs::OsError("write", abs, err));
    }
  }
  const char* p = data.data();
  size_t left = data.size();
  off_t at = 0;
  while (left > 0) {
    // May write less than asked: if 60 of 100 bytes go out, the next round writes the other 40 at
    // offset 60.
    ssize_t w = ::pwrite(fd->get(), p, left, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::fs::OsError("write", abs, errno));
    }
    p += w;
    at += w;
    left -= static_cast<size_t>(w);
  }
  // Cuts the tail of a longer old text, after the new bytes are in place: 4 bytes written over 10
  // leave 6 to drop.
  if (::ftruncate(fd->get(), new_size) != 0) return Fail(platform::fs::OsError("truncate", abs, errno));
  // Closed by hand because some file systems report a failed write only at close; release keeps
  // the Fd from closing the descriptor again.
  if (::close(fd->release()) != 0) return Fail(platform::fs::OsError("close", abs, errno));
  return platform::Ok();
}

}  // namespace brevon::tools
