/*
 * Checks how browser actions become command lines, how the automation program is located, and how
 * the runner deals with output, failures and leftover daemons. Shell scripts written into
 * temporary folders stand in for the real program, so no browser is needed. The command-building
 * and lookup tests compare returned values, while the runner tests start real processes and follow
 * them through /proc. The daemon tests first record the ids of what was started, then let the
 * owning runners go or the process exit, and finally poll until those ids are dead.
 */
#include "engine/tools/browser_runner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "engine/tools/process_tools_testing.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder that also makes executable scripts.
class TempFolder : public testing::TempDir {
 public:
  // The shebang lets the script be executed directly by path. The permissions call replaces the
  // file's mode, leaving read, write and execute for the owner alone.
  std::string Script(const std::string& rel, const std::string& body) const {
    std::string p = Write(rel, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST(BrowserArgs, CommandLinesPerAction) {
  // An empty refusal means the call must succeed and give want; otherwise want is ignored and the
  // error text must match exactly.
  struct Case {
    BrowserArgs args;
    std::vector<BrowserCommand> want;
    std::string refusal;
  };
  const std::string s = "-s=brevon-0123456789ab";
  const std::string focus(kBrowserFocusScript);
  // Empty optional values are not treated alike: fill without text still passes an empty last
  // argument, while screenshot without a target passes no argument at all.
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
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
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
  // Calls find their earlier session only by computing its name again, so the name must depend on
  // the root alone.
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
  // One level deeper, the six folders examined are f, e, d, c, b and a, so the walk stops just
  // before app.
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/app/a/b/c/d/e/f"}), std::nullopt);
  // playwright-core wins over playwright in the same folder; a folder named cli.js does not count.
  std::string core = t.Script("app/node_modules/playwright-core/cli.js", "");
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/app/a"}), core);
  fs::create_directories(t.path() + "/other/node_modules/playwright-core/cli.js");
  // The first start holds only a folder named cli.js, so the search moves up through its parents
  // and then goes on to the second start.
  EXPECT_EQ(LocalPlaywrightCLI({t.path() + "/other", t.path() + "/app"}), core);
}

// A cli.js planted in the working folder or above it is never run: the
// program is looked for only where the program itself is installed.
TEST(BrowserCommand, NeverFromTheWorkingFolder) {
  TempFolder t;
  t.Script("home/node_modules/playwright-core/cli.js", "");
  t.Script("home/project/node_modules/playwright/cli.js", "");
  fs::create_directories(t.path() + "/home/project/src");
  // The working folder belongs to the whole process, so it is put back before the expectations
  // run; otherwise later tests would start inside this tree.
  const fs::path before = fs::current_path();
  fs::current_path(t.path() + "/home/project/src");
  const std::vector<std::string> starts = PlaywrightSearchStarts();
  // The search path names a folder that was never created, so a playwright installed on the
  // machine's PATH cannot affect the outcome.
  auto found = ResolveBrowserCommand("", starts, t.path() + "/no-bin");
  fs::current_path(before);
  for (const std::string& start : starts) EXPECT_FALSE(start.starts_with(t.path())) << start;
  // Finding nothing is fine here, and so is a package near the test's own executable; what matters
  // is that no word of the command points into the temporary tree.
  if (found) {
    for (const std::string& word : *found) EXPECT_FALSE(word.starts_with(t.path())) << word;
  }
}

// Candidates are added from the lowest rank to the highest and the earlier ones stay in place, so
// each expectation also proves that the new one wins over those before it.
TEST(BrowserCommand, ResolutionOrder) {
  TempFolder t;
  const std::vector<std::string> no_starts;
  const std::string bin = t.path() + "/bin";
  fs::create_directories(bin);

  // A command of spaces counts as blank and starts the search instead of being run.
  auto r = ResolveBrowserCommand("  ", no_starts, bin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "browser: no browser automation CLI was found. Install it with `npm install -g playwright` (or add "
            "playwright-core to this project), then run `npx playwright install chromium` to fetch the browser.");

  std::string playwright = t.Script("bin/playwright", "");
  EXPECT_EQ(ResolveBrowserCommand("", no_starts, bin).value(), (std::vector<std::string>{playwright, "cli"}));
  std::string fake_cli = t.Script("bin/playwright-cli", "");
  // The standalone playwright-cli takes no leading "cli" word, unlike the other forms.
  EXPECT_EQ(ResolveBrowserCommand("", no_starts, "/nonexistent:" + bin).value(), (std::vector<std::string>{fake_cli}));

  std::string local = t.Script("proj/node_modules/playwright-core/cli.js", "");
  EXPECT_EQ(ResolveBrowserCommand("", {t.path() + "/proj"}, bin).value(),
            (std::vector<std::string>{"node", local, "cli"}));
  // An explicit command is returned as given, without a check that the file exists.
  EXPECT_EQ(ResolveBrowserCommand("/opt/pw", {t.path() + "/proj"}, bin).value(),
            (std::vector<std::string>{"/opt/pw", "cli"}));
}

TEST(ExecBrowserRunner, RunsTheCommandInTheFolderWithoutCredentials) {
  TempFolder t;
  ExecBrowserRunner runner;
  // The form ${NAME-unset} prints "unset" only if the variable is absent, not if it is empty, so
  // this tells removal from blanking.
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
  // Output is trimmed before the reason is added after a blank line. In the last case $$ is the
  // script's own shell, so the runner sees a death by signal rather than an exit code.
  const Case cases[] = {
      {"exit 2", "exit status 2"},
      {"echo '  partial  '; exit 1", "partial\n\nexit status 1"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    ExecBrowserRunner runner;
    runner.Command = t.Script("fail", c.body);
    // Without a "-s=" argument the run is booked under the session named "default".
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
  // The script would sleep for 30 seconds, so returning within 5 shows that the deadline ended the
  // run. The reason is then the context's error, not "signal: killed".
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run.output, "started\n\ncontext deadline exceeded");
}

// Stands in for the automation program: "open" leaves a detached daemon
// behind, in a process session of its own, with a helper whose
// environment is cleared as the browser's helpers rewrite theirs. Asked
// to stop, the daemon ends its helper as the real one closes its browser.
constexpr const char* kFakeDaemonProgram =
    R"sh(if [ "$3" = open ]; then
  setsid sh -c 'env -i sleep 300 & trap "kill $!; exit" TERM; wait' </dev/null >/dev/null 2>&1 &
fi
echo ok)sh";
// A daemon that dies on the request and leaves its helper behind.
constexpr const char* kCarelessDaemonProgram =
    R"sh(setsid sh -c 'env -i sleep 300 & exec sleep 300' </dev/null >/dev/null 2>&1 &
echo ok)sh";

bool ProcessLives(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain parentheses, so the last one is sought; the state letter
  // stands two characters after it. In "42 (sh) S 1" the parenthesis is at index 6 and the S at 8.
  // An ended process has no stat file, which leaves the string empty and gives false.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Polls the process table until `pred` holds or ten seconds pass.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The predicate is tested before the clock, so it runs at least once and may run many times.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Kills what a failed test left running.
struct KillOnExit {
  std::vector<int> pids;
  // A failed ASSERT returns from the test at once, so the cleanup has to sit in a destructor.
  ~KillOnExit() {
    for (int pid : pids) {
      if (ProcessLives(pid)) ::kill(pid, SIGKILL);
    }
  }
};

TEST(ExecBrowserRunner, SessionEndsWithItsLastRunner) {
  TempFolder t;
  const std::string program = t.Script("daemon", kFakeDaemonProgram);
  const std::string session = "brevon-owned";
  auto first = std::make_unique<ExecBrowserRunner>();
  auto second = std::make_unique<ExecBrowserRunner>();
  first->Command = second->Command = program;

  // The script receives "cli", the session and the action as $1 to $3, so this call starts the
  // daemon and the later snapshot does not.
  ASSERT_EQ(first->Run(platform::Context::Background(), t.path(), {"-s=" + session, "open", "http://h/"}).output, "ok");
  KillOnExit guard;
  // The daemon and its helper, which is found without the owner's entry.
  ASSERT_TRUE(Eventually([&] { return BrowserSessionProcesses(session).size() == 2; }));
  // The ids are kept because the helper can be found only through its daemon: once that is gone, a
  // lookup by session would miss a surviving helper.
  guard.pids = BrowserSessionProcesses(session);
  EXPECT_TRUE(BrowserSessionProcesses("brevon-other").empty());

  ASSERT_EQ(second->Run(platform::Context::Background(), t.path(), {"-s=" + session, "snapshot"}).output, "ok");
  // The second runner became an owner merely by running in the session, so the count drops from 2
  // to 1 and nothing is stopped.
  first.reset();
  for (int pid : guard.pids) EXPECT_TRUE(ProcessLives(pid)) << "another runner still uses the session";

  // The count reaches zero and the session is ended. SIGTERM goes only to the daemon, whose parent
  // is outside the session's processes; its trap then kills the helper.
  second.reset();
  EXPECT_TRUE(Eventually([&] {
    return std::none_of(guard.pids.begin(), guard.pids.end(), ProcessLives) && BrowserSessionProcesses(session).empty();
  }));
}

TEST(ExecBrowserRunner, SessionEndsWhenTheProgramExits) {
  TempFolder t;
  const std::string program = t.Script("daemon", kCarelessDaemonProgram);
  const std::string pid_file = t.path() + "/pids";
  // The statement runs in a child process, so the ids come back through a file. The file is closed
  // by hand because std::exit does not destroy local objects and buffered text would be lost.
  // SIGTERM ends this daemon but not its helper, which the exit handler still remembers and kills
  // after its five-second wait.
  EXPECT_EXIT(
      {
        // Never destroyed: only the exit can end its session.
        static auto* runner = new ExecBrowserRunner();
        runner->Command = program;
        (void)runner->Run(platform::Context::Background(), t.path(), {"-s=brevon-left", "open", "http://h/"});
        if (!Eventually([] { return BrowserSessionProcesses("brevon-left").size() == 2; })) std::exit(2);
        std::ofstream out(pid_file);
        for (int pid : BrowserSessionProcesses("brevon-left")) out << pid << "\n";
        out.close();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  KillOnExit guard;
  std::ifstream in(pid_file);
  for (int pid = 0; in >> pid;) guard.pids.push_back(pid);
  // With an empty list the check below would pass without testing anything.
  ASSERT_EQ(guard.pids.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return std::none_of(guard.pids.begin(), guard.pids.end(), ProcessLives); }));
}

}  // namespace
}  // namespace brevon::tools
