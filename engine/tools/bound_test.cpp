/*
 * Pins down how texts and item lists are cut and how the omission is worded. The BoundText table
 * compares both the cut text and the record of what was dropped, since moving a cut off a split
 * character changes both. The last two tests cover the notices built from such records, which the
 * tools append to their output.
 */
#include "engine/tools/bound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tools/omitted.h"

namespace brevon::tools {
namespace {

Omitted Bytes(std::string_view kind, int64_t count) { return {std::string(kind), count, "bytes"}; }
// Uses the real marker constant, so a change of its wording does not break the table.
std::string Marked(std::string_view head, std::string_view tail) {
  return std::string(head) + std::string(kOmissionMarker) + std::string(tail);
}

TEST(BoundText, CutsAtCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string text;
    long long head, tail;
    std::string want;
    Omitted omitted;
  };
  // "é" is two bytes (C3 A9).
  const std::vector<Case> cases = {
      {"ten bytes, head 3 tail 3", "0123456789", 3, 3, Marked("012", "789"), Bytes("exact", 4)},
      {"head and tail cover the text", "0123456789", 5, 5, "0123456789", Bytes("none", 0)},
      {"more than the text", "abc", 10, 10, "abc", Bytes("none", 0)},
      {"empty text", "", 0, 0, "", Bytes("none", 0)},
      {"head 0 starts with the marker", "0123456789", 0, 2, Marked("", "89"), Bytes("exact", 8)},
      {"negative lengths count as 0", "abc", -1, -5, Marked("", ""), Bytes("exact", 3)},
      {"head stops before a split character",
       "ab\xC3\xA9"
       "cdefgh",
       3, 2, Marked("ab", "gh"), Bytes("exact", 6)},
      {"tail starts after a split character", "abcdef\xC3\xA9gh", 2, 3, Marked("ab", "gh"), Bytes("exact", 6)},
      {"invalid text is cut by the same byte rule", "\x80\x80\x80\x80\x80", 2, 2, Marked("", ""), Bytes("exact", 5)},
      {"huge bounds do not overflow", "abc", 1LL << 62, 1LL << 62, "abc", Bytes("none", 0)},
  };
  // In the split-head case, a head of 3 falls inside "é" and shrinks to 2, while the tail starts
  // at 8, so 6 bytes are dropped. Five stray continuation bytes offer no place to cut, so none are
  // kept.
  for (const auto& c : cases) {
    const BoundedText got = BoundText(c.text, c.head, c.tail);
    EXPECT_EQ(got.Text, c.want) << c.name;
    EXPECT_EQ(got.Omitted, c.omitted) << c.name;
  }
}

TEST(BoundItems, KeepsTheFirstItems) {
  const std::vector<std::string> items = {"a", "b", "c", "d", "e"};
  auto cut = BoundItems(items, 3);
  EXPECT_EQ(cut.Items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cut.Omitted, (Omitted{"exact", 2, "items"}));

  // A limit equal to the number of items drops nothing, so the kind is "none".
  auto whole = BoundItems(items, 5);
  EXPECT_EQ(whole.Items, items);
  EXPECT_EQ(whole.Omitted, (Omitted{"none", 0, "items"}));

  auto none = BoundItems(items, -1);
  EXPECT_TRUE(none.Items.empty());
  EXPECT_EQ(none.Omitted, (Omitted{"exact", 5, "items"}));
}

TEST(Notice, ReadsByKind) {
  EXPECT_EQ(Notice({"exact", 3, "items"}), "(3 items omitted.)");
  EXPECT_EQ(Notice({"unknown", 0, "hits"}), "(Some hits omitted.)");
  EXPECT_EQ(Notice({"none", 0, "bytes"}), "");
  // A default record has no kind and also yields no notice.
  EXPECT_EQ(Notice({}), "");
}

TEST(JoinNotice, SeparatesWithABlankLine) {
  const Omitted four{"exact", 4, "bytes"};
  EXPECT_EQ(JoinNotice("text", four), "text\n\n(4 bytes omitted.)");
  EXPECT_EQ(JoinNotice("text", {"none", 0, "bytes"}), "text");
  // Blank text is dropped along with the separator, leaving the notice alone.
  EXPECT_EQ(JoinNotice(" \n\t", four), "(4 bytes omitted.)");
  EXPECT_EQ(JoinNotice("", {"unknown", 0, "hits"}), "(Some hits omitted.)");
}

}  // namespace
}  // namespace brevon::tools
