// The after-turn check: the user's verification command, run through sh in
// the workspace root under a machine-wide lock so that two turns (of this or
// another process) never check at the same time.
//
// The command leads its own process group. When the time limit passes the
// whole group is killed, and reading its output stops after a short drain
// even when something it started keeps the pipe open, so a check can never
// hang the turn that runs it. Only the last 4,000 bytes of the output are
// kept in memory and in the record.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace brevon::runner {

inline constexpr std::chrono::seconds kVerifyLimit{180};
inline constexpr size_t kVerifyTail = 4000;
inline constexpr std::string_view kVerifyLockName = "velto-verify.lock";

struct VerifyOutcome {
  bool ok = false;
  std::string output;
};

struct VerifyOptions {
  // The lock file; empty means kVerifyLockName in the temporary folder.
  std::string lock_path;
  std::chrono::milliseconds limit = kVerifyLimit;
};

// Runs `command` with "sh -c" in `root`. A blank command succeeds at once
// with no output.
VerifyOutcome Verify(const platform::Context& ctx, const std::string& root, std::string_view command,
                     const VerifyOptions& options = {});

// Takes the exclusive, non-blocking lock on `path` (created 0600, never
// followed when it is a symbolic link). The function it gives releases it;
// fails with "the lock is held" when another holder has it.
platform::Result<std::function<void()>> LockVerification(const std::string& path);

// The lock file's default path.
std::string VerifyLockPath();

// The collected output as the record keeps it: white space trimmed at both
// ends, then "..." and the last kVerifyTail bytes when longer.
class OutputTail {
 public:
  void Append(std::string_view bytes);
  std::string Text() const;

 private:
  static constexpr size_t kKeep = 64 * 1024;
  std::string tail_;              // the last bytes, rolling; at most 2 * kKeep
  bool dropped_content_ = false;  // bytes other than white space fell off the front
};

}  // namespace brevon::runner
