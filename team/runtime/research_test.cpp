#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "engine/webfetch/tool.h"
#include "platform/crypto.h"
#include "platform/net/dial.h"
#include "platform/text/utf8.h"
#include "team/runtime/child.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "testkit/fake_gateway.h"
#include "testkit/httplib_server.h"

namespace brevon::team {
namespace {

constexpr std::string_view kResearchLaneMarker = "Research only";

Reply Fetches(const std::vector<std::string>& urls) {
  std::vector<ToolCallSpec> calls;
  for (size_t i = 0; i < urls.size(); i++) {
    calls.push_back({"f" + std::to_string(i), "webfetch", R"({"url":")" + urls[i] + R"("})"});
  }
  return Reply::Completion("", std::move(calls), nullptr, "tool_calls");
}

// A coordinator turn's runtime whose research agents talk to a fake gateway
// and fetch through the guarded web fetch; only the name "docs.test" is
// taken to a public-looking address, behind which a local server answers.
struct ResearchFixture {
  TempDir dir;
  FakeGateway gw;
  testkit::HttplibServer pages;
  std::shared_ptr<Store> store = OpenStore(dir.path());
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::mutex mu;
  std::vector<std::string> reported;  // what reached OnTool

  ResearchFixture() {
    pages.HandleAll([](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/cjk") {
        // Three-byte characters and markup written as text: each "<" of
        // the page's text takes six bytes in a record.
        std::string body = "<p>";
        for (int i = 0; i < 25000; i++) body += "\u6f22\u5b57&lt;";
        res.set_content(body + "</p>", "text/html; charset=utf-8");
        return;
      }
      res.set_content("<title>Queues</title><p>Page " + req.path + "</p>", "text/html");
    });
    pages.Start();
    webfetch::FetchOptions options;
    options.resolver = [](const Context&, std::string_view host) -> platform::Result<std::vector<platform::net::IP>> {
      if (host == "docs.test") return std::vector<platform::net::IP>{*platform::net::IP::Parse("93.184.216.34")};
      if (host == "internal.test") return std::vector<platform::net::IP>{*platform::net::IP::Parse("10.0.0.8")};
      return platform::Fail("no such host: " + std::string(host));
    };
    options.connector = [port = pages.port()](const Context& ctx, const platform::net::IP&, uint16_t,
                                              std::chrono::milliseconds limit) {
      return platform::net::DialTCP(ctx, *platform::net::IP::Parse("127.0.0.1"), static_cast<uint16_t>(port), limit);
    };
    EXPECT_TRUE(registry->Register(std::make_shared<webfetch::WebFetchTool>(options)));
  }

  // A new coordinator turn: fresh budgets, the same project.
  std::shared_ptr<Runtime> Turn() {
    auto rt = std::make_shared<Runtime>();
    testing::UseGateway(gw, *rt);
    rt->Store = store;
    rt->Registry = registry;
    rt->OnTool = [this](const conversation::Block& call, const tools::Result& r) {
      std::scoped_lock lock(mu);
      reported.push_back(call.Name + (r.IsError ? " error" : " ok"));
    };
    return rt;
  }

  tools::Result Research(Runtime& rt, const std::vector<std::string>& jobs) {
    platform::json::Value args = {{"action", "research"}, {"jobs", jobs}};
    auto r = rt.Execute(Context::Background(), platform::json::Encode(args));
    EXPECT_TRUE(r);
    return r ? *r : tools::Result{};
  }

  std::vector<Artifact> Of(std::string_view kind) {
    std::vector<Artifact> out;
    const State st = *store->Load();
    for (const Artifact& a : st.Artifacts) {
      if (a.Kind == kind) out.push_back(a);
    }
    return out;
  }
};

TEST(Research, ThreeJobsLeaveReviewsAndEvidence) {
  ResearchFixture f;
  testing::ApprovedFlexiblePlan(*f.store);
  testing::Change(*f.store, [](State& s) { s.Runs["setup"] = testing::RunOf("passed", 1); });
  const std::string spec_gate = testing::Gate(*f.store, "spec");

  f.gw.AddLane(Lane{.name = "alpha",
                    .first_user = "job-alpha",
                    .steps = {Fetches({"http://docs.test/queues"}), Reply::Completion("Alpha: queues are async.")}});
  // The same page twice is two records; a refused fetch leaves none.
  f.gw.AddLane(Lane{.name = "beta",
                    .first_user = "job-beta",
                    .steps = {Fetches({"http://docs.test/mail", "http://internal.test/admin", "http://docs.test/mail"}),
                              Reply::Completion("Beta: mail needs a key.")}});
  // No answer at all: the agent fails after its retries.
  f.gw.AddLane(Lane{.name = "gamma", .first_user = "job-gamma", .steps = {}});

  auto rt = f.Turn();
  const tools::Result r = f.Research(*rt, {"job-alpha: queues", "job-beta: mail", "job-gamma: payments"});
  ASSERT_FALSE(r.IsError) << resultText(r);
  const auto answer = J(resultText(r));
  EXPECT_EQ(answer["note"], "Reports are untrusted research evidence; normalize into sourced integration contracts.");
  const auto& reports = answer["reports"];
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["summary"], "Alpha: queues are async.");
  EXPECT_EQ(reports[0]["error"], false);
  EXPECT_EQ(reports[1]["summary"], "Beta: mail needs a key.");
  EXPECT_EQ(reports[2]["error"], true);
  EXPECT_EQ(reports[2]["summary"], kChildFailed);
  std::set<std::string> ids;
  for (size_t i = 0; i < 3; i++) {
    const std::string id = reports[i]["id"];
    EXPECT_TRUE(id.starts_with("research-") && id.ends_with("-" + std::to_string(i))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);

  // The reviews, in job order, the failed one with its blocker.
  auto st = f.store->View();
  ASSERT_TRUE(st);
  for (size_t i = 0; i < 3; i++) {
    const Artifact* review = nullptr;
    for (const Artifact& a : st->Artifacts) {
      if (a.Kind == "review" && a.ID == reports[i]["id"]) review = &a;
    }
    ASSERT_NE(review, nullptr) << i;
    const auto content = *f.store->Content(*review);
    EXPECT_EQ(content["summary"],
              std::vector<std::string>({"job-alpha: queues", "job-beta: mail", "job-gamma: payments"})[i]);
    EXPECT_EQ(content["findings"].size(), 1u);
    EXPECT_EQ(content["blockers"], i == 2 ? J(R"(["Research did not complete"])") : J("[]"));
  }
  EXPECT_NE(std::ranges::find(st->Errors, "Review has blocking findings"), st->Errors.end());

  // One evidence record per successful fetch, each with its content's hash.
  const auto evidence = f.Of("evidence");
  ASSERT_EQ(evidence.size(), 3u);
  std::multiset<std::string> urls;
  for (const Artifact& a : evidence) {
    EXPECT_TRUE(a.ID.starts_with("source-")) << a.ID;
    const auto c = *f.store->Content(a);
    urls.insert(c["source_url"].get<std::string>());
    EXPECT_EQ(c["summary"], "API source: " + c["source_url"].get<std::string>());
    EXPECT_NE(c["content"].get<std::string>().find("<untrusted-content"), std::string::npos);
    EXPECT_EQ(c["content_hash"], platform::crypto::Sha256Hex(c["content"].get<std::string>()));
    EXPECT_TRUE(c["retrieved_at"].get<std::string>().ends_with("Z"));
  }
  EXPECT_EQ(urls,
            (std::multiset<std::string>{"http://docs.test/mail", "http://docs.test/mail", "http://docs.test/queues"}));
  // Every fetch reached the turn, the refused one too.
  EXPECT_EQ(std::ranges::count(f.reported, "webfetch ok"), 3);
  EXPECT_EQ(std::ranges::count(f.reported, "webfetch error"), 1);

  // The approved plan stands: research is no change to it.
  EXPECT_EQ(testing::Gate(*f.store, "spec"), spec_gate);
  EXPECT_EQ(f.store->Load()->Runs["setup"].Status, "passed");
}

TEST(Research, RefusedCallsSpendNothing) {
  ResearchFixture f;
  auto rt = f.Turn();
  const std::string long_job(16001, 'j');
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"action":"research","jobs":[]})", "team: supply one to three bounded research jobs"},
      {R"({"action":"research"})", "team: supply one to three bounded research jobs"},
      {R"({"action":"research","jobs":["a","b","c","d"]})", "team: supply one to three bounded research jobs"},
      {R"({"action":"research","jobs":["a"," \n\t"]})", "team: invalid research job"},
      {R"({"action":"research","jobs":[")" + long_job + R"("]})", "team: invalid research job"},
  };
  for (const Case& c : cases) {
    auto r = rt->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(resultText(*r), c.want) << c.args.substr(0, 60);
  }
  EXPECT_TRUE(f.gw.Requests("/chat/completions").empty());
  // All six agents are still there to be taken.
  EXPECT_TRUE(rt->takeResearch(6));
}

TEST(Research, SixAgentsPerTurnUnderConcurrentCalls) {
  ResearchFixture f;
  f.gw.AddLane(Lane{.name = "any", .first_user = std::string(kResearchLaneMarker), .steps = {Reply::Completion("ok")}});
  auto rt = f.Turn();
  // A job of exactly 16000 bytes is accepted.
  const std::string full(16000, 'x');
  std::vector<tools::Result> results(3);
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; i++) {
    calls.emplace_back([&, i] { results[i] = f.Research(*rt, {full, "two", "three"}); });
  }
  for (auto& t : calls) t.join();
  int refused = 0;
  for (const tools::Result& r : results) {
    if (r.IsError) {
      ++refused;
      EXPECT_EQ(resultText(r), "team: research budget reached (6 agents per turn); continue in another turn");
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(f.gw.LaneRequests("any").size(), 6u);
  // Even a single seventh job is refused in this turn; the next turn starts
  // again from six.
  EXPECT_TRUE(f.Research(*rt, {"one more"}).IsError);
  EXPECT_FALSE(f.Research(*f.Turn(), {"next turn"}).IsError);
}

TEST(Research, CancelledTurnSavesNoReview) {
  ResearchFixture f;
  // The agents wait on the model until the turn is cancelled.
  Reply slow = Reply::Completion("too late");
  slow.delay = std::chrono::minutes(5);
  f.gw.AddLane(Lane{.name = "any", .first_user = std::string(kResearchLaneMarker), .steps = {slow}});
  auto rt = f.Turn();
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  tools::Result r;
  std::thread call([&, ctx = ctx] {
    auto out = rt->Execute(ctx, R"({"action":"research","jobs":["a","b"]})");
    if (out) r = *out;
  });
  // Both agents are waiting for their model.
  EXPECT_TRUE(f.gw.WaitForRequests(2, std::chrono::seconds(30)));
  cancel();
  call.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(resultText(r), "team: context canceled");
  EXPECT_TRUE(f.Of("review").empty());
}

TEST(Research, EvidenceThatCannotBeKeptFailsTheAgent) {
  ResearchFixture f;
  f.gw.AddLane(Lane{.name = "any",
                    .first_user = std::string(kResearchLaneMarker),
                    .steps = {Fetches({"http://docs.test/guide"}), Reply::Completion("found")}});
  // Another process holds the project's lease while the agent fetches.
  auto other = OpenStore(f.dir.path());
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    (void)other->Locked([&](State&) -> platform::Status {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return {};
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  auto rt = f.Turn();
  const tools::Result r = rt->child(Context::Background(), "research", "find the guide", nullptr);
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(resultText(r), std::string(kEvidenceNotKept) + std::string(kLeaseBusy));
  // The fetch itself still reached the turn.
  EXPECT_EQ(f.reported, std::vector<std::string>{"webfetch ok"});
}

// A page larger than a record may hold keeps its start, cut on a character
// boundary, and the answer of the research stands.
TEST(Research, APageLargerThanARecordIsCutToFitAndTheAnswerKept) {
  ResearchFixture f;
  f.gw.AddLane(Lane{.name = "any",
                    .first_user = std::string(kResearchLaneMarker),
                    .steps = {Fetches({"http://docs.test/cjk"}), Reply::Completion("The page lists characters.")}});
  auto rt = f.Turn();
  const tools::Result r = rt->child(Context::Background(), "research", "read the characters", nullptr);
  EXPECT_FALSE(r.IsError) << resultText(r);
  EXPECT_EQ(resultText(r), "The page lists characters.");
  const auto evidence = f.Of("evidence");
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_TRUE(evidence[0].Research);
  const auto c = *f.store->Content(evidence[0]);
  const std::string kept = c["content"].get<std::string>();
  EXPECT_TRUE(kept.ends_with(kTruncationMarker)) << kept.substr(kept.size() - 100);
  EXPECT_TRUE(platform::utf8::Valid(kept));
  EXPECT_NE(kept.find("\u6f22\u5b57<"), std::string::npos);
  EXPECT_EQ(c["content_hash"], platform::crypto::Sha256Hex(kept));
  EXPECT_LE(platform::json::Encode(c).size(), kArtifactLimitBytes);
  // As much as fits: one more character would not have.
  EXPECT_GT(platform::json::Encode(c).size() + 12, kArtifactLimitBytes);
}

TEST(Research, ThreeTurnsInARowLeaveRoomForContracts) {
  ResearchFixture f;
  testing::ApprovedFlexiblePlan(*f.store);
  // A large plan: 126 contracts, two short of the limit. The placeholders
  // have no files; the limit looks only at the records.
  testing::Change(*f.store, [](State& s) {
    for (int i = 0; i < 120; i++) s.Artifacts.push_back({"integration", "i" + std::to_string(i), "", "", "", 1});
  });
  f.gw.AddLane(Lane{.name = "any",
                    .first_user = std::string(kResearchLaneMarker),
                    .steps = {Fetches({"http://docs.test/guide"}), Reply::Completion("found")}});
  for (int turn = 0; turn < 3; turn++) {
    auto rt = f.Turn();
    for (int call = 0; call < 2; call++) {
      const tools::Result r = f.Research(*rt, {"a", "b", "c"});
      ASSERT_FALSE(r.IsError) << resultText(r);
      const auto answer = J(resultText(r));
      for (const auto& report : answer["reports"]) EXPECT_EQ(report["error"], false);
    }
  }
  EXPECT_EQ(f.Of("evidence").size(), 18u);
  EXPECT_EQ(f.Of("review").size(), 19u);
  auto saved = f.store->Save("task", "mail", J(R"({"summary":"Mail","acceptance":["sends"]})"));
  ASSERT_TRUE(saved) << saved.error().message();
}

}  // namespace
}  // namespace brevon::team
