// Source snapshots as the runtime compares them: before and after a worker,
// a QA pass or a diagnosis.
//
// A recovery snapshot is the workspace snapshot (sourceFiles) without test
// runner caches and, in a Laravel application (a top-level "artisan"), the
// framework's runtime files (logs, caches, sessions, compiled views, the
// SQLite database), so that running the application or its tests does not
// count as changing its source. It is also what the execution carries: the
// baseline, every checkpoint commit, the files QA verified and the release
// hold exactly these files, so that what QA was judged on is what reaches
// the project, and a worker's test run never writes over the person's
// database.
//
// Fingerprints are stored in runs and diagnosis records and compared with
// later ones, so their text format never changes: for each path in byte
// order, the path, a NUL byte, its hash and a line feed, all hashed with
// SHA-256. An empty snapshot gives the SHA-256 of empty input.
//
// Stateless: safe to call from several worker threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "team/workspace.h"

namespace brevon::team {

// The snapshot of `folder` without caches and runtime files. Errors of
// sourceFiles (limits, irregular files) come back unchanged.
platform::Result<SourceSnapshot> recoverySourceFiles(const std::string& folder);

// Whether the execution leaves `rel` out: a test runner's cache, or a
// runtime file in a Laravel application (`laravel`: the folder holds a
// top-level "artisan").
bool runtimeOrCacheFile(std::string_view rel, bool laravel);

// Removes from `snapshot` what runtimeOrCacheFile leaves out.
void dropRuntimeFiles(SourceSnapshot& snapshot);

// Whether a relative path is a runtime file of a Laravel application; a
// ".gitignore" never is, since it is what keeps the folder in the tree.
bool recoveryRuntimeFile(std::string_view rel);

// 64 lower-case hexadecimal characters.
std::string recoveryFingerprint(const SourceSnapshot& snapshot);

// The fingerprint of the recovery snapshot of `folder`.
platform::Result<std::string> sourceHash(const std::string& folder);

// Every path that was edited, removed or added between the two snapshots,
// each once, in byte order.
std::vector<std::string> changedRecoveryFiles(const SourceSnapshot& before, const SourceSnapshot& after);

}  // namespace brevon::team
