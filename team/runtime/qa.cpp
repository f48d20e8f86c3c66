#include "team/runtime/qa.h"

#include <algorithm>
#include <array>

#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "team/snapshot.h"
#include "team/store.h"

namespace brevon::team {

namespace path = platform::path;

bool qaTestPath(std::string_view rel) {
  if (!SafeTaskPath(rel)) return false;
  const std::string lower = platform::utf8::ToLowerASCII(rel);
  const size_t slash = lower.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 14> kExtensions = {
      ".php", ".js", ".mjs", ".cjs", ".ts", ".tsx", ".jsx", ".py", ".go", ".rb", ".rs", ".java", ".kt", ".cs"};
  if (std::find(kExtensions.begin(), kExtensions.end(), name.substr(dot)) == kExtensions.end()) return false;

  if (slash != std::string::npos) {
    std::string_view folders = std::string_view(lower).substr(0, slash);
    for (size_t start = 0;;) {
      const size_t end = folders.find('/', start);
      const std::string_view part = folders.substr(start, end == std::string_view::npos ? end : end - start);
      if (part == "tests" || part == "test" || part == "__tests__") return true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos ||
         name.starts_with("test_") || name.ends_with("_test.go") || name.ends_with("_test.py");
}

std::optional<std::vector<std::string>> qaSourceChanges(const SourceSnapshot& before, const SourceSnapshot& after) {
  for (const auto& [rel, digest] : before) {
    auto it = after.find(rel);
    if (it == after.end() || it->second != digest) return std::nullopt;
  }
  std::vector<std::string> added;
  for (const auto& [rel, digest] : after) {
    if (before.contains(rel)) continue;
    if (!qaTestPath(rel)) return std::nullopt;
    added.push_back(rel);  // the map already gives byte order
  }
  return added;
}

bool qaWritable(const std::string& root, std::string_view p, const SourceSnapshot* start) {
  std::string rel(p);
  if (rel.starts_with('/')) {
    auto r = path::Rel(root, rel);
    if (!r) return false;
    rel = *r;
  }
  if (start == nullptr || !qaTestPath(rel)) return false;
  if (start->contains(path::Clean(rel))) return false;
  return SafeWorkerPath(root, rel).has_value();
}

void settleQARun(Run& run, const SourceSnapshot& before, const SourceSnapshot& after, bool agent_ok) {
  auto added = qaSourceChanges(before, after);
  if (!added) {
    run.Status = "failed";
    run.StopReason = "qa_source_changed";
    run.Output = std::string(kQASourceChanged);
    return;
  }
  run.QATestFiles.insert(run.QATestFiles.end(), added->begin(), added->end());
  run.ReviewedSourceHash = recoveryFingerprint(after);
  const bool failing_check =
      std::any_of(run.Checks.begin(), run.Checks.end(), [](const Check& c) { return !c.Passed; });
  if (run.Status == "failed" && agent_ok && failing_check) run.StopReason = "qa_findings";
}

}  // namespace brevon::team
