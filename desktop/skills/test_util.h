// Shared fixtures of the skills tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "desktop/skills/store.h"

namespace brevon::skills::testing {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/skills-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string operator/(std::string_view rel) const { return platform::path::Join(dir_, rel); }
  const std::string& str() const { return dir_; }

 private:
  std::string dir_;
};

// Writes `data` to root/rel, creating folders.
inline void Put(const std::string& root, std::string_view rel, std::string_view data) {
  std::string p = platform::path::Join(root, rel);
  (void)platform::fs::MkdirAll(platform::path::Dir(p));
  (void)platform::fs::WriteFile(p, data);
}

inline std::string Doc(std::string_view name, std::string_view body = "Body") {
  return "---\nname: " + std::string(name) + "\ndescription: About " + std::string(name) + "\n---\n\n" +
         std::string(body) + "\n";
}

// Every file below `dir` with its bytes, for byte-for-byte comparisons.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      auto data = platform::fs::ReadFile(it->path().string());
      out[rel] = data ? *data : "<unreadable>";
    } else {
      out[rel + "/"] = "";
    }
  }
  return out;
}

// A copy of the store's records, in list order.
inline std::vector<LocalSkill> Records(LocalSkills& store) { return store.Lock().Records(); }

// Changes one record in memory as a sync or an outside edit would have
// left it: the one at `at` in list order, or the one with `slug`.
template <class Change>
void EditRecord(LocalSkills& store, size_t at, Change change) {
  auto held = store.Lock();
  LocalSkill rec = held.Records().at(at);
  change(rec);
  held.Upsert(std::move(rec));
}
template <class Change>
void EditRecord(LocalSkills& store, std::string_view slug, Change change) {
  auto held = store.Lock();
  LocalSkill rec = *held.Find(slug);
  change(rec);
  held.Upsert(std::move(rec));
}

}  // namespace brevon::skills::testing
