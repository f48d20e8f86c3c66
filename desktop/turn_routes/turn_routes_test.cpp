/*
 * Exercises starting, refusing, streaming and controlling turns, mostly over a loopback socket. A
 * scripted runner takes the place of the agent, so each test decides what the run reports, when it
 * blocks and when it ends. Where a test needs its own request context, to name an account or to
 * act as a client that leaves, it calls StartTurn directly with a recording writer. State shared
 * between a script and the test body is guarded by a mutex, since the run has a thread of its own.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/safety/permission/request.h"
#include "engine/tools/call_context.h"
#include "platform/json/json.h"
#include "desktop/turn_routes/turn_test_util.h"
#include "desktop/turn_routes/poll_turns.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/turn_routes/turn_routes.h"
#include "testkit/loopback_server.h"
#include "testkit/streamed_reply.h"

namespace brevon::turn_routes {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::AccountSwitch;

// The API's turn routes on a loopback server, with a scripted runner.
struct Api {
  // The account source captures a copy of the shared pointer, so a later Set on account changes
  // what LiveTurns sees. This needs account to be declared before turns, because members are
  // initialised in declaration order.
  explicit Api(turns::testing::ScriptedRunner::Script script)
      : account(std::make_shared<AccountSwitch>("prof|acct")),
        turns([a = account] { return a->Get(); }),
        runner(std::move(script)) {
    EXPECT_TRUE(RegisterTurnRoutes(mux, turns, runner));
    server = std::make_unique<testkit::LoopbackServer>(mux.AsHandler());
  }
  // The server goes first, while the router, runner and turns that its handlers use still exist.
  ~Api() { server.reset(); }

  httplib::Result Post(const std::string& path, const std::string& body) {
    // A client of its own for each call lets a control request go out while another connection is
    // still streaming a turn.
    httplib::Client cli("127.0.0.1", server->port());
    // Well above the waits inside the routes, such as three seconds for an interrupt and five for
    // an approval.
    cli.set_read_timeout(60, 0);
    return cli.Post(path.c_str(), body, "application/json");
  }

  std::shared_ptr<AccountSwitch> account;
  LiveTurns turns;
  turns::testing::ScriptedRunner runner;
  platform::http::ServeMux mux;
  std::unique_ptr<testkit::LoopbackServer> server;
};

// Tests that need a busy conversation send this body twice or vary it: the same workspace and
// session mean the same conversation.
const std::string kBody = R"({"prompt":"hi","workspace":"/tmp/ws-a","sessionId":"s-1"})";

TEST(PostTurns, StartedFrameHeadersAndDone) {
  Api api([](const platform::Context&, const turns::TurnRequest& req,
             turns::Events& sink) -> platform::Result<turns::TurnResult> {
    sink.Delta("answer");
    turns::TurnResult r;
    // Echoing the prompt lets the final frame prove that the decoded request reached the runner.
    r.Text = req.Prompt;
    return r;
  });
  testkit::StreamedReply s(api.server->port(), "/api/turns",
                           R"({"prompt":"hi","workspace":"/tmp/ws-a","Scheduled":true})");
  std::string body = s.Finish();
  EXPECT_EQ(s.status(), 200);
  // The request names no session, so the id has to be the generated one, ending in digits. The
  // turn id is "turn-" and 26 characters from A to Z and 2 to 7.
  std::regex started(R"(^event: started\ndata: \{"sessionId":"session-[0-9]+","turnId":"turn-[A-Z2-7]{26}"\}\n\n)");
  EXPECT_TRUE(std::regex_search(body, started)) << body;
  EXPECT_NE(body.find("event: delta\ndata: {\"text\":\"answer\"}\n\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with(
      "event: done\ndata: {\"text\":\"hi\",\"steps\":0,\"toolCalls\":0,\"cacheHit\":0,\"stopped\":false}\n\n"))
      << body;
  auto h = s.headers();
  auto get = [&](const char* k) {
    auto it = h.find(k);
    return it == h.end() ? std::string() : it->second;
  };
  EXPECT_EQ(get("Content-Type"), "text/event-stream");
  EXPECT_EQ(get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("X-Accel-Buffering"), "no");
  EXPECT_TRUE(api.turns.Snapshot().empty()) << "the turn is gone once its stream ended";
}

TEST(PostTurns, ChecksReplyInOrder) {
  Api api(
      [](const platform::Context&, const turns::TurnRequest&, turns::Events&) -> platform::Result<turns::TurnResult> {
        ADD_FAILURE() << "no turn runs";
        return turns::TurnResult{};
      });
  // Several rows break more than one rule, and the reply shows which is checked first.
  // {"prompt":"p"} alone lacks a workspace, yet the same body with bad connection ids gets the
  // connection error, so those are checked earlier. Eleven ids are refused for their number before
  // the form of any is looked at. Unlike on the control routes, an empty body is an error here.
  // The last row nests a million arrays, which must end in an error reply and not exhaust the
  // stack.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "invalid request body: EOF"},
      {R"({"prompt":5})",
       "invalid request body: json: cannot unmarshal number into Go struct field TurnRequest.prompt of type string"},
      {R"({"prompt":"","workspace":""})", "a prompt is required"},
      {R"({"prompt":"p","mcpConnectionIds":["a","b","c","d","e","f","g","h","i","j","k"]})",
       "invalid cloud workspace selection"},
      {R"({"prompt":"p","mcpConnectionIds":["short"]})", "invalid MCP connection selection"},
      {R"({"prompt":"p"})", "a workspace is required"},
      {R"({"prompt":"p","workspace":"/w","teamExecute":true})", "team execution requires team mode"},
      {R"({"prompt":"p","workspace":"/w","teamMode":true,"planMode":true})",
       "Redoreroru ZOR Idiv and read-only Plan mode cannot be combined"},
      // Ids are file names as they are, so no two ids share a conversation.
      {R"({"prompt":"p","workspace":"/w","sessionId":"s 1"})",
       R"(invalid sessionId: a session id may hold only ASCII letters, digits, "-" and "_")"},
      {R"({"prompt":"p","workspace":"/w","sessionId":")" + std::string(5000, 's') + R"("})",
       "invalid sessionId: a session id is at most 242 characters long; this one has 5000"},
      {std::string(1'000'000, '[') + std::string(1'000'000, ']'),
       "invalid request body: invalid JSON: nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    auto res = api.Post("/api/turns", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    // Parsed before comparing, because some messages contain quotes that are escaped in the reply.
    auto v = json::Parse(res->body);
    ASSERT_TRUE(v) << res->body;
    EXPECT_EQ((*v)["error"], c.error);
  }
}

// A browser's JSON.stringify writes half of an emoji cut in two as a lone
// surrogate escape; the prompt is taken with U+FFFD in its place.
TEST(PostTurns, TextCutInsideACharacterIsTaken) {
  // The turn thread hands the prompt over through a lock: the reply reaches
  // this thread through a socket, which the thread checker does not see.
  std::mutex mu;
  std::string prompt;
  Api api([&](const platform::Context&, const turns::TurnRequest& req,
              turns::Events&) -> platform::Result<turns::TurnResult> {
    std::lock_guard lock(mu);
    prompt = req.Prompt;
    return turns::TurnResult{};
  });
  auto res = api.Post("/api/turns", "{\"prompt\":\"cut \\udc80 and \xff\",\"workspace\":\"/tmp/ws-a\"}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("event: done"), std::string::npos) << res->body;
  std::lock_guard lock(mu);
  EXPECT_EQ(prompt, "cut \xef\xbf\xbd and \xef\xbf\xbd");
}

TEST(PostTurns, RefusedWhileALocalTaskRuns) {
  Api api(
      [](const platform::Context&, const turns::TurnRequest&, turns::Events&) -> platform::Result<turns::TurnResult> {
        ADD_FAILURE() << "no turn runs";
        return turns::TurnResult{};
      });
  // The refusal comes from NewTurn, after the body has passed its checks, which is why it is a 409
  // and not a 400.
  api.turns.SetLocalRunning(true);
  auto res = api.Post("/api/turns", kBody);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"stop the local scheduled task before starting a coding turn\"}\n");
  EXPECT_TRUE(api.turns.Snapshot().empty());
}

TEST(PostTurns, APolledTurnOfAnAccountNoLongerActiveIsRefused) {
  Api api(
      [](const platform::Context&, const turns::TurnRequest&, turns::Events&) -> platform::Result<turns::TurnResult> {
        ADD_FAILURE() << "no turn runs";
        return turns::TurnResult{};
      });
  platform::http::Request r;
  r.method = "POST";
  r.body = kBody;
  // The owner travels as a context value, which a request sent over the socket could not set. It
  // differs from the fixture's "prof|acct", so StartTurn stops at its first comparison, before any
  // turn is registered.
  r.ctx = platform::WithValue<PollOwnerKey>(platform::Context::Background(), std::string("old|account"));
  platform::http::RecordingWriter w;
  StartTurn(w, r, api.turns, api.runner);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "{\"error\":\"the active account changed\"}\n");
  EXPECT_TRUE(api.turns.Snapshot().empty());
}

TEST(PostTurns, OneLiveTurnPerConversation) {
  Api api([](const platform::Context& ctx, const turns::TurnRequest&,
             turns::Events& sink) -> platform::Result<turns::TurnResult> {
    sink.Delta("busy");
    // Holds the run open until it is cancelled, which keeps the conversation busy for the rest of
    // the test.
    ctx.Wait();
    return turns::TurnResult{};
  });
  testkit::StreamedReply first(api.server->port(), "/api/turns", kBody);
  // Waiting for the delta makes sure that the run has really begun before the second request goes
  // out.
  std::string id = first.TurnID(first.WaitFor("event: delta"));
  ASSERT_FALSE(id.empty());
  // The workspace has a trailing slash here and none in the first request, yet it must count as
  // the same conversation.
  auto res = api.Post("/api/turns", R"({"prompt":"again","workspace":"/tmp/ws-a/","sessionId":"s-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"" + std::string(kConversationBusyText) + "\"}\n");
  EXPECT_EQ(api.turns.Snapshot().size(), 1u);
  // A spelling that the file-name rule would turn into the busy
  // conversation's file never gets a turn of its own.
  res = api.Post("/api/turns", R"({"prompt":"again","workspace":"/tmp/ws-a","sessionId":"s.1"})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(api.turns.Snapshot().size(), 1u);
  // Another conversation may run beside it.
  testkit::StreamedReply other(api.server->port(), "/api/turns",
                               R"({"prompt":"x","workspace":"/tmp/ws-a","sessionId":"s-2"})");
  EXPECT_NE(other.WaitFor("event: delta").find("event: delta"), std::string::npos);

  // Controls find only the current account's turns.
  api.account->Set("someone|else");
  res = api.Post("/api/turns/" + id + "/interrupt", "");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"no such turn\"}\n");
  // The turn was hidden, not ended, by the switch: with its account back, the same id is found
  // again.
  api.account->Set("prof|acct");
  res = api.Post("/api/turns/" + id + "/steer", R"({"prompt":"and tests"})");
  EXPECT_EQ(res->status, 202);
  res = api.Post("/api/turns/" + id + "/approve", R"({"approved":true})");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "{\"error\":\"this turn is not waiting for an approval\"}\n");
  res = api.Post("/api/turns/" + id + "/interrupt", "");
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(first.Finish().ends_with("event: interrupted\ndata: null\n\n"));
  // The second run also waits for its cancellation, so without this the Finish below would have
  // nothing to end on.
  api.Post("/api/turns/" + other.TurnID(other.WaitFor("turnId")) + "/interrupt", "");
  other.Finish();
  res = api.Post("/api/turns/" + id + "/steer", R"({"prompt":"late"})");
  EXPECT_EQ(res->status, 404) << "a finished turn is no longer found";
}

// A stream that ended early (the window went away, or an interrupt) leaves
// its run winding down, still writing the conversation: a second turn on it
// would interleave its events with the first's last ones.
TEST(PostTurns, AConversationStaysBusyUntilItsRunEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false;
  bool release = false;
  int runs = 0;
  Api api([&](const platform::Context& ctx, const turns::TurnRequest&,
              turns::Events&) -> platform::Result<turns::TurnResult> {
    std::unique_lock lock(mu);
    // Only the first run goes on to block. The later ones, for the other conversation and for the
    // final retry, return at once.
    if (++runs > 1) return turns::TurnResult{};
    first_running = true;
    cv.notify_all();
    // The lock is dropped before waiting for the cancellation; the test thread needs it to see
    // first_running.
    lock.unlock();
    ctx.Wait();
    // Winding down: the run still writes after its stream has ended.
    lock.lock();
    // Keeps the run alive after its context is cancelled, which gives the test a stream that is
    // over and a run that is not.
    cv.wait(lock, [&] { return release; });
    return turns::TurnResult{};
  });
  // Runs one request to its end on the calling thread, under a context the test can cancel as a
  // departing client would.
  auto start = [&](const platform::Context& ctx) {
    platform::http::Request r;
    r.method = "POST";
    r.body = kBody;
    r.ctx = ctx;
    platform::http::RecordingWriter w;
    StartTurn(w, r, api.turns, api.runner);
    return w;
  };

  auto [ctx, gone] = platform::WithCancel(platform::Context::Background());
  platform::http::RecordingWriter first;
  std::jthread stream([&, ctx = ctx] { first = start(ctx); });
  {
    std::unique_lock lock(mu);
    // The limit turns a run that never starts into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return first_running; }));
  }
  ASSERT_EQ(api.turns.Snapshot().size(), 1u);
  // A weak pointer, so that the test does not itself keep the turn alive; when it expires, the
  // last owner has let go.
  std::weak_ptr<LiveTurn> winding = api.turns.Snapshot().front();
  gone();
  // After the join the stream thread has stored its writer, so first can be read without a lock.
  stream.join();
  EXPECT_TRUE(first.body().ends_with("event: interrupted\ndata: null\n\n")) << first.body();
  EXPECT_TRUE(api.turns.Snapshot().empty()) << "the stream is over";

  // The list of turns is already empty, yet the start is refused: what holds the conversation is
  // the unfinished run, not the entry in the list.
  auto refused = start(platform::Context::Background());
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.body(), "{\"error\":\"" + std::string(kConversationBusyText) + "\"}\n");
  // Another conversation is not held up by it.
  {
    platform::http::Request r;
    r.method = "POST";
    r.body = R"({"prompt":"hi","workspace":"/tmp/ws-a","sessionId":"s-2"})";
    platform::http::RecordingWriter w;
    StartTurn(w, r, api.turns, api.runner);
    EXPECT_NE(w.body().find("event: done"), std::string::npos) << w.body();
  }

  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  // Its run over, the turn and the conversation it holds are let go.
  EXPECT_TRUE(testing::Eventually([&] { return winding.expired(); }));
  EXPECT_EQ(start(platform::Context::Background()).status(), 200);
}

TEST(PostTurns, ParallelChildAgentsEachGetTheirOwnAnswer) {
  std::mutex mu;
  std::map<std::string, bool> got;
  Api api([&](const platform::Context& ctx, const turns::TurnRequest&,
              turns::Events& sink) -> platform::Result<turns::TurnResult> {
    auto ask = [&](std::string agent, std::string command) {
      permission::Request req;
      req.Tool = "bash";
      req.Arguments = json::Encode(json::Value{{"command", command}});
      // The agent's name goes in through the context, which is where Approval reads it from.
      auto a = sink.Approval(tools::WithAgent(ctx, agent), req);
      // Taken only once the answer is in; holding it during the question would keep the other
      // agent from storing its result.
      std::scoped_lock lock(mu);
      got[agent] = a && a->approved;
    };
    // Both threads are joined as the script returns, so the run cannot end before each agent has
    // its answer.
    std::jthread a([&] { ask("agent-a", "make a"); });
    std::jthread b([&] { ask("agent-b", "make b"); });
    return turns::TurnResult{};
  });
  testkit::StreamedReply s(api.server->port(), "/api/turns", kBody);
  std::string id = s.TurnID(s.WaitFor("turnId"));
  // Answer each question as it is shown: yes to "make a", no to "make b".
  for (int answered = 0; answered < 2; ++answered) {
    std::string body;
    std::smatch m;
    // The text keeps growing, so earlier questions match again. Counting matches from the start
    // and taking number "answered" skips them: the first round takes match 0, the second match 1.
    testing::Eventually([&] {
      body = s.WaitFor("event: approval");
      static const std::regex question(R"re(event: approval\ndata: .*"command":"(make [ab])")re");
      int seen = 0;
      for (auto it = std::sregex_iterator(body.begin(), body.end(), question); it != std::sregex_iterator(); ++it) {
        if (seen++ == answered) m = *it;
      }
      return seen > answered;
    });
    // Two entries are the whole match and the captured command; an empty match means that no new
    // question appeared. The match points into body, which has to stay unchanged while it is read.
    ASSERT_EQ(m.size(), 2u) << body;
    // The two threads race, so either question may come first. The answer is chosen from the
    // command shown, not from the round.
    bool yes = m[1].str() == "make a";
    auto res = api.Post("/api/turns/" + id + "/approve", yes ? R"({"approved":true})" : R"({"approved":false})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_TRUE(s.Finish().ends_with("stopped\":false}\n\n"));
  std::scoped_lock lock(mu);
  // An answer delivered to the wrong agent would show up here, because the two expected values
  // differ.
  EXPECT_EQ(got["agent-a"], true);
  EXPECT_EQ(got["agent-b"], false);
}

}  // namespace
}  // namespace brevon::turn_routes
