/*
 * Assembles the set of tools a turn can call. BuildRegistry creates one sandbox for the workspace
 * root, gives it to both the shell and the terminal tool, and registers the tools in the order
 * listed. When a task folder is given, the write and edit tools are replaced by scheduled ones
 * before they are registered.
 */
#include "desktop/runner/registry.h"

#include <chrono>
#include <vector>

#include "engine/tools/bash.h"
#include "engine/tools/browser.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/terminal_tool.h"
#include "engine/webfetch/tool.h"
#include "engine/tools/names.h"
#include "platform/sandbox.h"

namespace brevon::runner {

namespace {

// What runs without a person's approval runs in the sandbox: one per turn,
// shared by the shell and the background terminals.
std::shared_ptr<tools::Tool> sandboxedBash(const tools::Workspace& ws,
                                           std::shared_ptr<const platform::sandbox::Sandbox> sandbox,
                                           std::function<bool()> isolation_notice) {
  auto bash = std::make_shared<tools::BashTool>(ws, "/bin/bash", std::chrono::seconds(60));
  bash->WithSandbox(std::move(sandbox));
  // An empty std::function is not passed on, as calling one would throw.
  if (isolation_notice) bash->WithIsolationNotice(std::move(isolation_notice));
  return bash;
}

std::shared_ptr<tools::Tool> sandboxedTerminal(const tools::Workspace& ws, std::shared_ptr<tools::Terminals> manager,
                                               std::shared_ptr<const platform::sandbox::Sandbox> sandbox) {
  auto terminal = tools::NewTerminalTool(ws, "/bin/sh", std::move(manager));
  terminal->WithSandbox(std::move(sandbox));
  return terminal;
}

}  // namespace

// With a null manager the terminal tool gets a new one of its own; pass one in to share terminals
// with other code. A null folder leaves the plain write and edit tools in place.
platform::Result<std::shared_ptr<tools::Registry>> BuildRegistry(const tools::Workspace& ws,
                                                                 std::shared_ptr<tools::Terminals> manager,
                                                                 std::shared_ptr<TaskFolder> folder,
                                                                 std::function<bool()> isolation_notice) {
  if (!manager) manager = tools::NewTerminals();
  auto registry = tools::NewRegistry();
  auto sandbox = platform::sandbox::ForWorkspace(ws.Root());
  // The sandbox pointer is copied into both helpers, not moved, because the terminal and the shell
  // must hold the same one.
  std::vector<std::shared_ptr<tools::Tool>> built = {
      sandboxedTerminal(ws, std::move(manager), sandbox),
      tools::NewReadTool(ws),
      tools::NewWriteTool(ws),
      tools::NewEditTool(ws),
      tools::NewGlobTool(ws),
      tools::NewGrepTool(ws),
      std::make_shared<webfetch::WebFetchTool>(),
      tools::NewBrowserTool(ws),
      sandboxedBash(ws, sandbox, std::move(isolation_notice)),
  };
  for (auto& tool : built) {
    if (folder) {
      // The definition is taken by value before the plain tool is dropped, and the replacement is
      // built from it. The loop variable is a reference, so the assignment changes the entry that
      // is registered below.
      tools::Definition def = tool->Definition();
      if (def.Name == tools::names::kWrite || def.Name == tools::names::kEdit) {
        tool = std::make_shared<ScheduledFileTool>(folder, ws.Root(), std::move(def));
      }
    }
    // The first refusal ends the build with its error, and the partly filled registry is
    // discarded.
    if (auto ok = registry->Register(std::move(tool)); !ok) return platform::Fail(ok.error());
  }
  return registry;
}

}  // namespace brevon::runner
