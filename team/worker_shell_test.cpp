/*
 * Checks the worker command policy with tables of inputs and expected answers, from token
 * splitting and quote removal to here-documents and output paths. A failing row prints its input,
 * so that it can be found in its table. The here-document tests need real files and links, which
 * the fixture creates in temporary folders, and the output test points TMPDIR at a folder of its
 * own.
 */
#include "team/worker_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::TempDir;

// The raw text of each part, or nothing when the reader refuses.
std::optional<std::vector<std::string>> RawParts(std::string_view command) {
  // Keeps a refusal apart from a blank command: the first gives nothing, the second an empty list.
  auto parts = workerShellParts(command);
  if (!parts) return std::nullopt;
  std::vector<std::string> out;
  for (const ShellSpan& s : *parts) out.emplace_back(command.substr(s.start, s.end - s.start));
  return out;
}

using Parts = std::vector<std::string>;

TEST(WorkerShellParts, ReadsWhatItCanVouchForAndRefusesTheRest) {
  struct Case {
    std::string command;
    std::optional<Parts> parts;
  };
  const std::vector<Case> cases = {
      {"sleep 5 &", std::nullopt},
      {"a && b", Parts{"a", "&&", "b"}},
      {"a || b", Parts{"a", "||", "b"}},
      {"a; b", Parts{"a", ";", "b"}},
      {"a | b", Parts{"a", "|", "b"}},
      {"a |& b", std::nullopt},
      {"a\nb", Parts{"a", "\n", "b"}},
      {"npm test > out.log 2>&1", Parts{"npm", "test", ">", "out.log", "2", ">&", "1"}},
      {"a &> b >> c", Parts{"a", "&>", "b", ">>", "c"}},
      {"echo $HOME", std::nullopt},
      {"echo \"$HOME\"", std::nullopt},
      {"echo `date`", std::nullopt},
      {"ls ~", std::nullopt},
      {"ls ~/x", std::nullopt},
      {"echo {a,b}", std::nullopt},
      {"cat < in.txt", std::nullopt},
      {"(cd x)", std::nullopt},
      {"ls # note", std::nullopt},
      {"ls a#b", std::nullopt},
      {"echo 'open", std::nullopt},
      {"echo \"open", std::nullopt},
      {"echo a\r", std::nullopt},
      {"echo '$HOME'", Parts{"echo", "'$HOME'"}},
      {"echo '~ # { ( <'", Parts{"echo", "'~ # { ( <'"}},
      {"echo a\\", std::nullopt},
      {"echo a\\\nb", std::nullopt},
      {"echo a\\\rb", std::nullopt},
      {"a\\ b", Parts{"a\\ b"}},
      {"echo \\$HOME \\`x\\`", Parts{"echo", "\\$HOME", "\\`x\\`"}},
      {"echo \"a;b|c>d\"", Parts{"echo", "\"a;b|c>d\""}},
      {"  \t ", Parts{}},
      {"", Parts{}},
      // Operators bash reads as one, which the policy cannot see through.
      {"a &>> b", std::nullopt},
      {"a >| b", std::nullopt},
      {"diff <(a) b", std::nullopt},
      {"a <> b", std::nullopt},
      {"a\\\n;b", std::nullopt},
      {"echo $'\\x41'", std::nullopt},
      {"x; )", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RawParts(c.command), c.parts) << c.command;
}

TEST(WorkerShellWord, RemovesQuotesAndEscapes) {
  struct Case {
    std::string raw, value;
  };
  // In double quotes a backslash goes away before $, `, " and another backslash, but "a\qb" keeps
  // it. Single quotes keep the backslash as it is. Adjoining quoted pieces form one value, so
  // 'it'"s" gives its.
  const std::vector<Case> cases = {
      {"'$HOME'", "$HOME"},
      {"a\\ b", "a b"},
      {"\"a\\qb\"", "a\\qb"},
      {"\"\\$x\"", "$x"},
      {"\"\\`\\\"\\\\\"", "`\"\\"},
      {"\\$HOME", "$HOME"},
      {"'it'\"s\"", "its"},
      {"'a\\b'", "a\\b"},
      {"\"\"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(workerShellWord(c.raw), c.value) << c.raw;
}

// A workspace with a log file the log readers may name.
class Heredocs : public ::testing::Test {
 protected:
  // linked.log leads out of the workspace, inner.log to a log inside it. Both must be refused,
  // which shows that the link itself counts and not where it ends.
  void SetUp() override {
    dir_.Write("storage/logs/app.log", "log\n");
    outside_.Write("app.log", "secret\n");
    dir_.Symlink(outside_.At("app.log"), "linked.log");
    dir_.Symlink(dir_.At("storage/logs/app.log"), "inner.log");
  }
  TempDir dir_;
  // Holds a file that exists, so the refusal of linked.log cannot come from a missing target.
  TempDir outside_;
};

// rest must end with a line break; otherwise PY would not stand on a line of its own and the
// here-document would stay open.
std::string Reader(std::string_view first, std::string_view rest) {
  return "python3 - <<'PY'\nlog = open('" + std::string(first) + "').read()\n" + std::string(rest) + "PY";
}

TEST_F(Heredocs, BlanksLiteralBodiesAndKeepsEveryOffset) {
  struct Case {
    std::string command;
    std::optional<std::string> result;
  };
  const std::string tail2000 = Reader("storage/logs/app.log", "print(log[-2000:])\n");
  // The window asks for 800 + 1200 = 2000, below the limit of 4096; the refused row with 3000 and
  // 2000 reaches 5000.
  const std::string window =
      Reader("storage/logs/app.log", "i = log.find('ERROR')\nprint(log[max(0, i - 800): i + 1200])\n");
  // The numbers count bytes: <<'EOF' is 7, its body with the closing line is 8, and python3 -
  // <<'PY' is 16. In the reader rows "true" and 12 spaces fill those 16, the line break stays, and
  // the remaining size() - 17 bytes are the blanked body and delimiter.
  const std::vector<Case> cases = {
      {"cat <<'EOF' > notes.txt\nbody\nEOF", "cat " + std::string(7, ' ') + " > notes.txt\n" + std::string(8, ' ')},
      {"cat <<\"EOF\"\nx\nEOF\nls", "cat " + std::string(7, ' ') + "\n" + std::string(5, ' ') + "\nls"},
      {tail2000, "true" + std::string(12, ' ') + "\n" + std::string(tail2000.size() - 17, ' ')},
      {window, "true" + std::string(12, ' ') + "\n" + std::string(window.size() - 17, ' ')},
      {"echo '<<x'", "echo '<<x'"},
      // A second heredoc on the line counts as input the rule cannot see.
      {"cat <<'A' <<'B'\na\nA\nb\nB", std::nullopt},
      {"cat <<'A'; cat <<'B'\na\nA\nb\nB\nls", std::nullopt},
      {"cat <<EOF\nx\nEOF", std::nullopt},
      {"cat <<-'EOF'\nx\nEOF", std::nullopt},
      {"cat <<<'x'", std::nullopt},
      {"tee <<'EOF'\nx\nEOF", std::nullopt},
      {"cat <<'EOF'", std::nullopt},
      {"cat <<'EOF'x\nx\nEOF", std::nullopt},
      {"cat <<'EOF' < in\nx\nEOF", std::nullopt},
      {"cat <<'EOF'\nx", std::nullopt},
      {"cat <<'EOF'\nx\nEOF ", std::nullopt},
      {"cat <<'E-F'\nx\nE-F", std::nullopt},
      {"<<'EOF'\nx\nEOF", std::nullopt},
      {"python3 <<'PY'\nlog = open('storage/logs/app.log').read()\nprint(log[-20:])\nPY", std::nullopt},
      {"python3 -u - <<'PY'\nlog = open('storage/logs/app.log').read()\nprint(log[-20:])\nPY", std::nullopt},
      {Reader("storage/logs/app.log", "print(log[-5000:])\n"), std::nullopt},
      {Reader("storage/logs/app.log", "print(log[-0:])\n"), std::nullopt},
      {Reader("storage/logs/app.log", "i = log.find('ERROR')\nprint(log[max(0, i - 3000): i + 2000])\n"), std::nullopt},
      {Reader("storage/logs/app.log", "print(log[-20:])\nprint(1)\nprint(2)\n"), std::nullopt},
      {Reader("storage/logs/app.log", "import os\n"), std::nullopt},
      {Reader("../app.log", "print(log[-20:])\n"), std::nullopt},
      {Reader("/etc/app.log", "print(log[-20:])\n"), std::nullopt},
      {Reader("linked.log", "print(log[-20:])\n"), std::nullopt},
      {Reader("inner.log", "print(log[-20:])\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = workerLiteralHeredocs(dir_.path(), c.command);
    EXPECT_EQ(got, c.result) << c.command;
    // Length is checked on accepted rows only, as a refusal has no text to measure.
    if (got) {
      EXPECT_EQ(got->size(), c.command.size()) << c.command;
    }
  }
}

TEST_F(Heredocs, WhatFollowsTheHeredocStaysVisible) {
  const std::string piped = Reader("storage/logs/app.log", "print(log[-2000:])\n");
  // Puts | sh behind the delimiter: the 16 bytes of the old opening are cut off and the longer one
  // is set before the same body.
  const std::string command = "python3 - <<'PY' | sh" + piped.substr(std::string("python3 - <<'PY'").size());
  auto got = workerLiteralHeredocs(dir_.path(), command);
  // Stops the test on a refusal, since the lines below dereference got.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), command.size());
  // The pipe into sh must survive the blanking. Without the blanking the command would give
  // nothing, as "<<" is not an accepted operator. The last part is the line break before the body;
  // the spaces after it yield no parts.
  EXPECT_EQ(RawParts(*got), (Parts{"true", "|", "sh", "\n"}));
}

TEST_F(Heredocs, LogReaderBodies) {
  struct Case {
    std::string body;
    bool ok;
  };
  // 4096 is the largest accepted amount, reached once by a tail and once as 4000 + 96; 4000 + 97
  // fails. Other rows break one rule each, such as unlike quotes, print used as a variable, or an
  // index that overwrites the text. The last row is a valid script padded with spaces, so it fails
  // on its raw length alone.
  const std::vector<Case> cases = {
      {"log = open('storage/logs/app.log').read()\nprint(log[-1:])\n", true},
      {"log = open(\"storage/logs/app.log\").read()\nprint(log[-4096:])", true},
      {"log = open('storage/logs/app.log\").read()\nprint(log[-10:])", false},
      {"print = open('storage/logs/app.log').read()\nprint(print[-10:])", false},
      {"log = open('storage/logs/app.log').read()\ni = log.find('x\")\nprint(log[max(0, i - 1): i + 1])", false},
      {"log = open('storage/logs/app.log').read()\nlog = log.find('x')\nprint(log[max(0, log - 1): log + 1])", false},
      {"log = open('storage/logs/app.log').read()\ni = other.find('x')\nprint(log[max(0, i - 1): i + 1])", false},
      {"log = open('storage/logs/app.log').read()\ni = log.find('x')\nprint(log[max(0, i - 4000): i + 96])", true},
      {"log = open('storage/logs/app.log').read()\ni = log.find('x')\nprint(log[max(0, i - 4000): i + 97])", false},
      {"log = open('storage/logs/app.log').read()\nprint(log[-10:])" + std::string(4096, ' '), false},
  };
  for (const Case& c : cases) EXPECT_EQ(workerReadOnlyLogBody(dir_.path(), c.body), c.ok) << c.body;
}

TEST(LocalWorkerOutput, WorkspaceFilesAndTemporaryLogsOnly) {
  TempDir root;
  TempDir tmp;
  // Declared after tmp because it needs that path, and so destroyed before it. TMPDIR must be set
  // before the table runs, since localWorkerOutput asks for the temporary folder on each call.
  testing::ScopedEnv env("TMPDIR", tmp.path());
  // A folder with a log-like name gets past the extension test, so its refusal has to come from
  // the file type.
  tmp.Mkdir("dir.log");
  tmp.Write("file.log", "x");
  // The same check inside the workspace, where no extension is asked for.
  root.Mkdir("out");
  struct Case {
    std::string target;
    bool ok;
  };
  // run.log does not exist and file.log does, and both are accepted. Case is ignored in both
  // directions: RUN.JSON passes as a log-like name, keys/AUTH.JSON is refused as a credential.
  // notes.md passes because the extension list applies to the temporary folders, not to the
  // workspace.
  const std::vector<Case> cases = {
      {"/dev/null", true},
      {"/dev/stderr", true},
      {"build.log", true},
      {"notes.md", true},
      {"storage/logs/test.log", true},
      {tmp.At("run.log"), true},
      {tmp.At("file.log"), true},
      {tmp.At("RUN.JSON"), true},
      {tmp.At("dir.log"), false},
      {tmp.At("run.sh"), false},
      {"/tmp/run.sh", false},
      {"out", false},
      {".env", false},
      {".git/config", false},
      {"config/.npmrc", false},
      {"keys/AUTH.JSON", false},
      {"a*.log", false},
      {"a[1].log", false},
      {"../x.log", false},
      {".halvex/team/state.json", false},
      {"/usr/local/bin/x.log", false},
      {"/dev/sda", false},
  };
  for (const Case& c : cases) EXPECT_EQ(localWorkerOutput(root.path(), c.target), c.ok) << c.target;
}

}  // namespace
}  // namespace brevon::team
