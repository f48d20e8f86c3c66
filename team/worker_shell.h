// The strict shell reader behind the worker command policy, and the path
// tests for what a worker's command may write or a log reader may read.
//
// Lines are read by the command audit's reader (audit::shellTokens), the
// same reading the audit's own rules use; this layer only states the
// stricter rules of the worker policy over what that reader gives. It
// vouches only for what it can see: every construct whose effect depends on
// the shell at run time (expansions, substitutions, subshells, groups,
// globbing braces, home paths, comments, input redirection, background jobs,
// line continuations, operators other than the few below) is refused rather
// than guessed at.
// Nothing here runs a command or changes a file; the path tests look at the
// file system and at TMPDIR afresh on every call.
//
// Pure apart from those looks; the compiled patterns are only read, so every
// function may be called from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/tokens.h"

namespace brevon::team {

// A byte span [start, end) of a command text: one word or one operator.
struct ShellSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ShellSpan&) const = default;
};

// The audit's tokens of `command` when every one of them is one the worker
// policy vouches for (see workerShellParts), or nothing.
std::optional<std::vector<audit::ShellToken>> workerShellTokens(std::string_view command);

// The words and operators ("&&", "||", "&>", ">>", ">&", "|", ";", ">",
// line break) of `command` in text order, or nothing when the reader cannot
// vouch for the command. A blank command gives an empty list.
std::optional<std::vector<ShellSpan>> workerShellParts(std::string_view command);

// The value of one raw word: quotes removed, escapes applied.
std::string workerShellWord(std::string_view raw);

// `command` with its literal heredocs blanked out (same length, so every
// byte offset keeps its meaning), or nothing when a heredoc is not one the
// policy can vouch for. `root` must be link-resolved.
std::optional<std::string> workerLiteralHeredocs(const std::string& root, std::string_view command);

// Whether `body` is a small Python script that only prints a bounded window
// of a local log file.
bool workerReadOnlyLogBody(const std::string& root, std::string_view body);

// Whether a log reader may read `path` (no link on the way).
bool workerLogPath(const std::string& root, std::string_view path);

// Whether a worker's command may write to `target` unasked: the null and
// standard devices, any non-credential file of the workspace, or a log-like
// absolute path in the temporary folders.
bool localWorkerOutput(const std::string& root, std::string_view target);

// The folders a worker may write in: the root, then TMPDIR (or /tmp when it
// is empty), then /tmp.
std::vector<std::string> workerTempRoots(const std::string& root);

}  // namespace brevon::team
