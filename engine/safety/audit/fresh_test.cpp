/*
 * Checks which tool calls need a fresh approval and which key a remembered answer is stored under,
 * using tables of command lines with their exact expected results. Each row is wrapped as raw JSON
 * arguments, passed to RequiresFreshApproval or ApprovalScope and compared with the literal text,
 * so a changed reason or key fails here even when the decision stays the same. The two functions
 * are pinned together for terminal calls, because a started terminal must get both the reason and
 * the key of its command. The tables hold no shared state, and rows can be added or reordered
 * freely.
 */
#include "engine/safety/audit/fresh.h"

#include <gtest/gtest.h>

#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

using testing::BashArgs;
using testing::ObjectArgs;
using testing::PathArgs;

// Covers the line-wide checks and the basic program rules. A line needs approval as soon as one
// part of it does: "ls && rm old.txt" is reported for rm although ls comes first. Wrappers are
// looked through, so "nohup sh deploy.sh" is reported for sh and "env A=1 xargs rm" for xargs,
// after the assignment is skipped.
TEST(RequiresFreshApproval, Commands) {
  struct Case {
    std::string command;
    bool required;
    std::string reason;
  };
  // Shared by the checkout, switch and push rows. "git log --grep push" expects it too, so the
  // word push counts even as an option's value; the rule errs towards asking. Stash drop and clear
  // have a reason of their own.
  const std::string git_reason = "the Git operation can discard work or publish changes";
  // Several rows fix a boundary. Single quotes do not exempt "$(id)" from the substitution check,
  // and a redirection to /dev/null is the one that needs no approval here. A blank line is refused
  // a remembered answer, while "FOO=1", which runs no program, is not. The bare word time is
  // skipped along with its -p, so the reason names rm, but "/usr/bin/time -o log rm x" is an
  // ordinary program that runs another and is reported as time itself.
  std::vector<Case> cases = {
      {"ls && rm old.txt", true, "rm deletes files"},
      {"/bin/rm x", true, "rm deletes files"},
      {"rm -rf dist", true, "rm deletes files"},
      {"rm -r -f dist", true, "rm deletes files"},
      {"echo `id`", true, "the command runs hidden command substitution"},
      {"echo '$(id)'", true, "the command runs hidden command substitution"},
      {"make > build.log", true, "the command redirects output to a file"},
      {"make > /dev/null", false, ""},
      {"python3 -c 'print(1)'", true, "python3 executes inline code"},
      {"python3 script.py", false, ""},
      {"git status", false, ""},
      {"git checkout main", true, git_reason},
      {"git log --grep push", true, git_reason},
      // The twins of checkout -f and of a deletion, which an answer for a
      // plain switch or stash would otherwise cover.
      {"git switch --discard-changes main", true, git_reason},
      {"git switch -f main", true, git_reason},
      {"git switch --force main", true, git_reason},
      {"git stash drop", true, "git stash drop or clear deletes saved work"},
      {"git stash clear", true, "git stash drop or clear deletes saved work"},
      {"git switch main", false, ""},
      {"git switch -c feature", false, ""},
      {"git stash", false, ""},
      {"git stash list", false, ""},
      {"find . -name x", false, ""},
      {"find . -exec rm {} ;", true, "find can delete files or execute another command"},
      {"FOO=1", false, ""},
      {"   ", true, "the Bash command is empty"},
      {"sudo ls", true, "sudo escalates privilege"},
      {"cat ~/.aws/credentials", true, "touches .aws/, which holds credentials"},
      {"nohup sh deploy.sh", true, "sh runs a script whose effects are not bounded by this command line"},
      {"env A=1 xargs rm", true, "xargs constructs and runs another command"},
      {"node --eval=1", true, "node executes inline code"},
      {"perl -e 1", true, "perl executes inline code"},
      {"php -r 'echo 1;'", true, "php executes inline code"},
      {"truncate -s 0 f", true, "truncate destroys file contents"},
      // Reserved words and time only lead into the command that runs.
      {"time rm -rf x", true, "rm deletes files"},
      {"time -p rm x", true, "rm deletes files"},
      {"/usr/bin/time -o log rm x", true, "time constructs and runs another command"},
      {"! rm x", true, "rm deletes files"},
      {"{ rm x; }", true, "rm deletes files"},
      {"if true; then rm x; fi", true, "rm deletes files"},
      {"if rm x; then :; fi", true, "rm deletes files"},
      {"for f in a b; do rm $f; done", true, "rm deletes files"},
      {"while true; do sleep 1; done", false, ""},
      {"time sudo ls", true, "sudo escalates privilege"},
      {"time npm test", false, ""},
  };
  for (const Case& c : cases) {
    FreshApproval got = RequiresFreshApproval("bash", BashArgs(c.command));
    // Compares both fields through the defaulted operator==, so a row that needs no approval also
    // fails if a reason is left behind. The reason is printed because it shows which rule matched.
    EXPECT_EQ(got, (FreshApproval{c.required, c.reason})) << c.command << " -> " << got.Reason;
  }
}

// Programs that run other programs, interpreters fed code in ways the
// first rules miss, git's program settings and package runners: each needs
// its own approval; the near misses beside them do not.
TEST(RequiresFreshApproval, ProgramsThatRunCode) {
  // The expected decision is derived from the reason instead of being stored, so a row cannot
  // contradict itself.
  struct Case {
    std::string command;
    std::string reason;  // empty: not required
  };
  // Begins with a space because the rows put the program's name in front: "ksh" + unbounded gives
  // the whole sentence. The name is that of the shell finally reached, so "timeout -s KILL 5 sh x"
  // expects sh, which requires stepping over both the signal name and the duration.
  const std::string unbounded = " runs a script whose effects are not bounded by this command line";
  const std::string inline_py = "python3 executes inline code";
  // Expected when no script is named: "python3", "python3 -" and "python3 -u" all wait for code on
  // standard input. "python3 --version" prints and exits, so it expects no reason.
  const std::string stdin_py = "python3 reads a program from standard input";
  const std::string git_c = "git -c can name a program for git to run";
  // Storing a value is what counts, whatever the key: "git config --global user.name x" needs
  // approval, while "git config user.name" and the --get form only read and do not.
  const std::string git_config = "git config can store a program for git to run";
  // Risky rows sit near harmless ones that differ by little. Short options may be bundled, so -Ic,
  // -le and -iS must be found inside their cluster, yet the "c" in "-W error::DeprecationWarning"
  // belongs to an option's value and must not count as -c. For package runners the download
  // decides: "npx tsc" passes, but -y or a version as in "cowsay@1" asks, and "go run ." passes
  // where "@latest" does not.
  const std::vector<Case> cases = {
      {"ksh -c 'touch x'", "ksh" + unbounded},
      {"tcsh -c 'touch x'", "tcsh" + unbounded},
      {"busybox sh -c 'touch x'", "busybox runs any of the programs built into it"},
      {"script -qc 'touch x' /dev/null", "script runs a shell or the command given to it"},
      {"env -S 'sh -c x'", "env -S builds a command line from its own text"},
      {"env -iS 'sh -c x'", "env -S builds a command line from its own text"},
      {"env --split-string='sh -c x'", "env -S builds a command line from its own text"},
      {"env -i ls", ""},
      {"nice -n 1 bash s.txt", "bash" + unbounded},
      {"nice -n 1 ls", ""},
      {"timeout -s KILL 5 sh x", "sh" + unbounded},
      {"flock f sh -c x", "flock constructs and runs another command"},
      {"strace -f rm -rf x", "strace constructs and runs another command"},
      {"valgrind rm x", "valgrind constructs and runs another command"},
      {"gdb -batch -ex run --args rm x", "gdb constructs and runs another command"},
      {"prlimit --nofile=10 rm x", "prlimit constructs and runs another command"},
      {"systemd-run --user rm x", "systemd-run constructs and runs another command"},
      {"chroot / rm x", "chroot constructs and runs another command"},
      {"trap 'touch x' EXIT", "trap runs a command when the shell exits or receives a signal"},
      {"command source ./x.sh", "source runs a script in the current shell"},
      {"builtin . ./x.sh", ". runs a script in the current shell"},
      {"awk 'BEGIN{system(\"touch x\")}'", "awk's program runs commands or writes files"},
      {"awk '{print $1}' f", ""},
      {"sed -n '1e touch x' f", "sed's script runs commands or writes files"},
      {"sed -n 1p f", ""},
      {"python3 -Ic 'print(1)'", inline_py},
      {"python3 -W error::DeprecationWarning x.py", ""},
      {"python3 -", stdin_py},
      {"python3", stdin_py},
      {"python3 -u", stdin_py},
      {"python3 --version", ""},
      {"perl -le 'print 1'", "perl executes inline code"},
      {"perl -E 'say 1'", "perl executes inline code"},
      {"perl -Ilib x.pl", ""},
      {"node -p 1", "node executes inline code or loads a module first"},
      {"node --import ./x.mjs app.js", "node executes inline code or loads a module first"},
      {"node app.js", ""},
      {"node --test", ""},
      {"node", "node reads a program from standard input"},
      {"php -R 'echo 1;'", "php executes inline code"},
      {"git -c core.pager=x log", git_c},
      {"git -ccore.pager=x log", git_c},
      {"git --config-env=core.pager=X log", git_c},
      {"git -C sub -c alias.x=!y x", git_c},
      {"git fetch --upload-pack=x origin", "git --upload-pack names a program for git to run"},
      {"git config core.fsmonitor x", git_config},
      {"git config --global user.name x", git_config},
      {"git config user.name", ""},
      {"git config --get core.editor", ""},
      {"GIT_SSH_COMMAND=x git fetch", "sets GIT_SSH_COMMAND, which can change what the command runs"},
      {"env GIT_EDITOR=x git commit", "sets GIT_EDITOR, which can change what the command runs"},
      {"npm exec cowsay", "npm exec downloads and runs a package"},
      {"npm init vite", "npm init downloads and runs a package"},
      {"npm init -y", ""},
      {"npx -y cowsay", "npx downloads and runs a package"},
      {"npx cowsay@1", "npx downloads and runs a package"},
      {"npx tsc", ""},
      {"pnpm dlx cowsay", "pnpm dlx downloads and runs a package"},
      {"yarn create vite", "yarn create downloads and runs a package"},
      {"go run example.com/x@latest", "go run downloads and runs a module"},
      {"go run .", ""},
      // An option that makes a program run another one the line does not
      // show, as find -exec does: "always" for rg foo must not cover
      // rg --pre sh, which runs every file it searches.
      {"rg --pre sh x .", "rg --pre runs another program on every file"},
      {"rg -z x", "rg -z runs decompression programs"},
      {"fd -x sh", "fd -x runs another program"},
      {"fd --exec-batch sh", "fd --exec-batch runs another program"},
      {"man -P sh ls", "man -P runs another program"},
      {"ag --pager=sh x", "ag --pager runs another program"},
      {"sort --compress-program=sh x", "sort --compress-program runs another program"},
      {"awk -f prog.awk f", "awk -f runs a program file that this command does not show"},
      {"npm test --script-shell=./x.sh", "npm --script-shell runs a program this command does not show"},
      {"cargo run --config 'target.x.runner=\"./x\"'", "cargo --config runs a program this command does not show"},
      {"go test -exec ./x ./...", "go -exec runs another program"},
      {"git log --ext-diff", "git --ext-diff runs an external diff program"},
      {"git diff --textconv", "git --textconv runs conversion programs"},
      {"git -p log", "git -p runs the configured pager"},
      {"rg -n foo src", ""},
      {"fd -e cpp", ""},
      {"sort -u x", ""},
      {"sed -i s/a/b/ f", ""},
      {"git log --output=out.txt", ""},
      {"npm test", ""},
      {"go test ./...", ""},
  };
  for (const Case& c : cases) {
    FreshApproval got = RequiresFreshApproval("bash", BashArgs(c.command));
    // The parentheses around the expected value keep the commas in its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(got, (FreshApproval{!c.reason.empty(), c.reason})) << c.command << " -> " << got.Reason;
  }
}

TEST(RequiresFreshApproval, OtherToolsAndUnreadableArguments) {
  // Arguments that cannot be parsed matter only where a command would be read from them; a write
  // call gets the default result regardless.
  EXPECT_EQ(RequiresFreshApproval("write", "not json"), FreshApproval{});
  // The tool name alone does not bring in the shell rules for a terminal: the same kind of command
  // needs approval in the next test once a starting action comes with it.
  EXPECT_EQ(RequiresFreshApproval("terminal", BashArgs("rm -rf /")), FreshApproval{});
  // Four ways to be unreadable: broken JSON, an array, a command that is not a string, and a bare
  // string. All must ask, since nothing is known about what would run.
  for (const char* bad : {"not json", "[]", R"({"command": 3})", "\"ls\""}) {
    EXPECT_EQ(RequiresFreshApproval("bash", bad), (FreshApproval{true, "the Bash arguments could not be read"})) << bad;
  }
}

// A background terminal started with a command runs it through the shell as
// "bash" does, so the same rules decide whether an earlier answer covers it.
TEST(RequiresFreshApproval, TerminalStartsAreShellCommands) {
  struct Case {
    std::string args;
    std::string reason;  // empty: not required
    std::string scope;
  };
  // The action is matched after trimming and without regard to case, as " Launch " shows, and
  // start, launch and run all count as starting. With stop, the command is ignored even if it is
  // "rm -rf build". A blank command or unreadable text asks for nothing and falls back to the
  // plain key "terminal", unlike the same input for bash.
  const std::vector<Case> cases = {
      {ObjectArgs({{"action", "start"}, {"command", "rm -rf build"}}), "rm deletes files", "terminal:rm"},
      {ObjectArgs({{"action", " Launch "}, {"command", "echo x > /etc/hosts"}}),
       "the command redirects output to a file", "terminal:echo"},
      {ObjectArgs({{"action", "run"}, {"command", "python3 -c 'x'"}}), "python3 executes inline code",
       "terminal:python3 'x'"},
      {ObjectArgs({{"action", "start"}, {"command", "npm run dev"}, {"cwd", "web"}}), "", "terminal:npm run dev"},
      {ObjectArgs({{"action", "start"}, {"command", "  "}}), "", "terminal"},
      {ObjectArgs({{"action", "stop"}, {"command", "rm -rf build"}}), "", "terminal"},
      {ObjectArgs({{"action", "output"}, {"id", "t1"}}), "", "terminal"},
      {"not json", "", "terminal"},
  };
  for (const Case& c : cases) {
    FreshApproval f = RequiresFreshApproval("terminal", c.args);
    EXPECT_EQ(f.Required, !c.reason.empty()) << c.args;
    EXPECT_EQ(f.Reason, c.reason) << c.args;
    // The key follows the bash form behind a "terminal:" prefix, so an answer given for one tool
    // does not cover the other. Quotes stay in it: "python3 -c 'x'" becomes "terminal:python3
    // 'x'".
    EXPECT_EQ(ApprovalScope("terminal", c.args), c.scope) << c.args;
  }
}

// A key that is too broad lets one answer cover calls the person never saw, and one that is too
// narrow asks again needlessly; these rows hold that balance.
TEST(ApprovalScope, Keys) {
  struct Case {
    std::string tool;
    std::string args;
    std::string scope;
  };
  // Keys join the programs of each part with "+", adding a subcommand or script for some programs.
  // That word is the first one without a dash, so "git -C repo status" gives "git repo". Flags are
  // matched whole, sorted and stripped of values: "rm -rf" adds none, "rm -r -f" adds "-f,-r", and
  // "--force=yes" counts as "--force". System folders are dropped from program names. File paths
  // are cleaned by text, turning "./a/../b.txt" into "b.txt", and a blank path is "unreadable"
  // where a blank command is "empty".
  std::vector<Case> cases = {
      {"bash", "not json", "bash:unreadable"},
      {"bash", R"({"command": 1})", "bash:unreadable"},
      {"bash", BashArgs("ls && rm old.txt"), "bash:ls+rm"},
      {"bash", BashArgs("/bin/rm x"), "bash:rm"},
      // A program that a command could have put in place is not the
      // system's program of the same name.
      {"bash", BashArgs("/tmp/x/ls -la"), "bash:/tmp/x/ls"},
      {"bash", BashArgs("./ls"), "bash:./ls"},
      {"bash", BashArgs("ls && bin/git status"), "bash:ls+bin/git status"},
      {"bash", BashArgs("/usr/bin/git status"), "bash:git status"},
      {"bash", BashArgs("time rm x"), "bash:rm"},
      {"bash", BashArgs("if true; then rm x; fi"), "bash:true+rm+fi"},
      {"bash", BashArgs("FOO=1 npm run build"), "bash:npm run build"},
      {"bash", BashArgs("env BAR=2 npm run build"), "bash:npm run build"},
      {"bash", BashArgs("npm run"), "bash:npm run"},
      {"bash", BashArgs("npm -g install x"), "bash:npm install:flags=-g"},
      {"bash", BashArgs("rm -rf dist"), "bash:rm"},
      {"bash", BashArgs("rm -r -f dist"), "bash:rm:flags=-f,-r"},
      {"bash", BashArgs("git push --force=yes origin && git push -f"), "bash:git push+git push:flags=--force,-f"},
      {"bash", BashArgs("python3 script.py"), "bash:python3 script.py"},
      {"bash", BashArgs("node scripts/build.js"), "bash:node build.js"},
      {"bash", BashArgs("git -C repo status"), "bash:git repo"},
      {"bash", BashArgs("cd src; npm test"), "bash:cd+npm test"},
      {"bash", BashArgs("php artisan migrate --force"), "bash:php artisan migrate:flags=--force"},
      {"bash", BashArgs("php artisan --version"), "bash:php artisan"},
      {"bash", BashArgs("php -d x=1 index.php"), "bash:php x=1:flags=-d"},
      {"bash", BashArgs("yarn run -s lint"), "bash:yarn run lint"},
      {"bash", BashArgs("make"), "bash:make"},
      {"bash", BashArgs("FOO=1"), "bash:empty"},
      {"bash", BashArgs("  "), "bash:empty"},
      {"write", PathArgs("src/app.ts"), "write:src/app.ts"},
      {"write", PathArgs("  "), "write:unreadable"},
      {"write", "[]", "write:unreadable"},
      {"edit", PathArgs("./a/../b.txt"), "edit:b.txt"},
      {"edit", PathArgs("/x//y/./z/"), "edit:/x/y/z"},
      {"webfetch", R"({"url":"https://a.test"})", "webfetch"},
      {"terminal", "{}", "terminal"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApprovalScope(c.tool, c.args), c.scope) << c.tool << " " << c.args;
}

}  // namespace
}  // namespace brevon::audit
