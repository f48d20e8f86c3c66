// The terminal tool: start, list, read and stop the background terminals of
// the turn's workspace. The manager outlives the tool; the tool is rebuilt
// for every turn around the same manager.
#pragma once

#include <memory>
#include <string>

#include "engine/tools/terminals.h"
#include "engine/tools/tool.h"
#include "engine/tools/workspace.h"

namespace brevon::tools {

std::shared_ptr<Terminals> NewTerminals();

// "start", "stop", "output", "list" for the accepted words (trimmed, any
// case), or empty for an unknown one.
std::string NormalizeTerminalAction(std::string_view action);

class TerminalTool : public Tool {
 public:
  TerminalTool(Workspace ws, std::string shell, std::shared_ptr<Terminals> manager);

  tools::Definition Definition() const override;
  // Never gives an error; failures are results marked IsError beginning
  // "terminal: ". Waits out a start or stop wait even when ctx is cancelled.
  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

  const std::shared_ptr<Terminals>& manager() const { return manager_; }

  // Terminals started by calls that run without a person's approval
  // (tools::RunsUnasked) run inside `sandbox`, as the bash tool's commands
  // do; each terminal's sandbox lives as long as its shell. Setup only,
  // before the tool is shared.
  void WithSandbox(std::shared_ptr<const platform::sandbox::Sandbox> sandbox) { sandbox_ = std::move(sandbox); }

 private:
  Workspace ws_;
  std::string shell_;
  std::shared_ptr<Terminals> manager_;
  std::shared_ptr<const platform::sandbox::Sandbox> sandbox_;
};

// A missing manager is replaced by a new, empty one.
std::shared_ptr<TerminalTool> NewTerminalTool(Workspace ws, std::string shell, std::shared_ptr<Terminals> manager);

}  // namespace brevon::tools
