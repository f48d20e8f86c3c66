/*
 * Serves the built-in skills from an embedded file tree, using a fixed list of slugs and names.
 * List builds the records by laying metadata.json over defaults, and Find searches what List
 * returns. The document and resource readers first resolve the id through Find, then build their
 * tree path from the slug found, so a caller's id never becomes part of a path. Nothing is cached,
 * so each lookup parses the metadata again.
 */
#include "desktop/skills/catalogue.h"

#include <algorithm>

#include "platform/json/fields.h"
#include "platform/text/utf8.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/document.h"
#include "desktop/skills/folder.h"

namespace brevon::embedded {
const platform::EmbeddedFS& skills_builtin();
}

namespace brevon::skills {

namespace json = platform::json;

// Every key is written, also when its text is empty, so a reader can rely on all nine being there.
json::Ordered ToJson(const Resource& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.ID;
  o["slug"] = r.Slug;
  o["name"] = r.Name;
  o["description"] = r.Description;
  o["category"] = r.Category;
  o["version"] = r.Version;
  o["source"] = r.Source;
  o["sourceUrl"] = r.SourceURL;
  o["license"] = r.License;
  return o;
}

// Keeps a reference to the tree, and the entries hold string views; both the tree and the text
// behind the views must outlive the catalogue.
Catalogue::Catalogue(const platform::EmbeddedFS& files, std::vector<CatalogueEntry> entries)
    : files_(files), entries_(std::move(entries)) {}

// Built on the first call, which the language makes thread-safe for a local static. Each slug must
// equal its folder name under builtin/, and the order here is the order List returns.
const Catalogue& Builtin() {
  static const Catalogue catalogue(embedded::skills_builtin(),
                                   {
                                       {"security-review", "Security Review"},
                                       {"flutter-architecture", "Flutter Architecture"},
                                       {"flutter-widget-testing", "Flutter Widget Testing"},
                                       {"flutter-responsive-layout", "Flutter Responsive Layout"},
                                       {"systematic-debugging", "Systematic Debugging"},
                                       {"verification-before-completion", "Verification Before Completion"},
                                       {"react-best-practices", "React Best Practices"},
                                       {"webapp-testing", "Web App Testing"},
                                   });
  return catalogue;
}

namespace {

// The metadata file's texts; nothing when it is missing or does not decode
// into the record as a whole.
std::optional<Resource> ReadMetadata(const platform::EmbeddedFS& files, std::string_view slug) {
  auto data = files.ReadFile("builtin/" + std::string(slug) + "/metadata.json");
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  Resource r;
  // The fields are filled in place, so a failure may leave some of them set; returning nothing
  // discards that partial record.
  if (!json::ReadFields(*v, "Resource",
                        {{"name", &r.Name},
                         {"description", &r.Description},
                         {"category", &r.Category},
                         {"version", &r.Version},
                         {"source", &r.Source},
                         {"sourceUrl", &r.SourceURL},
                         {"license", &r.License}})) {
    return std::nullopt;
  }
  return r;
}

// The limit counts bytes and is inclusive. NUL needs its own test because it is valid UTF-8.
bool BoundedText(std::string_view s, size_t limit) {
  return s.size() <= limit && platform::utf8::Valid(s) && s.find('\0') == std::string_view::npos;
}

}  // namespace

std::vector<Resource> Catalogue::List() const {
  std::vector<Resource> out;
  for (const CatalogueEntry& e : entries_) {
    // The values are positional and follow the member order of Resource; all are strings, so
    // reordering the members would shift the texts without a compile error.
    Resource r{"builtin:" + std::string(e.slug),
               std::string(e.slug),
               std::string(e.name),
               "",
               "",
               "Unknown",
               "Metadata unavailable",
               "",
               "Not provided"};
    if (auto meta = ReadMetadata(files_, e.slug)) {
      // An empty value counts as not given: "version": "" leaves "Unknown". ID and Slug are not
      // taken from the metadata, so ids stay tied to the entry list.
      auto take = [](std::string& field, const std::string& value) {
        if (!value.empty()) field = value;
      };
      take(r.Name, meta->Name);
      take(r.Description, meta->Description);
      take(r.Category, meta->Category);
      take(r.Version, meta->Version);
      take(r.Source, meta->Source);
      take(r.SourceURL, meta->SourceURL);
      take(r.License, meta->License);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The id must match in full, prefix included: "builtin:webapp-testing" is found, "webapp-testing"
// is not. Moving out of `r` is fine because the list is a temporary that lives until the loop
// ends.
platform::Result<Resource> Catalogue::Find(std::string_view id) const {
  for (Resource& r : List()) {
    if (r.ID == id) return std::move(r);
  }
  return platform::Fail("no such built-in skill");
}

platform::Result<std::string> Catalogue::Read(std::string_view id) const {
  auto r = Find(id);
  if (!r) return platform::Fail(r.error());
  auto data = files_.ReadFile("builtin/" + r->Slug + "/SKILL.md");
  if (!data) return platform::Fail("the built-in skill document is unavailable");
  if (!BoundedText(*data, kMaxDocumentBytes)) return platform::Fail("the built-in skill document is invalid");
  return std::string(*data);
}

platform::Result<std::vector<std::string>> Catalogue::Paths(std::string_view id) const {
  auto r = Find(id);
  if (!r) return platform::Fail(r.error());
  // The closing slash keeps a slug from matching a longer one that begins the same way. With it,
  // builtin/webapp-testing/scripts/a becomes scripts/a.
  const std::string prefix = "builtin/" + r->Slug + "/";
  std::vector<std::string> out;
  for (const std::string& name : files_.Files()) {
    if (!name.starts_with(prefix)) continue;
    std::string rel = name.substr(prefix.size());
    // Compares the whole relative path, so only the two files at the top are skipped.
    if (rel == "SKILL.md" || rel == "metadata.json") continue;
    // A shipped tree that breaks the rules is a build mistake; callers only
    // learn that the resources are unavailable.
    if (!ValidResourcePath(rel)) return platform::Fail("the built-in skill resources are unavailable");
    out.push_back(std::move(rel));
    // Tested after the push, so exactly kMaxResources paths pass and the next one fails the whole
    // call.
    if (out.size() > kMaxResources) return platform::Fail("the built-in skill resources are unavailable");
  }
  std::sort(out.begin(), out.end());
  return out;
}

platform::Result<File> Catalogue::ReadResource(std::string_view id, std::string_view path) const {
  // The path comes from the caller, so it is checked before it is joined to the tree path.
  if (!ValidResourcePath(path)) return platform::Fail("invalid skill resource path");
  auto r = Find(id);
  if (!r) return platform::Fail(r.error());
  auto data = files_.ReadFile("builtin/" + r->Slug + "/" + std::string(path));
  if (!data) return platform::Fail("no such built-in skill resource");
  if (!BoundedText(*data, kMaxResourceBytes)) {
    return platform::Fail("the built-in skill resource is not valid bounded UTF-8 text");
  }
  return File{std::string(path), std::string(*data)};
}

// All or nothing: one unreadable resource fails the call. Paths and each ReadResource run Find
// again, so with 8 entries and 10 resources the metadata is read 11 x 8 = 88 times.
platform::Result<std::vector<File>> Catalogue::Files(std::string_view id) const {
  auto paths = Paths(id);
  if (!paths) return platform::Fail(paths.error());
  std::vector<File> out;
  size_t total = 0;
  for (const std::string& p : *paths) {
    auto f = ReadResource(id, p);
    if (!f) return platform::Fail(f.error());
    total += f->Content.size();
    if (total > kMaxBundleBytes) return platform::Fail("the built-in skill bundle exceeds its size limit");
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace brevon::skills
