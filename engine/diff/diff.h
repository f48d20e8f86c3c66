// Line diffs of whole texts and their condensed form.
//
// Every function here is pure: no shared state, safe on any number of
// threads at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::diff {

enum class Kind : int {
  Same = 0,     // in both texts
  Added = 1,    // only in the new text
  Removed = 2,  // only in the old text
  Gap = 3,      // stands for a run of unchanged lines left out by Condense
};

// One line of a diff, without its line end. A Same line holds the old text's
// line (equal to the new one); a Gap line has empty text.
struct Line {
  diff::Kind Kind = diff::Kind::Same;
  std::string Text;

  bool operator==(const Line&) const = default;
};

// The largest number of line pairs (old lines × new lines) compared exactly;
// beyond it only the common prefix and suffix are found, so the table a call
// allocates stays bounded.
inline constexpr long long kMaxExactPairs = 4'000'000;

// The diff of two whole texts in reading order: the old text is the Same and
// Removed lines, the new text the Same and Added lines. "\r\n" counts as
// "\n", and a missing final line end is no change.
std::vector<Line> Lines(std::string_view old_text, std::string_view new_text);

// `lines` with every unchanged line farther than `context` lines from any
// change (a Gap in the input counts as one) left out; each run of left-out
// lines becomes one Gap line. A negative context counts as 0.
std::vector<Line> Condense(std::span<const Line> lines, int context);

struct Counts {
  int Added = 0;
  int Removed = 0;

  bool operator==(const Counts&) const = default;
};

// The number of Added and of Removed lines; Same and Gap lines don't count.
Counts Stats(std::span<const Line> lines);

}  // namespace brevon::diff
