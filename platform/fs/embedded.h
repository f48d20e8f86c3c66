// A read-only tree of files compiled into the program (the interface's
// built files, the built-in skills, the team pack). Names are slash-separated,
// relative, without "." or ".." elements; "." names the root. The bytes live
// in the program's read-only data for its whole life, so the views handed
// out never dangle. Immutable after construction; safe from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace brevon::platform {

class EmbeddedFS {
 public:
  struct Entry {
    bool is_dir = false;
    std::string_view data;  // files only
  };

  EmbeddedFS() = default;
  explicit EmbeddedFS(std::initializer_list<std::pair<std::string_view, std::string_view>> files);
  explicit EmbeddedFS(const std::vector<std::pair<std::string_view, std::string_view>>& files);

  // "open <name>: file does not exist" when missing; reading a folder fails
  // with "read <name>: is a directory".
  Result<std::string_view> ReadFile(std::string_view name) const;
  Result<Entry> Stat(std::string_view name) const;
  // The names directly inside a folder, sorted.
  Result<std::vector<std::string>> ReadDir(std::string_view name) const;
  // The tree below `dir`, as its own root.
  Result<EmbeddedFS> Sub(std::string_view dir) const;
  // Every file name, sorted.
  std::vector<std::string> Files() const;

 private:
  using Map = std::map<std::string, Entry, std::less<>>;
  static void Add(Map& map, std::string_view name, std::string_view data);
  std::shared_ptr<const std::map<std::string, Entry, std::less<>>> entries_ =
      std::make_shared<const std::map<std::string, Entry, std::less<>>>();
};

// Whether `name` is a valid tree name: slash-separated, no empty, "." or ".." element, no leading or trailing slash
// ("." alone names the root).
bool ValidEmbeddedPath(std::string_view name);

}  // namespace brevon::platform
