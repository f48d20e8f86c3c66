// The cloud workspace as the local API and the runner reach it: the account
// operation every cloud request goes through, the operations the runner's
// cloud tools call, and the whitelist of workspace paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "desktop/accounts/workspace.h"

namespace brevon::api {

// The account session's way into the cloud workspace; start-up hands it to
// the server beside the account (AccountOf). Called from any thread; the
// implementation guards itself.
class WorkspaceAccount {
 public:
  virtual ~WorkspaceAccount() = default;
  // Every failure carries an accounts::WorkspaceFailure with its status.
  virtual platform::Result<accounts::WorkspaceReply> WorkspaceJSON(const platform::Context& ctx,
                                                                   const accounts::WorkspaceCall& call) = 0;
};

// What the runner's cloud tools and the local scheduler call, on their own
// threads. Each gives the workspace's JSON text or an error whose text is
// meant for the user (the status is not passed on).
class CloudToolClient {
 public:
  virtual ~CloudToolClient() = default;
  // The tools the connections offer: GET "tools" with "project_id", one
  // "connection_ids[]" per id, one "tool_names[]" per name and
  // "scheduled=1" when scheduled. A 204 gives "{}".
  virtual platform::Result<std::string> WorkspaceTools(const platform::Context& ctx, const std::string& project_id,
                                                       const std::string& account_key,
                                                       const std::vector<std::string>& connection_ids, bool scheduled,
                                                       const std::vector<std::string>& tool_names) = 0;
  // Runs one connection tool: POST "tools/<name escaped as one segment>".
  // `arguments` must be JSON; an empty `connection_ids` is sent as null and
  // `tool_names` only when given.
  virtual platform::Result<std::string> CallWorkspaceTool(
      const platform::Context& ctx, const std::string& project_id, const std::string& account_key,
      const std::vector<std::string>& connection_ids, const std::string& tool_name, std::string_view arguments,
      const std::string& idempotency_key, bool scheduled,
      const std::optional<std::vector<std::string>>& tool_names) = 0;
  // Any whitelisted workspace path (no leading slash, no query).
  virtual platform::Result<std::string> WorkspaceRequest(const platform::Context& ctx, const std::string& method,
                                                         const std::string& path, const std::string& account_key,
                                                         std::string body, const std::string& idempotency_key) = 0;
};

// Whether `path` (without leading or trailing slash, without query) is one
// the cloud workspace may be asked for.
bool WorkspacePathAllowed(std::string_view path);

}  // namespace brevon::api
