#include "desktop/turn_routes/poll_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/turn_routes/turn_test_util.h"
#include "platform/json/json.h"

namespace brevon::turn_routes {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

std::string EventFrame(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A polled transport over a scripted streamed turn: `script` writes the
// turn's frames; by default it writes "started" and waits for the end of
// the turn's context.
struct PollFixture {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};  // turns whose script has returned
  std::mutex mu;
  std::string account = "u1|acct";
  std::vector<std::string> owners;
  std::function<void(http::ResponseWriter&, http::Request&)> script = [](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write(EventFrame("started", R"({"sessionId":"s","turnId":"turn-1"})"));
    r.ctx.WaitFor(60s);
    w.Write(EventFrame("interrupted", "null"));
  };
  // Staleness is measured by this clock, which only the test moves on.
  // Declared before `turns`: the janitor reads it until `turns` is gone.
  std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::now()};
  std::unique_ptr<PollingTurns> turns;

  explicit PollFixture(std::chrono::milliseconds stale_after = 45s, std::chrono::milliseconds janitor_every = 20ms) {
    PollingTurns::Options o;
    o.now = [this] { return clock.load(); };
    o.current_account = [this] {
      std::scoped_lock lock(mu);
      return account;
    };
    o.same_origin = [](const http::Request& r) { return r.header.Get("Sec-Fetch-Site") != "cross-site"; };
    o.start_turn = [this](http::ResponseWriter& w, http::Request& r) {
      ++started;
      if (const std::string* owner = PollOwner(r.ctx)) {
        std::scoped_lock lock(mu);
        owners.push_back(*owner);
      }
      script(w, r);
      ++finished;
    };
    o.stale_after = stale_after;
    o.janitor_every = janitor_every;
    // Long enough that a shutdown test sees the workers end, not the wait.
    o.shutdown_wait = 60s;
    turns = std::make_unique<PollingTurns>(o);
  }

  void SetAccount(std::string a) {
    std::scoped_lock lock(mu);
    account = std::move(a);
  }

  http::Request Req(std::string method, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.header.Set("X-BrevonAI-Account", account);
    return r;
  }

  http::RecordingWriter Post(std::string body = R"({"workspace":"/w","prompt":"hi"})") {
    auto r = Req("POST", std::move(body));
    http::RecordingWriter w;
    turns->Start(w, r);
    return w;
  }

  std::string Handle() {
    auto w = Post();
    EXPECT_EQ(w.status(), 202) << w.body();
    auto v = platform::json::Parse(w.body());
    return v ? v->value("handle", "") : "";
  }

  http::RecordingWriter Poll(const std::string& handle, std::string query) {
    auto r = Req("GET");
    r.path_values["handle"] = handle;
    r.raw_query = std::move(query);
    http::RecordingWriter w;
    turns->Poll(w, r);
    return w;
  }

  // Polls until the reply says done; gives every event name in order.
  std::vector<std::string> Drain(const std::string& handle, platform::json::Value* last = nullptr) {
    std::vector<std::string> names;
    uint64_t after = 0;
    for (int i = 0; i < 200; i++) {
      auto w = Poll(handle, "after=" + std::to_string(after) + "&waitMs=500");
      EXPECT_EQ(w.status(), 200) << w.body();
      auto v = platform::json::Parse(w.body());
      if (!v) return names;
      for (const auto& e : (*v)["events"]) names.push_back(e["event"].get<std::string>());
      after = (*v)["after"].get<uint64_t>();
      if ((*v)["done"].get<bool>()) {
        if (last) *last = *v;
        return names;
      }
    }
    ADD_FAILURE() << "never done";
    return names;
  }
};

TEST(PollingTurns, StartsPollsAcknowledgesAndEnds) {
  PollFixture f;
  f.script = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Write(EventFrame("started", R"({"sessionId":"s","turnId":"t"})") + ": padding comment\n\n");
    w.Write("event: delta\ndata: {\"text\":");  // a frame split over writes
    w.Write("\ndata: \"<b>\"}\n\n");
    w.Write(EventFrame("delta", "not json") + "data: {}\n\n");  // skipped: bad data, no name
    w.Write(EventFrame("done", R"({"text":"ok","steps":1})"));
  };
  auto post = f.Post();
  ASSERT_EQ(post.status(), 202);
  auto reply = platform::json::Parse(post.body());
  ASSERT_TRUE(reply);
  std::string handle = (*reply)["handle"];
  EXPECT_EQ(post.body(), R"({"after":0,"handle":")" + handle +
                             R"(","transport":"poll"})"
                             "\n");
  EXPECT_TRUE(std::all_of(handle.begin(), handle.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(handle.size(), 64u);

  // Wait for the worker to finish writing, then read everything at once.
  ASSERT_TRUE(testing::Eventually([&] {
    auto v = platform::json::Parse(f.Poll(handle, "after=0&waitMs=0").body());
    return v && (*v)["done"].get<bool>();
  }));
  auto first = f.Poll(handle, "after=0&waitMs=0");
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      first.body(),
      R"({"after":3,"done":true,"events":[{"seq":1,"event":"started","data":{"sessionId":"s","turnId":"t"}},)"
      R"({"seq":2,"event":"delta","data":{"text":"<b>"}},{"seq":3,"event":"done","data":{"text":"ok","steps":1}}]})"
      "\n");
  // The cursor acknowledges: nothing is repeated, and an older cursor is gone.
  EXPECT_EQ(f.Poll(handle, "after=3&waitMs=0").body(), R"({"after":3,"done":true,"events":[]})"
                                                       "\n");
  auto old = f.Poll(handle, "after=2&waitMs=0");
  EXPECT_EQ(old.status(), 409);
  EXPECT_EQ(old.body(), R"({"error":"this event cursor is no longer available"})"
                        "\n");
  EXPECT_EQ(f.Poll(handle, "after=4&waitMs=0").status(), 409);
  EXPECT_EQ(f.owners, std::vector<std::string>{"u1|acct"});
}

TEST(PollingTurns, StartChecks) {
  PollFixture f;
  struct Case {
    std::string name;
    std::function<void(http::Request&)> edit;
    int status;
    std::string error;
  } cases[] = {
      {"cross-site", [](http::Request& r) { r.header.Set("Sec-Fetch-Site", "cross-site"); }, 403,
       "turns must be accessed from Brevon AI Reridav"},
      {"stale account header", [](http::Request& r) { r.header.Set("X-BrevonAI-Account", "u0|old"); }, 409,
       "the active account changed; reopen this conversation"},
      {"no prompt", [](http::Request& r) { r.body = R"({"workspace":"/w","prompt":""})"; }, 400,
       "a workspace and prompt are required"},
      {"no workspace", [](http::Request& r) { r.body = R"({"prompt":"x"})"; }, 400,
       "a workspace and prompt are required"},
      {"not JSON", [](http::Request& r) { r.body = "{"; }, 400, "a workspace and prompt are required"},
      {"one byte over 2 MiB",
       [](http::Request& r) {
         std::string body = R"({"workspace":"/w","prompt":"x","pad":")";
         body += std::string(kPollMaxBody + 1 - body.size() - 2, 'a') + "\"}";
         r.body = body;
       },
       400, "invalid turn request"},
  };
  for (auto& c : cases) {
    auto r = f.Req("POST", R"({"workspace":"/w","prompt":"hi"})");
    c.edit(r);
    http::RecordingWriter w;
    f.turns->Start(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), platform::json::Encode(platform::json::Value{{"error", c.error}}) + "\n") << c.name;
  }
  EXPECT_EQ(f.turns->Size(), 0u);
  // Exactly 2 MiB is read.
  std::string body = R"({"workspace":"/w","prompt":"x","pad":")";
  body += std::string(kPollMaxBody - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kPollMaxBody);
  EXPECT_EQ(f.Post(body).status(), 202);
}

TEST(PollingTurns, PollChecks) {
  PollFixture f;
  std::string h = f.Handle();
  struct Case {
    std::string handle;
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {h, "", 400, "invalid event cursor"},
      {h, "after=-1", 400, "invalid event cursor"},
      {h, "after=0&waitMs=20001", 400, "invalid poll wait"},
      {h, "after=0&waitMs=-1", 400, "invalid poll wait"},
      {h, "after=0&waitMs=1.5", 400, "invalid poll wait"},
      {std::string(64, 'A'), "after=0", 404, "no such turn"},
      {std::string(64, 'b'), "after=0", 404, "no such turn"},
      {"short", "after=0", 404, "no such turn"},
  };
  for (const auto& c : cases) {
    auto w = f.Poll(c.handle, c.query);
    EXPECT_EQ(w.status(), c.status) << c.handle << "?" << c.query;
    EXPECT_EQ(w.body(), platform::json::Encode(platform::json::Value{{"error", c.error}}) + "\n") << c.query;
  }
  // waitMs=0 answers at once; the first event is "started" numbered 1.
  std::string early;
  ASSERT_TRUE(testing::Eventually([&] {
    auto w = f.Poll(h, "after=0&waitMs=0");
    early = std::to_string(w.status()) + " " + w.body();
    return w.status() != 200 || early.find("\"seq\":1,\"event\":\"started\"") != std::string::npos;
  }));
  ASSERT_TRUE(early.starts_with("200 ")) << early;
  // 20000 is a valid wait; a second reader meanwhile is refused. Whichever
  // of the two polls comes first holds the turn, so the long one tries
  // again until it is the one holding it, and the short one is repeated
  // until it meets it. Joined on every way out: an assertion below that
  // fails returns while it still waits.
  std::jthread reader([&] {
    int status = 409;
    while (status == 409) status = f.Poll(h, "after=1&waitMs=20000").status();
    EXPECT_EQ(status, 200);
  });
  std::string second;
  ASSERT_TRUE(testing::Eventually([&] {
    auto w = f.Poll(h, "after=1&waitMs=0");
    second = w.body();
    return w.status() == 409;
  }));
  EXPECT_EQ(second, R"({"error":"this turn already has an active reader"})"
                    "\n");
  // Deleting wakes the waiting reader with the failure.
  auto del = f.Req("DELETE");
  del.path_values["handle"] = h;
  http::RecordingWriter dw;
  f.turns->Delete(dw, del);
  EXPECT_EQ(dw.status(), 204);
  EXPECT_EQ(dw.body(), "");
  reader.join();
  EXPECT_EQ(f.Poll(h, "after=1").status(), 404);
  // Another account's turn is not readable. The janitor drops such turns
  // at its next round, after which they are not found at all; here it does
  // not come round during the check.
  PollFixture quiet(45s, 1h);
  std::string h2 = quiet.Handle();
  quiet.SetAccount("u2|other");
  auto r = quiet.Req("GET");
  r.path_values["handle"] = h2;
  r.raw_query = "after=0&waitMs=0";
  http::RecordingWriter w2;
  quiet.turns->Poll(w2, r);
  EXPECT_EQ(w2.status(), 403);
  EXPECT_EQ(w2.body(), R"({"error":"this turn belongs to another account"})"
                       "\n");
}

TEST(PollingTurns, FailuresReachTheNextPoll) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&, http::Request&)> script;
    std::vector<std::string> events;
    std::string error;
  } cases[] = {
      {"refused by the streamed turn",
       [](http::ResponseWriter& w, http::Request&) {
         w.header().Set("Content-Type", "application/json");
         w.WriteHeader(409);
         w.Write(R"({"error":"stop the local scheduled task before starting a coding turn"})"
                 "\n");
       },
       {},
       std::string(kPollStartFailed)},
      {"a frame over 256 KiB",
       [](http::ResponseWriter& w, http::Request& r) {
         w.Write(EventFrame("started", "{}"));
         bool ok = w.Write(EventFrame("tool_result", "{\"output\":\"" + std::string(kPollMaxUnparsed, 'x') + "\"}"));
         EXPECT_FALSE(ok);
         EXPECT_TRUE(r.ctx.Done());
         EXPECT_FALSE(w.Write(EventFrame("interrupted", "null")));
       },
       {"started"},
       std::string(kPollEventLimit)},
      {"more events than a reader keeps",
       [](http::ResponseWriter& w, http::Request&) {
         for (size_t i = 0; i <= kPollMaxEvents; i++) {
           if (!w.Write(EventFrame("delta", R"({"text":"x"})"))) return;
         }
         ADD_FAILURE() << "the 1,025th event was taken";
       },
       std::vector<std::string>(kPollMaxEvents, "delta"), std::string(kPollReaderBehind)},
  };
  for (auto& c : cases) {
    PollFixture f;
    f.script = c.script;
    std::string h = f.Handle();
    // Let the worker finish writing before the first poll, so the limits
    // apply to what it wrote rather than to what a poll already took.
    ASSERT_TRUE(testing::Eventually([&] { return f.finished == 1; })) << c.name;
    platform::json::Value last;
    EXPECT_EQ(f.Drain(h, &last), c.events) << c.name;
    EXPECT_EQ(last.value("error", ""), c.error) << c.name;
  }
}

TEST(PollingTurns, AtMostSixteenTurns) {
  PollFixture f;
  for (size_t i = 0; i < kPollMaxTurns; i++) f.Handle();
  auto w = f.Post();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), R"({"error":"too many active turns; stop one before trying again"})"
                      "\n");
}

TEST(PollingTurns, TheJanitorStopsUnpolledAndForeignTurns) {
  PollFixture f(300ms);
  std::string h = f.Handle();
  std::string kept = f.Handle();
  f.clock = f.clock.load() + 200ms;
  ASSERT_EQ(f.Poll(kept, "after=0&waitMs=0").status(), 200);
  // `h` has gone unpolled for 400 ms, `kept` for 200 ms.
  f.clock = f.clock.load() + 200ms;
  ASSERT_TRUE(testing::Eventually([&] { return f.turns->Size() < 2; }));
  EXPECT_EQ(f.turns->Size(), 1u);
  EXPECT_EQ(f.Poll(h, "after=0&waitMs=0").status(), 404);
  EXPECT_EQ(f.Poll(kept, "after=0&waitMs=0").status(), 200);
  // A change of account stops the rest.
  f.SetAccount("");
  EXPECT_TRUE(testing::Eventually([&] { return f.turns->Size() == 0; }));
}

TEST(PollingTurns, StopFailsEveryTurnAndRefusesNewOnes) {
  PollFixture f;
  std::string h = f.Handle();
  f.Handle();
  ASSERT_TRUE(testing::Eventually([&] { return f.started == 2; }));
  f.turns->Stop();
  // It returned because both workers had ended, not because it gave up.
  EXPECT_EQ(f.finished, 2);
  EXPECT_EQ(f.turns->Size(), 0u);
  EXPECT_EQ(f.Post().status(), 503);
  f.turns->Stop();  // once only
}

}  // namespace
}  // namespace brevon::turn_routes
