#include "desktop/runner/registry.h"

#include <chrono>
#include <vector>

#include "engine/tools/bash.h"
#include "engine/tools/browser.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/terminal_tool.h"
#include "engine/webfetch/tool.h"
#include "engine/tools/names.h"

namespace brevon::runner {

namespace {

// What runs without a person's approval may write only in the workspace,
// the temporary folders and the package caches.
std::shared_ptr<tools::Tool> confinedBash(const tools::Workspace& ws) {
  auto bash = std::make_shared<tools::BashTool>(ws, "/bin/bash", std::chrono::seconds(60));
  if (auto rules = platform::confine::ForWorkspace(ws.Root())) bash->WithConfinement(std::move(rules));
  return bash;
}

std::shared_ptr<tools::Tool> confinedTerminal(const tools::Workspace& ws, std::shared_ptr<tools::Terminals> manager) {
  auto terminal = tools::NewTerminalTool(ws, "/bin/sh", std::move(manager));
  if (auto rules = platform::confine::ForWorkspace(ws.Root())) terminal->WithConfinement(std::move(rules));
  return terminal;
}

}  // namespace

platform::Result<std::shared_ptr<tools::Registry>> BuildRegistry(const tools::Workspace& ws,
                                                                 std::shared_ptr<tools::Terminals> manager,
                                                                 std::shared_ptr<TaskFolder> folder) {
  if (!manager) manager = tools::NewTerminals();
  auto registry = tools::NewRegistry();
  std::vector<std::shared_ptr<tools::Tool>> built = {
      confinedTerminal(ws, std::move(manager)),
      tools::NewReadTool(ws),
      tools::NewWriteTool(ws),
      tools::NewEditTool(ws),
      tools::NewGlobTool(ws),
      tools::NewGrepTool(ws),
      std::make_shared<webfetch::WebFetchTool>(),
      tools::NewBrowserTool(ws),
      confinedBash(ws),
  };
  for (auto& tool : built) {
    if (folder) {
      tools::Definition def = tool->Definition();
      if (def.Name == tools::names::kWrite || def.Name == tools::names::kEdit) {
        tool = std::make_shared<ScheduledFileTool>(folder, ws.Root(), std::move(def));
      }
    }
    if (auto ok = registry->Register(std::move(tool)); !ok) return platform::Fail(ok.error());
  }
  return registry;
}

}  // namespace brevon::runner
