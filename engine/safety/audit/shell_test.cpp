/*
 * Checks, mostly from tables of sample lines, how shell text is split, stripped, searched for
 * credential names and unquoted. Lines, and the word lists made from them, stay in named variables
 * or live until the full expression ends, because the readers hand back views into them. Most
 * tables print the failing line, so one bad case is found without stopping the rest. The pattern
 * test also needs real files on disk and a temporary HOME, which is process-wide state, so tests
 * that read HOME must not run beside it on other threads.
 */
#include "engine/safety/audit/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/safety/audit/shellargs.h"
#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

// Copies the views into owned strings so that results compare directly with the expected lists in
// the tables.
std::vector<std::string> Strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }
// Needed for the functions that return a span, since std::span has no equality operator.
std::vector<std::string> Strings(WordSpan v) { return {v.begin(), v.end()}; }

TEST(SplitCommands, Parts) {
  struct Case {
    std::string line;
    std::vector<std::string> parts;
  };
  // Empty parts vanish, so "||" and "|&" each act as a single split. Braces are not separators and
  // stay in the words, while the parentheses of "<(rm x)" are, which brings the inner command out
  // as a part of its own. The "&" in "2>&1" splits too, leaving "ls 2>" and "1".
  std::vector<Case> cases = {
      {"ls -la | grep foo && wc -l notes.txt", {"ls -la", "grep foo", "wc -l notes.txt"}},
      {"a;b\nc||d&e|&f", {"a", "b", "c", "d", "e", "f"}},
      {"(cd x) && { y; }", {"cd x", "{ y", "}"}},
      {"echo 'a;b' \"c|d\"", {"echo 'a;b' \"c|d\""}},
      {"echo a\\;b", {"echo a\\", "b"}},
      {"echo 'open ; rest", {"echo 'open ; rest"}},
      {"ls 2>&1", {"ls 2>", "1"}},
      {"  ;; \n ", {}},
      {"cat <(rm x)", {"cat <", "rm x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Strings(splitCommands(c.line)), c.parts) << c.line;
}

// Words split at every ASCII white space, any number of them, and a line's
// simple commands are exactly its parts, each with its words.
TEST(SplitCommands, WordsAndSimpleCommands) {
  std::string many;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back("w" + std::to_string(i));
    // Mixes separators of two and four characters and leaves one after the last word, so a
    // splitter that yields empty words for repeated or trailing white space fails here.
    many += expected.back() + (i % 3 == 0 ? "\t\v" : " \f\r ");
  }
  EXPECT_EQ(Strings(words(many)), expected);
  EXPECT_EQ(Strings(words("  \n ")), std::vector<std::string>{});

  const std::string line = "a b;; c 'd;e' && " + many + "| ls\u00a0-la\n\n(x)";
  const SimpleCommands parts = simpleCommands(line);
  const std::vector<std::string_view> split = splitCommands(line);
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(parts.size(), split.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].text, split[i]);
    // Comparing addresses proves that each part still points into `line` and is not a copy with
    // equal text.
    EXPECT_EQ(parts[i].text.data(), split[i].data());
    EXPECT_EQ(Strings(parts[i].words), Strings(words(split[i]))) << split[i];
  }
  // Part 3 follows "a b", "c 'd;e'" and the forty words. Its no-break space separates words
  // without separating commands.
  EXPECT_EQ(Strings(parts[3].words), (std::vector<std::string>{"ls", "-la"}));
}

TEST(HasWriteRedirect, Lines) {
  struct Case {
    std::string line;
    bool writes;
  };
  // What follows the ">" decides: "&2" and "&-" only duplicate or close a descriptor, "&out.txt"
  // names a file, and "/dev/nullx" merely begins like the harmless target. A ">" at the end of the
  // line counts as a write, but one followed by ";" does not.
  std::vector<Case> cases = {
      {"cat a > b", true},        {"cat a >> b", true},         {"cat a >b", true},
      {"ls 2>/dev/null", false},  {"ls > /dev/null", false},    {"ls 2>&1", false},
      {"echo \"a > b\"", false},  {"echo 'x' > 'y z'", true},   {"ls >", true},
      {"ls > ;", false},          {"ls < in", false},           {"ls >&2 && cat x > y", true},
      {"ls >| f", true},          {"ls >&out.txt", true},       {"ls &>out", true},
      {"ls >& /dev/null", false}, {"ls 3>&-", false},           {"ls >/dev/nullx", true},
      {"ls <> f", true},          {"echo 'a' >(tee x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasWriteRedirect(c.line), c.writes) << c.line;
}

TEST(ShellWords, WrappersAssignmentsAndFlags) {
  struct Case {
    std::string line;
    std::vector<std::string> stripped;
  };
  // Wrappers may be stacked, and timeout takes its duration with it, so "timeout 5 ls" leaves just
  // "ls" and a bare "timeout" leaves an empty span. Assignments go when env leads them; without it
  // "FOO=1" stays, and removing it is the work of dropAssignments.
  std::vector<Case> cases = {
      {"nice -n 10 ls", {"10", "ls"}},
      {"env FOO=1 BAR=2 ls -l", {"ls", "-l"}},
      {"/usr/bin/env -i ls", {"-i", "ls"}},
      {"timeout 5 ls", {"ls"}},
      {"timeout -s KILL 5 ls", {"5", "ls"}},
      {"nohup stdbuf -oL \\command ls", {"ls"}},
      {"timeout", {}},
      {"FOO=1 ls", {"FOO=1", "ls"}},
  };
  for (const Case& c : cases) {
    Words w = words(c.line);
    EXPECT_EQ(Strings(stripWrappers(w)), c.stripped) << c.line;
  }
  // "=b" has no name before the "=", so it is not an assignment and ends the run being dropped.
  Words w = words("A=1 =b c");
  EXPECT_EQ(Strings(dropAssignments(w)), (std::vector<std::string>{"=b", "c"}));
  Words unicode = words("ls\u00a0-la\u3000x");
  EXPECT_EQ(Strings(unicode), (std::vector<std::string>{"ls", "-la", "x"}));

  Words f = words("-v ./build/ x");
  EXPECT_EQ(firstNonFlag(f), "build");
  EXPECT_EQ(firstNonFlag(words("-a -b")), "");
  // Built by hand because words() yields no empty words. An empty word does not begin with "-", so
  // it is chosen, and its last path element is ".".
  std::vector<std::string_view> empty_word = {"-x", ""};
  EXPECT_EQ(firstNonFlag(empty_word), ".");
  // The "x" before the marker is ignored. After it "-f" is skipped, and its value "y" counts as
  // the first non-flag word.
  Words c = words("docker -H x compose -f y up");
  EXPECT_EQ(firstNonFlagAfter(c, "compose"), "y");
  EXPECT_EQ(firstNonFlagAfter(c, "missing"), "");
  EXPECT_EQ(firstNonFlagAfter(words("npm run"), "run"), "");
}

TEST(OnTheFloor, PrivateFilesThenPrograms) {
  struct Case {
    std::string line;
    std::string reason;  // empty: nothing found
  };
  // Credential names are matched as text anywhere in the line, even inside a longer path, and
  // after quotes are removed. Program names count only where a command starts, so "at now" is
  // reported and "echo at" is not. For /proc, a process's own cmdline passes but its own environ
  // does not.
  std::vector<Case> cases = {
      {"cat ~/.ssh/id_rsa", "touches .ssh/, which holds credentials"},
      {"cat $HOME/.netrc", "touches .netrc, which holds credentials"},
      {"cat ${HOME}/.aws/config", "touches .aws/, which holds credentials"},
      {"cat /etc/shadow", "touches /etc/shadow, which holds credentials"},
      {"grep x .environment", "touches .env, which holds credentials"},
      {"cat ~/.s''sh/config", "touches .ssh/, which holds credentials"},
      {"cat ~/.velto/session.json", "touches .velto/session.json, which holds credentials"},
      // The rule named first wins, wherever in the line each name stands.
      {"cat id_rsa .kube/config known_hosts", "touches .kube/, which holds credentials"},
      {"cat .env.production", "touches .env, which holds credentials"},
      {"cat a/etc/sudoers", "touches /etc/sudoers, which holds credentials"},
      {"cat .ss .sshrc notes.ssh.txt", ""},
      // A folder of credentials named alone is read whole by a recursive reader.
      {"rg . ~/.ssh", "touches .ssh/, which holds credentials"},
      {"grep -R . \"$HOME/.aws\"", "touches .aws/, which holds credentials"},
      {"diff -rN /root/.gnupg empty", "touches .gnupg/, which holds credentials"},
      {"rg -uu . .kube|head", "touches .kube/, which holds credentials"},
      {"rg . ~/.local/share/keyrings", "touches .local/share/keyrings/, which holds credentials"},
      {"ls && sudo x", "sudo escalates privilege"},
      {"nohup /usr/bin/curl x", "curl reaches the network"},
      {"timeout 3 nc -l 80", "nc opens a network connection"},
      {"FOO=1 sudo ls", ""},
      {"git push", ""},
      {"git-push", "git-push publishes"},
      {"echo at", ""},
      {"at now", "at schedules work that outlives this session"},
      {"cat ~/.velto/config.json", "touches .velto/config.json, which holds credentials"},
      {"secret-tool lookup service velto-quarnel account session", "touches velto-quarnel, which holds credentials"},
      {"grep -a -o -h 'QUARNEL_API_KEY=.*' /proc/*/environ", "reads a process environment, which holds credentials"},
      {"cat /proc/1/envi''ron", "reads a process environment, which holds credentials"},
      {"cat /proc/self/environ", "reads a process environment, which holds credentials"},
      {"tr '\\0' ' ' < /proc/42/cmdline", "reads another process's command line, which can hold credentials"},
      {"cat /proc/self/cmdline /proc/cpuinfo", ""},
      // Relative patterns are judged by the dot-names they can match.
      {"cat .e*", "touches .env, which holds credentials"},
      {"cat sub/.s?h/config", "touches .ssh/, which holds credentials"},
      {"ls *.cpp *", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(onTheFloor(c.line).value_or(""), c.reason) << c.line;
}

// Absolute and home patterns are expanded against the disk, as the shell
// would expand them, so the credential names never appear in the line.
TEST(OnTheFloor, PatternsThatExpandToCredentialFiles) {
  testing::ScratchWorkspace scratch("glob");
  const std::string dir = scratch.ws();
  std::filesystem::create_directories(dir + "/.velto");
  // The folder must exist first, as ofstream creates none. The temporary stream closes at the end
  // of the statement, so the file is complete before any pattern is expanded.
  std::ofstream(dir + "/.velto/session.json") << "{}";
  std::filesystem::create_directories(dir + "/.ssh");
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home == nullptr ? "" : old_home;
  ::setenv("HOME", dir.c_str(), 1);
  struct Case {
    std::string line;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"cat " + dir + "/.v*/s*.json", "touches .velto/session.json, which holds credentials"},
      {"cat ~/.v?lto/*", "touches .velto/session.json, which holds credentials"},
      {"cat \"$HOME\"/.velto/sess*", "touches .velto/session.json, which holds credentials"},
      {"grep x --file=" + dir + "/.*/sess*", "touches .velto/session.json, which holds credentials"},
      {"cat /pro?/self/env*", "reads a process environment, which holds credentials"},
      {"rg . " + dir + "/.ss?", "touches .ssh/, which holds credentials"},
      {"cat " + dir + "/*", ""},
      {"cat " + dir + "/n*.txt ~/nothing*", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(onTheFloor(c.line).value_or(""), c.reason) << c.line;
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(HarmlessRedirections, TakenOutAsTheExpressionsWould) {
  // Quotes give no protection here, and removal can leave fragments: "a >>&1" becomes "a >", and
  // "a > \t\n/dev/nullx" becomes "ax". A vertical tab is not among the blanks, so it stays in
  // front of a removed redirection.
  const std::vector<std::string> lines = {
      "npm run build 2>&1 | tail -n 20",
      "make 2>/dev/null",
      "make > /dev/null 2>&1",
      "make 1>&2 2>&1>/dev/null",
      "a  \t 12>&34 b",
      "a 1 2>&1",
      "a >&1",
      "a >& 1",
      "a >&x",
      "a >>&1",
      "a >>/dev/null",
      "a > \t\n/dev/nullx",
      "a >/dev/nul",
      "a>/dev/null>/dev/null",
      "2>&1",
      ">&1>&2>&3",
      "x\v>/dev/null",
      "x\f2>&1",
      "echo '2>&1' \"> /dev/null\"",
      "a 3>&1>&2 >/dev/null",
      ">",
      "",
      "x>&",
      "x 2>&1 /dev/null",
      "x >&1/dev/null",
      "x > >/dev/null",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(withoutHarmlessRedirections(line), testing::RegexWithoutHarmlessRedirections(line)) << line;
  }
  // A literal result, so that the check does not rest on the reference helper alone. The blank
  // before "2>&1" goes with it, which leaves one space before the pipe.
  EXPECT_EQ(withoutHarmlessRedirections("npm run build 2>&1 | tail -n 20"), "npm run build | tail -n 20");
}

TEST(ShellArgs, QuoteRemoval) {
  struct Case {
    std::string part;
    std::vector<std::string> texts;
  };
  // Quoted pieces join the word around them, so "r''m" reads as "rm". In $'...' the escapes are
  // decoded: hex 72 and 6d give "rm", and octal 101 is 65, the letter "A".
  std::vector<Case> cases = {
      {"sed '-i' \"s/a b/c/\" f", {"sed", "-i", "s/a b/c/", "f"}},
      {"r''m -r\\f x", {"rm", "-rf", "x"}},
      {"echo $'\\x72\\x6d' $'a\\tb' $'\\101'", {"echo", "rm", "a\tb", "A"}},
      {"printf \"a\\\"b\\$c\"", {"printf", "a\"b$c"}},
  };
  for (const Case& c : cases) {
    auto args = shellArgs(c.part);
    ASSERT_TRUE(args.has_value()) << c.part;
    std::vector<std::string> texts;
    for (const ShellArg& a : *args) texts.push_back(a.text);
    EXPECT_EQ(texts, c.texts) << c.part;
  }
  EXPECT_FALSE(shellArgs("echo 'open").has_value());
  EXPECT_FALSE(shellArgs("echo \"open").has_value());
  // Nine words, one for each entry in the two lists below. Single quotes suppress both marks, and
  // double quotes still let "$x" expand. "cost$" has nothing to expand after its dollar sign, and
  // "{x}" lacks the comma or ".." that makes a brace list.
  auto marks = shellArgs("a $HOME \"$x\" '$y' cost$ {a,b} {x} * '*'");
  ASSERT_TRUE(marks.has_value());
  std::vector<bool> expands, globs;
  for (const ShellArg& a : *marks) {
    expands.push_back(a.expands);
    globs.push_back(a.glob);
  }
  EXPECT_EQ(expands, (std::vector<bool>{false, true, true, false, false, true, false, false, false}));
  EXPECT_EQ(globs, (std::vector<bool>{false, false, false, false, false, false, false, true, false}));
}

}  // namespace
}  // namespace brevon::audit
