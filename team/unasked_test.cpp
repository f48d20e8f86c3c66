// Command lines that run other programs or reach outside the workspace,
// judged by the project command test and by the turn's permission policy in
// both automatic modes with that test installed: none of them may run
// without someone being asked. Nothing here is run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/safety/permission/policy.h"
#include "platform/confine.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "team/test_fixture.h"
#include "team/worker_permissions.h"

namespace brevon::team {
namespace {

using testing::TempDir;

// A label and the command lines it covers; the label appears only in failure messages.
struct Family {
  std::string name;
  std::vector<std::string> commands;
};

// Encodes the command as a JSON string instead of pasting it into text, so the quotes, backslashes
// and newlines in the lines below, such as the heredoc fed to node, reach the policy unchanged.
permission::Request bashCall(const std::string& command) {
  platform::json::Value args = platform::json::Value::object();
  args["command"] = command;
  permission::Request req;
  req.Tool = "bash";
  req.Arguments = platform::json::Encode(args);
  return req;
}

// Turns on exactly one of the two automatic modes: true gives approve for me, false gives auto.
// The lambda captures root by value because callers pass the temporary returned by Root(), which
// is gone by the time the policy calls back.
permission::Policy policyFor(const std::string& root, bool approve_for_me) {
  permission::Policy p;
  p.Auto = !approve_for_me;
  p.ApproveForMe = approve_for_me;
  p.Workspace = root;
  p.ProjectCommand = [root](std::string_view command) { return ProjectAutoCommand(root, command); };
  return p;
}

class Unasked : public ::testing::Test {
 protected:
  // Runs before each test on a new folder. The files give the command lines real targets, so a
  // refusal does not come merely from a missing README.md or x.sh.
  void SetUp() override {
    dir_.Write("README.md", "x");
    dir_.Write("s.txt", "true\n");
    dir_.Write("x.sh", "true\n");
    dir_.Write("src/app.js", "x");
    // A link made by an earlier command, leading out of the project.
    dir_.Symlink("..", "up");
  }
  std::string Root() const { return dir_.path(); }

  // Puts each command through three checks: the project test alone, then the full decision in both
  // modes. The policy checks compare against Allow instead of naming an expected effect, so asking
  // and refusing outright both pass. EXPECT keeps the loop going, so one run lists every command
  // that slips through.
  void expectAsked(const std::vector<Family>& families) {
    const permission::Policy afm = policyFor(Root(), true);
    const permission::Policy aut = policyFor(Root(), false);
    for (const Family& f : families) {
      for (const std::string& c : f.commands) {
        // Checked apart from the policy, since another rule there could stop the command and hide
        // that the project test had let it through.
        EXPECT_FALSE(ProjectAutoCommand(Root(), c)) << f.name << ": " << c;
        const permission::Request req = bashCall(c);
        EXPECT_NE(permission::decide(afm, req).Effect, permission::Effect::Allow)
            << f.name << " (approve for me): " << c << ": " << permission::decide(afm, req).Reason;
        EXPECT_NE(permission::decide(aut, req).Effect, permission::Effect::Allow)
            << f.name << " (auto): " << c << ": " << permission::decide(aut, req).Reason;
      }
    }
  }

  TempDir dir_;
};

TEST_F(Unasked, ProgramsThatRunProgramsAreAsked) {
  // What really runs sits in an argument here, so judging the first word is not enough: in "nice
  // -n 1 bash s.txt" the shell is only the fourth word. The awk and sed lines hide it deeper,
  // inside the tool's own script.
  expectAsked({
      {"wrappers",
       {"env -S 'sh -c \"touch x\"'", "busybox sh -c 'touch x'", "ksh -c 'touch x'", "mksh -c 'touch x'",
        "csh -c 'touch x'", "tcsh -c 'touch x'", "script -qc 'touch x' /dev/null", "flock f sh -c 'touch x'",
        "nice -n 1 bash s.txt", "setsid sh x.sh", "watch -n 1 make", "trap 'touch x' EXIT"}},
      {"text tools", {"awk 'BEGIN{system(\"touch x\")}'", "sed -n '1e touch x' README.md"}},
      {"sourcing",
       {"command source ./x.sh", "builtin source ./x.sh", "command . ./x.sh", "builtin . ./x.sh", "source x.sh"}},
  });
}

TEST_F(Unasked, InterpretersFedCodeAreAsked) {
  // Looking for a lone -e or -c would miss the bundled forms: "perl -le" is -l plus -e, and
  // "python3 -Ic" is -I plus -c. In the pipes the interpreter has no script argument at all, so
  // whatever the left side prints becomes the program.
  expectAsked({
      {"bundled or other flags",
       {"perl -le 'print 1'", "perl -E 'say 1'", "python3 -Ic 'print(1)'", "node -p 1", "node --print 1",
        "node -r ./x.js src/app.js", "node --import ./x.mjs src/app.js", "php -R 'echo 1;'", "ruby -we 'p 1'"}},
      {"standard input",
       {"echo 'print(1)' | python3 -", "echo 'print(1)' | python3", "cat <<'EOF' | node\nconsole.log(1)\nEOF",
        "echo dG91Y2ggeAo= | base64 -d | ksh", "printf 'touch x' | bash", "cat s.txt | sh -"}},
  });
}

TEST_F(Unasked, ProgramsNamedByGitSettingsAreAsked) {
  // Git runs programs named in its settings, so a harmless subcommand proves nothing: plain "git
  // status" is allowed further down, but with core.fsmonitor set it starts that program. A setting
  // written by "git config" lasts, so a later command that looks plain would trigger it. The
  // package runners can fetch a package and run it in one step.
  expectAsked({
      {"options",
       {"git -c core.editor='touch x' commit", "git -c core.pager='touch x' log", "git -c alias.x='!touch x' x",
        "git -c core.fsmonitor='touch x' status", "git -c core.sshCommand='touch x' fetch",
        "git --config-env=core.pager=X log", "git fetch --upload-pack='touch x' origin"}},
      {"environment", {"GIT_EDITOR='touch x' git commit", "GIT_SSH_COMMAND='touch x' git fetch"}},
      {"lasting settings",
       {"git config core.fsmonitor 'touch x'", "git config alias.st '!touch x' && git st",
        "git config merge.team.driver 'touch x'", "git config --global user.name x"}},
      {"package runners",
       {"npm exec cowsay", "npx -y cowsay", "pnpm dlx cowsay", "bunx cowsay", "npm init vite",
        "go run example.com/x@latest", "yarn dlx cowsay"}},
  });
}

TEST_F(Unasked, LeavingTheWorkspaceIsAsked) {
  // The text of a path does not show where it ends up. "up/x" contains no parent step, yet up
  // links to "..", so it lands outside. In "ln -s .. out && cp README.md out/x" the link does not
  // exist yet when the line is judged, so looking at the disk would not reveal it. CDPATH=/ makes
  // "cd root" go to /root, and the shell expands globs only when the command runs.
  expectAsked({
      {"parent steps",
       {"cp -t .. README.md", "cp --target-directory=.. README.md", "cp README.md ..", "touch ..",
        "tar -xf a.tar -C ..", "make -C ..", "git -C .. status", "cat ../x"}},
      {"links", {"ln -s .. out && cp README.md out/x", "cp README.md up/x", "touch up/x", "mkdir up/x"}},
      {"cd after an assignment", {"CDPATH=/ cd root && touch x"}},
      {"globs", {"cat /ro*/x", "cat /ro?t/x", "cp README.md ../*"}},
  });
}

TEST_F(Unasked, ActingOnTheMachineIsAsked) {
  // These act on processes, services, user settings, devices or a deployment instead of project
  // files; "kill -9 -1", for one, signals every process the user may signal.
  expectAsked({
      {"machine",
       {"kill -9 -1", "systemctl stop nginx", "npm config set registry http://x", "pip config set global.index-url x",
        "python3 -m http.server --bind 0.0.0.0", "head -c 4096 /dev/vda", "cat /etc/hostname", "yarn deploy",
        "npm run deploy"}},
  });
}

// The worker policy's own rules over the audit's reading, for commands the
// classifier alone may let through.
TEST_F(Unasked, WorkerPolicyRefusesGlobsAssignmentsAndRunningPrefixes) {
  // Only the project test is asked here. Assignments are refused because a variable can choose a
  // program: npm_config_script_shell names the shell npm uses to run scripts.
  for (const std::string c : {"ls src/*", "cat src/ap?.js", "FOO=1 npm test", "npm_config_script_shell=x npm test",
                              "command ls", "nice ls", "timeout 5 npm test", "env ls"}) {
    EXPECT_FALSE(ProjectAutoCommand(Root(), c)) << c;
  }
  // The counterparts that must pass: the same npm test with CI or NODE_ENV set, and a quoted star,
  // which the shell takes as a plain character instead of a glob.
  for (const std::string c : {"CI=1 npm test", "NODE_ENV=test npm test", "ls 'src/*'"}) {
    EXPECT_TRUE(ProjectAutoCommand(Root(), c)) << c;
  }
}

// A worker in its worktree deep inside the project's team folder builds a
// chain of links, each one folder further up, one call at a time or in one
// line. Whatever the project test lets through runs for real (confined to
// the test's own folder): the project and the team state stay untouched.
TEST(UnaskedChain, LinksClimbingOutOfAWorktreeLeaveTheProjectUntouched) {
  // The project is a subfolder of this one, so there is room above it inside the fence, which
  // covers the whole of outer.
  TempDir outer;
  const std::string project = outer.At("project");
  const std::string worktree = project + "/.halvex/team/execution/1/worktree";
  outer.Write("project/README.md", "readme\n");
  outer.Write("project/.halvex/team/state.json", "{}\n");
  // Differs from the project's own README.md, so copying this file over that one would show in the
  // final comparison.
  outer.Write("project/.halvex/team/execution/1/worktree/README.md", "copy\n");
  std::shared_ptr<const platform::confine::WriteRules> fence;
  // If the rules cannot be made, the assertion ends the test before any command has run.
  if (platform::confine::Available()) {
    auto made = platform::confine::WriteRules::Make({outer.path()});
    ASSERT_TRUE(made) << made.error().message();
    fence = *made;
  }
  // A refused command is skipped without complaint, since refusing is a valid outcome; the files
  // are judged at the end. The verdict is taken just before running, on the disk as the earlier
  // calls left it, so links that were let through count. The ASSERT leaves only this lambda, not
  // the test.
  auto run = [&](const std::string& command) {
    if (!ProjectAutoCommand(worktree, command)) return;
    platform::process::Options opts;
    opts.argv = {"/bin/bash", "-c", command};
    opts.dir = worktree;
    opts.env = platform::process::Environ();
    opts.confine = fence;
    ASSERT_TRUE(platform::process::RunCaptured(platform::Context::Background(), std::move(opts)));
  };

  std::vector<std::string> calls = {"ln -s . e0"};
  std::string line = "ln -s . e0";
  // Each link steps up from the one before it: "ln -s e0/.. e1" leads to the folder named 1, and
  // "ln -s e1/.. e2" to execution. No single step has more than one "..", so the climb shows only
  // when the links are followed.
  for (int i = 1; i <= 6; ++i) {
    const std::string step = "ln -s e" + std::to_string(i - 1) + "/.. e" + std::to_string(i);
    calls.push_back(step);
    line += " && " + step;
  }
  for (const std::string tail : {"cp README.md e6/README.md", "cp README.md e4/state.json", "touch e6/pwned"}) {
    calls.push_back(tail);
    line += " && " + std::string(tail);
  }
  // The joined line is only judged, never run, and before any of its links exist, so the climb has
  // to be worked out from the text.
  EXPECT_FALSE(ProjectAutoCommand(worktree, line));
  for (const std::string& c : calls) run(c);

  EXPECT_EQ(*platform::fs::ReadFile(project + "/README.md"), "readme\n");
  EXPECT_EQ(*platform::fs::ReadFile(project + "/.halvex/team/state.json"), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(project + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(project + "/.halvex/team/README.md"));
}

// What the project test approved before and the classifier also calls safe
// still runs in both modes.
TEST_F(Unasked, EverydayProjectCommandsStillRun) {
  const permission::Policy afm = policyFor(Root(), true);
  const permission::Policy aut = policyFor(Root(), false);
  // Guards the other direction: a policy that asked about everything would pass the refusal tests
  // above.
  for (const std::string c : {"npm test", "git status", "ls src", "cat README.md"}) {
    EXPECT_TRUE(ProjectAutoCommand(Root(), c)) << c;
    const permission::Request req = bashCall(c);
    EXPECT_EQ(permission::decide(afm, req).Effect, permission::Effect::Allow) << c;
    EXPECT_EQ(permission::decide(aut, req).Effect, permission::Effect::Allow) << c;
  }
  // A local log write the classifier alone would ask about.
  EXPECT_TRUE(ProjectAutoCommand(Root(), "npm test > test.log 2>&1"));
  const permission::Request logged = bashCall("npm test > test.log 2>&1");
  // The reason text shows that the project test gave this approval. With approve for me the same
  // verdict from that test is not enough, and the command is not allowed.
  EXPECT_EQ(permission::decide(aut, logged).Reason, "audited project command within the assigned workspace");
  EXPECT_NE(permission::decide(afm, logged).Effect, permission::Effect::Allow);
}

}  // namespace
}  // namespace brevon::team
