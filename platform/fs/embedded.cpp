/*
 * Keeps a tree of files as one sorted map from full name to entry, and answers lookups and
 * listings from it. The vector constructor fills the map through Add and then stores it as a
 * shared pointer to const, so copies of a tree share one map. Stat and ReadFile check a name with
 * ValidEmbeddedPath before searching. ReadDir and Sub rely on Stat for that check, then scan the
 * run of keys that share a prefix.
 */
#include "platform/fs/embedded.h"

namespace brevon::platform {

bool ValidEmbeddedPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty check also refuses outer slashes: "a/" ends in an empty element, "/a" starts with
    // one and "a//b" has one in the middle.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

EmbeddedFS::EmbeddedFS(std::initializer_list<std::pair<std::string_view, std::string_view>> files)
    : EmbeddedFS(std::vector<std::pair<std::string_view, std::string_view>>(files)) {}

EmbeddedFS::EmbeddedFS(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  auto map = std::make_shared<Map>();
  (*map)["."] = Entry{true, {}};
  for (const auto& [name, data] : files) Add(*map, name, data);
  entries_ = std::move(map);
}

void EmbeddedFS::Add(Map& map, std::string_view name, std::string_view data) {
  // Only the view is stored, so the bytes must outlive the tree. A repeated name keeps the later
  // data.
  map[std::string(name)] = Entry{false, data};
  // Every folder on the way is an entry of its own.
  for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    // For "a/b/c.txt" this adds "a/b", then "a"; the root comes from the constructor.
    map[std::string(name.substr(0, slash))] = Entry{true, {}};
  }
}

Result<EmbeddedFS::Entry> EmbeddedFS::Stat(std::string_view name) const {
  if (!ValidEmbeddedPath(name)) return Fail("stat " + std::string(name) + ": invalid argument");
  auto it = entries_->find(name);
  if (it == entries_->end()) return Fail("stat " + std::string(name) + ": file does not exist");
  return it->second;
}

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view name) const {
  if (!ValidEmbeddedPath(name)) return Fail("open " + std::string(name) + ": invalid argument");
  auto it = entries_->find(name);
  if (it == entries_->end()) return Fail("open " + std::string(name) + ": file does not exist");
  if (it->second.is_dir) return Fail("read " + std::string(name) + ": is a directory");
  return it->second.data;
}

Result<std::vector<std::string>> EmbeddedFS::ReadDir(std::string_view name) const {
  auto st = Stat(name);
  if (!st) return Fail(st.error());
  if (!st->is_dir) return Fail("readdir " + std::string(name) + ": not a directory");
  // The slash keeps neighbours out: listing "app" must not match "app-old". The root's prefix is
  // empty, so its scan covers the whole map.
  std::string prefix = name == "." ? "" : std::string(name) + "/";
  std::vector<std::string> out;
  for (auto it = entries_->lower_bound(prefix); it != entries_->end(); ++it) {
    if (it->first == ".") continue;
    if (!std::string_view(it->first).starts_with(prefix)) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // With prefix "tree/", the key "tree/brand" gives "brand", while "tree/brand/logo.png" leaves
    // "brand/logo.png", which is deeper and skipped.
    if (!rest.empty() && rest.find('/') == std::string_view::npos) out.emplace_back(rest);
  }
  return out;
}

Result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  auto st = Stat(dir);
  if (!st) return Fail(st.error());
  if (!st->is_dir) return Fail("sub " + std::string(dir) + ": not a directory");
  // Names do not start with "./", so the scan below would find nothing for the root.
  if (dir == ".") return *this;
  std::string prefix = std::string(dir) + "/";
  EmbeddedFS out;
  auto map = std::make_shared<Map>();
  (*map)["."] = Entry{true, {}};
  for (auto it = entries_->lower_bound(prefix); it != entries_->end(); ++it) {
    if (!std::string_view(it->first).starts_with(prefix)) break;
    (*map)[it->first.substr(prefix.size())] = it->second;
  }
  out.entries_ = std::move(map);
  return out;
}

std::vector<std::string> EmbeddedFS::Files() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : *entries_) {
    if (!e.is_dir) out.push_back(name);
  }
  return out;
}

}  // namespace brevon::platform
