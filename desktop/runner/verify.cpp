#include "desktop/runner/verify.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/duration.h"
#include "platform/sandbox.h"
#include "platform/sandbox_controls.h"
#include "platform/fs/fs.h"
#include "engine/tools/child_env.h"
#include "platform/process.h"
#include "platform/text/utf8.h"

namespace brevon::runner {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

VerifyOutcome Failed(std::string output) { return {false, std::move(output)}; }

}  // namespace

void OutputTail::Append(std::string_view bytes) {
  tail_.append(bytes);
  if (tail_.size() <= 2 * kKeep) return;
  size_t drop = tail_.size() - kKeep;
  if (!dropped_content_) {
    for (size_t i = 0; i < drop; ++i) {
      if (!IsSpace(tail_[i])) {
        dropped_content_ = true;
        break;
      }
    }
  }
  tail_.erase(0, drop);
}

std::string OutputTail::Text() const {
  std::string_view kept = platform::utf8::TrimSpace(tail_);
  if (!dropped_content_ && kept.size() <= kVerifyTail) return std::string(kept);
  // Longer than the tail (content fell off the front when dropped_content_).
  if (kept.size() > kVerifyTail) kept.remove_prefix(kept.size() - kVerifyTail);
  return "..." + std::string(kept);
}

std::string VerifyLockPath() { return platform::fs::TempDir() + "/" + std::string(kVerifyLockName); }

platform::Result<std::function<void()>> LockVerification(const std::string& path) {
  // Never through a link: the temporary folder is shared with every user.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail(platform::fs::OsError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return platform::Fail("the lock is held");
    return platform::Fail(platform::fs::OsError("lock", path, e));
  }
  return std::function<void()>([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

VerifyOutcome Verify(const platform::Context& ctx, const std::string& root, std::string_view command,
                     const VerifyOptions& options) {
  if (platform::utf8::TrimSpace(command).empty()) return {true, ""};
  auto release = LockVerification(options.lock_path.empty() ? VerifyLockPath() : options.lock_path);
  if (!release) {
    return Failed("another check is already running in this workspace: " + release.error().message());
  }

  auto [run_ctx, cancel] = platform::WithTimeout(ctx, options.limit);
  platform::process::Options opts;
  opts.argv = {"sh", "-c", std::string(command)};
  opts.dir = root;
  // A check is a command from the project: it gets what bash gets, never
  // the program's keys.
  opts.env = tools::ChildEnvironment();
  // Nobody approves a check command when it runs: it runs in the sandbox
  // like any other unasked command.
  opts.sandbox = platform::sandbox::ForWorkspace(root);
  const std::vector<std::string> controls_before = platform::sandbox::ControlFilesNow(*opts.sandbox);
  OutputTail tail;
  auto ran = platform::process::Run(run_ctx, opts, {}, [&tail](std::string_view chunk) { tail.Append(chunk); });
  // The limit, not the turn's own cancellation, killed the command.
  bool timed_out = ran && ran->killed && !ctx.Done();
  cancel();
  (*release)();

  if (timed_out) {
    return Failed("verification did not finish within " +
                  platform::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(options.limit)));
  }
  std::string output = tail.Text();
  if (std::string note = platform::sandbox::SetAsideNewControlFiles(*opts.sandbox, controls_before); !note.empty()) {
    output += (output.empty() ? "" : "\n") + note;
  }
  if (!ran) return Failed(std::move(output));
  return {ran->status.Success(), std::move(output)};
}

}  // namespace brevon::runner
