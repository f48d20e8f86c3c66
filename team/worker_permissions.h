// Which shell commands an agent may run in a workspace without anyone being
// asked. The answer is only ever "yes" or "no": whatever the policy cannot
// vouch for is "no", and the caller then asks a person. Nothing is run and
// nothing is remembered between calls; every call looks at the file system
// (and TMPDIR) afresh, so the same command can be judged differently once
// files appear or disappear.
//
// Free of shared state apart from compiled patterns that are only read: the
// turn's permission policy and the workers of a wave call these at the same
// time without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::team {

// True when `command` may run in the workspace `root` without a prompt.
bool ProjectAutoCommand(std::string_view root, std::string_view command);

// The command with the pieces that only touch the workspace rewritten into
// neutral words, or nothing when it is refused for automatic approval. The
// rewritten text is for judging only; it is never run.
std::optional<std::string> workerAutoCommand(std::string_view root, std::string_view command);

// True when the command must be escalated to a person (deploys, cloud
// tools, global installs, destructive migrations, listening beyond loopback,
// protected variables, ...).
bool projectEscalation(std::string_view command);

// True for the words of one simple command that make a quiet request to
// exactly one loopback HTTP address.
bool localPreviewRequest(const std::vector<std::string>& words);

// True when a command of the (rewritten) text that is not a read-only
// program names an absolute path outside `root` and the temporary folders,
// such as «cp x /usr/local/bin/x» or «chmod -R 777 /». `root` must be
// link-resolved.
bool writesOutsideWorkspace(const std::string& root, std::string_view command);

}  // namespace brevon::team
