/*
 * Pins down shellTokens by tables of literal lines. The first two tests compare the raw bytes and
 * kind of each token through TokenTexts, so they check where tokens start and end; the third looks
 * at a single word's value and flags instead. Lines that bash could not finish reading must give
 * nullopt, which the tables keep apart from an empty token list.
 */
#include "engine/safety/audit/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brevon::audit {
namespace {

// Each token as "kind:raw", the kind one letter (w, o, c, h).
std::optional<std::vector<std::string>> TokenTexts(std::string_view line) {
  auto tokens = shellTokens(line);
  // Passing nullopt on keeps an unfinished line distinct from a blank one, which gives an empty
  // vector.
  if (!tokens) return std::nullopt;
  std::vector<std::string> out;
  for (const ShellToken& t : *tokens) {
    const char* kind = t.kind == ShellToken::Kind::kWord       ? "w:"
                       : t.kind == ShellToken::Kind::kOperator ? "o:"
                       : t.kind == ShellToken::Kind::kComment  ? "c:"
                                                               : "h:";
    // Tokens hold offsets, not text, so raw needs the same line that was tokenized.
    out.push_back(kind + std::string(t.raw(line)));
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(ShellTokens, SplitsAtMetacharactersIntoBashsOperators) {
  struct Case {
    std::string line;
    std::optional<Texts> tokens;
  };
  // Operators take the longest match: "2>&1" gives the word "2", then ">&", then the word "1", so
  // the descriptor number stays a plain word. Inside "$(" the quoting starts anew, which is why
  // the ")" in quotes does not close the substitution.
  const std::vector<Case> cases = {
      {"", Texts{}},
      {" \t ", Texts{}},
      {"a&&b||c", Texts{"w:a", "o:&&", "w:b", "o:||", "w:c"}},
      {"a |& b", Texts{"w:a", "o:|&", "w:b"}},
      {"a &>> f", Texts{"w:a", "o:&>>", "w:f"}},
      {"npm test >out.log 2>&1", Texts{"w:npm", "w:test", "o:>", "w:out.log", "w:2", "o:>&", "w:1"}},
      {"a >| f <> g", Texts{"w:a", "o:>|", "w:f", "o:<>", "w:g"}},
      {"(cd x); y &", Texts{"o:(", "w:cd", "w:x", "o:)", "o:;", "w:y", "o:&"}},
      {"diff <(a) b", Texts{"w:diff", "o:<(", "w:a", "o:)", "w:b"}},
      {"echo 'a;b' \"c|d\" e\\;f", Texts{"w:echo", "w:'a;b'", "w:\"c|d\"", "w:e\\;f"}},
      {"echo $(a b) `c d` x", Texts{"w:echo", "w:$(a b)", "w:`c d`", "w:x"}},
      {"echo \"$(a \")\" b)\" c", Texts{"w:echo", "w:\"$(a \")\" b)\"", "w:c"}},
      {"ls # a comment\nx", Texts{"w:ls", "c:# a comment", "o:\n", "w:x"}},
      {"ls a#b", Texts{"w:ls", "w:a#b"}},
      {"echo 'open", std::nullopt},
      {"echo \"open", std::nullopt},
      {"echo $(open", std::nullopt},
      {"echo `open", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenTexts(c.line), c.tokens) << c.line;
}

TEST(ShellTokens, HereDocumentBodiesFollowTheLineThatNamesThem) {
  struct Case {
    std::string line;
    std::optional<Texts> tokens;
  };
  // A terminator must match its whole line, so "E " with a trailing blank ends nothing. With an
  // unquoted delimiter, "x\" and "E" join to "xE" and only the second "E" terminates; with a
  // quoted one the backslash is literal and the first "E" does. Two bodies follow each other
  // without a line feed token between them.
  const std::vector<Case> cases = {
      {"cat <<'EOF' | node\nrequire('fs')\nEOF\nls",
       Texts{"w:cat", "o:<<", "w:'EOF'", "o:|", "w:node", "o:\n", "h:require('fs')\nEOF", "o:\n", "w:ls"}},
      {"cat <<A <<'B'\na\nA\nb\nB", Texts{"w:cat", "o:<<", "w:A", "o:<<", "w:'B'", "o:\n", "h:a\nA", "h:b\nB"}},
      // Unquoted, a continued line is joined before it is compared.
      {"cat <<E\nx\\\nE\nE", Texts{"w:cat", "o:<<", "w:E", "o:\n", "h:x\\\nE\nE"}},
      {"cat <<'E'\nx\\\nE", Texts{"w:cat", "o:<<", "w:'E'", "o:\n", "h:x\\\nE"}},
      {"cat <<-E\n\tx\n\tE", Texts{"w:cat", "o:<<-", "w:E", "o:\n", "h:\tx\n\tE"}},
      {"cat <<'E'\nE \nmore", std::nullopt},
      {"cat <<E", std::nullopt},
      {"cat <<", std::nullopt},
      {"cat << ;", std::nullopt},
      {"cat <<<'x'", Texts{"w:cat", "o:<<<", "w:'x'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenTexts(c.line), c.tokens) << c.line;

  auto tokens = shellTokens("python3 - <<'PY'\nprint(1)\nPY\n");
  ASSERT_TRUE(tokens);
  // Index 5 follows python3, "-", "<<", 'PY' and the line feed. The terminator is an offset into
  // the whole line, not into the body: the body starts at 17, "print(1)" and its line feed take 9
  // bytes, so "PY" starts at 26.
  const ShellToken& body = (*tokens)[5];
  ASSERT_EQ(body.kind, ShellToken::Kind::kHereBody);
  EXPECT_EQ(std::string_view("python3 - <<'PY'\nprint(1)\nPY\n").substr(body.terminator, 2), "PY");
}

TEST(ShellTokens, WordsSayWhatBashWouldStillExpand) {
  struct Case {
    std::string word;
    std::string value;
    bool dollar, continued, glob;
    std::string bare;  // characters expected to stand bare, in order of a check
  };
  // The flags are independent. "$HOME" in double quotes sets dollar although its "$" is not bare,
  // while a bare "~" or "{" leaves glob false, so a caller that cares about those must look at
  // bare.
  const std::vector<Case> cases = {
      {"'$HOME'", "$HOME", false, false, false, ""}, {"\"$HOME\"", "$HOME", true, false, false, ""},
      {"\\$HOME", "$HOME", false, false, false, ""}, {"a$", "a$", true, false, false, "$"},
      {"$'\\x41'", "A", true, false, false, "$"},    {"\"a\\qb\"", "a\\qb", false, false, false, ""},
      {"a\\ b", "a b", false, false, false, ""},     {"x\\", "x\\", false, true, false, ""},
      {"/ro*/x", "/ro*/x", false, false, true, "*"}, {"'*'", "*", false, false, false, ""},
      {"~/x", "~/x", false, false, false, "~"},      {"{a,b}", "{a,b}", false, false, false, "{}"},
      {"'{a,b}'", "{a,b}", false, false, false, ""},
  };
  for (const Case& c : cases) {
    auto tokens = shellTokens(c.word);
    ASSERT_TRUE(tokens) << c.word;
    // Stops here on a wrong count, since front() on an empty vector is undefined.
    ASSERT_EQ(tokens->size(), 1u) << c.word;
    const ShellToken& t = tokens->front();
    EXPECT_EQ(t.arg.text, c.value) << c.word;
    EXPECT_EQ(t.dollar, c.dollar) << c.word;
    EXPECT_EQ(t.continued, c.continued) << c.word;
    EXPECT_EQ(t.arg.glob, c.glob) << c.word;
    // The cast keeps a negative char from turning into a huge index, on which test() would throw.
    // Only the listed characters are checked; other bare ones go unreported.
    for (char b : c.bare) EXPECT_TRUE(t.bare.test(static_cast<unsigned char>(b))) << c.word << " " << b;
    if (c.bare.empty()) {
      for (char b : std::string_view("$*~{}#")) EXPECT_FALSE(t.bare.test(static_cast<unsigned char>(b))) << c.word;
    }
  }
  // The backslash and line feed vanish from the value, yet the flag still tells that they were
  // there.
  auto continued = shellTokens("a\\\nb");
  ASSERT_TRUE(continued);
  ASSERT_EQ(continued->size(), 1u);
  EXPECT_TRUE(continued->front().continued);
  EXPECT_EQ(continued->front().arg.text, "ab");
}

}  // namespace
}  // namespace brevon::audit
