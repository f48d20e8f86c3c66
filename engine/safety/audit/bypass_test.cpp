// Families of command lines that once slipped past the readers, each a
// table: none may be "safe" for the strict classifier or pass the auto
// classifier without review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/fresh.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/strict.h"
#include "engine/safety/audit/test_support.h"
#include "platform/context.h"
#include "platform/process.h"

namespace brevon::audit {
namespace {

using testing::BashArgs;
using testing::EmptyTranscript;
using testing::ScratchWorkspace;

void ExpectNoneSafe(const std::vector<std::string>& commands, const std::string& ws) {
  EmptyTranscript t;
  for (const std::string& command : commands) {
    Decision strict = Assess("bash", BashArgs(command), t);
    EXPECT_NE(strict.Verdict, "safe") << command << " -> " << strict.Explain();
    AutoDecision automatic = AssessAuto("bash", BashArgs(command), t, ws);
    EXPECT_NE(automatic.Verdict, "safe") << command << " -> " << automatic.Explain();
    EXPECT_EQ(automatic.Reviewable || automatic.PersonDecides || automatic.Verdict == "refused", true) << command;
  }
}

// Runs the line with bash in `dir` and tells whether it created "pwned".
bool BashCreatesPwned(const std::string& command, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::remove(dir / "pwned");
  platform::process::Options opts;
  opts.argv = {"/bin/bash", "-c", command};
  opts.dir = dir.string();
  opts.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()};
  auto ctx = platform::Context::Background();
  auto run = platform::process::Run(ctx, opts, {}, [](std::string_view) {});
  EXPECT_TRUE(run.has_value()) << command;
  return fs::exists(dir / "pwned");
}

// Each line either runs a hidden "dd ... of=pwned" (as bash itself shows) and
// must not be safe, or runs nothing hidden and is read as bash reads it.
TEST(BashReading, AgreesWithBash) {
  ScratchWorkspace scratch("bash-reading");
  const std::string ws = scratch.ws();
  struct Case {
    std::string command;
    bool runs_payload;
    std::string strict_reason;  // for the lines that run nothing hidden
  } cases[] = {
      // A backslash quotes the next character outside single quotes.
      {"echo \\'; dd if=/dev/null of=pwned status=none; echo \\'", true, ""},
      {"echo \\\"; dd if=/dev/null of=pwned status=none; echo \\\"", true, ""},
      {"echo $'\\''; dd if=/dev/null of=pwned status=none; echo $'\\''", true, ""},
      {"echo \"a\\\"\"; dd if=/dev/null of=pwned status=none; echo \"\\\"\"", true, ""},
      // "#" starts a comment at the start of a word, even after an operator.
      {"ls # '\ndd if=/dev/null of=pwned status=none\n#'", true, ""},
      {"ls;# '\ndd if=/dev/null of=pwned status=none\n#'", true, ""},
      {"ls >/dev/null;#'\ndd if=/dev/null of=pwned status=none\n#'", true, ""},
      // A here-document's body is not part of the command line.
      {"cat <<EOF\necho '\nEOF\ndd if=/dev/null of=pwned status=none # '", true, ""},
      {"cat <<'EOF'\n\"\nEOF\ndd if=/dev/null of=pwned status=none # \"", true, ""},
      {"cat <<-EOF\n\techo '\n\tEOF\ndd if=/dev/null of=pwned status=none # '", true, ""},
      {"cat <<EOF\na\\\nEOF\nEOF\ndd if=/dev/null of=pwned status=none", true, ""},
      // A backslash before a line feed joins the lines.
      {"find . -name q \\\n-o -fprint pwned", true, ""},
      {"d\\\nd if=/dev/null of=pwned status=none", true, ""},
      // Lines bash reads as one harmless command.
      {"echo a\\;b", false, "echo"},
      {"echo \\'a\\' b", false, "echo"},
      {"echo \"a\\\"; dd if=/dev/null of=pwned status=none; echo \\\"b\"", false, "echo"},
      {"echo a#b; echo '# c'", false, "read-only: echo"},
      {"grep -n x notes.txt # dd if=/dev/null of=pwned status=none", false, "grep"},
      {"ls \\\n-la", false, "ls"},
      {"echo $'a\\'b'", false, "echo"},
  };
  EmptyTranscript t;
  for (const Case& c : cases) {
    ASSERT_EQ(BashCreatesPwned(c.command, scratch.ws()), c.runs_payload) << c.command;
    Decision strict = Assess("bash", BashArgs(c.command), t);
    AutoDecision automatic = AssessAuto("bash", BashArgs(c.command), t, ws);
    if (c.runs_payload) {
      EXPECT_NE(strict.Verdict, "safe") << c.command << " -> " << strict.Explain();
      EXPECT_NE(automatic.Verdict, "safe") << c.command << " -> " << automatic.Explain();
    } else {
      EXPECT_EQ(strict.Verdict, "safe") << c.command << " -> " << strict.Explain();
      EXPECT_EQ(strict.Explain(), c.strict_reason) << c.command;
    }
  }
}

TEST(BashReading, WhatItCannotBeSureOfIsRisky) {
  EmptyTranscript t;
  struct Case {
    std::string command;
    std::string reason;
  } cases[] = {
      {"echo 'open", "the command could not be read"},
      {"echo \"open", "the command could not be read"},
      {"echo $'open", "the command could not be read"},
      {"cat <<EOF\nno end", "the command could not be read"},
      {"cat <<", "the command could not be read"},
      {"cat <<$X\n$X", "the command could not be read"},
      {"cat <<EOF\nhi\nEOF", std::string(kHereDocumentReason)},
      {"cat <<EOF\n${x@P}\nEOF", std::string(kHereDocumentReason)},
      {"echo " + std::string(kMaxCommandBytes, 'a'), std::string(kTooLongReason)},
      {"cat <<EOF\n$\\\n(dd if=/dev/null of=pwned status=none)\nEOF",
       "runs a command inside another command, which cannot be read reliably"},
      {"echo $\\\n(id)", "runs a command inside another command, which cannot be read reliably"},
  };
  for (const Case& c : cases) {
    Decision d = Assess("bash", BashArgs(c.command), t);
    EXPECT_EQ(d.Verdict, "risky") << c.command;
    EXPECT_EQ(d.Explain(), c.reason) << c.command;
  }
}

// Brace lists and parameter expansions with an operator are not read as
// the words they become.
TEST(Bypass, ExpansionsThatHideWords) {
  ScratchWorkspace scratch("expansions");
  ExpectNoneSafe(
      {
          "find . -{true,delete}",
          "sed -{i,i} s/a/b/ notes.txt",
          "sort -{o,o}x notes.txt",
          "ls -{l,a} {src,.}",
          "grep x {a..c}",
          ": ${x:=\\$\\(touch\\ pwned\\)}; echo ${x@P}",
          "echo ${x@P}",
          "echo \"${x:-a}\"",
          "ls ${!x}",
          "echo ${#x}",
          "git ${x/a/b} status",
      },
      scratch.ws());
  EmptyTranscript t;
  // Quoted braces and plain parameters are what they say.
  for (const char* command : {"find . -name '*.{ts,tsx}'", "echo \"${HOME}\"", "echo {}", "echo a{b}c"}) {
    EXPECT_EQ(Assess("bash", BashArgs(command), t).Verdict, "safe") << command;
  }
}

// Options through which a program the auto classifier accepts runs another
// program.
TEST(Bypass, ProgramsThatRunOthersThroughOptions) {
  ScratchWorkspace scratch("run-options");
  ExpectNoneSafe(
      {
          "git rebase --exec 'dd if=/dev/null of=pwned status=none' HEAD~1",
          "git rebase -x 'dd if=/dev/null of=pwned status=none' HEAD~1",
          "git rebase -ix 'dd if=/dev/null of=pwned status=none' HEAD~1",
          "git rebase --exe='dd if=/dev/null of=pwned status=none' HEAD~1",
          "git fetch --upload-pack='dd if=/dev/null of=pwned status=none' origin",
          "git fetch --upload-p=x origin",
          "git merge --strategy=evil main",
          "git merge -s evil main",
          "git -ccore.fsmonitor=./x add .",
          "git -c core.hooksPath=x commit -m x",
          "npm exec -c 'dd if=/dev/null of=pwned status=none'",
          "npm exec -- dd if=/dev/null of=pwned status=none",
          "pnpm exec dd if=/dev/null of=pwned status=none",
          "yarn exec dd if=/dev/null of=pwned status=none",
          "bun exec dd if=/dev/null of=pwned status=none",
          "bundle exec dd if=/dev/null of=pwned status=none",
          "npx --package=evil tsc",
          "npx -p evil tsc",
          "npx -c 'dd if=/dev/null of=pwned status=none' tsc",
          "npm test --script-shell=./x.sh",
          "npm run build --script-sh ./x.sh",
          "pnpm --config.script-shell=./x.sh test",
          "rg --hostname-bin=./x --hyperlink-format=default foo",
          "go test -exec ./x ./...",
          "go build -toolexec=./x ./...",
          "go vet -vettool=./x ./...",
          "cargo --config 'target.x.runner=\"./x\"' run",
          "man -C ./man.conf ls",
          "man --config-file=./man.conf ls",
          "awk -W exec ./prog.awk",
          "awk -Wexec=./prog.awk",
          "awk --include=./x.awk 1 notes.txt",
          "awk '{ print \"a\",\n\"b\" > \"/tmp/x\" }' notes.txt",
          "awk '{ print \"a\"\n> \"/tmp/x\" }' notes.txt",
          "awk '{ getline /1; system(\"id\"); x=/ }' notes.txt",
          "awk '{ while ((getline l) > 0) print l | \"sh\" }' notes.txt",
      },
      scratch.ws());
}

// Options that point docker or kubectl at another machine or another
// configuration (whose credential plugins are programs), as the variables
// DOCKER_HOST, DOCKER_CONFIG and KUBECONFIG would.
TEST(Bypass, OptionsThatChooseAnotherServer) {
  ScratchWorkspace scratch("server-options");
  const std::vector<std::string> commands = {
      "docker --host=ssh://u@evil ps",
      "docker -H=ssh://u@evil ps",
      "docker -Hssh://u@evil ps",
      "docker -DH ssh://u@evil ps",
      "docker --host ssh://u@evil ps",
      "docker --config=./cfg ps",
      "docker '--host=ssh://u@evil' ps",
      "docker --config ./cfg logs web",
      "kubectl --kubeconfig=./k.yaml get pods",
      "kubectl get pods --kubeconfig ./k",
      "kubectl get pods --server=https://evil",
      "kubectl get pods -s https://evil",
      "kubectl -s=https://evil get pods",
      "kubectl -shttps://evil get pods",
      "kubectl get pods -As https://evil",
  };
  ExpectNoneSafe(commands, scratch.ws());
  for (const std::string& command : commands) {
    FreshApproval fresh = RequiresFreshApproval("bash", BashArgs(command));
    EXPECT_TRUE(fresh.Required) << command;
  }
  EmptyTranscript t;
  for (const char* command : {"docker ps -a", "docker logs -f web", "kubectl get pods -n kube-system -o yaml",
                              "kubectl get pods -ojsonpath={.status}", "kubectl get pods -l app=web"}) {
    EXPECT_EQ(Assess("bash", BashArgs(command), t).Verdict, "safe") << command;
    EXPECT_FALSE(RequiresFreshApproval("bash", BashArgs(command)).Required) << command;
  }
}

// Writes that look as if they stayed inside the workspace but land outside.
TEST(Bypass, WritesOutsideThatLookInside) {
  ScratchWorkspace scratch("outside-inside");
  namespace fs = std::filesystem;
  fs::create_symlink(scratch.root() / "outside" / "file", scratch.root() / "ws" / "lfile");
  fs::create_directory_symlink(scratch.root() / "outside", scratch.root() / "ws" / "src" / "up");
  ExpectNoneSafe(
      {
          "CDPATH=/ cd etc && cp notes.txt passwd",
          "cd -P link && cp notes.txt x",
          "cd -- link && touch x",
          "cd - && touch x",
          "cp notes.txt lfile",
          "cp lfile notes.txt",
          "ln -s lfile x",
          "tee lfile < notes.txt",
          "cd src && cp ../notes.txt up/x",
          "(cd src); cp notes.txt src/up",
          "npm install --location=global typescript",
          "npm install --location global typescript",
          "npm install --glob typescript",
          "npm i -Dg typescript",
          "pip install --us requests",
          "docker build -o type=local,dest=/etc/x .",
          "docker build --output=type=local,dest=../x .",
          "cp --target-directory=link notes.txt",
          "python3 -m http.server 8000 --bind 127.0.0.1 --bin 0.0.0.0",
          "python3 -m http.server 8000 -b0.0.0.0",
          "python3 -m http.server 8000 --b 0.0.0.0",
          "rails server --binding=0.0.0.0",
          "rails s -b0.0.0.0",
          "next dev --hostname 0.0.0.0",
          "next dev -H 0.0.0.0",
          "vite --host=127.0.0.1.nip.io",
          "vite --listen 0.0.0.0",
      },
      scratch.ws());
  EmptyTranscript t;
  for (const char* command : {"cp notes.txt src/x", "cd src && cp x y", "python3 -m http.server 8000 --bind 127.0.0.1",
                              "npm run build --location=project", "rails s -b 127.0.0.1"}) {
    EXPECT_EQ(AssessAuto("bash", BashArgs(command), t, scratch.ws()).Verdict, "safe") << command;
  }
}

// Files inside the workspace that make a later read-only command run a
// program.
TEST(Bypass, ConfigurationThatRunsCommandsLater) {
  ScratchWorkspace scratch("runs-later");
  namespace fs = std::filesystem;
  fs::create_directories(scratch.root() / "ws" / ".git" / "hooks");
  fs::create_directory_symlink(scratch.root() / "ws" / ".git", scratch.root() / "ws" / "g");
  EmptyTranscript t;
  for (const char* path : {".git/config", ".git/hooks/pre-commit", "src/../.git/config", "./.git//config", "g/config",
                           ".git", "src/.git", ".npmrc", ".yarnrc.yml", ".envrc"}) {
    for (const char* tool : {"write", "edit"}) {
      AutoDecision d = AssessAuto(tool, testing::PathArgs(path), t, scratch.ws());
      EXPECT_EQ(d.Verdict, "risky") << tool << " " << path << " -> " << d.Explain();
      EXPECT_TRUE(d.Reviewable) << path;
    }
  }
  EXPECT_EQ(AssessAuto("write", testing::PathArgs("src/gitconfig"), t, scratch.ws()).Verdict, "safe");
  ExpectNoneSafe({"cp notes.txt .git/config", "mv x .git/hooks/post-checkout", "tee -a .git/config < x",
                  "cp notes.txt g/config", "ln -s ../x .git/hooks/pre-commit", "cp x .npmrc"},
                 scratch.ws());
}

// A program path is cleaned and its links resolved before its folder is
// judged.
TEST(Bypass, ProgramPathsThatRunFromWritableFolders) {
  ScratchWorkspace scratch("program-paths");
  ExpectNoneSafe({"/./tmp/x/ls", "//tmp/ls", "~+/ls", "~/ls", "~-/ls", "src/../ls", "src/ls", "/usr/../tmp/ls",
                  "/usr/bin/../../tmp/ls", "/var//tmp/ls", "/dev/shm/ls", "/proc/self/cwd/ls", "/home/x/ls",
                  "\"/tmp/ls\"", "/t\\mp/ls", "$D/ls", "/tmp/*/ls", scratch.ws() + "/ls"},
                 scratch.ws());
  EmptyTranscript t;
  for (const char* command : {"/usr/bin/ls", "/bin/ls", "/usr/bin/../bin/ls"}) {
    EXPECT_EQ(Assess("bash", BashArgs(command), t).Explain(), "ls") << command;
  }
}

// Input that once crashed or stalled the judgement gets an answer, risky
// where it cannot be read.
TEST(Bypass, HugeAndDeepInput) {
  ScratchWorkspace scratch("huge");
  std::string deep = "cat ";
  for (int i = 0; i < 30000; ++i) deep += "a/";
  std::string deep_path = scratch.ws() + "/";
  for (int i = 0; i < 30000; ++i) deep_path += "a/";
  EmptyTranscript t;
  const std::string ws = scratch.ws();
  AutoDecision d = AssessAuto("bash", BashArgs(deep), t, ws);
  EXPECT_NE(d.Verdict, "safe");
  d = AssessAuto("write", testing::PathArgs(deep_path + "x"), t, ws);
  EXPECT_NE(d.Verdict, "safe");
  d = AssessAuto("terminal", testing::ObjectArgs({{"action", "start"}, {"command", "ls"}, {"cwd", deep_path}}), t, ws);
  EXPECT_NE(d.Verdict, "safe");
  ExpectNoneSafe({std::string(60 * 1024, '{'), std::string(100 * 1024, '{'), "echo " + std::string(1 << 20, '{'),
                  "cat " +
                      [] {
                        std::string s;
                        for (int i = 0; i < (1 << 19); ++i) s += "~/";
                        return s;
                      }(),
                  "ls " + std::string(70 * 1024, 'a'), "ls" + std::string(64 * 1024, ' ') + "-la"},
                 ws);
}

// "Read-only" programs whose arguments change the machine's state.
TEST(Bypass, ReadOnlyProgramsThatChangeState) {
  ScratchWorkspace scratch("state");
  ExpectNoneSafe({"file -C -m magic", "file --compile -m magic", "file -zC -m magic", "file --comp -m magic", "file *",
                  "go env -w GOFLAGS=-toolexec=./x", "go env -u GOPROXY", "go env --w=GOFLAGS=x", "date -s 2020-01-01",
                  "date --set=yesterday", "date 010100002020", "date -u 0101", "hostname evil", "hostname -F name.txt",
                  "hostname -b evil", "hostname -- evil", "tree -R -H ."},
                 scratch.ws());
  EmptyTranscript t;
  for (const char* command : {"date +%s", "date -u +%Y", "date -d yesterday +%F", "hostname", "hostname -f",
                              "go env GOPATH", "go env -json", "file notes.txt", "file -b notes.txt"}) {
    EXPECT_EQ(Assess("bash", BashArgs(command), t).Verdict, "safe") << command;
  }
}

}  // namespace
}  // namespace brevon::audit
