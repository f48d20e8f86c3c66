// What bash makes of a command line before any rule looks at it. The rules
// in shell.h read quotes but nothing else; this reader applies the rest of
// bash's reading first (backslashes, line continuations, comments,
// here-documents) and writes the line out again in a form those rules read
// the way bash does: each escaped character that would otherwise open a
// quote, end a word or split the line stands in single quotes, comments and
// here-document bodies are gone, continued lines are joined.
//
// One pass, no recursion, linear in the line. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/safety/audit/shell.h"

namespace brevon::audit {

// Longer command lines are not read at all.
inline constexpr size_t kMaxCommandBytes = 64 * 1024;

struct LineReading {
  // The line as the rules read it; the line unchanged when it is unreadable.
  std::string text;
  // Why the line cannot be read as bash reads it (a quote or here-document
  // left open, a line too long); empty when it can.
  std::string unreadable;
  // Set when a word holds an unquoted brace list ({a,b}, {1..3}) or a
  // parameter expansion with an operator (${x:-y}, ${x@P}, ${!x}): what it
  // becomes is only known once bash expands it.
  bool hides_words = false;
  // Set when the line feeds a here-document to a command.
  bool here_document = false;
  // Set when a here-document body that bash expands holds a command
  // substitution ($( or a backquote), which the line itself does not show.
  bool substitution = false;
};

LineReading readLine(std::string_view line);

// A command line read once for every rule that looks at it: its reading,
// its parts (views into the reading, so it is neither copied nor moved) and
// the first problem of the whole line, in the order the classifiers test
// them.
class CommandLine {
 public:
  enum class Problem {
    kNone,
    kTooLong,       // longer than kMaxCommandBytes
    kSubstitution,  // "$(" or a backquote, as written or once read
    kRedirect,      // output into a file
    kFloor,         // a credential file or a floor program: `floor` says which
    kUnreadable,    // bash would read it otherwise, or it has no part
    kHereDocument,  // a here-document, text the command may run
    kHidden,        // an expansion hides words
  };

  explicit CommandLine(std::string_view line);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  const LineReading& reading() const { return reading_; }
  // The line as the rules read it.
  std::string_view text() const { return reading_.text; }
  const SimpleCommands& parts() const { return parts_; }
  Problem problem() const { return problem_; }
  const std::string& floor() const { return floor_; }

 private:
  LineReading reading_;
  SimpleCommands parts_;
  Problem problem_ = Problem::kNone;
  std::string floor_;
};

inline constexpr std::string_view kTooLongReason = "the command is too long to read";
inline constexpr std::string_view kHereDocumentReason =
    "feeds a here-document to a command that may run it as a script";
inline constexpr std::string_view kHiddenWordsReason =
    "a brace or parameter expansion hides what the command runs until bash expands it";

}  // namespace brevon::audit
