// Skill documents (a SKILL.md: front matter between "---" fences, then a
// Markdown body), the folder names and ids of personal skills, the hashes by
// which the store and the cloud sync notice changes, and the path checks that
// keep every read and write inside the skills folder.
//
// Everything here is a plain function without state, safe from any thread.
// Only NewSkillID (clock, random source) and SafeSkillDestination (file
// system) look outside their arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::skills {

// One resource file of a skill: a "/"-separated path under the skill folder
// whose first segment is a resource folder, and its UTF-8 text.
struct SkillFile {
  std::string Path;
  std::string Content;

  friend bool operator==(const SkillFile&, const SkillFile&) = default;
};

struct SkillDocument {
  std::string Name;
  std::string Description;
  std::string Body;
  // "extended" when the front matter has a top-level `metadata` key, else
  // "standard".
  std::string Dialect;
};

inline constexpr std::string_view kResourceFolders[] = {"scripts", "references", "assets", "agents"};

inline constexpr size_t kMaxDocumentBytes = 524288;
inline constexpr size_t kMaxSkillName = 120;
inline constexpr size_t kMaxSkillDescription = 2048;

// Whether text holds a control character, a line or paragraph separator or
// a character that changes the direction text is shown in: none of them
// belongs in a skill's name, description or resource path, where a model or
// a person reads them as one line of a list.
bool HasControlText(std::string_view text);

// Reads a document; the errors are the user-facing sentences. Every way a
// skill is written (created, edited, copied, pulled) passes through it: the
// name (at most 120 characters) and description (at most 2,048) are one
// line each, without control characters.
platform::Result<SkillDocument> ParseSkillDocument(std::string_view text);
// The provenance keys ("source", "license", "version", "category",
// "source_url") found at the top level or two spaces deep under "metadata:".
std::map<std::string, std::string> SkillDocumentMetadata(std::string_view text);
std::string UnquoteFrontmatterValue(std::string_view value);
// Whether a document may be stored: at most kMaxDocumentBytes of UTF-8
// without NUL bytes that ParseSkillDocument reads. The one check before every
// write of a SKILL.md, with or without resources.
platform::Status CheckSkillDocument(std::string_view text);

// A new standard document; reads back with the same three texts.
std::string RenderSkillDocument(std::string_view name, std::string_view description, std::string_view body);
// A JSON string literal with the API's escaping (<, >, & as \u escapes).
std::string JsonString(std::string_view text);
// Rewrites the name and description lines and replaces the body; every other
// front-matter line survives byte for byte.
platform::Result<std::string> EditSkillDocument(std::string_view document, std::string_view name,
                                                std::string_view description, std::string_view body);

// The folder name of a personal skill made from its display name; always a
// valid slug.
std::string SkillSlug(std::string_view name);
bool ValidSkillSlug(std::string_view slug);
// Time in nanoseconds, "-", a random unsigned 64-bit number; the time alone
// when the random source fails.
std::string NewSkillID();

// The hash the cloud compares: name, description, body and the sorted
// resource paths (not their contents), CRLF-insensitive.
std::string SkillContentHash(std::string_view name, std::string_view description, std::string_view body,
                             const std::vector<std::string>& paths);
std::string SkillDocumentHash(std::string_view document);
// Over the resources' paths and content hashes, in any order.
std::string BundleContentHash(const std::vector<SkillFile>& files);

// Whether a resource path may be written, read or served: 2 to 4 clean
// components under a resource folder, at most 200 bytes, no "..", backslash,
// control text (HasControlText) or ":", and agent definitions only as YAML. Every reader and writer of
// skill resources uses this one rule, so what can be saved can be read back.
bool ValidResourcePath(std::string_view path);

// Whether `target` may be written below `skills_root`: no component from the
// target up to the root (both included) is a symbolic link, and the target
// (or its deepest existing ancestor) lies under the root after resolving
// links. Answers for the moment of the call.
bool SafeSkillDestination(const std::string& skills_root, const std::string& target);

}  // namespace brevon::skills
