#include "engine/tools/browser_runner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/tools/process_tools_testing.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder that also makes executable scripts.
class TempFolder : public testing::TempDir {
 public:
  std::string Script(const std::string& rel, const std::string& body) const {
    std::string p = Write(rel, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST(BrowserArgs, CommandLinesPerAction) {
  struct Case {
    BrowserArgs args;
    std::vector<BrowserCommand> want;
    std::string refusal;
  };
  const std::string s = "-s=brevon-0123456789ab";
  const std::string focus(kBrowserFocusScript);
  const Case cases[] = {
      {{.action = "open", .url = "http://localhost:3000"}, {{s, "open", "http://localhost:3000"}}, ""},
      {{.action = "goto", .url = "https://example.com/"}, {{s, "goto", "https://example.com/"}}, ""},
      {{.action = "click", .ref = "e12"}, {{s, "click", "e12"}}, ""},
      {{.action = "fill", .ref = "e3", .text = "hello"}, {{s, "fill", "e3", "hello"}}, ""},
      {{.action = "fill", .ref = "e3"}, {{s, "fill", "e3", ""}}, ""},
      // The program types into the focused element only: the ref is focused first.
      {{.action = "type", .ref = "e3", .text = "abc"}, {{s, "eval", focus, "e3"}, {s, "type", "abc"}}, ""},
      {{.action = "press", .key = "Enter"}, {{s, "press", "Enter"}}, ""},
      {{.action = "snapshot"}, {{s, "snapshot"}}, ""},
      {{.action = "console"}, {{s, "console"}}, ""},
      {{.action = "requests"}, {{s, "requests"}}, ""},
      {{.action = "close"}, {{s, "close"}}, ""},
      {{.action = "screenshot"}, {{s, "screenshot"}}, ""},
      {{.action = "screenshot", .target = "e7"}, {{s, "screenshot", "e7"}}, ""},
      {{.action = "click"}, {}, "ref is required for click; take a snapshot first"},
      {{.action = "fill", .text = "x"}, {}, "ref is required for fill; take a snapshot first"},
      {{.action = "type"}, {}, "ref is required for type; take a snapshot first"},
      {{.action = "press"}, {}, "key is required for press"},
      {{.action = "hover"}, {}, "unknown action \"hover\""},
  };
  for (const auto& c : cases) {
    auto got = BuildBrowserCommands("brevon-0123456789ab", c.args);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.args.action << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args.action;
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
}

TEST(BrowserArgs, SessionNamePerWorkspace) {
  std::string a = BrowserSessionName("/home/u/project");
  EXPECT_EQ(a, BrowserSessionName("/home/u/project"));
  EXPECT_NE(a, BrowserSessionName("/home/u/other"));
  // SHA-256 of "abc" begins ba7816bf8f01.
  EXPECT_EQ(BrowserSessionName("abc"), "brevon-ba7816bf8f01");
}

TEST(BrowserCommand, LocalPackageFoundFromNestedFolders) {
  TempFolder t;
  std::string cli = t.Script("app/node_modules/playwright/cli.js", "");
  fs::create_directories(t.path() + "/app/a/b/c/d/e/f");
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/app/a/b/c/d/e"}), cli);  // the sixth folder up is app
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/app/a/b/c/d/e/f"}), std::nullopt);
  // playwright-core wins over playwright in the same folder; a folder named cli.js does not count.
  std::string core = t.Script("app/node_modules/playwright-core/cli.js", "");
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/app/a"}), core);
  fs::create_directories(t.path() + "/other/node_modules/playwright-core/cli.js");
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/other", t.path() + "/app"}), core);
}

// A cli.js planted in the working folder or above it is never run: the
// program is looked for only where the program itself is installed.
TEST(BrowserCommand, NeverFromTheWorkingFolder) {
  TempFolder t;
  t.Script("home/node_modules/playwright-core/cli.js", "");
  t.Script("home/project/node_modules/playwright/cli.js", "");
  fs::create_directories(t.path() + "/home/project/src");
  const fs::path before = fs::current_path();
  fs::current_path(t.path() + "/home/project/src");
  const std::vector<std::string> starts = PlaywrightSearchStarts();
  auto found = ResolveBrowserCommand("", starts, t.path() + "/no-bin");
  fs::current_path(before);
  for (const std::string& start : starts) EXPECT_FALSE(start.starts_with(t.path())) << start;
  if (found) {
    for (const std::string& word : *found) EXPECT_FALSE(word.starts_with(t.path())) << word;
  }
}

TEST(BrowserCommand, ResolutionOrder) {
  TempFolder t;
  const std::vector<std::string> no_starts;
  const std::string bin = t.path() + "/bin";
  fs::create_directories(bin);

  auto r = ResolveBrowserCommand("  ", no_starts, bin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "browser: no browser automation CLI was found. Install it with `npm install -g playwright` (or add "
            "playwright-core to this project), then run `npx playwright install chromium` to fetch the browser.");

  std::string playwright = t.Script("bin/playwright", "");
  EXPECT_EQ(ResolveBrowserCommand("", no_starts, bin).value(), (std::vector<std::string>{playwright, "cli"}));
  std::string fake_cli = t.Script("bin/playwright-cli", "");
  EXPECT_EQ(ResolveBrowserCommand("", no_starts, "/nonexistent:" + bin).value(), (std::vector<std::string>{fake_cli}));

  std::string local = t.Script("proj/node_modules/playwright-core/cli.js", "");
  EXPECT_EQ(ResolveBrowserCommand("", {t.path() + "/proj"}, bin).value(),
            (std::vector<std::string>{"node", local, "cli"}));
  EXPECT_EQ(ResolveBrowserCommand("/opt/pw", {t.path() + "/proj"}, bin).value(),
            (std::vector<std::string>{"/opt/pw", "cli"}));
}

TEST(ExecBrowserRunner, RunsTheCommandInTheFolderWithoutCredentials) {
  TempFolder t;
  ExecBrowserRunner runner;
  runner.Command = t.Script(
      "fake", R"sh(echo "args: $*"; echo "dir: $(pwd)"; echo "key: ${QUARNEL_API_KEY-unset}"; echo "other: $OTHER")sh");
  runner.Env = {"QUARNEL_API_KEY=secret", "OTHER=kept", "PATH=/usr/bin:/bin"};
  auto run = runner.Run(platform::Context::Background(), t.path(), {"-s=brevon-x", "open", "http://h/"});
  EXPECT_FALSE(run.error.has_value());
  EXPECT_EQ(run.output, "args: cli -s=brevon-x open http://h/\ndir: " + t.path() + "\nkey: unset\nother: kept");
}

TEST(ExecBrowserRunner, FailuresCarryTheOutputAndTheReason) {
  TempFolder t;
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exit 2", "exit status 2"},
      {"echo '  partial  '; exit 1", "partial\n\nexit status 1"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    ExecBrowserRunner runner;
    runner.Command = t.Script("fail", c.body);
    auto run = runner.Run(platform::Context::Background(), t.path(), {"close"});
    EXPECT_EQ(run.output, c.want) << c.body;
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->message(), c.want);
  }

  ExecBrowserRunner slow;
  slow.Command = t.Script("slow", "echo started; sleep 30");
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto run = slow.Run(ctx, t.path(), {"snapshot"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run.output, "started\n\ncontext deadline exceeded");
}

}  // namespace
}  // namespace brevon::tools
