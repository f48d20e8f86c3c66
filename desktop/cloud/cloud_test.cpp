/*
 * Runs the cloud route and the tool client against a fake account service with a fake workspace
 * mounted on it. The fixture sends requests through the registered handler, and the tests then
 * compare the reply with what the service recorded, which shows both what was changed on the way
 * and what was never sent. Replies queued or held on the service stand for the workspace's
 * failures. Some tests call the service or the account session directly, to reach checks that the
 * route's own would hide.
 */
#include "desktop/cloud/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/routes/checks.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "testkit/fake_account.h"
#include "testkit/fake_workspace.h"
#include "testkit/temp_dir.h"

namespace brevon::cloud {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace json = platform::json;
using testkit::FakeAccountService;
using testkit::FakeCloudWorkspace;
using testkit::Reply;
using Json = nlohmann::json;

// Two signed-in accounts ("7|acct_a" active, "8|acct_b") against the fake
// account service with a cloud workspace mounted.
struct CloudFixture {
  // The order of these members matters: the session needs the service's address and the directory,
  // Service needs the session, and the handler refers to Service. Destruction runs the other way,
  // so the handler goes before what it points at.
  FakeAccountService svc;
  std::shared_ptr<FakeCloudWorkspace> ws = std::make_shared<FakeCloudWorkspace>();
  testkit::TempDir dir{"brevon-cloud"};
  std::shared_ptr<accounts::Session> session =
      accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  std::shared_ptr<Service> service = std::make_shared<Service>(accounts::AccountOf(session));
  http::Handler handler = Routes(*service);

  CloudFixture() {
    svc.Mount(ws);
    ws->AddProject("p1");
    // The account saved last is the active one, so acct_a has to come second.
    Save("8", "acct_b");
    Save("7", "acct_a");
  }
  static http::Handler Routes(Service& service) {
    http::ServeMux mux;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // must return a handler.
    EXPECT_TRUE(RegisterCloudRoutes(mux, service).has_value());
    return mux.AsHandler();
  }
  void Save(const std::string& subject, const std::string& account) {
    // A failing ASSERT leaves only this helper, not the test that built the fixture. It could not
    // stand in the constructor itself, where gtest's return statement does not compile.
    ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, subject, account)).has_value());
  }

  struct Call {
    std::string method;
    std::string target;  // below /api/cloud/, with its query
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool own_account;  // sends the active account's key
  };
  http::RecordingWriter Do(Call c) {
    http::Request r;
    r.method = c.method;
    std::string full = "/api/cloud/" + c.target;
    // Splits at the first "?" as a server would: "projects?a=1" gives the path
    // "/api/cloud/projects" and the query "a=1". Nothing is decoded here, so escapes reach the
    // router as written.
    size_t q = full.find('?');
    r.raw_path = full.substr(0, q);
    if (q != std::string::npos) r.raw_query = full.substr(q + 1);
    r.host = "app";
    r.body = c.body;
    // The key is fixed, so after a switch to acct_b this flag sends a stale one.
    if (c.own_account) r.header.Set(routes::kAccountHeader, "7|acct_a");
    // Set after the account key, so a case can replace that key through its own headers.
    for (auto& [k, v] : c.headers) r.header.Set(k, v);
    http::RecordingWriter w;
    handler(w, r);
    return w;
  }
  testkit::RecordedRequest Upstream() const {
    auto all = svc.Requests("");
    EXPECT_FALSE(all.empty());
    // back() on an empty vector is undefined, so a missing request fails the expectation above and
    // yields a blank record instead.
    return all.empty() ? testkit::RecordedRequest{} : all.back();
  }
  size_t WorkspaceRequests() const {
    size_t n = 0;
    // Counts by path, so requests the session makes elsewhere on the account service do not
    // disturb the number.
    for (const auto& r : svc.Requests("")) n += r.path.starts_with("/app/v1/workspace/") ? 1 : 0;
    return n;
  }
};

std::string ErrorOf(const http::RecordingWriter& w) {
  auto v = json::Parse(w.body());
  // Without a string under "error" the whole body comes back in parentheses, so a failed
  // comparison shows what was really answered.
  return v && v->is_object() && (*v)["error"].is_string() ? (*v)["error"].get<std::string>() : "(" + w.body() + ")";
}

TEST(WorkspacePath, Whitelist) {
  // Pairs on either side of the limits: 80 characters pass for an id and 81 do not, 100 pass for a
  // tool name and 101 do not.
  const std::string id80(80, 'a'), id81(81, 'a'), name100(100, 'T'), name101(101, 'T');
  for (const std::string& ok : std::vector<std::string>{
           "projects", "projects/p1", "projects/p1/files", "projects/p1/files/f1", "projects/p1/files/f1/run/r1/cancel",
           "projects/p_1/tasks/t-1/runs", "projects/p1/connections/c1/test", "connections", "connections/c1/test",
           "tools", "tools/" + name100, "skills", "skills/s1/revisions", "skills/s1/export",
           "projects/p1/tasks/t1/webhook/rotate", "connections/c1/oauth/authorize",
           "projects/p1/connections/c1/oauth/disconnect", "projects/" + id80}) {
    EXPECT_TRUE(WorkspacePathAllowed(ok)) << ok;
  }
  // Several of these are close to allowed paths: "webhook" is valid only below a project's task,
  // and "cancel" only after "run", "runs" or "test" and an id, so "files/f1/cancel" fails.
  for (const std::string& bad : std::vector<std::string>{
           "", "users", "projects/", "/projects", "projects/p1/files/", "projects/" + id81, "tools/" + name101,
           "projects/p 1", "projects/p1/secrets", "skills/s1/delete", "Projects", "projects/p1/files?x=1",
           "projects/../users", "connections/c1/webhook/rotate", "projects/p1/files/f1/cancel"}) {
    EXPECT_FALSE(WorkspacePathAllowed(bad)) << bad;
  }
}

TEST(CloudWorkspace, RefusesBeforeCallingTheService) {
  CloudFixture f;
  // Not JSON, so it can pass only as a skill upload. Under another path or method it is judged as
  // JSON and refused.
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--\r\n";
  struct Case {
    const char* name;
    CloudFixture::Call call;
    int status;
    std::string error;
  };
  // The cases follow the order of the checks: origin, path and query, method, body, account key.
  // The 1,500,000-byte body is 1,499,998 letters and two quotes, valid JSON, so only its size can
  // be the reason. PUT appears with a bad path and with a good one to show that the path is judged
  // first.
  std::vector<Case> cases = {
      {"cross-site",
       {"GET", "projects", "", {{"Sec-Fetch-Site", "cross-site"}}, true},
       403,
       "workspace requests must come from Brevon AI Reridav"},
      {"foreign origin",
       {"GET", "projects", "", {{"Origin", "https://evil.test"}}, true},
       403,
       "workspace requests must come from Brevon AI Reridav"},
      {"trailing slash", {"GET", "projects/p1/files/", "", {}, true}, 400, "invalid workspace request"},
      {"unlisted path", {"GET", "users", "", {}, true}, 400, "invalid workspace request"},
      {"empty path", {"GET", "", "", {}, true}, 400, "invalid workspace request"},
      {"long id", {"GET", "projects/" + std::string(81, 'x'), "", {}, true}, 400, "invalid workspace request"},
      {"escaped slash", {"GET", "projects/p%2F1/files", "", {}, true}, 400, "invalid workspace request"},
      {"backslash in query", {"GET", "projects?a=%5C\\", "", {}, true}, 400, "invalid workspace request"},
      {"PUT on an invalid path", {"PUT", "users", "", {}, true}, 400, "invalid workspace request"},
      {"PUT", {"PUT", "projects/p1/files", "", {}, true}, 405, "method not allowed"},
      {"HEAD", {"HEAD", "projects", "", {}, true}, 405, "method not allowed"},
      {"1,500,000 bytes",
       {"POST", "projects/p1/files", "\"" + std::string(1'499'998, 'x') + "\"", {}, true},
       400,
       "workspace requests require bounded JSON"},
      {"not JSON", {"POST", "projects/p1/files", "{name:", {}, true}, 400, "workspace requests require bounded JSON"},
      {"multipart beside skills",
       {"POST", "projects/p1/files", multipart, {{"Content-Type", "multipart/form-data; boundary=b"}}, true},
       400,
       "workspace requests require bounded JSON"},
      {"multipart skill edit",
       {"PATCH", "skills", multipart, {{"Content-Type", "multipart/form-data; boundary=b"}}, true},
       400,
       "workspace requests require bounded JSON"},
      {"no account header",
       {"GET", "projects", "", {}, false},
       409,
       "the active account changed; reload this workspace"},
  };
  for (auto& c : cases) {
    auto w = f.Do(c.call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(ErrorOf(w), c.error) << c.name;
  }
  // Checked once for all the cases. It covers the missing account header too, which passes the
  // route's checks and is refused by the session before anything is sent.
  EXPECT_EQ(f.WorkspaceRequests(), 0u);
}

TEST(CloudWorkspace, SignedOutOrWithoutAccount) {
  CloudFixture f;
  // Two accounts are saved, and it takes a sign-out for each before no one is signed in.
  ASSERT_TRUE(f.session->SignOut().has_value());
  ASSERT_TRUE(f.session->SignOut().has_value());
  auto w = f.Do({"GET", "projects", "", {}, true});
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorOf(w), "sign in to Brevon AI to use your cloud workspace");

  // No account session at all: the route answers as for a signed-out user, and each tool operation
  // gives its own text. The routes refer to this object, so it has to live through the call below.
  auto bare = std::make_shared<Service>();
  http::Request r;
  r.method = "GET";
  r.raw_path = "/api/cloud/projects";
  r.host = "app";
  http::RecordingWriter w2;
  CloudFixture::Routes (*bare)(w2, r);
  EXPECT_EQ(w2.status(), 401);
  auto ctx = platform::Context::Background();
  EXPECT_EQ(bare->WorkspaceTools(ctx, "p1", "7|acct_a", {"c1"}, false, {}).error().message(),
            "sign in to Brevon AI to use MCP tools");
  EXPECT_EQ(
      bare->CallWorkspaceTool(ctx, "p1", "7|acct_a", {"c1"}, "t", "{}", "k", false, std::nullopt).error().message(),
      "sign in to Brevon AI to use MCP tools");
  EXPECT_EQ(bare->WorkspaceRequest(ctx, "GET", "projects/p1/files", "7|acct_a", "", "").error().message(),
            "sign in to Brevon AI to use project files");
}

TEST(CloudWorkspace, PassesAcceptedRequestsThrough) {
  CloudFixture f;
  // Only the active account chooses whose workspace is read.
  auto w = f.Do({"GET",
                 "projects/p1/files?download=1&account_id=other&b=2&a=1&account_id=x",
                 "",
                 {{"Idempotency-Key", "k-1"}},
                 true});
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(), R"({"data":[]})");
  auto up = f.Upstream();
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.path, "/app/v1/workspace/projects/p1/files");
  // Both account_id values and the download flag sent by the client are gone, and the session has
  // added the active account's id. The keys come out sorted.
  EXPECT_EQ(up.query, "a=1&account_id=acct_a&b=2");
  EXPECT_EQ(up.Header("Authorization").substr(0, 7), "Bearer ");
  EXPECT_EQ(up.Header("Accept"), "application/json");
  EXPECT_EQ(up.Header("Content-Type"), "application/json");
  EXPECT_EQ(up.Header("Idempotency-Key"), "k-1");

  // The largest body accepted, whole.
  std::string big = R"({"name":"big.txt","content":")";
  // The opening text is 29 characters and the closing quote and brace are 2, so 1,499,968 letters
  // fill the body to exactly 1,499,999 bytes, one below the refused size.
  big += std::string(1'499'999 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 1'499'999u);
  w = f.Do({"POST", "projects/p1/files?project_id=p1", big, {}, true});
  EXPECT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(f.Upstream().body, big);
  EXPECT_EQ(f.Upstream().query, "account_id=acct_a&project_id=p1");
  ASSERT_EQ(f.ws->Files("p1").size(), 1u);
  // Kept because the workspace chooses the id, and the update and the delete below need it in
  // their paths.
  const std::string id = f.ws->Files("p1")[0].id;

  // null is JSON; an empty body goes with any method.
  w = f.Do({"PATCH", "projects/p1/files/" + id, "null", {}, true});
  // The route accepts "null" as valid JSON, so this 400 comes from upstream; its message differs
  // from the route's own, and the recorded body shows that it was sent.
  EXPECT_EQ(w.status(), 400) << "the workspace itself refuses a null file update: " << w.body();
  EXPECT_EQ(ErrorOf(w), "Brevon AI could not complete this workspace request");
  EXPECT_EQ(f.Upstream().body, "null");
  w = f.Do({"DELETE", "projects/p1/files/" + id, "", {}, true});
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(f.ws->Files("p1").empty());
}

TEST(CloudWorkspace, ForwardsASkillUploadUnchanged) {
  CloudFixture f;
  // The file content holds bare line feeds and the bytes 0x01 and 0xFF, which any treatment as
  // text or JSON could alter.
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\np1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"SKILL.md\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n---\nname: a\n---\nbody\x01\xff\r\n--XyZ--\r\n";
  auto w = f.Do({"POST", "skills", form, {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, true});
  EXPECT_EQ(w.status(), 201) << w.body();
  ASSERT_EQ(f.ws->Uploads().size(), 1u);
  // The CRLF before the closing boundary belongs to the multipart framing, not to the file.
  EXPECT_EQ(f.ws->Uploads()[0], "---\nname: a\n---\nbody\x01\xff");
  // The mixed-case boundary shows that the original header is forwarded, not the lower-cased copy
  // used for matching.
  EXPECT_EQ(f.Upstream().Header("Content-Type"), "multipart/form-data; boundary=XyZ");

  // Bounded like any other body, and a form needs its boundary.
  w = f.Do(
      {"POST", "skills", std::string(1'500'000, 'x'), {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, true});
  // These letters are not JSON either, but an upload is not held to that rule, so it is the size
  // that refuses them.
  EXPECT_EQ(w.status(), 400);
  w = f.Do({"POST", "skills", form, {{"Content-Type", "multipart/form-data"}}, true});
  // Without a boundary the request is no upload; its body is then tested as JSON and fails.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(f.ws->Uploads().size(), 1u);
}

TEST(CloudWorkspace, MapsWorkspaceReplies) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string error;  // empty: a success
    std::string body;
  };
  // The Location host must not be contacted: the redirect is reported as a failed request with its
  // own status.
  Reply redirect = Reply::Json(Json::object(), 302);
  redirect.headers = {{"Location", "https://elsewhere.test/steal"}};
  // The reply limit is 2 MiB, 2,097,152 bytes with the quotes counted: 2,097,150 letters and two
  // quotes just fit, and one letter more gives 502. An oversized 404 also gives 502, so the limit
  // outranks the status. The plain 404 carries an error text of its own, which must not reach the
  // interface, and the last case keeps its odd spacing to show that JSON passes unchanged.
  std::vector<Case> cases = {
      {"204 with a body", Reply::Text(204, "application/json", ""), 204, "", ""},
      {"302 not followed", redirect, 302, "Brevon AI could not complete this workspace request", ""},
      {"empty 200", Reply::Text(200, "application/json", ""), 502,
       "Brevon AI returned an unreadable workspace response", ""},
      {"200 not JSON", Reply::Text(200, "text/html", "<html>"), 502,
       "Brevon AI returned an unreadable workspace response", ""},
      {"oversized 200", Reply::Text(200, "application/json", "\"" + std::string(2'097'151, 'x') + "\""), 502,
       "Brevon AI workspace response could not be read", ""},
      {"oversized 404", Reply::Text(404, "application/json", std::string(2'097'153, ' ')), 502,
       "Brevon AI workspace response could not be read", ""},
      {"exactly 2 MiB", Reply::Text(201, "application/json", "\"" + std::string(2'097'150, 'x') + "\""), 201, "", ""},
      {"401", Reply::Json(Json::object(), 401), 401, "Sign in to Brevon AI again to use your workspace", ""},
      {"403", Reply::Json(Json::object(), 403), 403,
       "Workspace access is unavailable. Sign in again to review the requested permissions", ""},
      {"404", Reply::Json(Json{{"error", "secret detail"}}, 404), 404,
       "Brevon AI could not complete this workspace request", ""},
      {"409", Reply::Json(Json::object(), 409), 409,
       "This item changed or the action already started. Refresh before trying again", ""},
      {"422", Reply::Json(Json::object(), 422), 422, "Check the entered values and enabled tools, then try again", ""},
      {"503", Reply::Json(Json::object(), 503), 503, "Brevon AI could not complete this workspace request", ""},
      {"200", Reply::Text(200, "application/json", " {\"a\": 1} "), 200, "", " {\"a\": 1} "},
  };
  CloudFixture f;
  for (auto& c : cases) {
    // One queued reply answers one request, so each case uses up its own before the next is
    // pushed.
    f.svc.Push("/app/v1/workspace/projects", c.reply);
    auto w = f.Do({"GET", "projects", "", {}, true});
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.name;
    } else if (c.status == 204) {
      EXPECT_EQ(w.body(), "") << c.name;
    } else if (!c.body.empty()) {
      // The 2 MiB case leaves its body empty in the table and so has only its status checked.
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
  }
  // The workspace's 401 signs no one out.
  EXPECT_TRUE(f.session->SignedIn());
  EXPECT_EQ(accounts::AccountKeyOf(*f.session->Profile()), "7|acct_a");

  // Through the runner's client, a 204 is an empty object.
  f.svc.Push("/app/v1/workspace/tools", Reply::Text(204, "application/json", ""));
  auto tools = f.service->WorkspaceTools(platform::Context::Background(), "p1", "7|acct_a", {"c1"}, false, {});
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(*tools, "{}");
}

TEST(CloudWorkspace, AHungWorkspaceEndsAtTheLimit) {
  CloudFixture f;
  // Shortened so that the test need not wait out the normal limit.
  f.session->SetWorkspaceLimit(300ms);
  // Held before the request is made, because Do returns only when the session gives up.
  f.svc.Hold("/app/v1/workspace/projects");
  auto w = f.Do({"GET", "projects", "", {}, true});
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(ErrorOf(w), "Brevon AI workspace is temporarily unavailable");
  // Shows that the request did reach the service, so the 502 comes from the time limit and not
  // from a failed connection.
  EXPECT_TRUE(f.svc.WaitHeld(10s));
  // Lets the held request finish before the fixture takes the service down.
  f.svc.Release();
}

TEST(CloudWorkspace, AStaleAccountHeaderIsRefused) {
  CloudFixture f;
  // Shows that the same key works while acct_a is active, so the later refusal can only come from
  // the switch.
  ASSERT_EQ(f.Do({"GET", "projects", "", {}, true}).status(), 200);
  ASSERT_TRUE(f.session->Switch("acct_b").has_value());
  // Taken after the successful request, so that the comparison below covers the refused one alone.
  const size_t before = f.WorkspaceRequests();
  auto w = f.Do({"POST", "projects/p1/files", R"({"name":"a","content":"b"})", {}, true});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorOf(w), "the active account changed; reload this workspace");
  EXPECT_EQ(f.WorkspaceRequests(), before);
  EXPECT_TRUE(f.ws->Files("p1").empty());

  // The new account's own key passes and acts as that account.
  w = f.Do({"GET", "projects", "", {{std::string(routes::kAccountHeader), "8|acct_b"}}, true});
  EXPECT_EQ(w.status(), 200) << w.body();
  // The id sent upstream now follows the new active account.
  EXPECT_EQ(f.Upstream().query, "account_id=acct_b");
}

TEST(CloudToolClient, BuildsTheToolRequests) {
  CloudFixture f;
  auto ctx = platform::Context::Background();
  f.ws->SetTools(Json::array({{{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}));
  auto tools = f.service->WorkspaceTools(ctx, "p1", "7|acct_a", {"c2", "c1"}, true, {"t", "u"});
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(json::Parse(*tools)->at("data").size(), 1u);
  // Keys are sorted, but the values under one key keep the caller's order: c2 stays ahead of c1.
  // The brackets of "[]" are escaped as %5B%5D.
  EXPECT_EQ(f.Upstream().query,
            "account_id=acct_a&connection_ids%5B%5D=c2&connection_ids%5B%5D=c1&project_id=p1&scheduled=1&"
            "tool_names%5B%5D=t&tool_names%5B%5D=u");
  ASSERT_TRUE(f.service->WorkspaceTools(ctx, "", "7|acct_a", {"c1"}, false, {}).has_value());
  // An empty project id is still sent, while the unset schedule flag and the empty name list leave
  // no trace.
  EXPECT_EQ(f.Upstream().query, "account_id=acct_a&connection_ids%5B%5D=c1&project_id=");

  // The keys are given as b before a, with loose spacing, so that the body below can show the
  // spacing removed and the order kept.
  auto called = f.service->CallWorkspaceTool(ctx, "p1", "7|acct_a", {"c1"}, "t", R"({ "b": 1, "a": [2] })", "idem-1",
                                             false, std::nullopt);
  ASSERT_TRUE(called.has_value()) << called.error().message();
  auto up = f.Upstream();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.path, "/app/v1/workspace/tools/t");
  EXPECT_EQ(up.body, R"({"arguments":{"b":1,"a":[2]},"connection_ids":["c1"],"project_id":"p1","scheduled":false})");
  EXPECT_EQ(up.Header("Idempotency-Key"), "idem-1");
  // An empty list that is present, unlike std::nullopt above, so "tool_names" must appear as [];
  // the empty connection list turns into null.
  ASSERT_TRUE(
      f.service->CallWorkspaceTool(ctx, "p1", "7|acct_a", {}, "t", "{}", "idem-2", true, std::vector<std::string>{})
          .has_value());
  EXPECT_EQ(f.Upstream().body,
            R"({"arguments":{},"connection_ids":null,"project_id":"p1","scheduled":true,"tool_names":[]})");
  EXPECT_FALSE(f.service->CallWorkspaceTool(ctx, "p1", "7|acct_a", {"c1"}, "t", "{nope", "idem-3", false, std::nullopt)
                   .has_value());

  // "%" is in none of the allowed character classes, so the escaped space is refused by the
  // whitelist.
  auto refused = f.service->WorkspaceRequest(ctx, "GET", "projects/p%201/files", "7|acct_a", "", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid workspace tool request");
  // The path is allowed here, so the refusal comes from comparing the key with the active account.
  // The tool caller gets the text without its status.
  auto stale = f.service->WorkspaceRequest(ctx, "GET", "projects/p1/files", "8|acct_b", "", "");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "the active account changed; reload this workspace");
}

// Dot segments are resolved before a request goes out, which would carry
// the bearer token outside the workspace; they are refused unsent.
TEST(CloudToolClient, DotSegmentsNeverLeaveTheWorkspace) {
  CloudFixture f;
  auto ctx = platform::Context::Background();
  // Counts every request to the service, not just workspace ones, since a path that climbed out
  // would no longer carry the workspace prefix.
  const size_t before = f.svc.Requests("").size();
  // A tool name is escaped but not matched against the whitelist, and escaping leaves dots alone,
  // so these two names get as far as the session's own check.
  for (const char* tool : {"..", "."}) {
    auto called = f.service->CallWorkspaceTool(ctx, "p1", "7|acct_a", {"c1"}, tool, "{}", "k", false, std::nullopt);
    ASSERT_FALSE(called.has_value()) << tool;
    EXPECT_EQ(called.error().message(), "invalid Brevon AI workspace request") << tool;
  }
  for (const char* path :
       {"/app/v1/workspace/../../oauth/revoke", "/app/v1/workspace/./projects", "/app/v1/workspace/projects/%2E%2e/x",
        "/app/v1/workspace/projects/..?a=1", "/app/v1/workspace/.%2e"}) {
    // Called on the session directly, because the whitelist would stop these paths earlier. The
    // list mixes plain, escaped and half-escaped dots, and one segment followed by a query.
    auto got = f.session->WorkspaceJSON(ctx, {"POST", path, "7|acct_a", "{}", "", "application/json"});
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(accounts::WorkspaceStatusOf(got.error()), 400) << path;
  }
  EXPECT_EQ(f.svc.Requests("").size(), before);
  // The first path above would resolve to "/app/oauth/revoke", so a revoked token would show that
  // it had got out.
  EXPECT_TRUE(f.svc.Revoked().empty());
  // Dots in the query are only data.
  auto dotted = f.session->WorkspaceJSON(ctx, {"GET", "/app/v1/workspace/projects?x=..", "7|acct_a", "", "", ""});
  EXPECT_TRUE(dotted.has_value()) << dotted.error().message();
}

}  // namespace
}  // namespace brevon::cloud
