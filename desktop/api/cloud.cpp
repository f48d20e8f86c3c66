/*
 * Sends workspace requests to the cloud through the account's WorkspaceJSON. CloudWorkspace serves
 * the interface: it checks sign-in, path, method and body in that order, then copies the reply's
 * status and JSON back. The other operations build the call from plain arguments and return the
 * JSON text or an error, without the status. Each path is joined to a fixed base, and is either
 * matched against the pattern or assembled here from escaped parts.
 */
#include "desktop/api/cloud.h"

#include <re2/re2.h>

#include <cctype>

#include "platform/json/json.h"
#include "platform/json/raw.h"
#include "platform/net/url.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"

namespace brevon::api {

namespace json = platform::json;
namespace url = platform::url;
using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kWorkspaceBase = "/app/v1/workspace/";
// Bodies from the interface are held in memory: 1,499,999 bytes at most.
constexpr size_t kMaxRequestBody = 1'500'000;

// The one multipart upload the workspace takes: a skill file posted to
// "skills". Gives the content type to forward, or nothing.
std::optional<std::string> SkillUpload(const platform::http::Request& r, const std::string& path) {
  // The path must be exactly "skills"; a POST below it, such as "skills/s1", goes through the JSON
  // rules.
  if (r.method != "POST" || path != "skills") return std::nullopt;
  std::string type = r.header.Get("Content-Type");
  std::string lower;
  // The lowercase copy serves the comparisons only. The header is returned as received, because a
  // multipart boundary is case-sensitive. The cast keeps bytes above 0x7f from reaching tolower as
  // negative values, which is undefined.
  for (char c : type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!lower.starts_with("multipart/form-data;")) return std::nullopt;
  size_t at = lower.find("boundary=");
  // "boundary=" is nine characters, so at + 9 is where its value starts. In "multipart/form-data;
  // boundary=" that is 21 + 9 = 30, the length of the text, so the empty boundary is refused.
  if (at == std::string::npos || at + 9 >= lower.size()) return std::nullopt;
  return type;
}

}  // namespace

bool WorkspacePathAllowed(std::string_view path) {
  // Compiled once, on the first call. Variable segments take letters, digits, "_" and "-", so
  // dots, percent escapes and "?" do not match: "projects/p1/tasks/t1/run" passes,
  // "projects/../tools" does not.
  static const RE2 kPattern(
      "^(projects(/[A-Za-z0-9_-]{1,80}(/(files|connections|tasks)(/[A-Za-z0-9_-]{1,80}(/(test|run|runs)(/"
      "[A-Za-z0-9_-]{1,80}(/cancel)?)?)?)?)?)?|connections(/[A-Za-z0-9_-]{1,80}(/test)?)?|tools(/"
      "[A-Za-z0-9_-]{1,100})?|skills(/[A-Za-z0-9_-]{1,80}(/(revisions|export))?)?|projects/[A-Za-z0-9_-]{1,80}/"
      "tasks/[A-Za-z0-9_-]{1,80}/webhook/(rotate|revoke|test)|(projects/[A-Za-z0-9_-]{1,80}/)?connections/"
      "[A-Za-z0-9_-]{1,80}/oauth/(authorize|disconnect))$");
  return RE2::FullMatch(path, kPattern);
}

// The member keeps ownership. The result may be null, so the operations here test it before use.
WorkspaceAccount* Server::Workspace() const { return workspace_.get(); }

void Server::CloudWorkspace(ResponseWriter& w, Request& r) {
  WorkspaceAccount* account = Workspace();
  if (account == nullptr || !acct_->SignedIn()) {
    return routes::WriteError(w, 401, "sign in to Brevon AI to use your cloud workspace");
  }
  const std::string path = r.PathValue("path");
  if (!WorkspacePathAllowed(path) || r.raw_query.find_first_of("\\#") != std::string::npos) {
    return routes::WriteError(w, 400, "invalid workspace request");
  }
  if (r.method != "GET" && r.method != "POST" && r.method != "PATCH" && r.method != "DELETE") {
    return routes::WriteError(w, 405, "method not allowed");
  }
  accounts::WorkspaceCall call;
  if (auto upload = SkillUpload(r, path)) call.content_type = std::move(*upload);
  // An upload carries its own multipart type, which turns off the JSON check below; the size limit
  // still applies to it.
  const bool json_body = call.content_type == "application/json";
  // An empty body is accepted, so a GET or DELETE need not send JSON.
  if (r.body.size() >= kMaxRequestBody || (json_body && !r.body.empty() && !json::Valid(r.body))) {
    return routes::WriteError(w, 400, "workspace requests require bounded JSON");
  }

  // The client never chooses the account the workspace acts for, and a
  // download flag is the interface's own business.
  auto query = url::ParseQuery(r.raw_query);
  query.erase("account_id");
  query.erase("download");
  // The "?" is added only when something is left: "projects" with "download=1" is sent as
  // "/app/v1/workspace/projects".
  std::string encoded = url::EncodeQuery(query);
  call.method = r.method;
  call.path = std::string(kWorkspaceBase) + path + (encoded.empty() ? "" : "?" + encoded);
  call.account_key = r.header.Get(routes::kAccountHeader);
  // Moved out of the request, so the body checks have to come before this line.
  call.body = std::move(r.body);
  call.idempotency_key = r.header.Get("Idempotency-Key");

  auto reply = account->WorkspaceJSON(r.ctx, call);
  if (!reply) return routes::WriteError(w, accounts::WorkspaceStatusOf(reply.error()), reply.error().message());
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(reply->status);
  // A 204 response has no body in HTTP, yet the reply can still hold JSON text such as "{}", so it
  // is left unwritten.
  if (reply->status != 204) w.Write(reply->json);
}

Result<std::string> Server::WorkspaceTools(const platform::Context& ctx, const std::string& project_id,
                                           const std::string& account_key,
                                           const std::vector<std::string>& connection_ids, bool scheduled,
                                           const std::vector<std::string>& tool_names) {
  WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use MCP tools");
  std::map<std::string, std::vector<std::string>> query;
  query["project_id"] = {project_id};
  // An empty list leaves its key out of the query, whereas CallWorkspaceTool sends an empty
  // connection list as null.
  if (!connection_ids.empty()) query["connection_ids[]"] = connection_ids;
  if (!tool_names.empty()) query["tool_names[]"] = tool_names;
  if (scheduled) query["scheduled"] = {"1"};
  accounts::WorkspaceCall call;
  call.method = "GET";
  call.path = std::string(kWorkspaceBase) + "tools?" + url::EncodeQuery(query);
  call.account_key = account_key;
  auto reply = account->WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  return std::move(reply->json);
}

Result<std::string> Server::CallWorkspaceTool(const platform::Context& ctx, const std::string& project_id,
                                              const std::string& account_key,
                                              const std::vector<std::string>& connection_ids,
                                              const std::string& tool_name, std::string_view arguments,
                                              const std::string& idempotency_key, bool scheduled,
                                              const std::optional<std::vector<std::string>>& tool_names) {
  WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use MCP tools");
  // The arguments go as the model wrote them (compacted), keys in
  // ascending order.
  std::string body = "{\"arguments\":";
  // The arguments are spliced in as raw text, so a failure returns before anything is sent. With
  // arguments { "q": 1 }, project "p1", no connections, no tool names and no schedule, the body
  // becomes {"arguments":{"q":1},"connection_ids":null,"project_id":"p1","scheduled":false}.
  if (auto ok = platform::json::AppendCompact(body, arguments); !ok) return Fail(ok.error());
  body += ",\"connection_ids\":";
  body += connection_ids.empty() ? "null" : json::Encode(json::Value(connection_ids));
  body += ",\"project_id\":" + json::QuoteString(project_id);
  body += scheduled ? ",\"scheduled\":true" : ",\"scheduled\":false";
  // A list that is given but empty is still sent; the key is left out only when there is no list.
  if (tool_names) body += ",\"tool_names\":" + json::Encode(json::Value(*tool_names));
  body += "}";
  accounts::WorkspaceCall call;
  call.method = "POST";
  // This path is not matched against WorkspacePathAllowed. Escaping the name as one segment is
  // what keeps a slash in it from adding path levels.
  call.path = std::string(kWorkspaceBase) + "tools/" + url::PathEscape(tool_name);
  call.account_key = account_key;
  call.body = std::move(body);
  call.idempotency_key = idempotency_key;
  auto reply = account->WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  return std::move(reply->json);
}

Result<std::string> Server::WorkspaceRequest(const platform::Context& ctx, const std::string& method,
                                             const std::string& path, const std::string& account_key, std::string body,
                                             const std::string& idempotency_key) {
  // The pattern has no "?", so a path with a query is refused too.
  if (!WorkspacePathAllowed(path)) return Fail("invalid workspace tool request");
  WorkspaceAccount* account = Workspace();
  if (account == nullptr) return Fail("sign in to Brevon AI to use project files");
  accounts::WorkspaceCall call;
  call.method = method;
  call.path = std::string(kWorkspaceBase) + path;
  call.account_key = account_key;
  call.body = std::move(body);
  call.idempotency_key = idempotency_key;
  auto reply = account->WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  return std::move(reply->json);
}

}  // namespace brevon::api
