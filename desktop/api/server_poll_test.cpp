/*
 * Drives the polled turn transport over real HTTP, from the POST that starts a turn to the DELETE
 * that drops its handle. PollServer puts a history store, a scripted runner and the server's whole
 * handler behind a loopback listener, and Drain follows one handle by passing each reply's cursor
 * into the next request. With polling off, the same POST answers with an event stream and the poll
 * paths do not exist. Polling has to be switched on before the handler is built, as that is when
 * the routes are registered.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <unistd.h>

#include "engine/history/store.h"
#include "platform/json/json.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/api/server.h"
#include "desktop/turn_routes/live_turns.h"
#include "desktop/turn_routes/poll_turns.h"
#include "testkit/loopback_server.h"

namespace brevon::api {
namespace {

namespace json = platform::json;

// The server's whole handler with a runner that answers "hello" at once.
struct PollServer {
  explicit PollServer(bool polling) {
    // The process id keeps test programs that run side by side apart. Tests within one process
    // share the path, so each relies on the destructor of the one before to clear it.
    root = std::filesystem::temp_directory_path() / ("server-poll-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "ws");
    store = std::make_shared<history::Store>(*history::Open((root / "store").string()));
    auto runner = std::make_shared<turns::testing::ScriptedRunner>(
        [](const platform::Context&, const turns::TurnRequest&,
           turns::Events& sink) -> platform::Result<turns::TurnResult> {
          sink.Delta("hello");
          turns::TurnResult r;
          r.Text = "hello";
          r.Steps = 1;
          return r;
        });
    server = Server::New(store, runner);
    // The second call checks that switching polling on again changes nothing.
    if (polling) server->WithPollingTurns().WithPollingTurns();
    http = std::make_unique<testkit::LoopbackServer>(server->Handler());
    cli = std::make_unique<httplib::Client>("127.0.0.1", http->port());
    // Far longer than the 2 seconds a poll asks the server to wait, so a slow poll does not look
    // like a lost connection.
    cli->set_read_timeout(60, 0);
  }
  ~PollServer() {
    // The polled workers are stopped first, while the listener, the server and the store's
    // directory still exist.
    server->StopPollingTurns();
    http.reset();
    std::filesystem::remove_all(root);
  }
  std::string Body() const {
    return json::Encode(json::Value{{"prompt", "hi"}, {"workspace", (root / "ws").string()}});
  }

  // Polls the turn to its end; gives the event names and the last reply.
  std::vector<std::string> Drain(const std::string& handle, json::Value& last) {
    std::vector<std::string> names;
    // The cursor of the last event read. Each reply gives the next value, so no event is collected
    // twice.
    uint64_t after = 0;
    // Bounds a turn that never ends: 100 polls of at most 2000 ms waiting each, about 200 seconds.
    for (int i = 0; i < 100; i++) {
      auto res = cli->Get(("/api/turn-polls/" + handle + "?after=" + std::to_string(after) + "&waitMs=2000").c_str());
      if (!res || res->status != 200) {
        ADD_FAILURE() << (res ? res->body : "no reply");
        return names;
      }
      // Overwritten on every round, so the caller is left with the final reply and can look for
      // "error" in it.
      last = *json::Parse(res->body);
      for (const auto& e : last["events"]) names.push_back(e["event"]);
      after = last["after"];
      if (last["done"].get<bool>()) return names;
    }
    ADD_FAILURE() << "the turn never ended";
    return names;
  }

  std::filesystem::path root;
  std::shared_ptr<history::Store> store;
  std::shared_ptr<Server> server;
  std::unique_ptr<testkit::LoopbackServer> http;
  std::unique_ptr<httplib::Client> cli;
};

TEST(ServerPolling, OffByDefault) {
  PollServer s(false);
  auto res = s.cli->Post("/api/turns", s.Body(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  res = s.cli->Get(("/api/turn-polls/" + std::string(64, 'a') + "?after=0").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // This is the text of the catch-all route, so the path is unregistered, not merely asked for an
  // unknown handle.
  EXPECT_EQ(res->body, "404 page not found\n");
}

TEST(ServerPolling, TurnsAreReadInBatchesAndDeleted) {
  PollServer s(true);
  auto res = s.cli->Post("/api/turns", s.Body(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  std::string handle = (*json::Parse(res->body))["handle"];
  json::Value last;
  // The script calls Delta once, which gives the single "delta" between the start and the end.
  EXPECT_EQ(s.Drain(handle, last), (std::vector<std::string>{"started", "delta", "done"}));
  EXPECT_FALSE(last.contains("error"));
  res = s.cli->Delete(("/api/turn-polls/" + handle).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  res = s.cli->Get(("/api/turn-polls/" + handle + "?after=0").c_str());
  EXPECT_EQ(res->status, 404);

  // A turn the streamed route refuses is done with the fixed sentence.
  s.server->Turns().SetLocalRunning(true);
  res = s.cli->Post("/api/turns", s.Body(), "application/json");
  // The POST still answers 202 although the turn cannot start. The refusal shows only when the
  // handle is polled: no events, done, and the error text.
  ASSERT_EQ(res->status, 202);
  handle = (*json::Parse(res->body))["handle"];
  EXPECT_EQ(s.Drain(handle, last), std::vector<std::string>{});
  EXPECT_EQ(last["error"], turn_routes::kPollStartFailed);
}

}  // namespace
}  // namespace brevon::api
