#include "desktop/skills/folder.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"

namespace brevon::skills {

namespace path = platform::path;

std::vector<std::string> BundlePaths(const std::string& root, const std::string& slug) {
  std::vector<std::string> out;
  const std::string dir = path::Join(root, slug);
  for (std::string_view folder : kResourceFolders) {
    const std::string top = path::Join(dir, folder);
    struct stat st {};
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

bool WithinSkillRoot(const std::string& folder, const std::string& p) {
  auto resolved = path::EvalSymlinks(p);
  if (!resolved) return false;
  auto base = path::EvalSymlinks(folder);
  if (!base) return false;
  auto rel = path::Rel(*base, *resolved);
  return rel && *rel != ".." && !rel->starts_with("../");
}

platform::Result<std::string> ReadDocument(const std::string& root, const std::string& slug) {
  if (!ValidSkillSlug(slug)) return platform::Fail("invalid skill");
  const std::string p = path::Join({root, slug, "SKILL.md"});
  if (SafeSkillDestination(root, p) && WithinSkillRoot(path::Join(root, slug), p)) {
    return platform::fs::ReadFile(p);
  }
  return platform::Fail("skill path leaves its store");
}

std::optional<std::string> SkillFilePath(const std::string& root, const std::string& slug, const std::string& rel) {
  if (!ValidSkillSlug(slug) || !ValidResourcePath(rel)) return std::nullopt;
  std::string p = path::Join({root, slug, rel});
  struct stat st {};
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
    auto content = platform::fs::ReadFile(*abs);
    if (!content) return platform::Fail(content.error());
    if (!platform::utf8::Valid(*content) || content->find('\0') != std::string::npos) {
      return platform::Fail("skill resources must be UTF-8 text without NUL bytes; original files were preserved");
    }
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
