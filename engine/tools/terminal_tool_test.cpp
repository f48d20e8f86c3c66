/*
 * Runs the terminal tool against real shells in temporary directories. The tests call Execute with
 * JSON arguments through a small helper and compare the result's text, exit code and error flag.
 * They cover the action words, the refusals, a terminal's life across two tools sharing a manager,
 * confinement of unapproved commands, and the published definition. The life-cycle test depends on
 * its order, because terminal ids are counted up by the shared manager.
 */
#include "engine/tools/terminal_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/tools/call_context.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/json/json.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TextOf;

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function; value_or
// then lets the test go on with an empty result.
Result Exec(const TerminalTool& tool, const platform::json::Value& args,
            const platform::Context& ctx = platform::Context::Background()) {
  auto r = tool.Execute(ctx, platform::json::Encode(args));
  EXPECT_TRUE(r.has_value());
  return r.value_or(Result{});
}

TEST(TerminalTool, ActionWords) {
  struct Case {
    std::string given;
    std::string action;
  };
  const Case cases[] = {
      {"Run", "start"}, {" LAUNCH ", "start"}, {"start", "start"}, {"kill", "stop"}, {"terminate", "stop"},
      {"Stop", "stop"}, {"logs", "output"},    {"read", "output"}, {"list", "list"}, {"Restart", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTerminalAction(c.given), c.action) << c.given;

  TempDir dir;
  auto tool = NewTerminalTool(dir.workspace(), "/bin/sh", nullptr);
  // The message quotes the word as given, capital included, not its lowered form.
  Result r = Exec(*tool, {{"action", "Restart"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(TextOf(r), "terminal: unknown action \"Restart\". Use start, list, output, or stop.");
}

TEST(TerminalTool, ErrorResults) {
  TempDir dir;
  auto tool = NewTerminalTool(dir.workspace(), "/bin/sh", nullptr);
  struct Case {
    platform::json::Value args;
    std::string text;
  };
  // Each case stops at a different step. The last one also lacks an id, yet reports the bad tail,
  // because decoding comes before any look at the action or id.
  const Case cases[] = {
      {{{"action", "start"}, {"command", "  "}}, "terminal: a command is required to start a terminal."},
      {{{"action", "start"}, {"command", "true"}, {"cwd", "../elsewhere"}},
       "terminal: tools: \"../elsewhere\" is outside the workspace"},
      {{{"action", "start"}, {"command", "true"}, {"cwd", "missing"}},
       "terminal: chdir " + dir.path() + "/missing: no such file or directory"},
      {{{"action", "output"}}, "terminal: no terminal id was given. Use the list action to see open terminals"},
      {{{"action", "stop"}, {"id", "term-7"}},
       "terminal: no background terminal named \"term-7\". Use the list action to see open terminals"},
      {{{"action", "output"}, {"tail", "many"}},
       "terminal: the arguments were not valid JSON: json: cannot unmarshal string into Go struct field .tail of type "
       "int64"},
  };
  for (const auto& c : cases) {
    Result r = Exec(*tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_EQ(TextOf(r), c.text) << c.args.dump();
  }
  // Calls Execute directly because Exec encodes a JSON value and so could not send broken text.
  auto bad = tool->Execute(platform::Context::Background(), "{");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(TextOf(*bad).starts_with("terminal: the arguments were not valid JSON: "));
}

TEST(TerminalTool, StartReadStopAcrossTools) {
  TempDir dir;
  // Creates "sub" so that it can serve as the working directory below.
  dir.Write("sub/keep", "");
  testing::ScopedEnv key("QUARNEL_API_KEY", "secret");
  auto manager = NewTerminals();
  auto tool = NewTerminalTool(dir.workspace(), "/bin/sh", manager);

  // The padded cwd is trimmed before it is resolved. The command ends within the default wait, so
  // its code 3 makes the start itself an error.
  Result r = Exec(*tool, {{"action", "start"}, {"command", "pwd; printenv QUARNEL_API_KEY; exit 3"}, {"cwd", " sub "}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_TRUE(TextOf(r).starts_with("Started term-1 in sub. It exited before returning with code 3.")) << TextOf(r);

  r = Exec(*tool, {{"action", "start"}, {"command", "echo ok"}, {"cwd", "."}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.ExitCode, 0);

  // A later turn builds a new tool around the same manager and sees both.
  auto later = NewTerminalTool(dir.workspace(), "/bin/sh", manager);
  r = Exec(*later, {{"action", "logs"}, {"id", " term-1 "}, {"offset", nullptr}});
  // The 5 is "/sub" plus the newline from pwd. The count leaves no room for a value from printenv,
  // which would have added 7 characters, so the variable did not reach the shell.
  EXPECT_EQ(TextOf(r), "term-1 \u00b7 exited 3 \u00b7 output characters 0-" + std::to_string(dir.path().size() + 5) +
                           " of " + std::to_string(dir.path().size() + 5) + ".\n\n" + dir.path() + "/sub");
  // Reading a failed command's output is a success in itself: the code 3 is reported, but only
  // start turns it into an error.
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.ExitCode, 3);
  r = Exec(*later, {{"action", "read"}, {"id", "term-1"}, {"offset", 3}, {"tail", 1}});
  EXPECT_TRUE(TextOf(r).find("output characters 3-") != std::string::npos) << TextOf(r);

  auto start = std::chrono::steady_clock::now();
  // A wait of -5 falls back to 750ms. The sleep outlasts that, so the call returns with the
  // terminal running; the 700ms bound below leaves some slack.
  r = Exec(*later, {{"action", "launch"}, {"command", "echo serving; sleep 30"}, {"wait_ms", -5}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);  // the default start wait
  EXPECT_FALSE(r.IsError);
  EXPECT_FALSE(r.ExitCode.has_value());
  EXPECT_NE(TextOf(r).find("It is still running."), std::string::npos);

  r = Exec(*later, {{"action", "list"}});
  EXPECT_NE(TextOf(r).find("- term-3 \u00b7 running \u00b7 echo serving; sleep 30 \u00b7 "), std::string::npos);
  // A list is plain text not built from one terminal's snapshot, so it has no exit code or
  // duration.
  EXPECT_FALSE(r.ExitCode.has_value());
  EXPECT_EQ(r.DurationMs, 0);

  // This is term-3 because the earlier tool's two starts used the same manager.
  r = Exec(*later, {{"action", "kill"}, {"id", "term-3"}, {"wait_ms", 3000}});
  EXPECT_EQ(TextOf(r), "Stopped term-3.");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.IsError);
  // Nothing is left to stop: two commands exited and the third was stopped above.
  EXPECT_EQ(manager->StopAll(), 0);
}

// A background command that runs on the policy's word alone is fenced in
// like a bash command; one a person approved is not.
TEST(TerminalTool, UnaskedStartsRunConfined) {
  TempDir outer;
  const std::string root = outer.path() + "/ws";
  // Gives cp a file to copy; without it, finding no copy outside would prove nothing.
  outer.Write("ws/f", "data\n");
  auto tool = NewTerminalTool(NewWorkspace(root).value(), "/bin/sh", NewTerminals());
  tool->WithSandbox(platform::sandbox::ForWorkspace(root));

  const platform::Context unasked = WithUnasked(platform::Context::Background());
  Result r =
      Exec(*tool, {{"action", "start"}, {"command", "touch ../outside; cp -t .. f; touch inside"}, {"wait_ms", 10000}},
           unasked);
  // With ";" between the commands the shell reports the last one's code, so 0 shows only that the
  // write inside worked. The file checks below settle the other two.
  EXPECT_EQ(r.ExitCode, 0) << TextOf(r);
  EXPECT_FALSE(std::filesystem::exists(outer.path() + "/outside"));
  EXPECT_FALSE(std::filesystem::exists(outer.path() + "/f"));
  EXPECT_TRUE(std::filesystem::exists(root + "/inside"));

  // The same tool without the unasked mark now creates the file, which shows that confinement kept
  // it away before. It must come second, as it leaves "outside" behind.
  r = Exec(*tool, {{"action", "start"}, {"command", "touch ../outside"}, {"wait_ms", 10000}});
  EXPECT_EQ(r.ExitCode, 0) << TextOf(r);
  EXPECT_TRUE(std::filesystem::exists(outer.path() + "/outside"));
}

TEST(TerminalTool, Definition) {
  TempDir dir;
  auto tool = NewTerminalTool(dir.workspace(), "/bin/sh", nullptr);
  // The null passed above was replaced by a fresh manager.
  ASSERT_NE(tool->manager(), nullptr);
  auto def = tool->Definition();
  EXPECT_EQ(def.Name, "terminal");
  EXPECT_FALSE(def.ReadOnly);
  // Parsing also proves that the hand-written schema literal is valid JSON.
  auto params = platform::json::Parse(def.Parameters).value();
  EXPECT_EQ(params["required"], platform::json::Value::array({"action"}));
  EXPECT_EQ(params["properties"]["action"]["enum"], platform::json::Value::array({"start", "list", "output", "stop"}));
  EXPECT_EQ(params["properties"]["offset"]["type"], "integer");
}

}  // namespace
}  // namespace brevon::tools
