// The boundary of independent QA: a QA worker may add new regression tests
// and nothing else. qaWritable is asked before each of its writes;
// qaSourceChanges judges the whole attempt afterwards, and it is the check
// that counts, since a write test cannot see what a shell command changes.
//
// Stateless: the workers of a wave call these at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "team/state.h"
#include "team/workspace.h"

namespace brevon::team {

// Whether a workspace-relative path is a regression-test file: a safe task
// path with a source extension of a common language, under a test folder
// ("tests", "test", "__tests__") or named as a test ("x.test.js",
// "x.spec.ts", "test_x.py", "x_test.go", "x_test.py"). Case-insensitive.
bool qaTestPath(std::string_view rel);

// The test files QA added, in byte order, when every file that was there
// before is unchanged and everything new is a test file; nothing otherwise.
std::optional<std::vector<std::string>> qaSourceChanges(const SourceSnapshot& before, const SourceSnapshot& after);

// Whether a QA worker may write `path` (absolute, or relative to `root`): a
// test path that was not in the worktree when the attempt started and that
// a worker may write at all. Without a start snapshot, nothing is writable.
bool qaWritable(const std::string& root, std::string_view path, const SourceSnapshot* start);

inline constexpr std::string_view kQASourceChanged =
    "Independent QA changed application source or pre-existing tests; review the preserved branch before "
    "continuing.";

// Settles a QA worker's run once its after snapshot is taken, over whatever
// its report decided: a change beyond new tests fails it as
// "qa_source_changed"; otherwise the new tests are added to its list, the
// reviewed source is fingerprinted, and a failed run whose agent ended
// cleanly with a failing check among its recorded ones becomes
// "qa_findings", which QA repair picks up. `before` and `after` are
// recovery snapshots.
void settleQARun(Run& run, const SourceSnapshot& before, const SourceSnapshot& after, bool agent_ok);

}  // namespace brevon::team
