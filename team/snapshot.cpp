/*
 * Filters a map from relative path to content hash down to the files that count as source, then
 * either hashes the result into one fingerprint or compares two such maps. sourceHash chains the
 * steps: take the snapshot, drop caches and runtime files, build the text, hash it. Both the
 * fingerprint and the comparison depend on the map being sorted by key.
 */
#include "team/snapshot.h"

#include <array>

#include "team/state.h"

namespace brevon::team {

namespace {

// Matches at the top of the folder only; "pkg/.phpunit.result.cache" stays in the snapshot.
bool IsTestCache(std::string_view rel) { return rel == ".phpunit.result.cache" || rel.starts_with(".phpunit.cache/"); }

}  // namespace

bool recoveryRuntimeFile(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Has to come before the folder prefixes, as "storage/logs/.gitignore" would match
  // "storage/logs/".
  if (base == ".gitignore") return false;
  static constexpr std::array<std::string_view, 5> kRuntimeFolders = {"storage/logs/", "storage/framework/cache/",
                                                                      "storage/framework/sessions/",
                                                                      "storage/framework/views/", "bootstrap/cache/"};
  for (std::string_view prefix : kRuntimeFolders) {
    if (rel.starts_with(prefix)) return true;
  }
  // The database and its journal and WAL companions ("-journal", "-wal",
  // "-shm"); a copy such as "database.sqlite.bak" is the user's own file.
  return rel == "database/database.sqlite" || rel.starts_with("database/database.sqlite-");
}

bool runtimeOrCacheFile(std::string_view rel, bool laravel) {
  return IsTestCache(rel) || (laravel && recoveryRuntimeFile(rel));
}

void dropRuntimeFiles(SourceSnapshot& snapshot) {
  // Without a top-level "artisan", a path such as "storage/logs/x.log" may be real source and is
  // kept.
  const bool laravel = snapshot.contains("artisan");
  std::erase_if(snapshot, [&](const auto& entry) { return runtimeOrCacheFile(entry.first, laravel); });
}

platform::Result<SourceSnapshot> recoverySourceFiles(const std::string& folder) {
  auto snap = sourceFiles(folder);
  if (!snap) return snap;
  dropRuntimeFiles(*snap);
  return snap;
}

std::string recoveryFingerprint(const SourceSnapshot& snapshot) {
  // std::map already iterates in byte order of its keys.
  std::string text;
  for (const auto& [rel, digest] : snapshot) {
    text.reserve(text.size() + rel.size() + digest.size() + 2);
    text += rel;
    // A path cannot contain NUL, so path and hash cannot run together: "a" with "b1" differs from
    // "ab" with "1".
    text += '\0';
    text += digest;
    text += '\n';
  }
  return hash(text);
}

platform::Result<std::string> sourceHash(const std::string& folder) {
  auto snap = recoverySourceFiles(folder);
  if (!snap) return platform::Fail(snap.error());
  return recoveryFingerprint(*snap);
}

std::vector<std::string> changedRecoveryFiles(const SourceSnapshot& before, const SourceSnapshot& after) {
  // Both maps are sorted, so one merge pass gives the byte-ordered union of
  // differences without duplicates.
  std::vector<std::string> changed;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    // The end checks come first so that an exhausted side is not dereferenced. A key found only in
    // `before` was removed.
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changed.push_back(b->first);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      changed.push_back(a->first);
      ++a;
    } else {
      // The path is on both sides, so it counts only if the hashes differ; both iterators move on
      // either way.
      if (b->second != a->second) changed.push_back(b->first);
      ++b;
      ++a;
    }
  }
  return changed;
}

}  // namespace brevon::team
