#include "desktop/accounts/workspace.h"

#include <algorithm>
#include <utility>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/quote.h"
#include "platform/net/url.h"
#include "desktop/accounts/session.h"

namespace brevon::accounts {

namespace http = platform::http;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kWorkspacePrefix = "/app/v1/workspace/";
// Replies are held in memory; one byte past the bound tells a reply that is
// too long from one that is exactly 2 MiB.
constexpr size_t kMaxReply = 2 * 1024 * 1024;

std::unexpected<Error> Refuse(int status, std::string text, const Error* cause = nullptr) {
  return platform::Fail(Error::WithPayload(std::move(text), WorkspaceFailure{status}, cause));
}

// A request method must be a non-empty HTTP token.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view FailureText(int status) {
  switch (status) {
    case 401: return "Sign in to Brevon AI again to use your workspace";
    case 403: return "Workspace access is unavailable. Sign in again to review the requested permissions";
    case 409: return "This item changed or the action already started. Refresh before trying again";
    case 422: return "Check the entered values and enabled tools, then try again";
    default: return "Brevon AI could not complete this workspace request";
  }
}

// A "." or ".." segment, also written with percent escapes. The client
// (and many servers) resolve them before the request goes out, so a
// checked prefix would no longer hold: "/app/v1/workspace/../../oauth/revoke"
// reaches the token endpoint with the bearer token.
bool HasDotSegment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string_view seg = path.substr(start, end - start);
    std::string dots;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        dots += '.';
        i += 2;
      } else {
        dots += seg[i];
      }
    }
    if (dots == "." || dots == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int WorkspaceStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* f = e->PayloadAs<WorkspaceFailure>()) return f->status;
  }
  return 502;
}

Result<WorkspaceReply> Session::WorkspaceJSON(const platform::Context& ctx, const WorkspaceCall& call) {
  if (!call.path.starts_with(kWorkspacePrefix) || call.path.find_first_of("\\#") != std::string::npos ||
      HasDotSegment(call.path)) {
    return Refuse(400, "invalid Brevon AI workspace request");
  }
  auto handed = HandOut(ctx);
  if (!handed) return Refuse(401, handed.error().message(), &handed.error());

  std::string account_id;
  std::chrono::milliseconds limit;
  {
    auto lock = Lock();
    const std::string key = tokens_.Subject + "|" + tokens_.AccountID;
    // A request prepared for one account must never run as another, even
    // when a switch or a sign-in happened between the page's load and now.
    if (call.account_key.empty() || call.account_key != key || tokens_.AccessToken != handed->token) {
      return Refuse(409, "the active account changed; reload this workspace");
    }
    account_id = tokens_.AccountID;
    limit = workspace_limit_;
  }

  auto target = platform::url::Parse(base_url_ + call.path);
  if (!target) return Refuse(400, "invalid Brevon AI workspace address");
  auto query = platform::url::ParseQuery(target->raw_query);
  query["account_id"] = {account_id};
  target->raw_query = platform::url::EncodeQuery(query);
  target->force_query = false;

  if (!ValidMethod(call.method)) return Refuse(400, "net/http: invalid method " + platform::Quote(call.method));
  http::ClientRequest req;
  req.method = call.method;
  req.url = target->String();
  req.body = call.body;
  req.timeout = limit;
  req.header.Set("Authorization", "Bearer " + handed->token);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", call.content_type);
  if (!call.idempotency_key.empty()) req.header.Set("Idempotency-Key", call.idempotency_key);
  if (auto ok = http::CheckURL(req.url); !ok) return Refuse(400, "invalid Brevon AI workspace address");

  // The client never follows a redirect, so the bearer token stays with the
  // service and a 3xx is the reply.
  static const http::Client client;
  auto resp = client.Send(ctx, req);
  if (!resp) return Refuse(502, "Brevon AI workspace is temporarily unavailable", &resp.error());
  auto body = resp->ReadAll(kMaxReply + 1);
  if (!body || body->size() > kMaxReply) return Refuse(502, "Brevon AI workspace response could not be read");

  const int status = resp->status();
  if (status == 204) return WorkspaceReply{"{}", 204};
  if (status < 200 || status > 299) return Refuse(status, std::string(FailureText(status)));
  if (!platform::json::Valid(*body)) return Refuse(502, "Brevon AI returned an unreadable workspace response");
  return WorkspaceReply{std::move(*body), status};
}

}  // namespace brevon::accounts
