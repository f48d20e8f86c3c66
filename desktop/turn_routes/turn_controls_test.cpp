/*
 * Calls the control handlers directly, with a hand-made request and a recording writer in place of
 * a server. Controls joins a fixture turn with a finder that knows only that turn, and Post
 * returns the status and body a handler wrote. Most checks run on the test's own thread; the
 * approval test adds a second one, because asking blocks until the handler delivers the answer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/turn_routes/turn_test_util.h"
#include "desktop/turn_routes/turn_controls.h"

namespace brevon::turn_routes {
namespace {

using namespace std::chrono_literals;
using testing::TurnFixture;

struct ControlReply {
  int status;
  std::string body;
};

struct Controls {
  TurnFixture f;
  // The lambda holds this, so a Controls object has to stay where it was built; a copy's finder
  // would still look into the original.
  TurnFinder find = [this](const std::string& id) { return id == f.turn->id() ? f.turn : nullptr; };

  // The default id has to be the one the fixture gives its turn; passing another is how the tests
  // reach the 404 path.
  ControlReply Post(void (*route)(platform::http::ResponseWriter&, platform::http::Request&, const TurnFinder&),
                    std::string body, std::string id = "turn-TEST") {
    platform::http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    r.path_values["id"] = std::move(id);
    platform::http::RecordingWriter w;
    route(w, r, find);
    return {w.status(), w.body()};
  }
};

// The text is inserted without JSON escaping, so this suits only messages free of quotes and
// backslashes. The newline is part of the expected reply.
std::string Err(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }
const std::string kOK = "{\"ok\":true}\n";

class RecordingSettings : public LiveSettings {
 public:
  void Apply(const turns::TurnSettings& s) override { applied.push_back(s); }
  std::vector<turns::TurnSettings> applied;
};

TEST(SteerTurn, QueuesUntilTheFinalBoundary) {
  Controls c;
  auto r = c.Post(SteerTurn, R"({"prompt":"  also check tests "})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, kOK);
  // The spaces around the prompt are gone by the time it is drained.
  EXPECT_EQ(c.f.turn->steering()->Drain(), std::vector<std::string>{"also check tests"});
  EXPECT_EQ(c.Post(SteerTurn, R"({"prompt":"   "})").body, Err("this turn has already reached its final boundary"));
  c.f.turn->steering()->Close();
  r = c.Post(SteerTurn, R"({"prompt":"late"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("this turn has already reached its final boundary"));
  r = c.Post(SteerTurn, R"({"prompt":"x"})", "turn-OTHER");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Err("no such turn"));
  // The JSON is cut short, and only the start of the message is compared because the rest is the
  // parser's wording.
  r = c.Post(SteerTurn, R"({"prompt":)");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid request body: ")) << r.body;
}

TEST(UpdateTurnSettings, ChecksInOrder) {
  Controls c;
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"{}", 400, Err("no setting to change")},
      {R"({"model":")" + std::string(65, 'm') + R"("})", 400, Err("invalid model")},
      {R"({"model":"a b"})", 400, Err("invalid model")},
      {R"({"model":"a/b"})", 400, Err("invalid model")},
      {R"({"thinking":"High"})", 400, Err("invalid thinking level")},
      {R"({"webSearch":"sometimes"})", 400, Err("invalid web search mode")},
      {R"({"auto":false})", 409, Err("this turn is not ready for a settings change yet")},
      {R"({"model":")" + std::string(64, 'm') + R"("})", 409, Err("this turn is not ready for a settings change yet")},
      {R"({"auto":"yes"})", 400, ""},
  };
  // No live settings are installed yet, so a body that passes every check stops at the 409. That
  // is how the table shows that 64 letters are accepted and 65 are not.
  for (const auto& k : cases) {
    auto r = c.Post(UpdateTurnSettings, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    // An empty reply in the table means that only the status is checked.
    if (!k.reply.empty()) {
      EXPECT_EQ(r.body, k.reply) << k.body;
    }
  }
  auto live = std::make_shared<RecordingSettings>();
  c.f.turn->SetLive(live);
  auto r = c.Post(UpdateTurnSettings, R"({"auto":false,"thinking":"minimal"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, kOK);
  ASSERT_EQ(live->applied.size(), 1u);
  // An explicit false arrives as a present value, while the unmentioned plan mode stays unset, so
  // the two remain distinct.
  EXPECT_EQ(live->applied[0].Auto, std::optional<bool>(false));
  EXPECT_FALSE(live->applied[0].PlanMode.has_value());
  EXPECT_EQ(live->applied[0].Thinking, "minimal");
  // On the known turn {} would give 400; the 404 shows that the turn is looked up first.
  EXPECT_EQ(c.Post(UpdateTurnSettings, "{}", "turn-X").status, 404);
}

TEST(ApproveTurn, OnlyWhileAQuestionWaits) {
  Controls c;
  auto r = c.Post(ApproveTurn, R"({"approved":true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Err("this turn is not waiting for an approval"));
  EXPECT_EQ(c.Post(ApproveTurn, "{}", "turn-Z").status, 404);

  // Written by the asking thread and read only after join, which orders the two accesses without a
  // lock.
  std::optional<platform::Result<turns::ApprovalAnswer>> got;
  std::jthread asker([&] {
    ApprovalQuestion q;
    q.tool = "bash";
    q.one_time_only = true;
    auto a = c.f.turn->AskApproval(c.f.ctx, q);
    got = a ? platform::Result<turns::ApprovalAnswer>(turns::ApprovalAnswer{a->approved, a->always})
            : platform::Result<turns::ApprovalAnswer>(platform::Fail(a.error()));
  });
  // Posting before the question is pending would get the 409 seen above.
  EXPECT_TRUE(testing::Eventually([&] { return c.f.turn->Pending(); }));
  // The badly typed answer must not use up the question, which the next post still has to answer.
  EXPECT_EQ(c.Post(ApproveTurn, R"({"approved":"yes"})").status, 400);
  r = c.Post(ApproveTurn, R"({"approved":true,"always":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOK);
  asker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->approved);
  EXPECT_FALSE((*got)->always) << "a one-time-only request reaches the guard as not always";
}

TEST(InterruptTurn, CancelsTheTurn) {
  Controls c;
  EXPECT_EQ(c.Post(InterruptTurn, "").status, 200);
  EXPECT_TRUE(c.f.ctx.Done());
  EXPECT_EQ(c.Post(InterruptTurn, "", "turn-nope").body, Err("no such turn"));
}

}  // namespace
}  // namespace brevon::turn_routes
