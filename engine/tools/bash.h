// The bash tool: one shell command in the workspace root, waited for within
// a time limit, its output streamed live and returned bounded to a head and
// a tail with the exit code.
//
// Each command leads its own process group; a time-out or a cancelled turn
// kills the whole group, while a command that ends normally leaves what it
// started in the background alone. Output is held as a bounded head and a
// rolling tail, never whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tools/tool.h"
#include "engine/tools/workspace.h"
#include "platform/sandbox.h"

namespace brevon::tools {

class BashTool : public Tool, public std::enable_shared_from_this<BashTool> {
 public:
  static constexpr std::chrono::seconds kMaxTimeout{600};
  static constexpr std::chrono::milliseconds kPipeDrain{200};
  static constexpr size_t kHead = 32768;
  static constexpr size_t kTail = 4096;

  BashTool(Workspace ws, std::string shell, std::chrono::milliseconds timeout);

  // Makes `env` (a copy, even an empty one) the complete environment of
  // later commands instead of the inherited one. Setup only: call it before
  // the tool serves calls. Gives back this tool.
  std::shared_ptr<BashTool> WithEnvironment(std::vector<std::string> env);
  // Commands of calls that run without a person's approval
  // (tools::RunsUnasked) run inside `sandbox`; the sandbox ends with the
  // call. Setup only, like WithEnvironment. Gives back this tool.
  std::shared_ptr<BashTool> WithSandbox(std::shared_ptr<const platform::sandbox::Sandbox> sandbox);

  // Where the sandbox is reduced (no namespaces on this machine), an
  // unasked call's result ends with the sentence that says so whenever
  // `first` says this is the first such call of the conversation. Setup
  // only. Gives back this tool.
  std::shared_ptr<BashTool> WithIsolationNotice(std::function<bool()> first);

  tools::Definition Definition() const override;
  // Never gives an error: every outcome is a Result with one text block.
  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  std::optional<std::vector<std::string>> environment_;
  std::shared_ptr<const platform::sandbox::Sandbox> sandbox_;
  std::function<bool()> isolation_notice_;
  Workspace ws_;
  std::string shell_;
  std::chrono::milliseconds timeout_;
};

// A bash tool on `ws` with /bin/bash, 60 seconds and the inherited
// environment.
std::shared_ptr<BashTool> NewBashTool(Workspace ws);

}  // namespace brevon::tools
