// The tools a turn gets from the signed-in account's cloud workspace: one per
// tool of the connected services the request selected (at most 40) and three
// over the selected cloud project's shared files. Each call goes through the
// cloud workspace's CloudToolClient; a connection tool runs at most once per turn for
// the same arguments, so one action never reaches an outside service twice.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tools/tool.h"
#include "desktop/cloud/cloud.h"
#include "desktop/runner/runner.h"
#include "platform/thread_annotations.h"

namespace brevon::runner {

// One registered cloud tool. Lives in one turn's registry; its stored results
// end with the turn.
class CloudTool : public tools::Tool {
 public:
  struct Binding {
    std::shared_ptr<cloud::CloudToolClient> client;
    std::string project;
    std::string account;
  };
  // A connection tool of the catalogue.
  CloudTool(Binding binding, tools::Definition def, std::vector<std::string> connection_ids, bool scheduled,
            std::vector<std::string> selected);
  // A shared-file tool: `action` is "list", "read" or "write".
  CloudTool(Binding binding, tools::Definition def, std::string action);

  tools::Definition Definition() const override { return def_; }
  // Never fails: every problem is an error result for the model.
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  tools::Result RunFileAction(const platform::Context& ctx, std::string_view arguments) const;
  tools::Result RunConnectionTool(const platform::Context& ctx, std::string_view arguments) const;

  const Binding binding_;
  const tools::Definition def_;
  const std::string action_;  // empty for a connection tool
  const std::vector<std::string> ids_;
  const bool scheduled_ = false;
  const std::vector<std::string> selected_;
  // Serialises the calls of this tool, held across the remote call so that
  // a repeat waits for the first call's outcome. Guards results_.
  mutable std::mutex mu_;
  // By the SHA-256 of the arguments as canonical JSON.
  mutable std::map<std::string, tools::Result> results_ GUARDED_BY(mu_);
};

// The runner's Cloud hook over `client`: registers the cloud tools a turn
// request asks for; an error fails the turn's set-up. The client is held
// weakly: the runner never keeps start-up's cloud workspace alive.
ToolRegistration RegisterCloudTools(std::weak_ptr<cloud::CloudToolClient> client);

}  // namespace brevon::runner
