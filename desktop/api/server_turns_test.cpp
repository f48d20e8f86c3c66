/*
 * Drives the turn API over real HTTP, from a client through a loopback server and the server's
 * handler to a scripted runner and an on-disk store. Each test builds its own fixture, posts to
 * /api/turns, and then checks the streamed reply, the activity and conversation routes, or the
 * files left behind. The script stands in for the runner's work, so what a test reads back later
 * depends on the script having written its log to the store through an observer.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "engine/history/store.h"
#include "platform/json/json.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/api/server.h"
#include "desktop/activity/service.h"
#include "desktop/turn_routes/live_turns.h"
#include "testkit/loopback_server.h"

namespace brevon::api {
namespace {

namespace json = platform::json;

// The server's whole handler over a real store, with a runner that opens
// the conversation's log the way the desktop runner does.
struct ServerFixture {
  explicit ServerFixture(turns::testing::ScriptedRunner::Script script = {}) {
    // The process id keeps parallel test processes apart, but fixtures within one process share
    // this path. Two of them must not be alive at once, because the first to be destroyed deletes
    // the other's files.
    root = std::filesystem::temp_directory_path() / ("server-turns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "ws");
    workspace = (root / "ws").string();
    store = std::make_shared<history::Store>(*history::Open((root / "store").string()));
    auto st = store;
    // An empty script selects this default, which reloads the session's log if the store has it
    // and starts a new one otherwise. That reload is what lets a second turn continue the first
    // one's numbering.
    if (!script) {
      script = [st](const platform::Context&, const turns::TurnRequest& req,
                    turns::Events& sink) -> platform::Result<turns::TurnResult> {
        auto project = st->Project(req.Workspace);
        if (!project) return platform::Fail(project.error());
        auto loaded = project->Load(req.SessionID);
        auto log = loaded ? *loaded : conversation::New();
        auto p = *project;
        auto id = req.SessionID;
        // The observer owns copies of the project and id, since the log can outlive this call's
        // locals. It is attached before BindActivity, so events appended from then on are written
        // to the store one at a time.
        log->SetObserver([p, id](const conversation::Event& e) { (void)p.Append(id, std::span(&e, 1)); });
        if (auto s = sink.BindActivity(log, req); !s) return platform::Fail(s.error());
        sink.Step(1, 0);
        turns::TurnResult r;
        r.Text = "done";
        r.Steps = 1;
        return r;
      };
    }
    runner = std::make_shared<turns::testing::ScriptedRunner>(std::move(script));
    server = Server::New(store, runner);
    http = std::make_unique<testkit::LoopbackServer>(server->Handler());
  }
  ~ServerFixture() {
    // Member destructors run only after this body, so the server has to be stopped by hand before
    // its folder is removed. Otherwise it could still be serving requests from files that are
    // disappearing.
    http.reset();
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
  std::string workspace;
  std::shared_ptr<history::Store> store;
  std::shared_ptr<turns::testing::ScriptedRunner> runner;
  std::shared_ptr<Server> server;
  std::unique_ptr<testkit::LoopbackServer> http;
};

TEST(ServerTurns, ATurnsActivityCanBeReadBack) {
  ServerFixture f;
  httplib::Client cli("127.0.0.1", f.http->port());
  cli.set_read_timeout(60, 0);
  json::Value body = {{"prompt", "hi"}, {"workspace", f.workspace}, {"sessionId", "conv-1"}};
  auto res = cli.Post("/api/turns", json::Encode(body), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Only the end of the stream is compared, because other events come before it. The text and the
  // step count are the values the default script returned.
  EXPECT_TRUE(res->body.ends_with(
      "event: done\ndata: {\"text\":\"done\",\"steps\":1,\"toolCalls\":0,\"cacheHit\":0,\"stopped\":false}\n\n"))
      << res->body;

  std::string q = "?workspace=" + f.workspace + "&sessionId=conv-1";
  res = cli.Get(("/api/agents" + q).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  auto agents = *json::Parse(res->body);
  ASSERT_EQ(agents["agents"].size(), 1u);
  EXPECT_EQ(agents["agents"][0]["status"], "done");
  EXPECT_EQ(agents["agents"][0]["role"], "parent");

  res = cli.Get(("/api/turns/all/events" + q + "&after=1").c_str());
  ASSERT_TRUE(res);
  auto replay = *json::Parse(res->body);
  // The first turn brings the sequence to 3, and after=1 skips one event, leaving two. The second
  // turn below brings it to 6: three more, with no restart at 1.
  EXPECT_EQ(replay["nextSeq"], 3);
  EXPECT_EQ(replay["events"].size(), 2u);

  // A second turn of the conversation continues its sequence.
  res = cli.Post("/api/turns", json::Encode(body), "application/json");
  ASSERT_TRUE(res);
  res = cli.Get(("/api/turns/all/events" + q).c_str());
  EXPECT_EQ((*json::Parse(res->body))["nextSeq"], 6);

  res = cli.Get(("/api/agents" + q).c_str(), httplib::Headers{{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "{\"error\":\"inspect activity from Brevon AI Reridav\"}\n");
  res = cli.Get(("/api/agents" + q).c_str(), httplib::Headers{{"X-Halvex-Account", "p|a"}});
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"the active account changed; reload activity\"}\n");
  // An unknown agent id stops nothing. The scope checks that follow accept conv-1, which has run
  // turns here, and refuse conv-2, which has not.
  EXPECT_FALSE(f.server->Activity().StopAgent("agent-none", f.workspace, "conv-1"));
  EXPECT_TRUE(f.server->Activity().AuthorizeActivityScope(f.workspace, "conv-1"));
  EXPECT_FALSE(f.server->Activity().AuthorizeActivityScope(f.workspace, "conv-2"));
}

// What the API takes the store writes and reads back: a prompt that fills
// the largest body opens again in the conversation view; one byte more is
// refused before anything is stored.
TEST(ServerTurns, TheLargestBodyRoundTripsAndALargerOneIsRefused) {
  // The prompt is appended to the conversation as the desktop runner does.
  // The store is handed to the turn thread through a lock: the request that
  // starts the turn travels through a socket, which the thread checker does
  // not see as ordering the two threads.
  struct Shared {
    std::mutex mu;
    std::shared_ptr<history::Store> store;
  };
  // The script needs the store, but the store exists only once the fixture is built. This holder
  // is captured first and filled in afterwards, which must happen before the first request is
  // posted.
  auto st = std::make_shared<Shared>();
  ServerFixture f([st](const platform::Context&, const turns::TurnRequest& req,
                       turns::Events&) -> platform::Result<turns::TurnResult> {
    std::shared_ptr<history::Store> store;
    {
      // The lock covers only the copying of the pointer, so the large append below runs without
      // holding it.
      std::lock_guard lock(st->mu);
      store = st->store;
    }
    auto project = store->Project(req.Workspace);
    if (!project) return platform::Fail(project.error());
    auto log = conversation::New();
    auto p = *project;
    log->SetObserver([p, id = req.SessionID](const conversation::Event& e) { (void)p.Append(id, std::span(&e, 1)); });
    conversation::Message m{std::string(conversation::kRoleUser), {conversation::Text(req.Prompt)}, "", false};
    if (auto appended = log->Append(std::string(conversation::kUserMessage), conversation::Payload(std::move(m)),
                                    conversation::AppendOp());
        !appended) {
      return platform::Fail(appended.error());
    }
    return turns::TurnResult{};
  });
  {
    std::lock_guard lock(st->mu);
    st->store = f.store;
  }
  httplib::Client cli("127.0.0.1", f.http->port());
  cli.set_read_timeout(120, 0);
  std::string prompt;
  // Builds a body of exactly `size` bytes: it encodes an empty prompt, then pads with the missing
  // number of letters. With a 70-byte envelope and size 100, 30 are added, each one byte because
  // 'p' needs no escaping. The offset 10 lands between the two quotes of the empty value. `size`
  // must not be below the envelope's length, or the subtraction wraps around.
  auto body_of = [&](const std::string& id, size_t size) {
    std::string body = json::Encode(json::Value{{"prompt", ""}, {"sessionId", id}, {"workspace", f.workspace}});
    prompt.assign(size - body.size(), 'p');
    body.insert(body.find(R"("prompt":"")") + 10, prompt);
    return body;
  };
  const std::string largest = body_of("conv-max", platform::http::kMaxRequestBody);
  ASSERT_EQ(largest.size(), platform::http::kMaxRequestBody);
  auto res = cli.Post("/api/turns", largest, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  EXPECT_NE(res->body.find("event: done"), std::string::npos) << res->body.substr(0, 200);
  res = cli.Get(("/api/sessions/conv-max?workspace=" + f.workspace).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  // `prompt` still holds the text of conv-max here. The next body_of call overwrites it, so this
  // check has to come first.
  EXPECT_NE(res->body.find(R"("text":")" + prompt + "\""), std::string::npos);

  res = cli.Post("/api/turns", body_of("conv-over", platform::http::kMaxRequestBody + 1), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::Parse(res->body).value_or(json::Value())["error"], "the request body is larger than 16 MiB");
  auto project = f.store->Project(f.workspace);
  ASSERT_TRUE(project);
  // The status alone would not show that nothing was written, so the session's path is checked on
  // disk as well.
  EXPECT_FALSE(std::filesystem::exists(project->SessionPath("conv-over")));
}

TEST(ServerTurns, LocalTaskFlagRefusesTurns) {
  ServerFixture f;
  // Setting the flag directly on the server's turns spares the test from running a scheduled task.
  // The request is otherwise an ordinary one, so the 409 comes from the flag.
  f.server->Turns().SetLocalRunning(true);
  httplib::Client cli("127.0.0.1", f.http->port());
  json::Value body = {{"prompt", "hi"}, {"workspace", f.workspace}};
  auto res = cli.Post("/api/turns", json::Encode(body), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"stop the local scheduled task before starting a coding turn\"}\n");
}

}  // namespace
}  // namespace brevon::api
