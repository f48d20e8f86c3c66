/*
 * Runs a worker's verification commands in its shell, keeps each outcome as a check on the run,
 * and decides from those checks whether the work counts as verified. Execute hands the shell a
 * prefixed command but records the text as written, and verifiedChecks compares checks by that
 * text. The list must stay in the order the commands ran, because later results replace earlier
 * ones.
 */
#include "team/runtime/verify_tool.h"

#include <map>

#include "engine/tools/tool_args.h"
#include "platform/sandbox.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "team/runtime/runtime.h"
#include "team/store.h"
#include "team/workspace.h"

namespace brevon::team {

namespace json = platform::json;

tools::Definition VerificationTool::Definition() const {
  return {
      .Name = "verify",
      .Description =
          "Run a real acceptance, test, build or lint command for this task. Set final to true only for the "
          "comprehensive verification of the task after all repairs; a passing final run supersedes earlier failed "
          "attempts, while their logs stay. The runner records the actual exit status for independent QA. Echo "
          "commands, version probes, skipped tests and installations are not acceptance.",
      .Parameters =
          R"({"type":"object","properties":{"command":{"type":"string"},"timeout_ms":{"type":"integer"},"final":{"type":"boolean"}},"required":["command"],"additionalProperties":false})",
      .DeferLoad = false,
      .ReadOnly = false,
  };
}

platform::Result<tools::Result> VerificationTool::Execute(const platform::Context& ctx,
                                                          std::string_view arguments) const {
  auto args = json::ParseOrdered(arguments);
  if (!args || !args->is_object()) return tools::ErrorResult(std::string(kVerifyNeedsCommand));
  // The key the shell will read, found the way it finds it, so the command
  // that runs is the one that is prefixed and recorded.
  json::Ordered* command = const_cast<json::Ordered*>(json::Find(*args, "command"));
  if (command == nullptr || !command->is_string() ||
      platform::utf8::TrimSpace(command->get_ref<const std::string&>()).empty()) {
    return tools::ErrorResult(std::string(kVerifyNeedsCommand));
  }
  // Copied before the prefix is added, so the record shows what the worker wrote. With set -e the
  // shell stops at a failing line: "false" followed by "echo ok" would otherwise exit with 0 and
  // count as a pass.
  const std::string written = command->get<std::string>();
  *command = "set -e\n" + written;

  auto result = shell_->Execute(ctx, json::Encode(*args));
  // Nothing is recorded when the shell call itself fails; a command that ran and failed is a
  // result with IsError and goes on to the record.
  if (!result) return result;

  const json::Ordered* final = json::Find(*args, "final");
  // Only a JSON true counts; the string "true" leaves the check an ordinary one.
  const bool is_final = final != nullptr && final->is_boolean() && final->get<bool>();
  if (auto recorded = record_(written, *result, is_final); !recorded) return platform::Fail(recorded.error());
  return result;
}

// Starts at the last passing final check, or at the first check if there is none, and wants the
// latest result of each command from there to be a pass. With test failed, all passed as final,
// lint failed, it starts at index 1 and returns false; a later passing lint makes it true. No
// checks at all is not verified.
bool verifiedChecks(const std::vector<Check>& checks) {
  if (checks.empty()) return false;
  size_t from = 0;
  for (size_t i = checks.size(); i-- > 0;) {
    if (checks[i].Final && checks[i].Passed) {
      from = i;
      break;
    }
  }
  std::map<std::string_view, bool> latest;
  for (size_t i = from; i < checks.size(); ++i) latest[checks[i].Command] = checks[i].Passed;
  for (const auto& [command, passed] : latest) {
    if (!passed) return false;
  }
  return true;
}

std::shared_ptr<tools::BashTool> workerShell(const tools::Workspace& ws, const std::string& root,
                                             std::chrono::milliseconds timeout) {
  auto bash = std::make_shared<tools::BashTool>(ws, "/bin/bash", timeout);
  bash->WithEnvironment(workerEnvironment());
  bash->WithSandbox(platform::sandbox::ForWorkspace(root));
  return bash;
}

platform::Status recordWorkerCheck(const Store& store, const std::string& task_id, int64_t attempt, Run& run,
                                   const std::string& command, const tools::Result& result, bool final) {
  // Counts from 1 and follows the list length, so after two checks the next is 3. A failed
  // recordCheck leaves the list, and so the next ordinal, unchanged.
  const auto ordinal = static_cast<int64_t>(run.Checks.size()) + 1;
  auto check =
      store.recordCheck(task_id + "-" + run.ID, attempt, ordinal, command, resultText(result), !result.IsError);
  if (!check) return platform::Fail(check.error());
  check->Final = final;
  run.Checks.push_back(std::move(*check));
  return platform::Ok();
}

}  // namespace brevon::team
