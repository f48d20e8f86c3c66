// A command line split the way bash splits it into words and operators,
// each with its place in the line, so that a policy can rewrite pieces of
// the line in place and still know what every word hands to its program.
//
// Words end at bash's metacharacters (blank, line feed, "|", "&", ";", "(",
// ")", "<", ">") outside quotes; an operator is the longest of bash's
// control and redirection operators at that place. A "#" at the start of a
// word opens a comment to the end of the line. After the line feed that
// ends a line naming here-documents, their bodies follow as tokens of their
// own, in the order the line names them. Nothing is expanded: a word says
// what it holds that bash would expand, so a policy can refuse it.
//
// Pure, one pass, linear in the line, and thread-safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/shellargs.h"

namespace brevon::audit {

struct ShellToken {
  enum class Kind { kWord, kOperator, kComment, kHereBody };
  Kind kind = Kind::kWord;
  // The token's bytes [start, end) in the line. A here-document body runs
  // from the line after the one that names it through the end of its
  // terminator line (that line's own line feed excluded).
  size_t start = 0;
  size_t end = 0;
  // A word: its value once quotes are removed and escapes applied, and what
  // of it bash would still expand or glob. Other kinds: their bytes.
  ShellArg arg;
  // A word: the ASCII characters that stand in it neither quoted nor
  // escaped.
  std::bitset<128> bare;
  // A word: holds a "$" or a backquote that is neither escaped nor in single
  // quotes.
  bool dollar = false;
  // A word: holds a backslash before a line feed (a continued line, which
  // bash joins before it reads words; kept here so a policy can refuse it)
  // or a backslash that ends the line.
  bool continued = false;
  // A here-document body: where its terminator line starts.
  size_t terminator = 0;

  std::string_view raw(std::string_view line) const { return line.substr(start, end - start); }
  bool isOperator(std::string_view text) const { return kind == Kind::kOperator && arg.text == text; }
};

// The tokens of `line`, or nothing when bash would not finish reading it: a
// quote left open, or a here-document whose terminator never comes (or
// whose delimiter holds an expansion). A blank line gives no token.
std::optional<std::vector<ShellToken>> shellTokens(std::string_view line);

}  // namespace brevon::audit
