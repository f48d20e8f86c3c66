// The cloud workspace as the window and the turns reach it: the operations
// the runner's cloud tools and the local scheduler call, the guarded
// pass-through route the interface uses, and the whitelist of workspace
// paths both go through.
//
// Threads: a Service is built at start-up and never changes afterwards; its
// operations and its route run on any thread at once (the account session
// guards itself).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/accounts/account.h"

namespace brevon::cloud {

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

// The cloud workspace of the program's account session.
class Service final : public CloudToolClient {
 public:
  // Without an account session: every request answers as a signed-out
  // user's.
  Service() = default;
  // An account without a workspace reaches no cloud workspace: its requests
  // answer as a signed-out user's.
  explicit Service(accounts::SessionAccounts accounts);

  // The account's workspace operation, or null when there is no account or
  // it offers none.
  accounts::WorkspaceAccount* Workspace() const { return workspace_.get(); }
  // The same, but null too while no one is signed in.
  accounts::WorkspaceAccount* SignedInWorkspace() const;

  platform::Result<std::string> WorkspaceTools(const platform::Context& ctx, const std::string& project_id,
                                               const std::string& account_key,
                                               const std::vector<std::string>& connection_ids, bool scheduled,
                                               const std::vector<std::string>& tool_names) override;
  platform::Result<std::string> CallWorkspaceTool(const platform::Context& ctx, const std::string& project_id,
                                                  const std::string& account_key,
                                                  const std::vector<std::string>& connection_ids,
                                                  const std::string& tool_name, std::string_view arguments,
                                                  const std::string& idempotency_key, bool scheduled,
                                                  const std::optional<std::vector<std::string>>& tool_names) override;
  platform::Result<std::string> WorkspaceRequest(const platform::Context& ctx, const std::string& method,
                                                 const std::string& path, const std::string& account_key,
                                                 std::string body, const std::string& idempotency_key) override;

  // "/api/cloud/{path...}", for the route table below.
  friend platform::Status RegisterCloudRoutes(platform::http::ServeMux& mux, Service& service);

 private:
  // A request of the interface is answered in this order: signed out (401),
  // a path or query the workspace does not take (400), then its method
  // (405); false when it has answered.
  bool Admit(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // GET, POST, PATCH and DELETE: the request goes to the active account's
  // workspace once its body passes too.
  void Forward(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Any other method, HEAD included.
  void RefuseMethod(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  const std::shared_ptr<accounts::Account> account_;
  const std::shared_ptr<accounts::WorkspaceAccount> workspace_;
};

// Whether `path` (without leading or trailing slash, without query) is one
// the cloud workspace may be asked for.
bool WorkspacePathAllowed(std::string_view path);

// Registers "/api/cloud/{path...}" on `mux`: every method behind the origin
// check; a bad path is refused before a method the route does not take. The
// routes hold `service` by reference: the caller keeps it alive as long as
// the mux.
platform::Status RegisterCloudRoutes(platform::http::ServeMux& mux, Service& service);

}  // namespace brevon::cloud
