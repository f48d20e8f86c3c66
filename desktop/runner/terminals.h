// The background terminals of every workspace, kept for the life of the
// process so that a server started in one turn can be read and stopped in a
// later one, whatever the conversation.
//
// Threads: every operation may be called from any thread. mu_ guards the
// table only; managers are stopped after it is released, so a slow stop
// never holds up a turn that is starting.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/tools/terminals.h"
#include "platform/thread_annotations.h"

namespace brevon::runner {

// The canonical key of a workspace path: the root the workspace opens on
// (absolute, links resolved); else the absolute path; else the path as given.
std::string WorkspaceKey(std::string_view path);

class WorkspaceTerminals {
 public:
  WorkspaceTerminals() = default;
  WorkspaceTerminals(const WorkspaceTerminals&) = delete;
  WorkspaceTerminals& operator=(const WorkspaceTerminals&) = delete;

  // The workspace's manager, created empty on first use.
  std::shared_ptr<tools::Terminals> For(std::string_view workspace);
  // Stops the running terminals of every workspace; how many were running.
  // The managers stay.
  int StopAll();
  // Stops the workspace's running terminals and forgets its manager; how
  // many were running (0 when it had none).
  int StopWorkspace(std::string_view workspace);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<tools::Terminals>, std::less<>> terminals_ GUARDED_BY(mu_);
};

}  // namespace brevon::runner
