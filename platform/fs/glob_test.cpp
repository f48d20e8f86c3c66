/*
 * Checks the glob matcher with tables of patterns, texts and expected answers. The first table
 * drives Match on one segment, where a malformed pattern is an error; the second drives MatchPath,
 * where the same fault is simply no match. The last case runs patterns with many "**" segments on
 * a deep path, which finishes in reasonable time only because the matcher remembers places that
 * already failed.
 */
#include "platform/fs/glob.h"

#include <gtest/gtest.h>

namespace brevon::platform {
namespace {

TEST(GlobMatch, SegmentRules) {
  struct Case {
    const char* pattern;
    const char* name;
    // For "a*b?c*x" on "abxbbxdbxebxczzx", the middle chunk passes over "bxb", "bxd" and "bxe"
    // before "bxc" fits; the last chunk then skips "zz", since it must end exactly at the end of
    // the name.
    bool match;
    // When set, `match` is not read. "a[" against "x" differs at the first byte, yet the chunk is
    // parsed to its end, so the open class is still reported.
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"\\", "a", false, true},
  };
  for (const auto& c : cases) {
    auto r = glob::Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_TRUE(Is(r.error(), glob::ErrBadPattern()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST(GlobMatchPath, DoubleStarSegments) {
  struct Case {
    // "**" is special only as a whole segment: in "a**b" it acts as ordinary stars and stops at a
    // slash. "/a.go" splits into an empty segment and "a.go", so it cannot match the single
    // segment "a.go".
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**/*.go", "app.go", true},
      {"**/*.go", "cmd/tool/app.go", true},
      {"**/*.go", "cmd/tool/app.goo", false},
      {"*.go", "app.go", true},
      {"*.go", "cmd/app.go", false},
      {"src/**", "src/a/b.c", true},
      {"src/**", "src", true},
      {"src/**", "srcx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"**/x/**/y", "p/x/q/r/y", true},
      {"**", "anything/at/all", true},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"./a.go", "a.go", false},
      {"/a.go", "a.go", false},
      {"[a.go", "[a.go", false},
      {"a", "a/b", false},
      {".hidden/*", ".hidden/f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob::MatchPath(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Every "**" may take any number of segments: tried blindly, a pattern of
// many of them against a deep path that fails near its end costs a number
// of tries that grows with the power of the count, and the walk cannot be
// stopped inside one match. The answers are those of the blind search.
TEST(GlobMatchPath, ManyDoubleStarsOnADeepPath) {
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "d/";
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "**/d/";
  const glob::PathPattern fails(stars + "x");
  const glob::PathPattern matches(stars + "*");
  EXPECT_FALSE(fails.Match(deep + "y"));
  // MatchPath keeps its segments as views and PathPattern as strings, so both forms of the
  // template are run.
  EXPECT_FALSE(glob::MatchPath(stars + "x", deep + "y"));
  EXPECT_TRUE(matches.Match(deep + "y"));
  // No segment is "e", so this fails only after the stars have been tried everywhere.
  EXPECT_FALSE(glob::PathPattern(stars + "**/e/*").Match(deep + "y"));
  // Each "**" takes zero segments here; in the next line nothing is left after "b" for "c" to
  // match.
  EXPECT_TRUE(glob::PathPattern("**/a/**/b/**/c").Match("a/b/c"));
  EXPECT_FALSE(glob::PathPattern("**/a/**/b/**/c").Match("a/c/b"));
}

}  // namespace
}  // namespace brevon::platform
