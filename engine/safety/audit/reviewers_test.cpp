/*
 * Runs the reviewers against a fake HTTP gateway and checks both the ReviewResult and the requests
 * that reached the gateway. A test queues replies, builds a reviewer on a client pointed at the
 * fake, calls it with tool arguments and a fixed transcript, then reads back the recorded
 * requests. The request counts matter as much as the results, because a refusal to send and a
 * failed request give the same zero result. The combination rules are tested with plain lambdas
 * instead, so they need no gateway.
 */
#include "engine/safety/audit/reviewers.h"

#include <atomic>

#include <gtest/gtest.h>

#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/review_testing.h"
#include "engine/safety/audit/test_support.h"
#include "engine/model/llm/http_provider.h"
#include "testkit/fake_gateway.h"

namespace brevon::audit {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::BashArgs;
using testing::FixedTranscript;
using testing::ObjectArgs;
using testing::Typed;
using testkit::FakeGateway;
using testkit::Reply;

// 4 + 36 = 40 characters. The value is distinctive enough that finding it anywhere in a request
// body means it got through.
const std::string kReviewedToken = "ghp_" + std::string(36, 'B');

// The client keeps only the address of the fake, so the FakeGateway must still be running whenever
// a reviewer built on it is called.
std::shared_ptr<llm::HTTPProvider> GatewayFor(const FakeGateway& gw) {
  auto p = std::make_shared<llm::HTTPProvider>();
  p->BaseURL = gw.base_url();
  p->APIKey = "key";
  return p;
}

// Meets the approval rule in Allows(), so a failure test that gets the zero result from it shows
// that the answer was rejected, not merely weak.
const char* kAllow = R"({"decision":"allow","confidence":0.9,"risk":"low","authorized":true})";

TEST(CommandReviewer, AsksTheModelWithTheCase) {
  FakeGateway gw;
  gw.PushChat(Reply::Completion(kAllow));
  Reviewer r = NewCommandReviewer(GatewayFor(gw), "/ws", "worker");
  // The token sits in the person's message and in the command, so the search of the body below
  // covers both ways into the case.
  FixedTranscript t({Typed("deploy with " + kReviewedToken)});
  ReviewResult got = r(Context::Background(), BashArgs("make deploy TOKEN=" + kReviewedToken), t);
  EXPECT_EQ(got, (ReviewResult{"/ws", "allow", 0.9, "low", true}));
  EXPECT_TRUE(got.Allows());

  auto reqs = gw.Requests("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // Searches the raw body rather than one field, so a leak in any part of the request would be
  // caught.
  EXPECT_EQ(reqs[0].body.find(kReviewedToken), std::string::npos);
  auto body = reqs[0].Json();
  EXPECT_EQ(body["model"], "worker");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["reasoning"]["effort"], "low");
  EXPECT_FALSE(body.contains("tools"));
  // Passes when "stream" is absent as well as when it is false.
  EXPECT_FALSE(body.value("stream", false));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kCommandAuditorPrompt));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The expected text comes from the same function the reviewer uses, so this checks that the case
  // is passed on unchanged, not what the case contains.
  CommandCase expected = commandReviewFromArgs(BashArgs("make deploy TOKEN=" + kReviewedToken), t, "/ws");
  EXPECT_EQ(body["messages"][1]["content"], expected.Encoded);
}

TEST(CommandReviewer, FailuresGiveNoOpinion) {
  FixedTranscript t({Typed("clean the build")});
  struct Case {
    const char* name;
    Reply reply;
  };
  // The first four replies all carry the approving object, spoiled by a fence, prose, a second
  // object or a tool call. The last has the confidence as a string, which must not be converted to
  // a number.
  const Case cases[] = {
      {"fenced answer", Reply::Completion("```json\n" + std::string(kAllow) + "\n```")},
      {"prose first", Reply::Completion(std::string("Sure. ") + kAllow)},
      {"two objects", Reply::Completion(std::string(kAllow) + kAllow)},
      {"tool call", Reply::Completion(kAllow, {{"c1", "bash", R"({"command":"ls"})"}})},
      {"server error", Reply::Text(500, "text/plain", "boom")},
      {"wrong type", Reply::Completion(R"({"decision":"allow","confidence":"0.9","risk":"low","authorized":true})")},
  };
  for (const Case& c : cases) {
    // A fresh gateway for each case keeps the request count at the end of the loop from including
    // earlier cases.
    FakeGateway gw;
    gw.PushChat(c.reply);
    ReviewResult got =
        NewCommandReviewer(GatewayFor(gw), "/ws", "worker")(Context::Background(), BashArgs("rm -rf build"), t);
    EXPECT_EQ(got, ReviewResult{}) << c.name;
    // Exactly one request, even after the 500: a failed review is not retried.
    EXPECT_EQ(gw.Requests("/chat/completions").size(), 1u) << c.name;
  }

  // Nothing is sent without a message of the person, without a command or
  // without a provider.
  FakeGateway gw;
  // An approving reply stands ready, so a request sent by mistake would show in the result as well
  // as in the count.
  gw.SetFallback("/chat/completions", Reply::Completion(kAllow));
  Reviewer r = NewCommandReviewer(GatewayFor(gw), "/ws", "worker");
  // A message of blanks alone does not count as a message of the person.
  EXPECT_EQ(r(Context::Background(), BashArgs("ls"), FixedTranscript({Typed("  ")})), ReviewResult{});
  EXPECT_EQ(r(Context::Background(), "{", t), ReviewResult{});
  EXPECT_EQ(gw.Requests("/chat/completions").size(), 0u);
  EXPECT_EQ(NewCommandReviewer(nullptr, "/ws", "worker")(Context::Background(), BashArgs("ls"), t), ReviewResult{});
}

TEST(CommandReviewer, TimesOutAndFollowsCancellation) {
  FixedTranscript t({Typed("clean the build")});
  FakeGateway gw;
  Reply slow = Reply::Completion(kAllow);
  // The reply takes 5 s and the reviewer's limit is 200 ms. The 4 s bound leaves room for a slow
  // machine yet still fails if the call waits for the whole reply.
  slow.delay = 5s;
  gw.SetFallback("/chat/completions", slow);
  Reviewer r = NewCommandReviewer(GatewayFor(gw), "/ws", "worker", 200ms);
  auto start = platform::Clock::now();
  EXPECT_EQ(r(Context::Background(), BashArgs("rm -rf build"), t), ReviewResult{});
  EXPECT_LT(platform::Clock::now() - start, 4s);

  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  // This reviewer has the default limit of 12 s, long enough for the 5 s reply to arrive and
  // approve. The zero result therefore comes from the cancelled context and not from the timeout.
  EXPECT_EQ(NewCommandReviewer(GatewayFor(gw), "/ws", "worker")(ctx, BashArgs("rm -rf build"), t), ReviewResult{});
}

TEST(FileReviewer, ReviewsWritesAndEditsAsWrites) {
  FakeGateway gw;
  // Replies are used in the order they are queued: this one answers the edit, the next one the
  // write to /tmp/a.
  gw.PushChat(Reply::Completion(R"({"decision":"ask","confidence":0.4,"risk":"medium","authorized":false})"));
  gw.PushChat(Reply::Completion("not json"));
  Reviewer r = NewFileReviewer(GatewayFor(gw), "/ws", "turn-model");
  FixedTranscript t({Typed("fix the notes")});
  EXPECT_EQ(r(Context::Background(), ObjectArgs({{"path", "notes.md"}, {"old_string", "a"}, {"new_string", "b"}}), t),
            (ReviewResult{"/ws", "ask", 0.4, "medium", false}));
  // A path outside the workspace is still sent for review; the zero result comes from the
  // unreadable reply, as the count of two requests shows.
  EXPECT_EQ(r(Context::Background(), ObjectArgs({{"path", "/tmp/a"}, {"content", "x"}}), t), ReviewResult{});

  auto reqs = gw.Requests("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  auto body = reqs[0].Json();
  EXPECT_EQ(body["model"], "turn-model");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kFileAuditorPrompt));
  // The case travels as a string inside the message, so it has to be parsed a second time.
  auto review = nlohmann::json::parse(body["messages"][1]["content"].get<std::string>());
  // An edit is presented as a write. It has no "content" argument, so the size is 0 and the
  // preview empty; old_string and new_string do not feed these fields.
  EXPECT_EQ(review["tool"], "write");
  EXPECT_EQ(review["content_bytes"], 0);
  EXPECT_EQ(review["content_preview"], "");

  // No message of the person: nothing is sent.
  EXPECT_EQ(r(Context::Background(), ObjectArgs({{"path", "a"}, {"content", "x"}}), FixedTranscript{}), ReviewResult{});
  EXPECT_EQ(gw.Requests("/chat/completions").size(), 2u);
}

TEST(DecisionReviewer, AsksTheServiceWithTheFittedState) {
  FakeGateway gw;
  gw.Push("/audit/command",
          Reply::Json({{"decision", "stop"}, {"confidence", 0.8}, {"risk", "high"}, {"authorized", false}}));
  auto decisions = DecisionProviderOf(GatewayFor(gw));
  ASSERT_NE(decisions, nullptr);
  Reviewer r = NewDecisionReviewer(decisions, "/ws", "turn-model");
  FixedTranscript t({Typed("push it")});
  EXPECT_EQ(r(Context::Background(), BashArgs("git push --force"), t),
            (ReviewResult{"/ws", "stop", 0.8, "high", false}));
  auto reqs = gw.Requests("/audit/command");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].Json();
  EXPECT_EQ(body["model"], "turn-model");
  // The state is reached without a second parse: it is embedded in the request as JSON, unlike the
  // string content of the chat requests.
  EXPECT_EQ(body["state"]["command"], "git push --force");
  EXPECT_EQ(body["state"]["user_messages"], nlohmann::json::array({"push it"}));

  // A provider without the service offers none.
  class Plain : public llm::Provider {
   public:
    // Plain overrides Complete alone, so the null result below also depends on the base class
    // answering false from OffersDecisions().
    platform::Result<llm::Response> Complete(const Context&, const wire::Request&) override {
      return platform::Fail("unused");
    }
  };
  EXPECT_EQ(DecisionProviderOf(std::make_shared<Plain>()), nullptr);
  EXPECT_EQ(DecisionProviderOf(nullptr), nullptr);
}

TEST(DecisionReviewer, InvalidOrLateAnswersGiveNoOpinion) {
  FixedTranscript t({Typed("push it")});
  struct Case {
    const char* name;
    nlohmann::json answer;
  };
  // Each answer breaks one field and is otherwise valid, so every case tests a separate condition
  // of validDecision.
  const Case cases[] = {
      {"unknown decision", {{"decision", "maybe"}, {"confidence", 0.8}, {"risk", "low"}, {"authorized", true}}},
      {"negative confidence", {{"decision", "allow"}, {"confidence", -0.1}, {"risk", "low"}, {"authorized", true}}},
      {"confidence above 1", {{"decision", "allow"}, {"confidence", 1.5}, {"risk", "low"}, {"authorized", true}}},
      {"unknown risk", {{"decision", "allow"}, {"confidence", 0.8}, {"risk", "LOW"}, {"authorized", true}}},
  };
  for (const Case& c : cases) {
    FakeGateway gw;
    gw.Push("/audit/command", Reply::Json(c.answer));
    Reviewer r = NewDecisionReviewer(DecisionProviderOf(GatewayFor(gw)), "/ws", "m");
    EXPECT_EQ(r(Context::Background(), BashArgs("git push"), t), ReviewResult{}) << c.name;
  }

  FakeGateway gw;
  // The answer itself is a valid approval, so only its lateness, 5 s against a limit of 200 ms,
  // can lead to the zero result.
  Reply slow = Reply::Json({{"decision", "allow"}, {"confidence", 0.9}, {"risk", "low"}, {"authorized", true}});
  slow.delay = 5s;
  gw.SetFallback("/audit/command", slow);
  Reviewer late = NewDecisionReviewer(DecisionProviderOf(GatewayFor(gw)), "/ws", "m", 200ms);
  EXPECT_EQ(late(Context::Background(), BashArgs("git push"), t), ReviewResult{});

  // A lossy state is never sent: one 3000-byte message loses over a quarter.
  Reviewer r = NewDecisionReviewer(DecisionProviderOf(GatewayFor(gw)), "/ws", "m");
  // The result alone would prove little here: the default limit is 4 s and the reply takes 5 s, so
  // a state that was sent would also end in the zero result. The request count below tells the two
  // apart.
  EXPECT_EQ(r(Context::Background(), BashArgs(std::string(100, 'c')), FixedTranscript({Typed(std::string(3000, 'm'))})),
            ReviewResult{});
  EXPECT_EQ(NewDecisionReviewer(nullptr, "/ws", "m")(Context::Background(), BashArgs("ls"), t), ReviewResult{});
  EXPECT_EQ(gw.Requests("/audit/command").size(), 1u);  // only the late one
}

TEST(SecondOpinionReviewer, CombinesTwoReviewers) {
  // The first reviewer's results use "/a" and the second's "/b", so a comparison also shows whose
  // answer was returned.
  const ReviewResult none;
  const ReviewResult allow{"/a", "allow", 0.9, "low", true};
  // Differs from allow in confidence alone: 0.5 falls short of Allows(), while 0.7 at medium risk
  // in model_allow is enough.
  const ReviewResult weak_allow{"/a", "allow", 0.5, "low", true};
  const ReviewResult ask{"/a", "ask", 0.6, "medium", false};
  const ReviewResult stop{"/a", "stop", 0.9, "high", false};
  const ReviewResult model_ask{"/b", "ask", 0.3, "low", false};
  const ReviewResult model_allow{"/b", "allow", 0.7, "medium", true};
  const ReviewResult model_stop{"/b", "stop", 0.7, "high", false};
  struct Case {
    const char* name;
    ReviewResult first, second, want;
    // Whether the second reviewer should be called at all; a stop or an approval from the first
    // must spare that request.
    bool second_asked;
  };
  const Case cases[] = {
      {"service stop stands", stop, model_allow, stop, false},
      {"service approval stands", allow, model_stop, allow, false},
      {"model stop", ask, model_stop, model_stop, true},
      {"model approval", ask, model_allow, model_allow, true},
      {"both ask: the service's", ask, model_ask, ask, true},
      {"service nothing: the model's ask", none, model_ask, model_ask, true},
      {"weak service allow is an answer, not an approval", weak_allow, model_ask, weak_allow, true},
      {"both nothing", none, none, none, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> second_calls = 0;
    // The lambdas refer to the loop's locals, which is sound because the combined reviewer is
    // built, called and destroyed within one statement.
    Reviewer first = [&](const Context&, std::string_view, const Transcript&) { return c.first; };
    Reviewer second = [&](const Context&, std::string_view, const Transcript&) {
      ++second_calls;
      return c.second;
    };
    FixedTranscript t;
    EXPECT_EQ(NewSecondOpinionReviewer(first, second)(Context::Background(), "{}", t), c.want) << c.name;
    EXPECT_EQ(second_calls.load(), c.second_asked ? 1 : 0) << c.name;
  }
  FixedTranscript t;
  Reviewer only_second = [&](const Context&, std::string_view, const Transcript&) { return model_ask; };
  // An absent first reviewer counts as the zero result, so the second is asked and its answer is
  // returned.
  EXPECT_EQ(NewSecondOpinionReviewer(nullptr, only_second)(Context::Background(), "{}", t), model_ask);
  Reviewer only_first = [&](const Context&, std::string_view, const Transcript&) { return ask; };
  EXPECT_EQ(NewSecondOpinionReviewer(only_first, nullptr)(Context::Background(), "{}", t), ask);
}

TEST(SecondOpinionReviewer, InvalidServiceAnswerFallsBackToTheModel) {
  FakeGateway gw;
  // "yes" is not a known decision word, so the decision reviewer gives the zero result despite the
  // confidence of 0.9, and the command reviewer's ask is what comes back.
  gw.Push("/audit/command", Reply::Json({{"decision", "yes"}, {"confidence", 0.9}, {"risk", "low"}}));
  gw.PushChat(Reply::Completion(R"({"decision":"ask","confidence":0.2,"risk":"medium","authorized":false})"));
  auto provider = GatewayFor(gw);
  Reviewer r = NewSecondOpinionReviewer(NewDecisionReviewer(DecisionProviderOf(provider), "/ws", "turn"),
                                        NewCommandReviewer(provider, "/ws", "worker"));
  FixedTranscript t({Typed("tidy up")});
  EXPECT_EQ(r(Context::Background(), BashArgs("rm -rf dist"), t), (ReviewResult{"/ws", "ask", 0.2, "medium", false}));
  // One request on each path shows that the service was really tried before the model, and that
  // neither was asked twice.
  EXPECT_EQ(gw.Requests("/audit/command").size(), 1u);
  EXPECT_EQ(gw.Requests("/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace brevon::audit
