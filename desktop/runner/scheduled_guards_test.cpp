#include "desktop/runner/scheduled_guards.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/safety/audit/approval.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/json/json.h"
#include <string>
#include <vector>

namespace brevon::runner {
namespace {

class NoTurns : public audit::Transcript {
 public:
  std::vector<audit::Turn> Turns() const override { return {}; }
};

// The innermost guard of a chain: answers every call it is asked with the
// same fixed text and remembers which tools reached it.
class Innermost : public agent::Guard {
 public:
  platform::Result<agent::Verdict> Permit(const platform::Context&, std::string_view tool, std::string_view, bool,
                                          const audit::Transcript&) override {
    std::scoped_lock lock(mu);
    asked.emplace_back(tool);
    return agent::Verdict::Refuse("base decided");
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

struct Call {
  std::string tool;
  std::string args;
  bool read_only = false;
  // "" (allowed unasked), "base" (the inner guard answered) or the refusal.
  std::string want;
};

const std::string kWrite = std::string(kScheduledNoWriteText);
const std::string kCommand = std::string(kScheduledNoWriteCommandText);

void Check(agent::Guard& guard, Innermost& base, const std::vector<Call>& calls) {
  NoTurns transcript;
  for (const Call& c : calls) {
    base.asked.clear();
    auto got = guard.Permit(platform::Context::Background(), c.tool, c.args, c.read_only, transcript);
    ASSERT_TRUE(got.has_value()) << c.tool << " " << c.args;
    if (c.want == "base") {
      EXPECT_EQ(*got, agent::Verdict::Refuse("base decided")) << c.tool << " " << c.args;
      EXPECT_EQ(base.asked, std::vector<std::string>{c.tool});
    } else {
      EXPECT_EQ(*got, c.want.empty() ? agent::Verdict::Run() : agent::Verdict::Refuse(c.want))
          << c.tool << " " << c.args;
      EXPECT_TRUE(base.asked.empty()) << c.tool << " " << c.args;
    }
  }
}

TEST(ScheduledNoWriteGuard, RefusesEveryWayOfWritingAndPassesReadsOn) {
  auto base = std::make_shared<Innermost>();
  ScheduledNoWriteGuard guard(base);
  Check(guard, *base,
        {
            {"write", R"({"path":"a.txt","content":"x"})", false, kWrite},
            {"edit", R"({"path":"a.txt","old":"a","new":"b"})", false, kWrite},
            {"project_files_write", R"({"name":"n.csv","content":"a"})", false, kWrite},
            {"bash", R"({"command":"rm -rf x"})", false, kCommand + "\"rm\" is not a recognised read-only command"},
            {"bash", R"({"command":"ls -la && cat a.txt"})", false, "base"},
            {"bash", R"({"command":"echo hi > notes.txt"})", false, kCommand + "redirects output to a file"},
            {"bash", "not json", false, kCommand + "the arguments could not be read, so the command is unknown"},
            // A call its caller marked read-only is left to the base.
            {"bash", R"({"command":"rm -rf x"})", true, "base"},
            {"terminal", R"({"action":"start","command":"npm run dev"})", false,
             kCommand + "npm run is not a recognised read-only subcommand"},
            {"terminal", R"({"action":" Launch ","command":"rm -rf x"})", false,
             kCommand + "\"rm\" is not a recognised read-only command"},
            {"terminal", R"({"action":"start"})", false, kCommand + "no command was given"},
            {"terminal", R"({"action":"start","command":"cat server.log"})", false, "base"},
            {"terminal", R"({"action":"output","id":"t1"})", false, "base"},
            {"terminal", R"({"action":"stop","id":"t1","command":"rm -rf x"})", false, "base"},
            {"read", R"({"path":"a.txt"})", true, "base"},
            {"browser", R"({"action":"click","ref":"e3"})", false, "base"},
        });
}

// A task folder, opened, with nothing written yet.
class OpenFolder {
 public:
  OpenFolder() : folder(TaskFolder::Open(tmp.path()).value()) {}
  tools::testing::TempDir tmp;
  std::shared_ptr<TaskFolder> folder;
};

TEST(ScheduledFileGuard, LetsTheConfinedWritesThroughUnasked) {
  OpenFolder ws;
  auto base = std::make_shared<Innermost>();
  ScheduledFileGuard guard(base, ws.folder);
  Check(guard, *base,
        {
            {"write", R"({"path":"a.txt","content":"x"})", false, ""},
            {"edit", R"({"path":"a.txt","old":"a","new":"b"})", false, ""},
            {"bash", R"({"command":"ls -la && cat a.txt"})", false, "base"},
            {"bash", R"({"command":"touch made.txt"})", false, "base"},
            {"project_files_write", R"({"name":"n.csv","content":"a"})", false, "base"},
        });
}

// The ways a write task's commands reached outside its folder.
TEST(ScheduledFileGuard, RefusesCommandsThatChangeThingsOutsideTheFolder) {
  OpenFolder ws;
  auto base = std::make_shared<Innermost>();
  ScheduledFileGuard guard(base, ws.folder);
  NoTurns transcript;
  for (std::string command :
       {"cp -t .. notes.txt", "CDPATH=/ cd tmp && touch x", "touch /tmp/escaped", "cp notes.txt ../notes.txt",
        "git config core.fsmonitor 'touch /tmp/x'", "echo x > ../out.txt"}) {
    platform::json::Value args = platform::json::Value::object();
    args["command"] = command;
    base->asked.clear();
    auto got = guard.Permit(platform::Context::Background(), "bash", platform::json::Encode(args), false, transcript);
    ASSERT_TRUE(got.has_value()) << command;
    EXPECT_FALSE(got->runs()) << command;
    EXPECT_TRUE(got->refusal.starts_with(kScheduledOutsideCommandText)) << command << ": " << got->refusal;
    EXPECT_TRUE(base->asked.empty()) << command;
  }
}

TEST(ScheduledFileGuard, RunningAFileTheTaskWroteAsksThePerson) {
  OpenFolder ws;
  ws.folder->NoteWritten("x.js");
  ws.folder->NoteWritten("bin/run.sh");
  auto base = std::make_shared<Innermost>();
  ScheduledFileGuard guard(base, ws.folder);
  NoTurns transcript;
  struct Case {
    std::string command;
    bool asks;
  } cases[] = {
      {"node x.js", true},         {"node ./x.js", true},
      {"sh < 'bin/run.sh'", true}, {"ls && " + ws.tmp.path() + "/bin/run.sh", true},
      {"node other.js", false},
  };
  for (const Case& c : cases) {
    auto got =
        guard.Permit(platform::Context::Background(), "terminal",
                     R"({"action":"start","command":)" + platform::json::Encode(platform::json::Value(c.command)) + "}",
                     false, transcript);
    if (c.asks) {
      ASSERT_FALSE(got.has_value()) << c.command;
      EXPECT_NE(platform::As<audit::ApprovalRequired>(got.error()), nullptr) << c.command;
    } else {
      EXPECT_TRUE(got.has_value()) << c.command;
    }
  }
}

// A test runner, a package script or a build runs files of the folder that
// the command does not name: package.json, conftest.py. Once the task has
// changed something, the code they run may be the task's.
TEST(ScheduledFileGuard, RunningProjectCodeAfterAChangeAsksThePerson) {
  struct Case {
    std::string command;
    bool asks;
  } cases[] = {
      {"npm test", true},
      {"CI=1 python3 -m pytest -q", true},
      {"ls && timeout 60 go test ./...", true},
      {"mkdir -p out && cp notes.txt out/ && git add out", false},
      {"ls -la && cat notes.txt", false},
  };
  for (const Case& c : cases) {
    for (bool changed : {false, true}) {
      OpenFolder ws;
      if (changed) ws.folder->NoteWritten("package.json");
      auto base = std::make_shared<Innermost>();
      ScheduledFileGuard guard(base, ws.folder);
      NoTurns transcript;
      platform::json::Value args = platform::json::Value::object();
      args["command"] = c.command;
      auto got = guard.Permit(platform::Context::Background(), "bash", platform::json::Encode(args), false, transcript);
      if (changed && c.asks) {
        ASSERT_FALSE(got.has_value()) << c.command;
        EXPECT_NE(platform::As<audit::ApprovalRequired>(got.error()), nullptr) << c.command;
      } else {
        ASSERT_TRUE(got.has_value()) << c.command << ": " << got.error().message();
        EXPECT_EQ(base->asked.size(), 1u) << c.command;
      }
    }
  }
  // A command that may change files counts as a change for the next one.
  OpenFolder ws;
  auto base = std::make_shared<Innermost>();
  ScheduledFileGuard guard(base, ws.folder);
  NoTurns transcript;
  auto touched =
      guard.Permit(platform::Context::Background(), "bash", R"({"command":"touch made.txt"})", false, transcript);
  ASSERT_TRUE(touched.has_value()) << touched.error().message();
  EXPECT_EQ(base->asked, std::vector<std::string>{"bash"});
  auto tested = guard.Permit(platform::Context::Background(), "bash", R"({"command":"npm test"})", false, transcript);
  EXPECT_FALSE(tested.has_value()) << tested->refusal;
}

TEST(ScheduledMCPGuard, LetsOnlyTheSelectedToolsThroughUnasked) {
  auto base = std::make_shared<Innermost>();
  ScheduledMCPGuard guard(base, {"mail__send", "crm__lookup"});
  Check(guard, *base,
        {
            {"mail__send", R"({"to":"a@b.c"})", false, ""},
            {"crm__lookup", "{}", false, ""},
            {"mail__delete", "{}", false, "base"},
            {"Mail__send", "{}", false, "base"},
            {"mail__send ", "{}", false, "base"},
        });
}

TEST(ScheduledGuardChain, WrapsThePermissionGuardAsTheRequestAsks) {
  struct Case {
    std::string name;
    turns::TurnRequest request;
    bool folder_open;  // the runner opened the task's folder
    std::vector<Call> calls;
  };
  auto scheduled = [](bool writes, bool plan, std::vector<std::string> mcp) {
    turns::TurnRequest r;
    r.Scheduled = true;
    r.Auto = true;
    r.ScheduledFileWrites = writes;
    r.PlanMode = plan;
    r.ScheduledMCP = !mcp.empty();
    r.ScheduledMCPTools = std::move(mcp);
    return r;
  };
  const std::string write = R"({"path":"a.txt","content":"x"})";
  const std::string rm = R"({"command":"rm -rf x"})";
  Case cases[] = {
      {"chat turn", turns::TurnRequest{}, false, {{"write", write, false, "base"}, {"bash", rm, false, "base"}}},
      {"no writes",
       scheduled(false, false, {}),
       false,
       {{"write", write, false, kWrite}, {"mail__send", "{}", false, "base"}}},
      {"writes",
       scheduled(true, false, {}),
       true,
       {{"write", write, false, ""}, {"bash", R"({"command":"touch made.txt"})", false, "base"}}},
      {"no writes, connected tools",
       scheduled(false, false, {"mail__send"}),
       false,
       {{"mail__send", "{}", false, ""},
        {"write", write, false, kWrite},
        {"bash", rm, false, kCommand + "\"rm\" is not a recognised read-only command"}}},
      {"writes, connected tools",
       scheduled(true, false, {"mail__send"}),
       true,
       {{"mail__send", "{}", false, ""}, {"edit", "{}", false, ""}, {"mail__delete", "{}", false, "base"}}},
      // Plan mode's policy refuses every change by itself.
      {"plan",
       scheduled(false, true, {"mail__send"}),
       false,
       {{"write", write, false, "base"}, {"mail__send", "{}", false, "base"}, {"bash", rm, false, "base"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<Innermost>();
    OpenFolder ws;
    auto chain = ScheduledGuardChain(base, c.request, c.folder_open ? ws.folder : nullptr);
    Check(*chain, *base, c.calls);
  }
}

}  // namespace
}  // namespace brevon::runner
