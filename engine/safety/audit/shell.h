// The one way the system takes a shell command line apart. Nothing here
// unquotes or expands: quotes, backslashes and operators stay inside the
// words, so a reader can be conservative about what it cannot see.
//
// Returned views point into the text passed in; the caller keeps that text
// alive while it uses them. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::audit {

using Words = std::vector<std::string_view>;
using WordSpan = std::span<const std::string_view>;

// The pieces of `text` between runs of Unicode white space.
Words words(std::string_view text);

// The simple commands of a line, split at line feeds, ";", "&", "|", "&&",
// "||", "(" and ")" outside quotes, each trimmed; empty parts are dropped.
// A backslash escapes nothing and a quote left open runs to the end.
std::vector<std::string_view> splitCommands(std::string_view line);

// One part of a line (as splitCommands gives it) with its words, read once
// for all the rules that look at it.
struct SimpleCommand {
  std::string_view text;
  Words words;
};
using SimpleCommands = std::vector<SimpleCommand>;

// The parts of splitCommands(line), each with its words.
SimpleCommands simpleCommands(std::string_view line);

// True when the line sends output into a file other than /dev/null.
bool hasWriteRedirect(std::string_view line);

// The line without its descriptor duplications ("2>&1") and then without
// its redirections to /dev/null (">/dev/null", "2> /dev/null"), each taken
// out with the digits and blanks (space, tab, line feed, form feed, carriage
// return) right before it, as the expressions \s*\d*>&\d+ and
// \s*\d*>\s*/dev/null would be replaced, leftmost first, one after the other.
std::string withoutHarmlessRedirections(std::string_view line);

// The words without the leading wrapper programs (env, nice, nohup, ionice,
// stdbuf, builtin, command, \command, caffeinate, timeout, time) and their
// flags, and without the reserved words that lead into a command (!, {, if,
// then, else, elif, while, until, do, coproc).
WordSpan stripWrappers(WordSpan w);
// The words without leading VAR=value assignments.
WordSpan dropAssignments(WordSpan w);

// The last path element of the first word that is empty or does not begin
// with "-", or "" when there is none.
std::string firstNonFlag(WordSpan w);
// The same, looking only after the first word equal to `marker`.
std::string firstNonFlagAfter(WordSpan w, std::string_view marker);

// The credential files and folders of the private-file rule that live in
// the home folder, relative to it (".ssh", ".docker/config.json", ...): the
// same list the sandbox hides from commands.
std::vector<std::string> PrivateHomePaths();
// The reason for the first credential file the line names, if any.
std::optional<std::string> touchesSomethingPrivate(std::string_view line);
// The private-file rule, then the programs that no classifier lets through.
std::optional<std::string> onTheFloor(std::string_view line);
// The same, with the line's parts already read (`parts` must be
// simpleCommands(line)).
std::optional<std::string> onTheFloor(std::string_view line, const SimpleCommands& parts);

// The last element of a path, trailing slashes ignored; "." for "".
std::string_view baseName(std::string_view p);
// The text after the last "/" (the whole text when there is none).
std::string_view afterLastSlash(std::string_view p);

// True when a quote opened outside quotes is never closed.
bool hasOpenQuote(std::string_view line);

// The first leading assignment among `words` (those before the program)
// that sets a variable which changes what a command loads or runs (PATH,
// LD_PRELOAD, GIT_*, PAGER, ...), as its variable name.
std::optional<std::string> riskyAssignment(WordSpan before_program);

// True when `s` begins with `prefix` followed by "=".
bool hasValueOf(std::string_view s, std::string_view prefix);
// True when `s` equals `flag` or begins with `flag` followed by "=".
bool flagMatches(std::string_view s, std::string_view flag);

}  // namespace brevon::audit
