/*
 * Checks the server's own routes, its account key and request checks, and the request log. One
 * test goes through a loopback listener; the others hand requests built in memory to the handler,
 * or ask the server directly. ServerTestFixture supplies a server with a scripted runner and no
 * store, and tests that need an account or a store add their own. What a handler answers depends
 * on state the tests change between calls, such as the runner's model list, the live turn table
 * and the account's profile.
 */
#include "desktop/api/server.h"
#include "desktop/turn_routes/live_turns.h"
#include "desktop/turns/events.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/conversation/log.h"
#include "engine/history/store.h"
#include "platform/log.h"
#include "desktop/accounts/account_test_util.h"
#include "desktop/api/setup.h"
#include "testkit/loopback_server.h"
#include "testkit/temp_dir.h"

namespace brevon::api {
namespace {

namespace http = platform::http;
namespace json = platform::json;

// A runner whose model list is scripted; it runs no turns.
class ScriptedRunner : public turns::Runner {
 public:
  // Holds either a list or a failure. The server asks the runner anew for each request, so a test
  // can change it after the handler is built.
  platform::Result<std::vector<turns::Model>> models;
  bool saw_cancelled_context = false;

  // Starts as a successful, empty list, so tests that do not care about models need to set
  // nothing.
  ScriptedRunner() : models(std::vector<turns::Model>{}) {}
  platform::Result<std::vector<turns::Model>> Models(const platform::Context& ctx) override {
    // Overwritten by each call, so it tells about the latest request only.
    saw_cancelled_context = ctx.Done();
    return models;
  }
  platform::Result<turns::TurnResult> Run(const platform::Context&, const turns::TurnRequest&,
                                          turns::Events&) override {
    return platform::Fail("test runner: no turns");
  }
};

// An account whose two answers are plain fields. It starts signed in with an empty profile, and a
// test may replace the profile with a failure to act out one that cannot be read.
class FakeAccount : public accounts::testing::ProfileOnlyAccount {
 public:
  bool signed_in = true;
  platform::Result<json::Value> profile = json::Value::object();
  bool SignedIn() override { return signed_in; }
  platform::Result<json::Value> Profile() override { return profile; }
};

// The runner must stay declared above the server, whose initialiser uses it. No live services are
// passed, so the server makes its own, and the null store means these tests must not reach a route
// that reads history.
struct ServerTestFixture {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Server> server = Server::New(nullptr, runner);
};

// Runs one request through the handler on the calling thread and returns what was recorded. The
// path is cut at the first '?': "/api/team/s1?workspace=/w" becomes raw_path "/api/team/s1" and
// raw_query "workspace=/w".
http::RecordingWriter Call(const http::Handler& h, std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::RecordingWriter w;
  http::Request r;
  r.method = std::move(method);
  size_t q = path.find('?');
  // Without a '?', q is npos and substr takes the whole path.
  r.raw_path = path.substr(0, q);
  if (q != std::string::npos) r.raw_query = path.substr(q + 1);
  r.host = "app";
  for (auto& [k, v] : headers) r.header.Add(k, v);
  h(w, r);
  return w;
}

TEST(ServerRoutes, HealthOverHttp) {
  ServerTestFixture f;
  testkit::LoopbackServer loop(f.server->Handler());
  httplib::Client cli("127.0.0.1", loop.port());
  auto get = cli.Get("/api/health");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{\"ok\":true}\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
  // The route is registered for GET only, and that pattern also takes HEAD: same status, no body.
  auto head = cli.Head("/api/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST(ServerRoutes, UnlistedPathsAndMethodsAreThePlainNotFound) {
  ServerTestFixture f;
  http::Handler h = f.server->Handler();
  // The rows miss in different ways: a listed path with another method, an unknown path, a bare
  // prefix and a path longer than a listed one. None may answer 405 or a JSON error.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "/api/models"},
                                                                              {"GET", "/api/x"},
                                                                              {"GET", "/api"},
                                                                              {"DELETE", "/api/health"},
                                                                              {"PUT", "/api/config"},
                                                                              {"GET", "/api/health/more"}}) {
    auto w = Call(h, method, path);
    EXPECT_EQ(w.status(), 404) << method << " " << path;
    EXPECT_EQ(w.body(), "404 page not found\n") << method << " " << path;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8") << method << " " << path;
  }
}

// The transcript is told by the server's own turn table whether a cut-off
// turn still runs: only then is it not offered for recovery.
TEST(ServerRoutes, TranscriptAsksTheServersLiveTurns) {
  testkit::TempDir dir{"brevon-server-views"};
  auto opened = history::Open(dir / "root");
  ASSERT_TRUE(opened.has_value());
  auto store = std::make_shared<history::Store>(*opened);
  const std::string ws = dir.path();
  auto project = store->Project(ws);
  ASSERT_TRUE(project.has_value());
  auto log = conversation::New();
  conversation::Message m;
  m.Role = "user";
  m.Content = {conversation::Text("go")};
  auto asked = log->Append(conversation::kUserMessage, m, conversation::AppendOp());
  ASSERT_TRUE(asked.has_value());
  ASSERT_TRUE(project->Append("c1", std::vector{*asked}).has_value());
  history::Review running;
  // A stored review that still says "running" while no live turn exists is what a cut-off turn
  // leaves behind. This one record is the single recovery counted below.
  running.TurnID = "turn-1";
  running.AssistantSeq = -1;
  running.Status = "running";
  ASSERT_TRUE(project->AppendReview("c1", running).has_value());

  auto server = Server::New(store, std::make_shared<ScriptedRunner>());
  // No conversations service was set, so building the handler makes one over this store and gives
  // it the server's check for active sessions.
  http::Handler h = server->Handler();
  // Asks for the transcript afresh each time, so every count reflects the turn table at that
  // moment.
  auto recoveries = [&] {
    auto w = Call(h, "GET", "/api/sessions/c1?workspace=" + ws);
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::Parse(w.body()).value_or(json::Value())["recoveries"].size();
  };
  EXPECT_EQ(recoveries(), 1u);
  // The workspace and the conversation must both equal those of the request, or the turn would not
  // count as running this session.
  auto turn = server->Turns().NewTurn(ws, "c1", [] {});
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(recoveries(), 0u);
  (*turn)->Cancel();  // told to stop: over as far as the views go
  // The turn is still in the table here. It no longer counts because the active-session check
  // skips a turn that is stopping.
  EXPECT_EQ(recoveries(), 1u);
  server->Turns().FinishTurn(*turn);
  // Finishing removes the turn from the table but leaves the stored review as it was, so the
  // recovery is still offered.
  EXPECT_EQ(recoveries(), 1u);
}

TEST(ServerRoutes, ModelList) {
  ServerTestFixture f;
  http::Handler h = f.server->Handler();
  // The second model has an empty description and zero limits, to show that such fields are
  // written out and not dropped from the JSON.
  f.runner->models = std::vector<turns::Model>{{"pro", "Pro model", true, 262144, 32768}, {"worker", "", false, 0, 0}};
  auto w = Call(h, "GET", "/api/models");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"models":[{"id":"pro","description":"Pro model","reasoning":true,"context_window":262144,)"
            R"("max_output_tokens":32768},{"id":"worker","description":"","reasoning":false,"context_window":0,)"
            R"("max_output_tokens":0}]})"
            "\n");

  // A failure of the runner is passed on as a 502 with the runner's own message as the error text.
  f.runner->models = platform::Fail("the gateway returned 401 for its model list");
  w = Call(h, "GET", "/api/models");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "{\"error\":\"the gateway returned 401 for its model list\"}\n");

  // The runner asks with the request's own context.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  http::RecordingWriter cw;
  // Built by hand because Call has no way to set the request's context.
  http::Request r;
  r.raw_path = "/api/models";
  r.ctx = ctx;
  h(cw, r);
  EXPECT_TRUE(f.runner->saw_cancelled_context);
}

TEST(ServerRoutes, Config) {
  ServerTestFixture f;
  auto w = Call(f.server->Handler(), "GET", "/api/config");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"panelUrl\":\"\"}\n");
  // The server reads the address when a request comes, from its own field. The auth address set
  // here must not show up in the answer.
  f.server->WithPanelURL("https://panel.example/<x>").WithAuthURL("https://auth.example");
  w = Call(f.server->Handler(), "GET", "/api/config");
  EXPECT_EQ(w.body(), "{\"panelUrl\":\"https://panel.example/\\u003cx\\u003e\"}\n");
}

TEST(CurrentAccount, Table) {
  struct Case {
    const char* name;
    bool has_account;
    bool signed_in;
    std::optional<std::string> profile;  // JSON; nullopt = Profile fails
    std::string key;
  };
  // The key is the id, "|" and the account id. A missing or non-text accountId gives no key at
  // all, while a missing id or an empty accountId still gives one: "|acc" and "7|". A numeric id
  // is written as text, so 42 with "acc" gives "42|acc".
  const Case cases[] = {
      {"no account", false, false, "{}", ""},
      {"signed out", true, false, R"({"id":"7","accountId":"acc"})", ""},
      {"profile fails", true, true, std::nullopt, ""},
      {"accountId missing", true, true, R"({"id":"7"})", ""},
      {"accountId not text", true, true, R"({"id":"7","accountId":5})", ""},
      {"id and account", true, true, R"({"id":"7","accountId":"acc"})", "7|acc"},
      {"no id", true, true, R"({"accountId":"acc"})", "|acc"},
      {"empty account id", true, true, R"({"id":"7","accountId":""})", "7|"},
      {"numeric id", true, true, R"({"id":42,"accountId":"acc"})", "42|acc"},
  };
  for (const Case& c : cases) {
    ServerTestFixture f;
    if (c.has_account) {
      auto acct = std::make_shared<FakeAccount>();
      acct->signed_in = c.signed_in;
      if (c.profile) {
        acct->profile = *json::Parse(*c.profile);
      } else {
        // A failed profile must read as an empty key and not as an error, the same as being signed
        // out.
        acct->profile = platform::Fail("not signed in");
      }
      f.server->WithAccount(acct);
    }
    EXPECT_EQ(f.server->CurrentAccount(), c.key) << c.name;
  }
}

TEST(AccountHeader, MustEqualTheCurrentKey) {
  ServerTestFixture signed_out;
  http::Request r;
  // The missing header reads as empty and the signed-out key is empty too, so they match.
  EXPECT_TRUE(signed_out.server->AccountHeaderMatches(r));
  r.header.Set("X-Halvex-Account", "7|acc");
  EXPECT_FALSE(signed_out.server->AccountHeaderMatches(r));

  ServerTestFixture f;
  auto acct = std::make_shared<FakeAccount>();
  acct->profile = *json::Parse(R"({"id":"7","accountId":"acc"})");
  f.server->WithAccount(acct);
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // The comparison is exact: another letter case or one trailing space fails. With someone signed
  // in, a missing header and an empty one both fail.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"7|acc", true}, {"7|ACC", false}, {"7|acc ", false}};
  for (const Case& c : cases) {
    http::Request q;
    // Written in lower case here and in mixed case above, since header names match without regard
    // to case.
    if (c.header) q.header.Set("x-halvex-account", *c.header);
    EXPECT_EQ(f.server->AccountHeaderMatches(q), c.ok) << (c.header ? *c.header : "(absent)");
  }
}

TEST(WorkspaceRequestAllowed, RefusesOtherOriginsThenOtherAccounts) {
  ServerTestFixture f;
  auto acct = std::make_shared<FakeAccount>();
  acct->profile = *json::Parse(R"({"id":"7","accountId":"acc"})");
  f.server->WithAccount(acct);
  struct Case {
    std::string origin;
    std::string account;
    bool allowed;
    int status;
    std::string body;
  };
  // Status 0 and an empty body mean nothing was written: when the check allows a request, it
  // leaves the answer to the route.
  const Case cases[] = {
      {"reridav://app", "7|acc", true, 0, ""},
      {"", "7|acc", true, 0, ""},
      {"https://evil.example", "7|acc", false, 403, "{\"error\":\"skills must be managed from Brevon AI Reridav\"}\n"},
      // The origin is judged first.
      {"file://app", "other", false, 403, "{\"error\":\"skills must be managed from Brevon AI Reridav\"}\n"},
      {"reridav://app", "other", false, 409, "{\"error\":\"the active account changed; reload skills\"}\n"},
      {"reridav://app", "", false, 409, "{\"error\":\"the active account changed; reload skills\"}\n"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.host = "app";
    // An empty string in a row means the header is not sent at all. The second row therefore shows
    // that a request without an Origin passes, and the last that a missing account header does
    // not.
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (!c.account.empty()) r.header.Set("X-Halvex-Account", c.account);
    http::RecordingWriter w;
    EXPECT_EQ(f.server->WorkspaceRequestAllowed(w, r), c.allowed) << c.origin << " " << c.account;
    EXPECT_EQ(w.status(), c.status) << c.origin << " " << c.account;
    EXPECT_EQ(w.body(), c.body) << c.origin << " " << c.account;
  }

  // Signed out, a client that sends no header passes; any value fails.
  ServerTestFixture out;
  http::Request r;
  // One writer serves both calls. The first passes and writes nothing, so the 409 below can only
  // come from the second.
  http::RecordingWriter w;
  EXPECT_TRUE(out.server->WorkspaceRequestAllowed(w, r));
  r.header.Set("X-Halvex-Account", "7|acc");
  EXPECT_FALSE(out.server->WorkspaceRequestAllowed(w, r));
  EXPECT_EQ(w.status(), 409);
}

// Each guarded route refuses a request the interface did not make before
// its handler looks at anything, with the route's own text; the workspace
// routes also refuse a request made for another account.
TEST(ServerRoutes, GuardedRoutesRefuseOtherOriginsAndAccounts) {
  ServerTestFixture f;
  auto acct = std::make_shared<FakeAccount>();
  acct->profile = *json::Parse(R"({"id":"7","accountId":"acc"})");
  f.server->WithAccount(acct);
  http::Handler h = f.server->Handler();
  const std::string skills = "skills must be managed from Brevon AI Reridav";
  struct Case {
    std::string method, path, refused;
    bool account_checked;
  };
  // The skills, tasks and sessions named here were never created, and the server has no store. A
  // route that looked anything up before its check would answer something other than the refusal.
  // The last column says whether the route also compares the account header.
  const Case cases[] = {
      {"GET", "/api/skills/library", skills, true},
      {"GET", "/api/skills/library/builtin:x/file?path=a", skills, true},
      {"PATCH", "/api/skills/library/builtin:x", skills, true},
      {"POST", "/api/skills/library/builtin:x/copy", skills, true},
      {"GET", "/api/team/s1?workspace=/w", skills, true},
      {"POST", "/api/team/s1/adopt", skills, true},
      {"POST", "/api/team/tasks/t1/start", skills, true},
      {"POST", "/api/team/workers/w1/stop", skills, true},
      {"GET", "/api/team?workspace=/w", skills, true},
      {"GET", "/api/team/artifact", skills, true},
      {"GET", "/api/team/preview", skills, true},
      {"POST", "/api/team/approve", skills, true},
      {"POST", "/api/team/mode", skills, true},
      {"POST", "/api/team/reference", skills, true},
      {"GET", "/api/local-tasks", "local schedules must be managed from Brevon AI Reridav", false},
      {"DELETE", "/api/local-tasks/t1", "local schedules must be managed from Brevon AI Reridav", false},
      {"POST", "/api/local-tasks/t1/run", "local schedules must be managed from Brevon AI Reridav", false},
      {"GET", "/api/local-skills", "local skills must be managed from Brevon AI Reridav", false},
      {"PATCH", "/api/local-skills/a", "local skills must be managed from Brevon AI Reridav", false},
      {"GET", "/api/local-skills-sync", "skill sync must be managed from Brevon AI Reridav", false},
      {"POST", "/api/local-skills-sync/start", "skill sync must be managed from Brevon AI Reridav", false},
      {"GET", "/api/cloud/skills", "workspace requests must come from Brevon AI Reridav", false},
      {"POST", "/api/sessions/s1/branch", "branch conversations from Brevon AI Reridav", false},
  };
  for (const Case& c : cases) {
    // The account header is right, so only the origin can be the cause of the 403.
    auto w = Call(h, c.method, c.path, {{"Origin", "https://evil.example"}, {"X-Halvex-Account", "7|acc"}});
    EXPECT_EQ(w.status(), 403) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.refused + "\"}\n") << c.method << " " << c.path;
    if (!c.account_checked) continue;
    // Now the origin is right and the account differs, so the 409 comes from the account check
    // alone.
    w = Call(h, c.method, c.path, {{"Origin", "reridav://app"}, {"X-Halvex-Account", "8|other"}});
    EXPECT_EQ(w.status(), 409) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), "{\"error\":\"the active account changed; reload skills\"}\n") << c.method << " " << c.path;
  }
}

// Collects the process log while alive; sets QUARNEL_HTTP_LOG for the test.
class LogCapture {
 public:
  // Null removes the variable, while an empty string sets it to nothing; the server treats both as
  // off. Create this before calling Handler, which reads the variable once.
  explicit LogCapture(const char* http_log) {
    if (http_log) {
      setenv("QUARNEL_HTTP_LOG", http_log, 1);
    } else {
      unsetenv("QUARNEL_HTTP_LOG");
    }
    // The sink holds a pointer to this object, so it must be taken off before the members go. The
    // lock is there because lines may be logged from other threads.
    platform::SetLogSink([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // Back to no sink first, so that no later log line reaches a destroyed object.
    platform::SetLogSink(nullptr);
    unsetenv("QUARNEL_HTTP_LOG");
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it while logging continues.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(RequestLog, LogsMethodAndPathWithoutQueryAndNeverSetup) {
  {
    LogCapture log("1");
    ServerTestFixture f;
    // The setup layer sits outside the logging handler, so the requests it answers itself never
    // reach the log.
    http::Handler h = WithSetupRoutes(f.server->Handler(), nullptr, nullptr, nullptr);
    // The switch is read when the handler is built, not per request.
    unsetenv("QUARNEL_HTTP_LOG");
    EXPECT_EQ(Call(h, "GET", "/api/health?token=secret").status(), 200);
    Call(h, "POST", "/api/setup");
    Call(h, "GET", "/api/setup");
    Call(h, "POST", "/api/folder");
    Call(h, "GET", "/api/x");
    auto lines = log.lines();
    // Five requests, two lines: the health check and the unknown path. The unknown path is logged
    // although it ends as a 404, because the line is written before the routes are tried.
    ASSERT_EQ(lines.size(), 2u);
    // Only the end is compared, as the log puts text of its own in front. The query with the token
    // must not appear.
    EXPECT_TRUE(lines[0].ends_with(" http GET /api/health\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" http GET /api/x\n")) << lines[1];
  }
  {
    // Set but empty counts as off, the same as not set.
    LogCapture log("");
    ServerTestFixture f;
    Call(f.server->Handler(), "GET", "/api/health");
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace brevon::api
