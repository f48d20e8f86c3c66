/*
 * Pins down the exact text a person is shown when asked about a call. The FormatCommand tests
 * cover the split into segments and the two length limits, and the Request tests cover which
 * argument is chosen, how edits are marked and where redaction applies. Most tests are tables
 * whose case name is printed on failure, so a new rule usually needs just one more row.
 */
#include "engine/safety/permission/request.h"

#include <gtest/gtest.h>

#include "engine/safety/audit/credentials.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace brevon::permission {
namespace {

// A made-up token of 40 characters. Expected values pass it through audit::Redact instead of
// spelling out the mask, so a change of mask does not break these tests.
const std::string kRequestToken = "ghp_" + std::string(36, 'C');

// Encoding through the JSON library escapes quotes and newlines, so cases can give field values as
// plain text.
std::string Args(std::initializer_list<std::pair<const char*, std::string>> fields) {
  platform::json::Ordered v = platform::json::Ordered::object();
  for (const auto& [k, val] : fields) v[k] = val;
  return platform::json::Encode(v);
}

// Pads a command line to exactly `n` characters with a trailing argument.
std::string PadTo(std::string text, size_t n) {
  text += " ";
  // The text plus its space must not be longer than n, or the unsigned subtraction wraps round.
  // For "make && make test" and 130, 17 characters and a space leave 112 to fill.
  text += std::string(n - text.size(), 'x');
  return text;
}

// The head is 60 characters long, so after the joining space 139 of the 200 are padding. That is
// well over the 120 limit and forces the split, and the padding lands in the segment of the last
// "&&".
TEST(FormatCommand, LaysOutLongCommandsOneSegmentPerLine) {
  const std::string head = "cd app && npm ci || echo failed; make build | tee log.txt &&";
  const std::string chained = PadTo(head, 200);
  ASSERT_EQ(chained.size(), 200u);
  EXPECT_EQ(FormatCommand(chained), "  cd app\n  && npm ci\n  || echo failed\n  ; make build\n  | tee log.txt\n  && " +
                                        std::string(200 - head.size() - 1, 'x'));

  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // At 130 characters this alone passes the whole-command limit, so any case that holds it is
  // split unless a here-document prevents it.
  const std::string long_tail(130, 'y');
  // The boundary case is 60 + 4 + 56 = 120 characters, the longest text that stays on one line
  // without a here-document. In the blank-segment case each newline opens a segment that trims to
  // nothing, so only "; b" follows the tail.
  const Case cases[] = {
      {"blank", "  \n ", ""},
      {"short stays whole", "  a && b; c | d  ", "a && b; c | d"},
      {"120 characters stay whole", std::string(60, 'a') + " && " + std::string(56, 'b'),
       std::string(60, 'a') + " && " + std::string(56, 'b')},
      {"here-document stays whole", "cat <<EOF > f && " + long_tail + "\nEOF",
       "cat <<EOF > f && " + long_tail + "\nEOF"},
      {"newlines drop their operator", "a\n  b\n\n" + long_tail, "  a\n  b\n  " + long_tail},
      {"blanks after an operator", long_tail + " &&\t\t  b", "  " + long_tail + "\n  && b"},
      {"background and pipes", long_tail + " & b|c", "  " + long_tail + "\n  & b\n  | c"},
      {"quotes are not considered", "echo 'a;b' " + long_tail, "  echo 'a\n  ; b' " + long_tail},
      {"blank segments are skipped", long_tail + "\n\n  \n; b", "  " + long_tail + "\n  ; b"},
      {"a lone operator is a segment", long_tail + ";; b", "  " + long_tail + "\n  ;\n  ; b"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCommand(c.in), c.out) << c.name;
}

TEST(FormatCommand, CutsHugeTexts) {
  const std::string note = "\n[truncated: this value is too large to display in full]";
  // The closing "<<" sends the text down the whole-text path, so the expected output has no indent
  // and only the cut is tested.
  EXPECT_EQ(FormatCommand(std::string(70000, 'a') + "<<"), std::string(64000, 'a') + note);
  // Counted in characters, not bytes.
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so a cut after 64000 characters keeps 128000 bytes. A limit
  // counted in bytes would keep half as many characters and fail both checks below.
  for (int i = 0; i < 64001; ++i) wide += "é";
  std::string got = FormatCommand(wide + "<<");
  EXPECT_EQ(platform::utf8::RuneCount(got), 64000 + platform::utf8::RuneCount(note));
  EXPECT_EQ(got.substr(0, 128000), wide.substr(0, 128000));
  // Exactly 64000 characters are kept as they are.
  EXPECT_EQ(FormatCommand(std::string(63998, 'a') + "<<"), std::string(63998, 'a') + "<<");
}

TEST(Request, ApprovalBody) {
  struct Case {
    const char* name;
    std::string args;
    std::string body;
  };
  // The first segment and its operator, "make && ", take 8 characters, which is why the expected
  // body continues from substr(8).
  const std::string long_command = PadTo("make && make test", 130);
  // With both a command and a path the command wins, since the fields are tried in that order. A
  // command of the wrong type makes the whole lookup fail, so the full argument text is shown and
  // not the valid path.
  const Case cases[] = {
      {"command", Args({{"command", "ls -la"}, {"path", "p"}}), "ls -la"},
      {"long command laid out", Args({{"command", long_command}}), "  make\n  && " + long_command.substr(8)},
      {"blank command: path", Args({{"command", "  "}, {"path", "src/a.go"}}), "src/a.go"},
      {"url", Args({{"url", "https://example.com"}}), "https://example.com"},
      {"none of the three: the whole text", R"(  {"action":"list"} )", R"({"action":"list"})"},
      {"not an object", "  not json  ", "not json"},
      {"a field of the wrong type", R"({"command":5,"path":"p"})", R"({"command":5,"path":"p"})"},
      {"credential redacted", Args({{"command", "curl -H 'Authorization: token " + kRequestToken + "' x"}}),
       "curl -H 'Authorization: token " + audit::Redact(kRequestToken) + "' x"},
      {"credential in the whole text", R"({"token":")" + kRequestToken + R"("})",
       R"({"token":")" + audit::Redact(kRequestToken) + R"("})"},
  };
  for (const Case& c : cases) {
    Request r;
    r.Arguments = c.args;
    EXPECT_EQ(r.ApprovalBody(), c.body) << c.name;
  }
}

// The body of a file tool's question names the file; the change says what
// would be written there.
TEST(Request, ApprovalChange) {
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string change;
  };
  // Written content keeps its final newline, while the lines of an edit are joined without one. An
  // empty new text adds no "+" line, so a deletion shows only what goes away.
  const Case cases[] = {
      {"write: the content", "write", Args({{"path", "a.txt"}, {"content", "one\ntwo\n"}}), "one\ntwo\n"},
      {"edit: old and new lines", "edit", Args({{"path", "a.txt"}, {"old", "x = 1\ny = 2"}, {"new", "x = 3"}}),
       "- x = 1\n- y = 2\n+ x = 3"},
      {"edit that deletes", "edit", Args({{"path", "a.txt"}, {"old", "gone\n"}, {"new", ""}}), "- gone"},
      {"credential redacted", "write", Args({{"path", ".env"}, {"content", "TOKEN=" + kRequestToken}}),
       audit::Redact("TOKEN=" + kRequestToken)},
      {"another tool", "bash", Args({{"command", "ls"}, {"content", "x"}}), ""},
      {"unreadable", "write", R"({"path":"a","content":5})", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.Tool = c.tool;
    r.Arguments = c.args;
    EXPECT_EQ(r.ApprovalChange(), c.change) << c.name;
  }
}

TEST(Request, PreviewAndSummary) {
  struct Case {
    const char* name;
    std::string args;
    std::string preview;
  };
  // The "\\n" inside the JSON string is a backslash and a letter, not white space, so it survives
  // while the real newline and tab between the fields become one space. The cases made only of "a"
  // are not JSON, which the preview accepts because it never parses its input.
  const Case cases[] = {
      {"empty object", " {} ", ""},
      {"blank", " \n", ""},
      {"white space runs", "{\"command\":  \"a \\n b\",\n\t\"x\": 1}", "{\"command\": \"a \\n b\", \"x\": 1}"},
      {"160 characters kept", std::string(160, 'a'), std::string(160, 'a')},
      {"longer cut", std::string(161, 'a'), std::string(160, 'a') + "..."},
      {"credential redacted", "{\"k\":\"" + kRequestToken + "\"}", "{\"k\":\"" + audit::Redact(kRequestToken) + "\"}"},
  };
  for (const Case& c : cases) {
    Request r;
    r.Tool = "bash";
    r.Arguments = c.args;
    EXPECT_EQ(r.ArgumentsPreview(), c.preview) << c.name;
    // An empty preview must leave the bare tool name with no trailing space.
    EXPECT_EQ(r.Summary(), c.preview.empty() ? "bash" : "bash " + c.preview) << c.name;
  }
}

}  // namespace
}  // namespace brevon::permission
