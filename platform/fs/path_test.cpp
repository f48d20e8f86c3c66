/*
 * Checks path functions against tables of inputs and exact results, then against the live file
 * system. The cases for Clean, Join, Base, Dir, Rel and IsLocalRel are plain text in and out, and
 * the paths they name need not exist. The last two tests depend on the process and the disk: Abs
 * is compared with getcwd, and ResolveLinks runs on a temporary tree of links that the test builds
 * and removes itself.
 */
#include "platform/fs/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace brevon::platform {
namespace {

// A ".." cancels the element before it. At the root it is dropped, while at the start of a
// relative path it is kept: in "abc/../../../def" the first ".." uses up "abc" and the other two
// stay, giving "../../def".
TEST(PathClean, GoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b", "a/b"},
      {"/", "/"},
      {"//", "/"},
      {"./", "."},
      {"/abc/", "/abc"},
      {"abc/./def", "abc/def"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"../../abc", "../../abc"},
      {"/../abc", "/abc"},
      {"a/../../b", "../b"},
      {"abc/../../../def", "../../def"},
      {"..", ".."},
      {"...", "..."},
      {"/..x/", "/..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(PathJoin, SkipsEmptyAndCleans) {
  // With nothing but empty parts the result is empty, not the "." that Clean gives for an empty
  // path.
  EXPECT_EQ(path::Join({"", ""}), "");
  EXPECT_EQ(path::Join({"a", ""}), "a");
  EXPECT_EQ(path::Join({"", "b"}), "b");
  // Joining confines nothing: a ".." in a later part can climb out of the first one. An absolute
  // later part, as in the next case, does not start over either but is placed below the first.
  EXPECT_EQ(path::Join({"/ws", "../x"}), "/x");
  EXPECT_EQ(path::Join({"/ws/", "/abs"}), "/ws/abs");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Base("/"), "/");
  EXPECT_EQ(path::Dir("/a/b"), "/a");
  EXPECT_EQ(path::Dir("b"), ".");
  EXPECT_EQ(path::Dir("/b"), "/");
}

// Paths are compared by whole elements, so "ab/cd" and "ab/cde" share only "ab". From "a/b/c" to
// "a/c/d" the shared part is "a"; two steps up leave b and c, then "c/d" follows. There is no
// answer when one side is absolute and the other is not, or when the base starts with a ".." that
// the target lacks.
TEST(PathRel, GoRules) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/../../a/b", "/a/b", "."},
      {"..", ".", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
      {"../a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = path::Rel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.targ;
    } else {
      // ASSERT leaves the test here, so the next line never dereferences a result that holds an
      // error.
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
  EXPECT_EQ(path::Rel("a", "/a").error().message(), "Rel: can't make /a relative to a");
  EXPECT_TRUE(path::IsLocalRel("."));
  // Only a whole ".." element leads outside; a name that merely begins with two dots is an
  // ordinary one.
  EXPECT_TRUE(path::IsLocalRel("..x"));
  EXPECT_FALSE(path::IsLocalRel(".."));
  EXPECT_FALSE(path::IsLocalRel("../x"));
}

TEST(PathAbs, AgainstCurrentFolder) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(*path::Abs("x/../y/"), path::Join(buf, "y"));
  EXPECT_EQ(*path::Abs("/a//b/"), "/a/b");
}

TEST(PathResolveLinks, DeepestExistingAncestorAndDanglingLinks) {
  char tmpl[] = "/tmp/brevon-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The temporary folder's own path may run through a link, so it is resolved first; otherwise the
  // expected strings below would not match.
  const std::string dir = *path::EvalSymlinks(tmpl);
  namespace sfs = std::filesystem;
  sfs::create_directories(dir + "/real/sub");
  sfs::create_directory_symlink(dir + "/real", dir + "/link");
  sfs::create_symlink(dir + "/elsewhere/new.txt", dir + "/real/dangling");
  sfs::create_symlink("loop", dir + "/loop");

  EXPECT_EQ(path::ResolveLinks(dir + "/link/sub"), dir + "/real/sub");
  // The part that exists is resolved through the link, and the missing tail is appended unchanged.
  EXPECT_EQ(path::ResolveLinks(dir + "/link/missing/deeper"), dir + "/real/missing/deeper");
  EXPECT_EQ(path::ResolveLinks(dir + "/link/dangling"), dir + "/elsewhere/new.txt");
  // A loop stops after the kernel's link budget instead of recursing forever.
  EXPECT_EQ(path::ResolveLinks(dir + "/loop"), dir + "/loop");
  EXPECT_EQ(path::ResolveLinks("/"), "/");
  sfs::remove_all(dir);
}

}  // namespace
}  // namespace brevon::platform
