/*
 * Finds and reads the files of one skill, refusing those that lead elsewhere or are too large.
 * ReadBundle drives most of it: BundlePaths lists candidates, SkillFilePath and WithinSkillRoot
 * check each path, and ReadSkillText opens the file and checks what it opened. ReadDocument does
 * the same for SKILL.md, which is not among the listed paths. Listing is lenient and reading
 * strict, so an odd entry is listed first and then fails the whole bundle.
 */
#include "desktop/skills/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "platform/unique_fd.h"

namespace brevon::skills {

namespace path = platform::path;

std::vector<std::string> BundlePaths(const std::string& root, const std::string& slug) {
  std::vector<std::string> out;
  const std::string dir = path::Join(root, slug);
  for (std::string_view folder : kResourceFolders) {
    const std::string top = path::Join(dir, folder);
    struct stat st {};
    // lstat does not follow links, so a link standing in for a resource folder reaches the branch
    // below instead of being walked. A missing folder is simply skipped.
    if (::lstat(top.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // Listed as it is; the path check refuses it on reading.
      out.emplace_back(folder);
      continue;
    }
    (void)platform::walk::Walk(top, [&](const platform::walk::Entry& e) {
      if (e.type != platform::walk::Type::kDir) out.push_back(std::string(folder) + "/" + std::string(e.rel));
      return platform::walk::Action::kContinue;
    });
  }
  std::sort(out.begin(), out.end());
  return out;
}

platform::Result<std::string> ReadSkillText(const std::string& p) {
  // O_NONBLOCK: opening a named pipe put in the folder must not wait for a
  // writer; it is refused below as not a regular file.
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return platform::Fail(platform::fs::OsError("open", p, errno));
  struct stat st {};
  // Type and link count come from the open descriptor, not the path, so they describe the very
  // file that is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return platform::Fail(platform::fs::OsError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return platform::Fail(platform::fs::NotRegular("open", p));
  // A second name of the file may sit anywhere on the disk: the path checks
  // cannot tell whose file a hard link shows.
  if (st.st_nlink > 1) return platform::Fail("skill files cannot be hard links");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::fs::OsError("read", p, errno));
    }
    out.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so the text overshoots by at most one 64 KiB buffer, even if the
    // file grows while it is read. The smaller limit per resource is left to ReadBundle.
    if (out.size() > kMaxBundleBytes) return platform::Fail("skill bundle exceeds its size limit");
  }
}

bool WithinSkillRoot(const std::string& folder, const std::string& p) {
  auto resolved = path::EvalSymlinks(p);
  if (!resolved) return false;
  auto base = path::EvalSymlinks(folder);
  if (!base) return false;
  auto rel = path::Rel(*base, *resolved);
  // With base /s/a, /s/a/x gives x and passes, while /s/ab gives ../ab and fails, which a plain
  // prefix test would let through. A name such as ..x is still inside, hence the slash.
  return rel && *rel != ".." && !rel->starts_with("../");
}

platform::Result<std::string> ReadDocument(const std::string& root, const std::string& slug) {
  if (!ValidSkillSlug(slug)) return platform::Fail("invalid skill");
  const std::string p = path::Join({root, slug, "SKILL.md"});
  if (SafeSkillDestination(root, p) && WithinSkillRoot(path::Join(root, slug), p)) {
    return ReadSkillText(p);
  }
  return platform::Fail("skill path leaves its store");
}

std::optional<std::string> SkillFilePath(const std::string& root, const std::string& slug, const std::string& rel) {
  if (!ValidSkillSlug(slug) || !ValidResourcePath(rel)) return std::nullopt;
  std::string p = path::Join({root, slug, rel});
  struct stat st {};
  // Slug and path were validated before the join, so this early return skips only the destination
  // check.
  if (::stat(root.c_str(), &st) != 0) return p;
  if (!SafeSkillDestination(root, p)) return std::nullopt;
  return p;
}

platform::Result<std::vector<SkillFile>> ReadBundle(const std::string& root, const std::string& slug) {
  std::vector<SkillFile> files;
  size_t total = 0;
  const std::string dir = path::Join(root, slug);
  for (const std::string& rel : BundlePaths(root, slug)) {
    auto abs = SkillFilePath(root, slug, rel);
    if (!abs || !WithinSkillRoot(dir, *abs)) return platform::Fail("invalid bundled skill path");
    auto content = ReadSkillText(*abs);
    if (!content) return platform::Fail(content.error());
    if (!platform::utf8::Valid(*content) || content->find('\0') != std::string::npos) {
      return platform::Fail("skill resources must be UTF-8 text without NUL bytes; original files were preserved");
    }
    // The count is tested before the push, so 128 files pass and the 129th fails; sizes equal to a
    // limit pass. SKILL.md is not counted in total.
    if (files.size() >= kMaxResources || content->size() > kMaxResourceBytes ||
        total + content->size() > kMaxBundleBytes) {
      return platform::Fail("skill bundle exceeds its size limit");
    }
    total += content->size();
    files.push_back(SkillFile{rel, std::move(*content)});
  }
  return files;
}

}  // namespace brevon::skills
