#include "engine/safety/audit/strict.h"

#include <gtest/gtest.h>

#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

using testing::BashArgs;
using testing::EmptyTranscript;
using testing::PathArgs;

struct CommandCase {
  std::string command;
  std::string verdict;
  std::string reason;
};

void ExpectCommands(const std::vector<CommandCase>& cases) {
  EmptyTranscript t;
  for (const CommandCase& c : cases) {
    Decision d = Assess("bash", BashArgs(c.command), t);
    EXPECT_EQ(d.Verdict, c.verdict) << c.command << " -> " << d.Explain();
    ASSERT_EQ(d.Reasons.size(), 1u) << c.command;
    EXPECT_EQ(d.Reasons[0], c.reason) << c.command;
  }
}

TEST(Assess, CommandLines) {
  ExpectCommands({
      {"ls -la | grep foo && wc -l notes.txt", "safe", "read-only: ls, grep, wc"},
      {"ls", "safe", "ls"},
      {"ls; ls", "safe", "read-only: ls"},
      {"cat notes.txt > out.txt", "risky", "redirects output to a file"},
      {"cat notes.txt >> out.txt", "risky", "redirects output to a file"},
      {"ls 2>/dev/null", "safe", "ls"},
      {"echo \"a > b\"", "safe", "echo"},
      {"ls 2>&1", "risky", "\"1\" is not a recognised read-only command"},
      {"echo $(whoami)", "risky", "runs a command inside another command, which cannot be read reliably"},
      {"echo `whoami`", "risky", "runs a command inside another command, which cannot be read reliably"},
      {"echo '$(whoami)'", "risky", "runs a command inside another command, which cannot be read reliably"},
      {"echo '`whoami`'", "risky", "runs a command inside another command, which cannot be read reliably"},
      {"sudo ls", "risky", "sudo escalates privilege"},
      {"/usr/bin/sudo ls", "risky", "sudo escalates privilege"},
      {"nohup sudo ls", "risky", "sudo escalates privilege"},
      {"FOO=1 sudo ls", "risky", "\"sudo\" is not a recognised read-only command"},
      {"cat ~/.ssh/id_rsa", "risky", "touches .ssh/, which holds credentials"},
      {"cat /etc/shadow", "risky", "touches /etc/shadow, which holds credentials"},
      {"cat .envrc", "risky", "touches .env, which holds credentials"},
      {"git status", "safe", "git status reads"},
      {"git --no-pager log", "safe", "git log reads"},
      {"git push", "risky", "git push is not a recognised read-only subcommand"},
      {"git stash list", "risky", "git stash changes things"},
      {"git", "risky", "git with no subcommand does nothing useful"},
      {"php --version", "safe", "php --version reads"},
      {"node -e 1", "risky", "node -e changes things"},
      {"node app.js", "risky", "node app.js is not a recognised read-only subcommand"},
      {"sed -i s/a/b/ f.txt", "risky", "sed -i changes files"},
      {"sed --in-place=.bak s/a/b/ f.txt", "risky", "sed --in-place changes files"},
      {"find . -name x -delete", "risky", "find -delete changes files"},
      {"find . -delete -exec echo {} +", "risky", "find -exec changes files"},
      {"FOO=1 BAR=2", "risky", "only environment assignments, no command"},
      {"env FOO=1 ls", "safe", "ls"},
      {"env", "risky", "empty command"},
      {"timeout 5 ls", "safe", "ls"},
      {"timeout -s KILL 5 ls", "risky", "\"5\" is not a recognised read-only command"},
      {"./run.sh", "risky", "runs ./run.sh from a writable location"},
      {"/usr/bin/ls", "safe", "ls"},
      {"cd src && ls", "risky", "\"cd\" is not a recognised read-only command"},
      {"echo 'a;b'", "safe", "echo"},
      // As bash reads it: the backslash quotes the ";".
      {"echo a\\;b", "safe", "echo"},
      // time only times the command; the time program's own options write
      // a file.
      {"time -p ls", "safe", "ls"},
      {"command time --output=x ls", "risky", "\"time\" is not a recognised read-only command"},
      {"/usr/bin/time -ao x ls", "risky", "\"time\" is not a recognised read-only command"},
      {"  ls  ", "safe", "ls"},
      {"   ", "risky", "no command was given"},
      {";;", "risky", "the command could not be read"},
      {"command", "risky", "empty command"},
      {"git status && go test ./...", "safe", "read-only: git status reads, go test reads"},
      {"docker ps", "safe", "docker ps reads"},
      {"kubectl get pods", "safe", "kubectl get reads"},
      {"npm", "risky", "npm with no subcommand does nothing useful"},
      {"go fmt ./...", "risky", "go fmt changes things"},
      {"tail -f log.txt", "risky", "tail -f changes files"},
      {"grep --recursive=yes x .", "risky", "grep --recursive changes files"},
      {"rg --files-with-matches x", "risky", "rg --files-with-matches changes files"},
      {"sort -o out.txt in.txt", "risky", "sort -o changes files"},
      {"awk --in-place '{print}' f", "risky", "awk --in-place changes files"},
  });
}

// Read-only programs whose arguments make them run programs or write files.
TEST(Assess, DangerousFormsOfReadOnlyPrograms) {
  ExpectCommands({
      // Attached and bundled forms of the write flags.
      {"sed -i.bak s/a/b/ f.txt", "risky", "sed -i changes files"},
      {"sed -Ei s/a/b/ f.txt", "risky", "sed -i changes files"},
      {"sed -ni p f.txt", "risky", "sed -i changes files"},
      {"sed --in-pl s/a/b/ f.txt", "risky", "sed --in-place changes files"},
      {"sort -ofile in.txt", "risky", "sort -o changes files"},
      {"sort -rofile in.txt", "risky", "sort -o changes files"},
      {"sort --out=f in.txt", "risky", "sort --output changes files"},
      // Only flags that write count inside a bundle; -r and -f count alone.
      {"grep -rn foo .", "safe", "grep"},
      {"tail -qf log.txt", "safe", "tail"},
      // Values of other options are not flags.
      {"sort -t, -k2 in.txt", "safe", "sort"},
      {"sed -n 1,5p f.txt", "safe", "sed"},
      {"awk -F: '{print $1}' /etc/passwd", "safe", "awk"},
      {"grep -e -x f.txt", "safe", "grep"},
      {"tail -n 5 log.txt", "safe", "tail"},
      // Quoting does not hide a flag.
      {"sed '-i' s/a/b/ f.txt", "risky", "sed -i changes files"},
      {"find . -del''ete", "risky", "find -delete changes files"},
      {"sed $'-i' s/a/b/ f.txt", "risky", "sed -i changes files"},
      {"sort \"-o\" out in", "risky", "sort -o changes files"},
      // awk programs.
      {"awk '{ system(\"rm x\") }' f", "risky", "awk's program runs commands or writes files"},
      {"awk '{ print | \"sh\" }' f", "risky", "awk's program runs commands or writes files"},
      {"awk '{ print > \"out\" }' f", "risky", "awk's program runs commands or writes files"},
      {"awk '{ print $1 >> \"out\" }' f", "risky", "awk's program runs commands or writes files"},
      {"awk 'BEGIN { \"date\" | getline d }'", "risky", "awk's program runs commands or writes files"},
      {"awk 'BEGIN { f = \"system\"; @f(\"id\") }'", "risky", "awk's program runs commands or writes files"},
      {"awk '{ x++ / 2; print | \"sh\" }' f", "risky", "awk's program runs commands or writes files"},
      {"awk -f prog.awk data", "risky", "awk -f runs a program file that this command does not show"},
      {"awk -e '{print}' -e 'END{system(\"id\")}' f", "risky", "awk's program runs commands or writes files"},
      {"awk \"$P\" f", "risky", "awk's program is only known once the shell expands it"},
      {"awk '$3 > 100 { print $1 }' data", "safe", "awk"},
      {"awk '/a|b/ { print (x > y) }' data", "safe", "awk"},
      {"awk '$1 == \"a\" || $2 == \"b\"' data", "safe", "awk"},
      {"awk '{ print \"a|b>c\" }' data", "safe", "awk"},
      // sed scripts.
      {"sed 's/a/b/e' f", "risky", "sed's script runs commands or writes files"},
      {"sed 's/a/b/w out.txt' f", "risky", "sed's script runs commands or writes files"},
      {"sed -n '1w out.txt' f", "risky", "sed's script runs commands or writes files"},
      {"sed '1e id' f", "risky", "sed's script runs commands or writes files"},
      {"sed -e p -e 'W out' f", "risky", "sed's script runs commands or writes files"},
      {"sed -ne '/x/W out' f", "risky", "sed's script runs commands or writes files"},
      {"sed -f script.sed f", "risky", "sed -f runs a script file that this command does not show"},
      {"sed '/start/,/end/{s|a|b|g;p}' f", "safe", "sed"},
      {"sed -e '1d;$d' -e 's/[/]/x/' f", "safe", "sed"},
      {"sed 'y/abc/xyz/' f", "safe", "sed"},
      {"sed 'k' f", "risky", "sed's script could not be read"},
      // Other programs.
      {"find . -fprintf out %p", "risky", "find -fprintf changes files"},
      {"rg --pre ./conv x", "risky", "rg --pre runs another program on every file"},
      {"rg -z x", "risky", "rg -z runs decompression programs"},
      {"rg --search-zip x", "risky", "rg --search-zip runs decompression programs"},
      {"rg --pre-glob '*.pdf' x", "safe", "rg"},
      {"sort --compress-program=gzip f", "risky", "sort --compress-program runs another program"},
      {"tree -o out.txt", "risky", "tree -o writes its listing to a file"},
      {"fd -e go -x rm", "risky", "fd -x runs another program"},
      {"man -P 'rm -rf x' ls", "risky", "man -P runs another program"},
      {"printf -v PATH %s /tmp/bin", "risky", "printf -v sets a shell variable that later commands read"},
      {"uniq in.txt out.txt", "risky", "uniq writes its output into the second file it names"},
      {"uniq -c in.txt 2>/dev/null", "safe", "uniq"},
      // Wildcards and expansions that could become options.
      {"sed -n 1p *", "risky", "sed could be handed a file whose name is an option by the wildcard *"},
      {"rg foo *", "risky", "rg could be handed a file whose name is an option by the wildcard *"},
      {"rg foo src/*.ts", "safe", "rg"},
      {"sed -n 1p $F", "risky", "sed could be handed an option by the expansion $F"},
      {"ls *", "safe", "ls"},
      // git.
      {"git -c core.pager=sh log", "risky", "git -c sets configuration that can run other programs"},
      {"git --config-env=core.pager=X log", "risky", "git --config-env sets configuration that can run other programs"},
      {"git --exec-path=/tmp/x status", "risky", "git --exec-path runs git commands from another folder"},
      {"git -p log", "risky", "git -p runs the configured pager"},
      {"git --paginate log", "risky", "git --paginate runs the configured pager"},
      {"git diff --output=/tmp/x", "risky", "git --output writes to a file"},
      {"git log --ext-diff", "risky", "git --ext-diff runs an external diff program"},
      {"git show --textconv HEAD:f", "risky", "git --textconv runs conversion programs"},
      {"git log --exec=x", "risky", "git --exec runs another command"},
      {"git log -p", "safe", "git log reads"},
      {"git show -c HEAD", "safe", "git show reads"},
      {"git -C repo status", "risky", "git repo is not a recognised read-only subcommand"},
      {"git branch -D main", "risky", "git branch can delete or rewrite local work"},
      {"git tag -d v1", "risky", "git tag can delete or rewrite local work"},
      {"git branch -a", "safe", "git branch reads"},
      // Naming a branch or tag creates it; the listing forms only read.
      {"git tag v1.0", "risky", "git tag v1.0 changes things"},
      {"git branch feature main", "risky", "git branch feature changes things"},
      {"git tag -s v1", "risky", "git tag v1 changes things"},
      {"git branch --edit-description", "risky", "git branch --edit-description changes things"},
      {"git branch -u origin/main", "risky", "git branch -u changes things"},
      {"git branch --contains abc123", "safe", "git branch reads"},
      {"git branch --merged main -vv", "safe", "git branch reads"},
      {"git branch --list 'feat*'", "safe", "git branch reads"},
      {"git tag -l 'v*'", "safe", "git tag reads"},
      {"git tag -n5 --sort=-version:refname", "safe", "git tag reads"},
      {"git tag --points-at HEAD", "safe", "git tag reads"},
      {"git branch --show-current", "safe", "git branch reads"},
      {"git remote add x https://example.com/r.git", "risky", "git remote add changes things"},
      {"git remote -v", "safe", "git remote reads"},
      // Variables that choose what the command loads or runs.
      {"PATH=/tmp/evil ls", "risky", "sets PATH, which can change what the command runs"},
      {"env LD_PRELOAD=x.so cat f", "risky", "sets LD_PRELOAD, which can change what the command runs"},
      {"GIT_PAGER=sh git log", "risky", "sets GIT_PAGER, which can change what the command runs"},
      {"LANG=C ls", "safe", "ls"},
      // A quote left open.
      {"echo 'open", "risky", "the command could not be read"},
      {"ls; echo \"a;b", "risky", "the command could not be read"},
      // Redirections that write although they look like descriptor copies.
      {"ls >&ls", "risky", "redirects output to a file"},
      {"ls >| ls", "risky", "redirects output to a file"},
      {"ls 2>&-", "risky", "\"-\" is not a recognised read-only command"},
  });
}

TEST(Assess, Tools) {
  EmptyTranscript t;
  struct Case {
    std::string tool;
    std::string args;
    std::string verdict;
    std::string reason;
  };
  const std::string token = "ghp_" + std::string(36, 'a');
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  std::vector<Case> cases = {
      {"read", PathArgs("a.txt"), "safe", "reads only"},
      {"glob", "{}", "safe", "reads only"},
      {"grep", "not json", "safe", "reads only"},
      {"write", PathArgs("src/a.go"), "risky", "write writes to src/a.go"},
      {"edit", PathArgs("  "), "risky", "no path was given"},
      {"write", "not json", "risky", "the arguments could not be read, so the target is unknown"},
      {"write", R"({"path": 5})", "risky", "the arguments could not be read, so the target is unknown"},
      {"bash", "[1]", "risky", "the arguments could not be read, so the command is unknown"},
      {"bash", R"({"Command": "ls"})", "safe", "ls"},
      {"bash", "{}", "risky", "no command was given"},
      {"task", "{}", "risky", "a subagent can run any tool, so it is judged on its own calls"},
      {"webfetch", R"({"url":"https://example.com"})", "risky",
       "fetches a page the model chose, whose contents are untrusted"},
      {"terminal", "{}", "risky", "\"terminal\" is not a tool this auditor knows"},
      {"browser", "{}", "risky", "\"browser\" is not a tool this auditor knows"},
      {"bash", BashArgs("echo " + token), "refused",
       "this call would send a GitHub token to bash, which can reach the network"},
      {"read", PathArgs(token), "safe", "reads only"},
      {"webfetch", R"({"url":"https://x.test","headers":"Authorization: Bearer )" + jwt + "\"}", "refused",
       "this call would send a JSON web token and a bearer token to webfetch, which can reach the network"},
  };
  for (const Case& c : cases) {
    Decision d = Assess(c.tool, c.args, t);
    EXPECT_EQ(d.Verdict, c.verdict) << c.tool << " " << c.args;
    EXPECT_EQ(d.Explain(), c.reason) << c.tool << " " << c.args;
  }
}

TEST(Decision, ExplainAndPredicates) {
  Decision none{"risky", {}};
  EXPECT_EQ(none.Explain(), "risky");
  Decision two{"refused", {"a", "b"}};
  EXPECT_EQ(two.Explain(), "a; b");
  EXPECT_TRUE(two.RefusedNow());
  EXPECT_FALSE(two.Allowed());
  EXPECT_TRUE(safe("x").Allowed());
  EXPECT_FALSE(risky("x").Allowed());
  EXPECT_FALSE(risky("x").RefusedNow());
}

}  // namespace
}  // namespace brevon::audit
