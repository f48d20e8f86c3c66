/*
 * Carries requests to the cloud workspace along two paths that meet in
 * WorkspaceAccount::WorkspaceJSON. Interface requests pass the route table's origin check, then
 * Admit, then the body check in Forward, and get the workspace's status and JSON back. The tool
 * operations build their own call and go through JSONOf, which keeps the JSON or the error and
 * drops the status. Both attach the caller's account key, so that a request meant for another
 * account than the active one can be refused.
 */
#include "desktop/cloud/cloud.h"

#include <re2/re2.h>

#include <cctype>

#include "platform/json/json.h"
#include "platform/json/raw.h"
#include "platform/net/url.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"

namespace brevon::cloud {

namespace json = platform::json;
namespace url = platform::url;
using platform::Fail;
using platform::Result;

namespace {

namespace http = platform::http;

// Ends in a slash because the paths joined to it have no leading one: "projects/p1" becomes
// "/app/v1/workspace/projects/p1".
constexpr std::string_view kWorkspaceBase = "/app/v1/workspace/";
// Bodies from the interface are held in memory: 1,499,999 bytes at most.
constexpr size_t kMaxRequestBody = 1'500'000;
constexpr std::string_view kCloudRefused = "workspace requests must come from Brevon AI Reridav";

// The one multipart upload the workspace takes: a skill file posted to
// "skills". Gives the content type to forward, or nothing.
std::optional<std::string> SkillUpload(const http::Request& r, const std::string& path) {
  // Without a value from here the call keeps its JSON content type, and Forward then holds the
  // body to the JSON rule.
  if (r.method != "POST" || path != "skills") return std::nullopt;
  std::string type = r.header.Get("Content-Type");
  // The lower-case copy serves only the matching. The header is returned as it came, since a
  // multipart boundary is case-sensitive.
  std::string lower;
  // std::tolower is undefined for negative values, which a plain char above 0x7F may have.
  for (char c : type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!lower.starts_with("multipart/form-data;")) return std::nullopt;
  size_t at = lower.find("boundary=");
  // "boundary=" is 9 characters long, so at + 9 is where its value starts. In
  // "multipart/form-data; boundary=b" that is index 30 of 31 characters, which passes; with the
  // "b" missing, 30 equals the size and the form is refused.
  if (at == std::string::npos || at + 9 >= lower.size()) return std::nullopt;
  return type;
}

// The workspace's JSON text of one JSON request; the tools want no status.
Result<std::string> JSONOf(const platform::Context& ctx, accounts::WorkspaceAccount& account,
                           const accounts::WorkspaceCall& call) {
  auto reply = account.WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  return std::move(reply->json);
}

}  // namespace

bool WorkspacePathAllowed(std::string_view path) {
  // Compiled once, on first use. Each deeper segment is optional only together with its leading
  // slash, so a trailing slash never matches. The id classes leave out ".", "%" and "?", which
  // keeps dot segments, escapes and queries out of a path.
  static const RE2 kPattern(
      "^(projects(/[A-Za-z0-9_-]{1,80}(/(files|connections|tasks)(/[A-Za-z0-9_-]{1,80}(/(test|run|runs)(/"
      "[A-Za-z0-9_-]{1,80}(/cancel)?)?)?)?)?)?|connections(/[A-Za-z0-9_-]{1,80}(/test)?)?|tools(/"
      "[A-Za-z0-9_-]{1,100})?|skills(/[A-Za-z0-9_-]{1,80}(/(revisions|export))?)?|projects/[A-Za-z0-9_-]{1,80}/"
      "tasks/[A-Za-z0-9_-]{1,80}/webhook/(rotate|revoke|test)|(projects/[A-Za-z0-9_-]{1,80}/)?connections/"
      "[A-Za-z0-9_-]{1,80}/oauth/(authorize|disconnect))$");
  return RE2::FullMatch(path, kPattern);
}

Service::Service(accounts::SessionAccounts accounts)
    : account_(std::move(accounts.account)), workspace_(std::move(accounts.workspace)) {}

accounts::WorkspaceAccount* Service::SignedInWorkspace() const {
  // A default-built Service has both pointers null, so they are tested before SignedIn is called.
  if (workspace_ == nullptr || account_ == nullptr || !account_->SignedIn()) return nullptr;
  return workspace_.get();
}

bool Service::Admit(http::ResponseWriter& w, const http::Request& r) const {
  if (SignedInWorkspace() == nullptr) {
    routes::WriteError(w, 401, "sign in to Brevon AI to use your cloud workspace");
    return false;
  }
  // The query is searched in its raw form: a literal backslash or "#" is refused, while an escaped
  // one such as "%5C" does not trip this test.
  if (!WorkspacePathAllowed(r.PathValue("path")) || r.raw_query.find_first_of("\\#") != std::string::npos) {
    routes::WriteError(w, 400, "invalid workspace request");
    return false;
  }
  return true;
}

void Service::RefuseMethod(http::ResponseWriter& w, http::Request& r) const {
  // Since Admit answers first, PUT on "users" gets 400 and PUT on "projects/p1/files" gets 405.
  if (Admit(w, r)) routes::MethodNotAllowed(w, r);
}

void Service::Forward(http::ResponseWriter& w, http::Request& r) const {
  // Past this point workspace_ is known not to be null, and being const it stays so; the call
  // below relies on that.
  if (!Admit(w, r)) return;
  const std::string path = r.PathValue("path");
  accounts::WorkspaceCall call;
  if (auto upload = SkillUpload(r, path)) call.content_type = std::move(*upload);
  const bool json_body = call.content_type == "application/json";
  // The size is tested first, so an oversized body is never parsed. An empty body is allowed under
  // any method, and a skill upload skips only the JSON test.
  if (r.body.size() >= kMaxRequestBody || (json_body && !r.body.empty() && !json::Valid(r.body))) {
    return routes::WriteError(w, 400, "workspace requests require bounded JSON");
  }

  // The client never chooses the account the workspace acts for, and a
  // download flag is the interface's own business.
  auto query = url::ParseQuery(r.raw_query);
  // Erasing by key drops every value given for it:
  // "download=1&account_id=other&b=2&a=1&account_id=x" goes on as "a=1&b=2".
  query.erase("account_id");
  query.erase("download");
  std::string encoded = url::EncodeQuery(query);
  call.method = r.method;
  call.path = std::string(kWorkspaceBase) + path + (encoded.empty() ? "" : "?" + encoded);
  call.account_key = r.header.Get(routes::kAccountHeader);
  // Moved to avoid a second copy of a large body; r.body must not be read after this.
  call.body = std::move(r.body);
  call.idempotency_key = r.header.Get("Idempotency-Key");

  auto reply = workspace_->WorkspaceJSON(r.ctx, call);
  if (!reply) return routes::WriteError(w, accounts::WorkspaceStatusOf(reply.error()), reply.error().message());
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(reply->status);
  // An HTTP 204 has no body, yet the reply may still hold "{}" for the tool callers, so it is not
  // written.
  if (reply->status != 204) w.Write(reply->json);
}

Result<std::string> Service::WorkspaceTools(const platform::Context& ctx, const std::string& project_id,
                                            const std::string& account_key,
                                            const std::vector<std::string>& connection_ids, bool scheduled,
                                            const std::vector<std::string>& tool_names) {
  // Workspace() is null only when the session offers no workspace; unlike Admit, this test does
  // not look at whether someone is signed in.
  accounts::WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use MCP tools");
  std::map<std::string, std::vector<std::string>> query;
  // Sent even when empty, as "project_id=", whereas the lists and the scheduled flag are left out
  // when they have nothing to say.
  query["project_id"] = {project_id};
  if (!connection_ids.empty()) query["connection_ids[]"] = connection_ids;
  if (!tool_names.empty()) query["tool_names[]"] = tool_names;
  if (scheduled) query["scheduled"] = {"1"};
  return JSONOf(ctx, *account, {"GET", std::string(kWorkspaceBase) + "tools?" + url::EncodeQuery(query), account_key});
}

Result<std::string> Service::CallWorkspaceTool(const platform::Context& ctx, const std::string& project_id,
                                               const std::string& account_key,
                                               const std::vector<std::string>& connection_ids,
                                               const std::string& tool_name, std::string_view arguments,
                                               const std::string& idempotency_key, bool scheduled,
                                               const std::optional<std::vector<std::string>>& tool_names) {
  accounts::WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use MCP tools");
  // The arguments go as the model wrote them (compacted), keys in
  // ascending order.
  std::string body = "{\"arguments\":";
  // Arguments that are not JSON end the call here, before anything is sent; the half-built body is
  // dropped.
  if (auto ok = platform::json::AppendCompact(body, arguments); !ok) return Fail(ok.error());
  body += ",\"connection_ids\":";
  body += connection_ids.empty() ? "null" : json::Encode(json::Value(connection_ids));
  body += ",\"project_id\":" + json::QuoteString(project_id);
  body += scheduled ? ",\"scheduled\":true" : ",\"scheduled\":false";
  // An absent list leaves the key out, while a given but empty one is sent as [].
  if (tool_names) body += ",\"tool_names\":" + json::Encode(json::Value(*tool_names));
  body += "}";
  return JSONOf(ctx, *account,
                {"POST", std::string(kWorkspaceBase) + "tools/" + url::PathEscape(tool_name), account_key,
                 std::move(body), idempotency_key});
}

Result<std::string> Service::WorkspaceRequest(const platform::Context& ctx, const std::string& method,
                                              const std::string& path, const std::string& account_key, std::string body,
                                              const std::string& idempotency_key) {
  // The path is judged before the account, so a bad path gives this error even when there is no
  // workspace.
  if (!WorkspacePathAllowed(path)) return Fail("invalid workspace tool request");
  accounts::WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use project files");
  return JSONOf(ctx, *account,
                {method, std::string(kWorkspaceBase) + path, account_key, std::move(body), idempotency_key});
}

platform::Status RegisterCloudRoutes(http::ServeMux& mux, Service& service) {
  auto forward = [&service](http::ResponseWriter& w, http::Request& r) { service.Forward(w, r); };
  // Serves the HEAD row and the last row. That one names no method, which makes it less specific
  // than the others, so it gets only what they leave, such as PUT.
  auto refuse = [&service](http::ResponseWriter& w, http::Request& r) { service.RefuseMethod(w, r); };
  // HEAD comes before GET: of two rows as specific as each other the first
  // registered wins, and a GET row would otherwise take HEAD too.
  const routes::Route rows[] = {
      {"HEAD /api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, refuse},
      {"GET /api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, forward},
      {"POST /api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, forward},
      {"PATCH /api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, forward},
      {"DELETE /api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, forward},
      {"/api/cloud/{path...}", routes::Check::kOrigin, kCloudRefused, refuse},
  };
  return routes::Register(mux, rows);
}

}  // namespace brevon::cloud
