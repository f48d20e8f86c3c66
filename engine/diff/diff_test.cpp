/*
 * Checks line diffs and their condensed form against hand-written lists, and the table-based diff
 * also against a second, plain implementation on random input. Text sizes lie on both sides of
 * kMaxExactPairs, so both ways of diffing run: up to the limit the longest common subsequence
 * decides, above it only the common prefix and suffix count as unchanged. Small lists are compared
 * whole, large ones by size, counts and chosen indexes.
 */
#include "engine/diff/diff.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevon::diff {
namespace {

Line S(std::string t) { return {Kind::Same, std::move(t)}; }
Line A(std::string t) { return {Kind::Added, std::move(t)}; }
Line R(std::string t) { return {Kind::Removed, std::move(t)}; }
Line G() { return {Kind::Gap, ""}; }

std::string Numbered(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i < to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

[[maybe_unused]] void PrintTo(const Line& l, std::ostream* os) {
  static const char* names[] = {"Same", "Added", "Removed", "Gap"};
  *os << names[static_cast<int>(l.Kind)] << "(" << l.Text << ")";
}

struct LinesCase {
  std::string name;
  std::string old_text;
  std::string new_text;
  std::vector<Line> want;
};

TEST(Lines, SmallTexts) {
  // Where equally long matches leave a choice, removal comes first, as in the replaced block. In
  // the moved line, dropping the old "a" still leaves a match of 2 lines (b, c) while adding the
  // new "b" first leaves 1, so "a" is removed at the top and added at the end.
  const std::vector<LinesCase> cases = {
      {"both empty", "", "", {}},
      {"empty old", "", "a\nb\n", {A("a"), A("b")}},
      {"empty new", "a\nb", "", {R("a"), R("b")}},
      {"missing final line end", "a\nb", "a\nb\n", {S("a"), S("b")}},
      {"crlf against lf", "a\r\nb\r\n", "a\nb\n", {S("a"), S("b")}},
      {"lone line end is one empty line", "\n", "", {R("")}},
      {"two final line ends give an empty last line", "a\n\n", "a\n", {S("a"), R("")}},
      {"carriage return without line end stays", "a\r", "a", {R("a\r"), A("a")}},
      {"cr before crlf keeps one cr", "a\r\r\n", "a\r\n", {R("a\r"), A("a")}},
      {"one line replaced", "a\nx\nc\n", "a\ny\nc\n", {S("a"), R("x"), A("y"), S("c")}},
      {"block replaced: removals first", "x\ny\n", "p\nq\n", {R("x"), R("y"), A("p"), A("q")}},
      {"insertion in the middle", "a\nc\n", "a\nb\nc\n", {S("a"), A("b"), S("c")}},
      {"deletion at the end", "a\nb\nc\n", "a\nb\n", {S("a"), S("b"), R("c")}},
      {"repeated lines keep the first match", "a\n", "a\na\n", {S("a"), A("a")}},
      {"moved line", "a\nb\nc\n", "b\nc\na\n", {R("a"), S("b"), S("c"), A("a")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.old_text, c.new_text), c.want) << c.name;
  }
}

TEST(Lines, ReadsBackBothTexts) {
  const std::string old_text = "alpha\nbeta\ngamma\ndelta\nbeta\nomega\n";
  const std::string new_text = "beta\nalpha\ngamma\nbeta\ndelta\nnew\nomega\n";
  std::string got_old, got_new;
  for (const Line& l : Lines(old_text, new_text)) {
    // Both texts close with a line end and hold no carriage returns, so putting "\n" after each
    // line restores them exactly; a text without a final line end would come back with one.
    if (l.Kind != Kind::Added) got_old += l.Text + "\n";
    if (l.Kind != Kind::Removed) got_new += l.Text + "\n";
  }
  EXPECT_EQ(got_old, old_text);
  EXPECT_EQ(got_new, new_text);
}

// The table walk written plainly: full table of ints, lines compared as
// strings, no shortcuts. The real one trims the common prefix, interns lines
// and packs cells; on any input it must give the same list.
std::vector<Line> PlainLcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    }
  }
  std::vector<Line> out;
  size_t i = 0, j = 0;
  // The walk must break ties as the real one does: the strict > sends equal lengths to a removal,
  // so x against y gives R(x), then A(y). With >= the result would be a valid diff but a different
  // list.
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back(S(a[i])), ++i, ++j;
    } else if (i == n || (j < m && L[i][j + 1] > L[i + 1][j])) {
      out.push_back(A(b[j++]));
    } else {
      out.push_back(R(a[i++]));
    }
  }
  return out;
}

TEST(Lines, MatchesThePlainTableWalk) {
  // The fixed seed repeats the same texts on each run, as the C++ standard defines this
  // generator's sequence. Library distributions may differ between implementations, which taking
  // the remainder avoids.
  std::mt19937 rng(12345);
  auto random_lines = [&](size_t max_len) {
    std::vector<std::string> lines(rng() % (max_len + 1));
    // A small alphabet, so repeated and shared lines are common.
    for (auto& l : lines) l = std::string(1, static_cast<char>('a' + rng() % 4));
    return lines;
  };
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    const auto a = random_lines(12);
    const auto b = random_lines(12);
    ASSERT_EQ(Lines(join(a), join(b)), PlainLcs(a, b)) << join(a) << "--\n" << join(b);
  }
}

TEST(Lines, LargeTextsTakeTheTrimmedPath) {
  // 2001 × 2000 lines is above the exact limit.
  const std::string old_text = Numbered(0, 2001);
  const std::string new_text = Numbered(0, 1000) + Numbered(1001, 2001);
  const std::vector<Line> got = Lines(old_text, new_text);
  ASSERT_EQ(got.size(), 2001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], S("line " + std::to_string(i)));
  EXPECT_EQ(got[1000], R("line 1000"));
  for (int i = 1001; i < 2001; ++i) EXPECT_EQ(got[i], S("line " + std::to_string(i)));

  // 2001 × 2001 with the middle line changed.
  const std::vector<Line> changed = Lines(old_text, Numbered(0, 1000) + "changed\n" + Numbered(1001, 2001));
  ASSERT_EQ(changed.size(), 2002u);
  EXPECT_EQ(changed[999], S("line 999"));
  EXPECT_EQ(changed[1000], R("line 1000"));
  EXPECT_EQ(changed[1001], A("changed"));
  EXPECT_EQ(changed[1002], S("line 1001"));
  EXPECT_EQ(Stats(changed), (Counts{1, 1}));
}

TEST(Lines, TrimmedPathReportsEqualMiddleLinesAsChanged) {
  // Changes at both ends: everything between is removed and added again,
  // equal lines included, since only a prefix and a suffix are compared.
  const std::string old_text = "first\n" + Numbered(0, 2100) + "last\n";
  const std::string new_text = "FIRST\n" + Numbered(0, 2100) + "LAST\n";
  const std::vector<Line> got = Lines(old_text, new_text);
  ASSERT_EQ(got.size(), 2u * 2102u);
  EXPECT_EQ(got.front(), R("first"));
  EXPECT_EQ(got[2101], R("last"));
  EXPECT_EQ(got[2102], A("FIRST"));
  EXPECT_EQ(got.back(), A("LAST"));
  EXPECT_EQ(Stats(got), (Counts{2102, 2102}));

  // A suffix never reaches back into the prefix.
  const std::vector<Line> repeated = Lines(std::string(3000, '\n'), std::string(1500, '\n'));
  // The prefix takes all 1500 new lines, which leaves the suffix no room although the lines are
  // all equal; the other 1500 old lines are removed.
  EXPECT_EQ(Stats(repeated), (Counts{0, 1500}));
  EXPECT_EQ(repeated.size(), 3000u);
}

TEST(Lines, AtTheLimitStaysExact) {
  // 2000 × 2000 is exactly the limit. A trimmed diff would report the whole
  // middle as changed; the exact one finds the single moved line.
  const std::string old_text = "head\n" + Numbered(0, 1998) + "tail\n";
  const std::string new_text = "tail\n" + Numbered(0, 1998) + "head\n";
  const std::vector<Line> got = Lines(old_text, new_text);
  // Head and tail have swapped places, so each is removed once and added once around 1998
  // unchanged lines: 1998 + 4 = 2002.
  EXPECT_EQ(Stats(got), (Counts{2, 2}));
  EXPECT_EQ(got.size(), 2002u);

  // One more old line and the same texts are trimmed.
  const std::vector<Line> trimmed = Lines("extra\n" + old_text, new_text);
  // These 2001 × 2000 pairs have neither a common first nor a common last line, so all 2001 old
  // lines are removed and all 2000 new ones added.
  EXPECT_EQ(Stats(trimmed), (Counts{2000, 2001}));
}

TEST(Condense, KeepsContextAroundChanges) {
  std::vector<Line> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(S(std::to_string(i)));
  thirty[10] = R("10");

  struct Case {
    std::string name;
    std::vector<Line> in;
    int context;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {"one removal in thirty lines", thirty, 2, {G(), S("8"), S("9"), R("10"), S("11"), S("12"), G()}},
      {"empty list", {}, 2, {}},
      {"no changes", {S("a"), S("b"), S("c")}, 2, {G()}},
      {"change at the start", {A("x"), S("a"), S("b"), S("c")}, 1, {A("x"), S("a"), G()}},
      {"change at the end", {S("a"), S("b"), S("c"), R("x")}, 1, {G(), S("c"), R("x")}},
      {"negative context counts as zero", {S("a"), R("x"), S("b")}, -5, {G(), R("x"), G()}},
      {"gap in the input counts as a change",
       {S("a"), S("b"), G(), S("c"), S("d")},
       1,
       {G(), S("b"), G(), S("c"), G()}},
      {"close changes share their context",
       {S("a"), A("x"), S("b"), S("c"), S("d"), R("y"), S("e"), S("f")},
       2,
       {S("a"), A("x"), S("b"), S("c"), S("d"), R("y"), S("e"), S("f")}},
      {"huge context keeps everything", {S("a"), A("x"), S("b")}, 2147483647, {S("a"), A("x"), S("b")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Condense(c.in, c.context), c.want) << c.name;
  }
}

TEST(Stats, CountsAddedAndRemovedOnly) {
  EXPECT_EQ(Stats(Lines("a\nx\nc\n", "a\ny\nc\n")), (Counts{1, 1}));
  // Counts lists Added first, so {2, 1} means two added lines and one removed.
  EXPECT_EQ(Stats(std::vector<Line>{S("a"), G(), A("b"), A("c"), R("d")}), (Counts{2, 1}));
  EXPECT_EQ(Stats(std::vector<Line>{}), (Counts{0, 0}));
}

}  // namespace
}  // namespace brevon::diff
