// Listing and reading a personal skill's folder without leaving the skills
// folder and within a skill's size limits. `root` is always the skills
// folder. Nothing here writes; the caller holds the store lock where it has
// one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "desktop/skills/document.h"

namespace brevon::skills {

inline constexpr size_t kMaxResources = 128;
inline constexpr size_t kMaxResourceBytes = 262144;
inline constexpr size_t kMaxBundleBytes = 2097152;

// Every non-folder entry (links included, hidden names too) under the four
// resource folders, relative to the skill folder, sorted. Never fails.
std::vector<std::string> BundlePaths(const std::string& root, const std::string& slug);
// The bytes of a file of a skill folder: a regular file with no other name
// (a hard link shows a file from outside the folder), not through a final
// link.
platform::Result<std::string> ReadSkillText(const std::string& path);
// The bytes of the skill's SKILL.md.
platform::Result<std::string> ReadDocument(const std::string& root, const std::string& slug);
// Every resource with its text, in path order, within the limits above.
platform::Result<std::vector<SkillFile>> ReadBundle(const std::string& root, const std::string& slug);
// The absolute path of a resource, when the path is a valid resource path
// and (once the skills folder exists) a safe destination.
std::optional<std::string> SkillFilePath(const std::string& root, const std::string& slug, const std::string& rel);
// Whether `path`, links resolved, lies inside `folder`, links resolved (the
// folder itself counts). A path that does not exist does not.
bool WithinSkillRoot(const std::string& folder, const std::string& path);

}  // namespace brevon::skills
