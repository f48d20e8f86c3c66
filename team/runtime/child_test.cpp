/*
 * Checks the report rules, step caps and id source by direct calls, and Runtime::child against a
 * fake gateway with scripted replies. ChildFixture ties a temporary directory, gateway, registry
 * and Runtime together. A gateway test adds its lanes, calls child, then compares the tool result
 * and the requests each lane recorded. Lanes are told apart by text from the first user message,
 * so they depend on the wording of the prompts and must be in place before child runs.
 */
#include "team/runtime/child.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/tools/file_tools.h"
#include "team/runtime/role_guard.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "testkit/fake_gateway.h"

namespace brevon::team {
namespace {

// Each row goes through both functions, so a "blocked" report also proves that CompletedReport is
// false for a valid report that is not completed.
TEST(ReportOutcome, ValidAndMalformedReports) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"outcome":"completed","summary":"done","blockers":[]})", "completed"},
      {"  \n"
       R"({"outcome":"completed","summary":"done","blockers":[]})"
       "\n\t",
       "completed"},
      {"```json\n"
       R"({"outcome":"completed","summary":"done","blockers":[]})"
       "\n```",
       "completed"},
      // The closing fence may be missing; the opening one is what counts.
      {"```json "
       R"({"outcome":"blocked","summary":"no db","blockers":["x"]})",
       "blocked"},
      {R"({"outcome":"blocked","summary":"x","blockers":["y"]})", "blocked"},
      {R"({"outcome":"blocked","summary":"x","blockers":[]})", "blocked"},
      // Keys the record does not know are ignored.
      {R"({"outcome":"completed","summary":"done","blockers":[],"notes":{"a":1}})", "completed"},

      // A completed report cannot carry blockers.
      {R"({"outcome":"completed","summary":"done","blockers":["x"]})", ""},
      // "blockers" must be present as a list.
      {R"({"outcome":"completed","summary":"done"})", ""},
      {R"({"outcome":"completed","summary":"done","blockers":null})", ""},
      {R"({"outcome":"blocked","summary":"x","blockers":"y"})", ""},
      {R"({"outcome":"blocked","summary":"x","blockers":[1]})", ""},
      // A summary of spaces, or none.
      {R"({"outcome":"completed","summary":"   ","blockers":[]})", ""},
      {R"({"outcome":"completed","blockers":[]})", ""},
      {R"({"outcome":"done","summary":"done","blockers":[]})", ""},
      {R"({"outcome":5,"summary":"done","blockers":[]})", ""},
      {R"({"summary":"done","blockers":[]})", ""},
      // Only a fence marked json is taken off.
      {"```\n"
       R"({"outcome":"completed","summary":"done","blockers":[]})"
       "\n```",
       ""},
      {"```JSON\n"
       R"({"outcome":"completed","summary":"done","blockers":[]})"
       "\n```",
       ""},
      // One JSON object and nothing after it.
      {R"({"outcome":"completed","summary":"done","blockers":[]} and more)", ""},
      {R"({"outcome":"completed","summary":"done","blockers":[]}{})", ""},
      {R"(Here it is: {"outcome":"completed","summary":"done","blockers":[]})", ""},
      {R"(["completed"])", ""},
      {"", ""},
      {"I finished the task.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportOutcome(c.text), c.want) << c.text;
    EXPECT_EQ(CompletedReport(c.text), c.want == "completed") << c.text;
  }
}

TEST(StepLimits, WorkerAndResearchCaps) {
  struct Case {
    int max_steps, worker, research;
  };
  // The rows sit on the edges: 40 is the last limit research keeps, and at 41 the two caps part,
  // the worker keeping 41 and research getting 40. The 100 for 0, -5 and 150 comes from the team
  // pack, so a different pack limit changes these rows.
  const Case cases[] = {{100, 100, 40}, {30, 30, 30}, {0, 100, 40}, {-5, 100, 40},
                        {150, 100, 40}, {1, 1, 1},    {40, 40, 40}, {41, 41, 40}};
  for (const Case& c : cases) {
    EXPECT_EQ(workerStepLimit(c.max_steps), c.worker) << c.max_steps;
    EXPECT_EQ(researchStepLimit(c.max_steps), c.research) << c.max_steps;
  }
}

TEST(UniqueNanos, StrictlyIncreasingAcrossThreads) {
  // A frozen clock: every id would be the same without the generator.
  const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread appends only to its own vector, which is why no lock is needed.
  std::vector<std::vector<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out, frozen] {
      for (int i = 0; i < 500; i++) out.push_back(UniqueNanos(frozen));
    });
  }
  // All threads must have ended before their vectors are read.
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& out : seen) {
    // Within one thread the ids must rise in the order they were taken; the set below then finds
    // duplicates between threads.
    for (size_t i = 1; i < out.size(); i++) EXPECT_LT(out[i - 1], out[i]);
    all.insert(out.begin(), out.end());
  }
  // 4 threads times 500 ids; one id handed out twice would leave the set at 1999 or fewer.
  EXPECT_EQ(all.size(), 2000u);
  // Only a lower bound can be expected. The counter is shared by the whole process, so ids taken
  // earlier from the real clock may already have pushed it past the frozen time.
  EXPECT_GE(*all.begin(), 1700000000LL * 1000000000LL);
}

// A runtime whose children talk to a fake gateway.
struct ChildFixture {
  // Members are destroyed in reverse order, so the runtime and registry are released before the
  // gateway and the directory they use.
  TempDir dir;
  FakeGateway gw;
  // The fixture has to hold the registry: the Runtime keeps only a weak pointer, and without this
  // owner a child would be offered no tools.
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();

  ChildFixture() {
    testing::UseGateway(gw, *rt);
    rt->Store = OpenStore(dir.path());
    rt->Registry = registry;
  }
};

// These repeat the opening words of the worker and repair prompts. If a prompt is reworded, its
// lane no longer matches.
constexpr std::string_view kWorkerMarker = "Implement only the supplied task";
constexpr std::string_view kRepairMarker = "Repair only the format";

TEST(ChildWorker, ReportsWithOneFormatRepair) {
  const std::string completed = R"({"outcome":"completed","summary":"done","blockers":[]})";
  const std::string blocked = R"({"outcome":"blocked","summary":"no database","blockers":["sqlite missing"]})";
  // Longer than the 2000 bytes shown for an invalid report, so the last row can see both the cut
  // and the marker.
  const std::string prose(3000, 'p');
  const std::string marker(kTruncationMarker);
  struct Case {
    std::string name;
    std::string answer;
    // The repair's reply; none: the repair is not asked. A 500 fails it.
    std::optional<Reply> repair;
    bool want_error;
    std::string want;
  };
  // The rows follow the ways through Runtime::child after a successful run: accepted at once,
  // blocked at once, or repaired and judged again. In the failing repair the 400 ends the repair's
  // run, repairReport returns the worker's text unchanged, the second check rejects it, and that
  // text appears after kReportInvalid.
  const Case cases[] = {
      {"valid", completed, std::nullopt, false, completed},
      {"json fence kept as given", "```json\n" + completed + "\n```", std::nullopt, false,
       "```json\n" + completed + "\n```"},
      {"blocked needs no repair", blocked, std::nullopt, true, std::string(kReportBlocked) + blocked},
      {"plain fence repaired", "```\n" + completed + "\n```", Reply::Completion(completed), false, completed},
      {"repaired into blocked", "I could not finish.", Reply::Completion(blocked), true,
       std::string(kReportBlocked) + blocked},
      {"completed with blockers stays invalid", R"({"outcome":"completed","summary":"x","blockers":["y"]})",
       Reply::Completion(R"({"outcome":"completed","summary":"x","blockers":["y"]})"), true,
       std::string(kReportInvalid) + R"({"outcome":"completed","summary":"x","blockers":["y"]})"},
      {"repair fails: the worker's own answer shown", "All good, tests pass.",
       Reply::Json({{"error", {{"message", "down"}}}}, 400), true,
       std::string(kReportInvalid) + "All good, tests pass."},
      {"long repaired prose cut to 2000 bytes", "prose", Reply::Completion(prose), true,
       std::string(kReportInvalid) + prose.substr(0, 2000) + marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the recorded requests apart, so the counts below belong to
    // this row alone.
    ChildFixture f;
    // The lane is added even when no repair is expected, with no replies, so that an unwanted
    // repair request would be recorded and fail the count.
    f.gw.AddLane(Lane{.name = "repair",
                      .first_user = std::string(kRepairMarker),
                      .steps = c.repair ? std::vector<Reply>{*c.repair} : std::vector<Reply>{}});
    f.gw.AddLane(
        Lane{.name = "worker", .first_user = std::string(kWorkerMarker), .steps = {Reply::Completion(c.answer)}});
    const tools::Result r = f.rt->child(Context::Background(), "worker", R"({"task":"setup"})",
                                        platform::json::Value{{"role", "implementation"}, {"write", {"app.php"}}});
    EXPECT_EQ(r.IsError, c.want_error);
    EXPECT_EQ(resultText(r), c.want);
    ASSERT_EQ(f.gw.LaneRequests("worker").size(), 1u);
    const auto repairs = f.gw.LaneRequests("repair");
    // One repair at most, never retried, even when it failed.
    ASSERT_EQ(repairs.size(), c.repair ? 1u : 0u);
    if (!repairs.empty()) {
      const auto body = repairs[0].Json();
      // This is the repair's own token limit, set over the one copied from the worker's settings.
      EXPECT_EQ(body["max_tokens"], 2048);
      // A missing "tools" key and an empty list both count as no tools.
      EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body["tools"].dump();
      std::string first_user;
      for (const auto& m : body["messages"]) {
        if (m["role"] == "user") {
          first_user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
          break;
        }
      }
      // The role is searched for with its quotes, as the repair prompt writes it. This and the
      // next check need the content to be a plain string: in dumped JSON the quotes would be
      // escaped and neither text would be found.
      EXPECT_NE(first_user.find("\"implementation\""), std::string::npos) << first_user;
      EXPECT_NE(first_user.find(c.answer), std::string::npos);
    }
  }
}

// A tool that only has a name: what a child is offered is decided by name.
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::Definition Definition() const override {
    return {.Name = name_, .Description = name_, .Parameters = R"({"type":"object"})"};
  }
  // The scripted replies of the test that registers this tool call no tools, so the offer can be
  // checked without running one.
  platform::Result<tools::Result> Execute(const Context&, std::string_view) const override {
    return tools::Text(name_ + " ran");
  }

 private:
  std::string name_;
};

// Keeps the order of the request, so comparing the result with a list checks the order too. A
// request without "tools" gives an empty list.
std::vector<std::string> OfferedTools(const testkit::RecordedRequest& req) {
  std::vector<std::string> names;
  const auto body = req.Json();
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
  }
  return names;
}

// Content that is not a plain string is returned as its JSON text, and a request with no user
// message gives "".
std::string FirstUser(const testkit::RecordedRequest& req) {
  const auto body = req.Json();
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return "";
}

TEST(Child, OffersEachRoleItsToolsAndModel) {
  ChildFixture f;
  // Registered out of alphabetical order, while the expected lists below are sorted, so the test
  // also shows that the offer does not follow the order of registration.
  for (const char* name : {"terminal", "write", "bash", "read", "webfetch", "edit", "grep", "task", "glob"}) {
    ASSERT_TRUE(f.registry->Register(std::make_shared<NamedTool>(name)));
  }
  // The runtime is itself a tool, the "team" entry in the research list. The registry now owns it,
  // which would be a cycle if the runtime held the registry by more than a weak pointer.
  ASSERT_TRUE(f.registry->Register(f.rt));
  f.rt->WorkerModel = "small";
  const std::string done = R"({"outcome":"completed","summary":"done","blockers":[]})";
  // A QA child's first message holds the worker prompt as well as the QA one, so it contains the
  // text of both this lane and the worker lane. The count of one request per lane below shows
  // whether they were split correctly.
  f.gw.AddLane(Lane{.name = "qa", .first_user = "You are independent QA", .steps = {Reply::Completion(done)}});
  f.gw.AddLane(Lane{.name = "worker", .first_user = std::string(kWorkerMarker), .steps = {Reply::Completion(done)}});
  f.gw.AddLane(Lane{.name = "research", .first_user = "Research only", .steps = {Reply::Completion("Prose.")}});

  // A null task is enough here, since child reads the task only for workers.
  const tools::Result research = f.rt->child(Context::Background(), "research", "Find the queue docs", nullptr);
  EXPECT_FALSE(research.IsError);
  // Research answers are not reports: prose comes back unchanged.
  EXPECT_EQ(resultText(research), "Prose.");
  EXPECT_FALSE(f.rt->child(Context::Background(), "worker", "packet", platform::json::Value{{"role", "qa"}}).IsError);
  EXPECT_FALSE(f.rt->child(Context::Background(), "worker", "packet", platform::json::Value{{"role", "implementation"}})
                   .IsError);

  struct Case {
    std::string lane;
    std::vector<std::string> tools;
    std::string model;
  };
  // "terminal", "bash" and "task" are registered but appear in no list. QA is a worker without
  // "edit" and "write", and only research gets "team" and "webfetch". The model shows that
  // WorkerModel applies to both kinds of worker and leaves research on the runtime's own.
  const Case cases[] = {
      {"research", {"glob", "grep", "read", "team", "webfetch"}, "house"},
      {"worker", {"edit", "glob", "grep", "read", "write"}, "small"},
      {"qa", {"glob", "grep", "read"}, "small"},
  };
  for (const Case& c : cases) {
    const auto requests = f.gw.LaneRequests(c.lane);
    ASSERT_EQ(requests.size(), 1u) << c.lane;
    EXPECT_EQ(OfferedTools(requests[0]), c.tools) << c.lane;
    EXPECT_EQ(requests[0].Json()["model"], c.model) << c.lane;
    const std::string first = FirstUser(requests[0]);
    // The role's instructions open the first message; the work follows
    // after a blank line.
    EXPECT_TRUE(first.ends_with(c.lane == "research" ? "\n\nFind the queue docs" : "\n\npacket")) << first;
  }
}

TEST(ChildWorker, WritesOnlyItsFilesAndReportsToItsActivity) {
  ChildFixture f;
  auto ws = tools::NewWorkspace(f.dir.path());
  ASSERT_TRUE(ws);
  // The real write tool is used, so the files on disk show which calls went through.
  ASSERT_TRUE(f.registry->Register(tools::NewWriteTool(*ws)));
  std::mutex mu;
  std::vector<std::string> events;
  // Each event becomes one line of type and agent; only steps and tool results add a detail. The
  // lock guards events here and again when the checks read them.
  f.rt->OnActivity = [&](const std::string& type, const std::string& agent, const std::string&,
                         const platform::json::Value& data) {
    std::scoped_lock lock(mu);
    std::string line = type + " " + agent;
    if (type == "agent/step") line += " limit " + std::to_string(data["limit"].get<int>());
    if (type == "agent/toolResult") line += " " + data["output"].get<std::string>();
    events.push_back(line);
  };
  std::vector<std::string> reported;
  f.rt->OnTool = [&](const conversation::Block& call, const tools::Result& r) {
    reported.push_back(call.Name + " " + resultText(r));
  };
  const std::string done = R"({"outcome":"completed","summary":"wrote app.php","blockers":[]})";
  // One reply asks for two writes: app.php is in the task's write list and routes.php is not. The
  // second reply is the report that ends the run.
  f.gw.AddLane(Lane{.name = "worker",
                    .first_user = std::string(kWorkerMarker),
                    .steps = {Reply::Completion("",
                                                {{"w1", "write", R"({"path":"app.php","content":"<?php echo 1;"})"},
                                                 {"w2", "write", R"({"path":"routes.php","content":"x"})"}},
                                                nullptr, "tool_calls"),
                              Reply::Completion(done)}});

  // The activity must exist before child is called, because child looks it up in the context that
  // WithTeamObserver builds from it.
  auto activity = f.rt->startWorkerActivity(Context::Background(), "agent-7", "implementation", "setup", "");
  const tools::Result r = f.rt->child(WithTeamObserver(activity.ctx, activity.activity), "worker", "packet",
                                      platform::json::Value{{"role", "implementation"}, {"write", {"app.php"}}});
  activity.cancel();
  EXPECT_FALSE(r.IsError) << resultText(r);
  EXPECT_EQ(resultText(r), done);
  EXPECT_TRUE(std::filesystem::exists(f.dir.At("app.php")));
  EXPECT_FALSE(std::filesystem::exists(f.dir.At("routes.php")));
  // The refused write reaches OnTool as well, after the allowed one and with the scope message as
  // its result.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1], std::string("write ") + std::string(kWorkerWriteScope));

  std::scoped_lock lock(mu);
  // Steps carry the worker's cap (the turn's 10 steps); every event is the
  // worker's own.
  EXPECT_EQ(std::ranges::count(events, "agent/step agent-7 limit 10"), 2);
  EXPECT_EQ(std::ranges::count(events, "agent/toolResult agent-7 " + std::string(kWorkerWriteScope)), 1);
  for (const std::string& e : events) EXPECT_NE(e.find(" agent-7"), std::string::npos) << e;
}

TEST(ChildWorker, AFailedRunIsNotRepaired) {
  ChildFixture f;
  // The worker lane has no answer: every attempt gets a 500.
  f.gw.AddLane(Lane{.name = "repair", .first_user = std::string(kRepairMarker), .steps = {}});
  f.gw.AddLane(Lane{.name = "worker", .first_user = std::string(kWorkerMarker), .steps = {}});
  // A task without a role is accepted; it runs as an ordinary worker.
  const tools::Result r = f.rt->child(Context::Background(), "worker", "{}", platform::json::Value::object());
  EXPECT_TRUE(r.IsError);
  // The fixed text is expected here, not the gateway's error, which child does not pass on.
  EXPECT_EQ(resultText(r), kChildFailed);
  // The first try and two retries.
  EXPECT_EQ(f.gw.LaneRequests("worker").size(), 3u);
  // child returns on the run's error before it looks at any report, so no repair is asked for.
  EXPECT_TRUE(f.gw.LaneRequests("repair").empty());
}

}  // namespace
}  // namespace brevon::team
