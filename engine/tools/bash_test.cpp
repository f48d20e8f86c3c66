/*
 * Checks the bash tool by running real commands in temporary workspaces and comparing the exact
 * text, exit code and error flag. Args builds the JSON, Exec runs it and insists on a Result, and
 * the tests read that Result's text. The cases cover bad arguments, time limits, cancellation,
 * background children, output bounds, environments and confinement. Several depend on timing, so
 * their upper limits are far looser than the expected run time to allow for a busy machine.
 */
#include "engine/tools/bash.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "engine/tools/bound.h"
#include "engine/tools/call_context.h"
#include "engine/tools/output.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TextOf;

// Leaves `timeout_ms` out entirely when none is given, so an absent limit and an explicit 0 can be
// tested apart.
std::string Args(const std::string& command, std::optional<int64_t> timeout_ms = std::nullopt) {
  platform::json::Value v = {{"command", command}};
  if (timeout_ms) v["timeout_ms"] = *timeout_ms;
  return platform::json::Encode(v);
}

// Execute reports every outcome as a Result, so an error here is itself a test failure. The empty
// fallback lets the test carry on and report instead of crashing.
Result Exec(const BashTool& tool, const std::string& args,
            const platform::Context& ctx = platform::Context::Background()) {
  auto r = tool.Execute(ctx, args);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Result{});
}

TEST(BashTool, ExactResults) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  struct Case {
    std::string command;
    std::string text;
    int exit_code;
  };
  // "echo hi" gives three newlines: one from echo and two that set off the status line. Blank-only
  // output becomes "(no output)", while blanks after real text are kept. A shell killed by a
  // signal has no exit status of its own and reports -1.
  const Case cases[] = {
      {"echo hi", "hi\n\n\nCommand exited 0.", 0},
      {"exit 3", "(no output)\n\nCommand exited 3.", 3},
      {"false | true", "(no output)\n\nCommand exited 1.", 1},  // pipefail
      {"echo out; echo err >&2; printf '  \\n'", "out\nerr\n  \n\n\nCommand exited 0.", 0},
      {"printf '\\n\\n  '", "(no output)\n\nCommand exited 0.", 0},
      {"pwd", dir.path() + "\n\n\nCommand exited 0.", 0},
      {"kill -KILL $$", "(no output)\n\nCommand exited -1.", -1},
  };
  for (const auto& c : cases) {
    Result r = Exec(*tool, Args(c.command));
    EXPECT_EQ(TextOf(r), c.text) << c.command;
    EXPECT_EQ(r.ExitCode, c.exit_code) << c.command;
    EXPECT_EQ(r.IsError, c.exit_code != 0) << c.command;
    EXPECT_EQ(r.Omitted.Kind, "none");
    ASSERT_EQ(r.Content.size(), 1u);
  }
}

TEST(BashTool, ArgumentProblems) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  struct Case {
    std::string args;
    std::string prefix;
  };
  // A wrong type, a fraction for an integer and a non-object all count as invalid JSON. An absent
  // command parses well and fails only at the later check for a blank one.
  const Case cases[] = {
      {"not json", "bash: the arguments were not valid JSON: "},
      {R"({"command": 5})", "bash: the arguments were not valid JSON: json: cannot unmarshal number"},
      {R"({"command": "ls", "timeout_ms": 1.5})", "bash: the arguments were not valid JSON: "},
      {"[]", "bash: the arguments were not valid JSON: "},
      {R"({"command": "  \n"})", "bash: a command is required."},
      {R"({"other": "x"})", "bash: a command is required."},
  };
  for (const auto& c : cases) {
    Result r = Exec(*tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_TRUE(TextOf(r).starts_with(c.prefix)) << c.args << " -> " << TextOf(r);
    // No command ran, so there is no exit code, unlike a time-out, which sets -1.
    EXPECT_FALSE(r.ExitCode.has_value());
  }
  // Keys match without regard to case.
  EXPECT_EQ(TextOf(Exec(*tool, R"({"COMMAND": "echo hi"})")), "hi\n\n\nCommand exited 0.");
}

TEST(BashTool, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  auto start = std::chrono::steady_clock::now();
  Result r = Exec(*tool, Args("sleep 600", 100));
  // Ended by the limit, long before the command would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  EXPECT_EQ(TextOf(r), "(no output)\n\nCommand timed out after 100ms.");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.IsError);

  // A child that ignores SIGTERM and keeps sleeping is gone too. The limit
  // leaves a busy machine time to start the child before it strikes.
  r = Exec(*tool, Args("trap '' TERM; sleep 600 & echo $!; wait", 3000));
  EXPECT_TRUE(TextOf(r).ends_with("Command timed out after 3s.")) << TextOf(r);
  // The command prints the child's process id first, so atoi reads it from the start of the text
  // and stops at the newline. It gives 0 when no number is there, which the next check catches.
  const int child = std::atoi(TextOf(r).c_str());
  ASSERT_GT(child, 0) << TextOf(r);
  EXPECT_TRUE(testing::GoneWithin(child, 1min));
}

TEST(BashTool, DeadlinesAndCancellation) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  // The caller's deadline counts as a time-out; the text names the tool's own
  // limit, the default for 0 or a negative value and at most 10 minutes.
  struct Case {
    std::optional<int64_t> timeout_ms;
    std::string status;
  };
  const Case cases[] = {
      {std::nullopt, "Command timed out after 1m0s."}, {0, "Command timed out after 1m0s."},
      {-5, "Command timed out after 1m0s."},           {3600000, "Command timed out after 10m0s."},
      {1500, "Command timed out after 1.5s."},
  };
  for (const auto& c : cases) {
    // At 200 ms the caller's deadline comes before every limit in the table, the shortest being
    // 1500 ms. Each case therefore ends quickly while its text still shows the limit the tool
    // chose.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
    Result r = Exec(*tool, Args("sleep 30", c.timeout_ms), ctx);
    EXPECT_EQ(TextOf(r), "(no output)\n\n" + c.status);
    EXPECT_EQ(r.ExitCode, -1);
  }

  // A cancelled turn stops the command: exit code -1, not a time-out.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancels on the first output, which proves that the command had started and that output arrives
  // while it still runs.
  auto observed = WithOutputObserver(ctx, [cancel = cancel](std::string_view, std::string_view) { cancel(); });
  Result r = Exec(*tool, Args("echo go; sleep 30"), observed);
  EXPECT_EQ(TextOf(r), "go\n\n\nCommand exited -1.");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.IsError);
}

TEST(BashTool, BackgroundWorkSurvivesANormalExit) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  auto start = std::chrono::steady_clock::now();
  Result r = Exec(*tool, Args("sleep 30 & echo started; echo $! >pid"));
  // The background sleep inherits the output pipe and keeps it open for 30 s. The call returns
  // early because it waits only the short drain time once the shell has ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(TextOf(r), "started\n\n\nCommand exited 0.");
  EXPECT_EQ(r.ExitCode, 0);
  // The command runs in the workspace root, so its relative `pid` file lands in the temporary
  // folder. The id goes to a file to keep it out of the compared text.
  int pid = std::stoi(platform::fs::ReadFile(dir.path() + "/pid").value_or("0"));
  EXPECT_TRUE(testing::Alive(pid));
  ::kill(pid, SIGKILL);
}

TEST(BashTool, LongOutputIsCutLikeTheWholeText) {
  TempDir dir;
  auto tool = NewBashTool(dir.workspace());
  struct Case {
    std::string command;
    std::string whole;
  };
  std::string accented;
  for (int i = 0; i < 30001; ++i) accented += i % 7 == 0 ? "\xc3\xa9" : "ab";  // 2-byte characters at odd places
  // The second text is 30001 pieces of two bytes, 60002 in all, so both cases exceed the 36864
  // bytes that head and tail keep together.
  const Case cases[] = {
      {"head -c 100000 /dev/zero | tr '\\0' x", std::string(100000, 'x')},
      {"for i in $(seq 0 30000); do if [ $((i % 7)) = 0 ]; then printf '\\303\\251'; else printf ab; fi; done",
       accented},
  };
  for (const auto& c : cases) {
    std::string live;
    size_t largest = 0;
    auto ctx =
        WithOutputObserver(platform::Context::Background(), [&](std::string_view chunk, std::string_view stream) {
          EXPECT_EQ(stream, "combined");
          live.append(chunk);
          largest = std::max(largest, chunk.size());
        });
    Result r = Exec(*tool, Args(c.command), ctx);
    // Delivers what the observer may still hold back, so it must come before `live` is compared.
    FlushOutputObserver(ctx);
    // The tool bounds its output as it streams, without holding it whole. Cutting the complete
    // text with BoundText must give the same head, tail and count.
    auto want = BoundText(c.whole, 32768, 4096);
    EXPECT_EQ(TextOf(r), JoinNotice(want.Text, want.Omitted) + "\n\nCommand exited 0.");
    EXPECT_EQ(r.Omitted, want.Omitted);
    EXPECT_EQ(live, c.whole);
    EXPECT_LE(largest, 8192u);
  }
  Result r = Exec(*tool, Args("head -c 100000 /dev/zero | tr '\\0' x"));
  // 100000 bytes less a head of 32768 and a tail of 4096 leaves 63136 omitted.
  EXPECT_TRUE(TextOf(r).ends_with("\n\n(63136 bytes omitted.)\n\nCommand exited 0."));
}

TEST(BashTool, EnvironmentWithoutTheProgramsCredentials) {
  TempDir dir;
  testing::ScopedEnv key("QUARNEL_API_KEY", "secret-key");
  testing::ScopedEnv model("QUARNEL_MODEL", "some-model");
  testing::ScopedEnv marker("BREVON_TEST_MARKER", "visible");
  auto tool = NewBashTool(dir.workspace());
  // printenv exits 1 for a variable that is not set, so the code shows that the key is absent and
  // not merely empty.
  EXPECT_EQ(TextOf(Exec(*tool, Args("printenv QUARNEL_API_KEY"))), "(no output)\n\nCommand exited 1.");
  EXPECT_EQ(TextOf(Exec(*tool, Args("printenv QUARNEL_MODEL BREVON_TEST_MARKER"))),
            "some-model\nvisible\n\n\nCommand exited 0.");

  // An empty list is an empty environment: only what bash sets for itself.
  tool->WithEnvironment({});
  // The filter drops the variables bash sets by itself. grep exits 1 when no line is left, and the
  // closing `true` keeps that from becoming the command's exit code.
  Result r = Exec(*tool, Args("env | grep -v -E '^(PWD|SHLVL|_)=' ; true"));
  EXPECT_EQ(TextOf(r), "(no output)\n\nCommand exited 0.");

  // The setter returns the same tool. The key is removed even from a list that names it
  // explicitly, which the next line shows by printing "none".
  EXPECT_EQ(tool->WithEnvironment({"ONLY=1", "QUARNEL_API_KEY=x"}).get(), tool.get());
  EXPECT_EQ(TextOf(Exec(*tool, Args("echo \"$ONLY${QUARNEL_API_KEY-none}\""))), "1none\n\n\nCommand exited 0.");
}

// A caller that runs commands on the program's behalf hands them a narrower
// environment for that call only; the tool's own stays for other calls.
TEST(BashTool, CallEnvironmentReplacesTheToolsForThatCall) {
  TempDir dir;
  testing::ScopedEnv marker("BREVON_TEST_MARKER", "visible");
  auto tool = NewBashTool(dir.workspace());
  const platform::Context narrowed =
      WithCommandEnvironment(platform::Context::Background(), {"ONLY=1", "QUARNEL_API_KEY=x"});
  EXPECT_EQ(TextOf(Exec(*tool, Args("echo \"$ONLY${BREVON_TEST_MARKER-none}${QUARNEL_API_KEY-none}\""), narrowed)),
            "1nonenone\n\n\nCommand exited 0.");
  // The narrowed list has no PWD, yet both the shell and its variable show the root, because
  // Execute sets it for a call's own environment.
  EXPECT_EQ(TextOf(Exec(*tool, Args("pwd -L; echo \"$PWD\""), narrowed)),
            dir.workspace().Root() + "\n" + dir.workspace().Root() + "\n\n\nCommand exited 0.");
  // The same tool without the narrowed context sees the inherited variables again, so nothing of
  // that call was stored.
  EXPECT_EQ(TextOf(Exec(*tool, Args("echo \"${ONLY-none}$BREVON_TEST_MARKER\""))),
            "nonevisible\n\n\nCommand exited 0.");
}

// A call that runs on the policy's word alone runs in the sandbox, where only the workspace is writable;
// the same command approved by a person is not.
TEST(BashTool, UnaskedCallsRunConfined) {
  TempDir outer;
  const std::string root = outer.path() + "/ws";
  outer.Write("ws/f", "data\n");
  auto tool = std::make_shared<BashTool>(NewWorkspace(root).value(), "/bin/bash", 10s);
  tool->WithSandbox(platform::sandbox::ForWorkspace(root));

  const platform::Context unasked = WithUnasked(platform::Context::Background());
  // The parts are joined by `;`, so the exit code is that of the last one, the permitted write
  // inside. Whether the two outside writes were stopped is judged by the missing files.
  Result r = Exec(*tool, Args("touch ../outside; cp -t .. f; touch inside"), unasked);
  EXPECT_EQ(r.ExitCode, 0) << TextOf(r);
  EXPECT_FALSE(std::filesystem::exists(outer.path() + "/outside"));
  EXPECT_FALSE(std::filesystem::exists(outer.path() + "/f"));
  EXPECT_TRUE(std::filesystem::exists(root + "/inside"));

  // Without the unasked mark the same tool, sandbox still set, writes outside the workspace.
  r = Exec(*tool, Args("touch ../outside"));
  EXPECT_EQ(r.ExitCode, 0) << TextOf(r);
  EXPECT_TRUE(std::filesystem::exists(outer.path() + "/outside"));
}

TEST(BashTool, MissingWorkspaceRoot) {
  // A workspace can be made for a folder that does not exist; the failure comes only when the
  // command is started there, so the result has no exit code.
  auto ws = NewWorkspace("/no/such/workspace/root").value();
  Result r = Exec(*NewBashTool(ws), Args("echo hi"));
  EXPECT_EQ(TextOf(r), "bash: could not run the command: chdir /no/such/workspace/root: no such file or directory");
  EXPECT_TRUE(r.IsError);
  EXPECT_FALSE(r.ExitCode.has_value());
}

TEST(BashTool, Definition) {
  TempDir dir;
  auto def = NewBashTool(dir.workspace())->Definition();
  EXPECT_EQ(def.Name, "bash");
  EXPECT_FALSE(def.ReadOnly);
  EXPECT_FALSE(def.DeferLoad);
  auto params = platform::json::Parse(def.Parameters).value();
  // Only `command` is required, so calls that give no reason or limit stay valid against the
  // schema.
  EXPECT_EQ(params["required"], platform::json::Value::array({"command"}));
  EXPECT_EQ(params["properties"]["timeout_ms"]["type"], "integer");
  EXPECT_EQ(params["properties"]["reason"]["description"],
            "Explain why this exact command is needed for the user request. This is not user authorization.");
}

}  // namespace
}  // namespace brevon::tools
