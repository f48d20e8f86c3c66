/*
 * Runs the activity routes against a real store in a temporary directory, with turns that write
 * their log into it. StoreFixture registers the workspace and hands out scopes, and Get plays the
 * part of the HTTP server by filling in a request and recording the reply. Scopes without turns
 * show what a stored conversation gives, and scopes holding a turn show the live case. The fixture
 * must outlive each scope, which points at its store.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/history/store.h"
#include "platform/json/json.h"
#include "desktop/activity/activity_routes.h"
#include "desktop/turn_routes/turn_test_util.h"

namespace brevon::activity {
namespace {

namespace json = platform::json;
using turn_routes::testing::Obj;
using turn_routes::testing::TurnFixture;

// A store with one registered workspace and a conversation "s1" whose log
// is written to disk as it grows.
struct StoreFixture {
  StoreFixture() {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for fixtures within one process.
    root = std::filesystem::temp_directory_path() /
           ("activity-routes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(root / "ws");
    workspace = (root / "ws").string();
    // The store and project are optional members because they can be opened only after the
    // directories above exist.
    store.emplace(*history::Open((root / "store").string()));
    project.emplace(*store->Project(workspace));
  }
  ~StoreFixture() { std::filesystem::remove_all(root); }

  // A live turn of `owner` in conversation "s1" whose log persists.
  TurnFixture Turn(std::string owner = "prof|acct") {
    TurnFixture f(owner, "s1", workspace);
    // The observer holds its own copy of the project, so it does not refer back to the fixture.
    // Each event appended to the log is also stored under "s1", which lets later requests read it
    // with no live turn.
    auto p = *project;
    f.log->SetObserver([p](const conversation::Event& e) { (void)p.Append("s1", std::span(&e, 1)); });
    return f;
  }

  ActivityScope Scope(std::vector<std::shared_ptr<turn_routes::LiveTurn>> turns = {},
                      std::string account = "prof|acct") {
    // The vector is built from two iterators because each LiveTurn pointer has to be converted to
    // a LiveSession pointer.
    return ActivityScope{&*store, {turns.begin(), turns.end()}, std::move(account)};
  }

  static inline int counter = 0;
  std::filesystem::path root;
  std::string workspace;
  std::optional<history::Store> store;
  std::optional<history::Project> project;
};

struct RouteReply {
  int status;
  json::Value body;
  std::string cache;
};

RouteReply Get(const std::function<void(platform::http::ResponseWriter&, platform::http::Request&)>& route,
               std::string method, std::string path, std::string query, std::string id = "", std::string body = "") {
  platform::http::Request r;
  r.method = std::move(method);
  r.raw_path = std::move(path);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  // No router runs here, so the path value that a route pattern would supply is set by hand.
  if (!id.empty()) r.path_values["id"] = id;
  platform::http::RecordingWriter w;
  route(w, r);
  auto v = json::Parse(w.body());
  // A body that is not JSON is kept as a string, so a failed check can still print it.
  return {w.status(), v ? *v : json::Value(w.body()), w.sent_header().Get("Cache-Control")};
}

TEST(LoadActivity, Errors) {
  StoreFixture s;
  auto err = [&](std::string ws, std::string sid, ActivityScope scope) {
    auto p = LoadActivity(scope, ws, sid);
    return p ? std::string("ok") : p.error().message();
  };
  EXPECT_EQ(err("", "s1", s.Scope()), "a valid workspace and sessionId are required");
  EXPECT_EQ(err(s.workspace, "", s.Scope()), "a valid workspace and sessionId are required");
  EXPECT_EQ(err(s.workspace, "a/b", s.Scope()), "a valid workspace and sessionId are required");
  // One byte over the limit of 180.
  EXPECT_EQ(err(s.workspace, std::string(181, 'x'), s.Scope()), "a valid workspace and sessionId are required");
  // This directory is not created, so its links cannot be resolved and the plain absolute path is
  // used. The request therefore gets as far as the search among registered workspaces and fails
  // there.
  EXPECT_EQ(err((s.root / "elsewhere").string(), "s1", s.Scope()), "choose a registered Brevon AI workspace");
  EXPECT_EQ(err(s.workspace, "s1", s.Scope()), "no activity is available for this session");

  // A conversation without activity.
  auto log = conversation::New();
  auto p = *s.project;
  log->SetObserver([p](const conversation::Event& e) { (void)p.Append("plain", std::span(&e, 1)); });
  // A user message alone puts the conversation in the store without an owner record.
  ASSERT_TRUE(log->Append(conversation::kUserMessage,
                          conversation::Message{"user", {conversation::Text("hi")}, "user", false},
                          conversation::AppendOp()));
  EXPECT_EQ(err(s.workspace, "plain", s.Scope()), "Start a turn in this conversation to prepare activity history.");

  auto f = s.Turn();
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  // The scope holds no turns, so the log and its owner come from the store, where the observer
  // wrote them when the turn was bound.
  EXPECT_EQ(err(s.workspace, "s1", s.Scope()), "ok");
  auto other = LoadActivity(s.Scope({}, "bob|2"), s.workspace, "s1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(platform::Is(other.error(), ErrActivityOtherAccount()));
}

TEST(AgentsRoute, ServesTheProjectionAndOneAgent) {
  StoreFixture s;
  {
    // The turn lives only in this block, so the requests below depend on what was stored.
    auto f = s.Turn();
    f.DrainInBackground();
    ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
    f.turn->Activity("agent/start", "agent-kid", "", Obj({{"role", "worker"}, {"task", "look"}}));
    f.turn->Activity("agent/usage", "agent-kid", "", Obj({{"input", 3}, {"output", 4}}));
    f.turn->EndActivity(std::nullopt, turn_routes::RootEnd{});
  }
  auto route = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    AgentsRoute(w, r, [&] { return s.Scope(); });
  };
  std::string q = "workspace=" + s.workspace + "&sessionId=s1";
  auto all = Get(route, "GET", "/api/agents", q);
  ASSERT_EQ(all.status, 200) << all.body;
  // The root and agent-kid. The four events are the start and end of the root and the start and
  // usage of the kid.
  EXPECT_EQ(all.body["agents"].size(), 2u);
  EXPECT_EQ(all.body["events"].size(), 4u);
  // The whole output total comes from the kid's single usage event.
  EXPECT_EQ(all.body["totals"]["output"], 4);
  std::string root = all.body["activeRootId"];
  EXPECT_EQ(Get(route, "GET", "/api/agents", q + "&includeEvents=false").body["events"].size(), 0u);

  auto kid = Get(route, "GET", "/api/agents/agent-kid", q, "agent-kid");
  ASSERT_EQ(kid.status, 200);
  // The kid has no end event, so its last status is "running". With no live turn the projection
  // turns that into "stopped".
  EXPECT_EQ(kid.body["agent"]["status"], "stopped") << "no live turn: interrupted";
  EXPECT_EQ(kid.body["events"].size(), 2u);
  EXPECT_EQ(kid.body["truncated"], false);
  EXPECT_EQ(kid.body["version"], 1);

  auto none = Get(route, "GET", "/api/agents/agent-x", q, "agent-x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"], "no such agent in this session");

  std::string post = R"({"workspace":")" + s.workspace + R"(","sessionId":"s1"})";
  auto cont = Get(route, "POST", "/api/agents/" + root + "/continue", "", root, post);
  EXPECT_EQ(cont.status, 409);
  EXPECT_EQ(cont.body["error"], "Continue this agent's parent conversation to resume with the current permissions.");
  EXPECT_EQ(Get(route, "POST", "/api/agents/agent-x/continue", "", "agent-x", post).status, 404);
  EXPECT_EQ(Get(route, "POST", "/api/agents/x/stop", "", "x", "{").body["error"], "invalid agent control request");
  // The 5000 spaces fill the 4096 bytes that are decoded, so the valid JSON after them is not
  // seen.
  EXPECT_EQ(Get(route, "POST", "/api/agents/x/stop", "", "x", std::string(5000, ' ') + post).status, 400);

  auto foreign = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // The stored conversation is the same one; only the account of the scope differs.
    AgentsRoute(w, r, [&] { return s.Scope({}, "bob|2"); });
  };
  auto denied = Get(foreign, "GET", "/api/agents", q);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body["error"], "this activity belongs to another Brevon AI account");
}

TEST(AgentsRoute, StoppingTheRootCancelsTheTurn) {
  StoreFixture s;
  auto f = s.Turn();
  f.DrainInBackground();
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  std::string root = f.turn->RootAgentID();
  auto route = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // The turn is part of the scope, so its root counts as live. The scope is built anew on each
    // call, as the refresh after a stop needs.
    AgentsRoute(w, r, [&] { return s.Scope({f.turn}); });
  };
  std::string q = "workspace=" + s.workspace + "&sessionId=s1";
  auto before = Get(route, "GET", "/api/agents", q);
  EXPECT_EQ(before.body["agents"][0]["canStop"], true);
  EXPECT_EQ(before.body["activeRootId"], root);

  std::string post = R"({"workspace":")" + s.workspace + R"(","sessionId":"s1"})";
  auto stopped = Get(route, "POST", "/api/agents/" + root + "/stop", "", root, post);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body["agent"]["status"], "stopped");
  EXPECT_EQ(stopped.body["agent"]["summary"], "Stopped by you.");
  // The cancel handed out by MarkAgentStopped reaches the context of the turn itself.
  EXPECT_TRUE(f.ctx.Done());
  // The recorded end leaves the root "stopped", so CanStop is false and the turn is not asked a
  // second time.
  EXPECT_FALSE(StopActivityAgent(s.Scope({f.turn}), root, s.workspace, "s1")) << "already stopped";

  // The turn's own end is recorded as stopped, whatever the outcome.
  f.turn->EndActivity(platform::Error("boom"), turn_routes::RootEnd{});
  auto events = ActivityEvents(f.log.get());
  // The error given to EndActivity does not turn the earlier stop into a failure.
  EXPECT_EQ(events.back().Data["status"], "stopped");
}

TEST(ActivityReplayRoute, ReplaysAfterASequenceNumber) {
  StoreFixture s;
  {
    auto f = s.Turn();
    ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
    f.turn->Activity("agent/step", "", "", Obj({{"step", 1}}));
    f.turn->EndActivity(std::nullopt, turn_routes::RootEnd{});
  }
  auto scope = s.Scope();
  auto route = [&](platform::http::ResponseWriter& w, platform::http::Request& r) { ActivityReplayRoute(w, r, scope); };
  std::string q = "workspace=" + s.workspace + "&sessionId=s1";
  // "zz" is not a number and counts as 0, so the start, the step and the end all come back.
  auto all = Get(route, "GET", "/api/turns/all/events", q + "&after=zz", "all");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["events"].size(), 3u);
  EXPECT_EQ(all.body["nextSeq"], 3);
  // The events have the numbers 1, 2 and 3, and after=1 leaves 2 and 3.
  auto mine = Get(route, "GET", "/api/turns/turn-TEST/events", q + "&after=1", "turn-TEST");
  EXPECT_EQ(mine.body["events"].size(), 2u);
  auto other = Get(route, "GET", "/api/turns/turn-B/events", q, "turn-B");
  EXPECT_EQ(other.body["events"].size(), 0u);
  // No event matches this turn, yet nextSeq is still 3, because it is taken over the whole
  // conversation.
  EXPECT_EQ(other.body["nextSeq"], 3);
  // An event whose number equals "after" is left out, so a client that has caught up gets an empty
  // list.
  EXPECT_EQ(Get(route, "GET", "/api/turns/all/events", q + "&after=3", "all").body["events"].size(), 0u);
}

TEST(ActivityRequestAllowed, OriginThenAccount) {
  platform::http::Request r;
  platform::http::RecordingWriter w1;
  EXPECT_FALSE(ActivityRequestAllowed(w1, r, false, ""));
  EXPECT_EQ(w1.status(), 403);
  EXPECT_EQ(w1.body(), "{\"error\":\"inspect activity from Brevon AI Reridav\"}\n");
  platform::http::RecordingWriter w2;
  // The header name is written out here, so the last case below passes only while
  // routes::kAccountHeader names this same header.
  r.header.Set("X-Halvex-Account", "a|b");
  EXPECT_FALSE(ActivityRequestAllowed(w2, r, true, "c|d"));
  EXPECT_EQ(w2.status(), 409);
  EXPECT_EQ(w2.body(), "{\"error\":\"the active account changed; reload activity\"}\n");
  platform::http::RecordingWriter w3;
  EXPECT_TRUE(ActivityRequestAllowed(w3, r, true, "a|b"));
  EXPECT_EQ(w3.header().Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace brevon::activity
