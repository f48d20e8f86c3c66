#include "desktop/runner/review.h"

#include <cerrno>

#include "engine/agent/agent.h"
#include "engine/safety/audit/approval.h"
#include "engine/model/llm/service_error.h"
#include "platform/fs/fs.h"
#include "desktop/turns/records.h"
#include "team/runtime/runtime.h"

namespace brevon::runner {

namespace {

// The cause of a failure of the file system in plain words (the raw error
// names private paths); nothing for other failures.
std::optional<std::string> DiskCause(const platform::Error& err) {
  auto code = platform::fs::Errno(err);
  if (!code) return std::nullopt;
  switch (*code) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC:
    case EDQUOT: return "no space left on the disk";
    case EROFS: return "the disk is read-only";
    default: return platform::fs::ErrnoText(*code);
  }
}

}  // namespace

std::string PublicRunError(const platform::Error& err) {
  if (const auto* se = platform::As<llm::ServiceError>(err); se != nullptr && !se->Message.empty()) {
    return "Brevon AI: " + se->Message;
  }
  if (platform::As<audit::ApprovalRequired>(err) != nullptr) {
    return "Brevon AI is waiting for your approval. Review the proposed action before continuing.";
  }
  if (platform::Is(err, agent::ErrStepLimit())) {
    return "Brevon AI reached this turn's step limit. Continue the conversation to keep working.";
  }
  if (const auto* ending = platform::As<team::DispatchEnding>(err)) {
    return "Brevon AI stopped the approved work: " + ending->Text;
  }
  // A full or read-only disk is something the person can fix; name it.
  if (auto code = platform::fs::Errno(err); code && (*code == ENOSPC || *code == EDQUOT || *code == EROFS)) {
    return "Brevon AI could not complete this task: " + DiskCause(err).value_or("") + ".";
  }
  return "Brevon AI could not complete this task. Inspect its tool output and try again.";
}

std::string TeamRefusalText(const platform::Error& err) {
  return "Brevon AI could not start team mode in this conversation: " + DiskCause(err).value_or(err.message()) + ".";
}

std::string SaveFailureText(const platform::Error& err) {
  return "Brevon AI could not save this conversation: " + DiskCause(err).value_or("the store refused the write") + ".";
}

std::string ResultOutput(const tools::Result& result) {
  std::string out;
  bool any = false;
  for (const auto& block : result.Content) {
    if (block.Type != "text") continue;
    if (any) out += "\n";
    out += block.Text;
    any = true;
  }
  return any ? out : "(no output)";
}

std::vector<history::ReviewDiffLine> ReviewLines(const std::vector<diff::Line>& lines) {
  std::vector<history::ReviewDiffLine> out;
  out.reserve(lines.size());
  // The same names the live diff events use, so a reloaded transcript shows
  // what the turn showed.
  for (const auto& line : lines) out.push_back({std::string(turns::DiffKindName(line.Kind)), line.Text});
  return out;
}

std::optional<history::QuotaPause> QuotaPauseOf(const platform::Error& err, bool team_mode, bool team_execute) {
  const auto* se = platform::As<llm::ServiceError>(err);
  if (se == nullptr || (se->Code != "request_limit" && se->Code != "temporary_rate_limit")) return std::nullopt;
  return history::QuotaPause{se->Code, se->Window, se->ResetsAt, team_mode, team_execute};
}

}  // namespace brevon::runner
