/*
 * Keeps one terminal manager per workspace and hands the same one to every caller. A path is first
 * reduced to its key, before mu_ is taken, then looked up under it.
 */
#include "desktop/runner/terminals.h"

#include <vector>

#include "engine/tools/terminal_tool.h"
#include "engine/tools/workspace.h"
#include "platform/fs/path.h"

namespace brevon::runner {

std::string WorkspaceKey(std::string_view path) {
  if (auto ws = tools::NewWorkspace(path)) return ws->Root();
  if (auto abs = platform::path::Abs(path)) return *abs;
  return std::string(path);
}

std::shared_ptr<tools::Terminals> WorkspaceTerminals::For(std::string_view workspace) {
  std::string key = WorkspaceKey(workspace);
  std::scoped_lock lock(mu_);
  auto it = terminals_.find(key);
  if (it != terminals_.end()) return it->second;
  auto manager = tools::NewTerminals();
  terminals_.emplace(std::move(key), manager);
  return manager;
}

int WorkspaceTerminals::StopAll() {
  // Copied pointers keep each manager alive if StopWorkspace erases its entry meanwhile.
  std::vector<std::shared_ptr<tools::Terminals>> managers;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [key, manager] : terminals_) managers.push_back(manager);
  }
  int stopped = 0;
  for (const auto& manager : managers) stopped += manager->StopAll();
  return stopped;
}

int WorkspaceTerminals::StopWorkspace(std::string_view workspace) {
  std::string key = WorkspaceKey(workspace);
  std::shared_ptr<tools::Terminals> manager;
  {
    std::scoped_lock lock(mu_);
    auto it = terminals_.find(key);
    if (it == terminals_.end()) return 0;
    // Taking the manager out under the lock means that of two calls for one key only one stops it;
    // the other finds no entry and returns 0.
    manager = std::move(it->second);
    terminals_.erase(it);
  }
  int stopped = manager->StopAll();
  manager->Dispose();
  return stopped;
}

}  // namespace brevon::runner
