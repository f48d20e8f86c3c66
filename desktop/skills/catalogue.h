// The eight skills shipped inside the program, read-only: the catalogue of
// their slugs and names, and bounded reads of their documents and resources
// from the embedded builtin/ tree. Nothing here writes; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/embedded.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::skills {

// One built-in skill as the library sees it.
struct Resource {
  std::string ID;  // "builtin:" + slug
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Version;
  std::string Source;
  std::string SourceURL;
  std::string License;
};
platform::json::Ordered ToJson(const Resource& r);

struct File {
  std::string Path;
  std::string Content;
};

struct CatalogueEntry {
  std::string_view slug;
  std::string_view name;
};

// A catalogue over a tree whose names begin with "builtin/".
class Catalogue {
 public:
  Catalogue(const platform::EmbeddedFS& files, std::vector<CatalogueEntry> entries);

  // Every entry in catalogue order, its texts from its metadata.json (read
  // again at every call), defaults where that says nothing.
  std::vector<Resource> List() const;
  platform::Result<Resource> Find(std::string_view id) const;
  // The SKILL.md text.
  platform::Result<std::string> Read(std::string_view id) const;
  // The resource paths, sorted; never SKILL.md or metadata.json at the top.
  platform::Result<std::vector<std::string>> Paths(std::string_view id) const;
  platform::Result<File> ReadResource(std::string_view id, std::string_view path) const;
  platform::Result<std::vector<File>> Files(std::string_view id) const;

 private:
  const platform::EmbeddedFS& files_;
  std::vector<CatalogueEntry> entries_;
};

// The program's own catalogue.
const Catalogue& Builtin();

}  // namespace brevon::skills
