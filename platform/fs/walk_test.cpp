/*
 * Runs the folder walks and the confined open and mkdir calls against real temporary trees. A
 * shared fixture makes a fresh folder for each test and deletes it afterwards; the tests fill it
 * and compare what the callback saw, or which error came back. The parallel walk is held to the
 * result of the ordered one, so the two must change together. The confined tests run twice, once
 * with openat2 and once with it disabled. Some tests change process-wide state such as the
 * descriptor limit, and restore it before their assertions can leave the test.
 */
#include "platform/fs/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/confined.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace brevon::platform {
namespace {

namespace sfs = std::filesystem;

// Holds one temporary folder per test. dir_ is stored with its links resolved, so paths built from
// it can be compared as text.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = *path::EvalSymlinks(tmpl);
  }
  void TearDown() override { sfs::remove_all(dir_); }
  // Creates missing parent folders first, so one call can build a whole branch. The stream is a
  // temporary, so the file is written and closed by the end of the statement.
  void Touch(const std::string& rel, const std::string& data = "x") {
    sfs::create_directories(sfs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << data;
  }
  std::string dir_;
};

using WalkTree = TreeTest;

TEST_F(WalkTree, ByteOrderDepthFirstWithoutFollowingLinks) {
  Touch("b/z");
  Touch("b/a");
  Touch("B");
  Touch("a.txt");
  Touch("a/x");
  Touch("\xc3\xa9");  // é sorts after ASCII by bytes
  sfs::create_directory_symlink(dir_ + "/b", dir_ + "/link");
  std::vector<std::string> seen;
  ASSERT_TRUE(walk::Walk(dir_, [&](const walk::Entry& e) {
                seen.push_back(std::string(e.rel) + (e.type == walk::Type::kDir       ? "/"
                                                     : e.type == walk::Type::kSymlink ? "@"
                                                                                      : ""));
                return walk::Action::kContinue;
              }).has_value());
  // Names are sorted within each folder, not as full paths: "a/x" comes before "a.txt" because the
  // folder "a" sorts before "a.txt", although '.' is a lower byte than '/'. "B" leads because
  // capitals precede small letters in ASCII. The link is reported once and nothing below it is.
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a/", "a/x", "a.txt", "b/", "b/a", "b/z", "link@", "\xc3\xa9"}));
}

TEST_F(WalkTree, SkipAndStop) {
  Touch(".git/config");
  Touch("a/1");
  Touch("b/1");
  Touch("c/1");
  std::vector<std::string> seen;
  ASSERT_TRUE(walk::Walk(dir_, [&](const walk::Entry& e) {
                seen.emplace_back(e.rel);
                if (e.name == ".git") return walk::Action::kSkip;
                if (e.rel == "b/1") return walk::Action::kStop;
                return walk::Action::kContinue;
              }).has_value());
  // A skipped folder is still reported itself, only its contents are not. After the stop at "b/1"
  // the folder "c" is never seen, yet the walk counts as a success.
  EXPECT_EQ(seen, (std::vector<std::string>{".git", "a", "a/1", "b", "b/1"}));
}

TEST_F(WalkTree, UnreadableFolderPassedOverAndMissingRootFails) {
  auto missing = walk::Walk(dir_ + "/nope", [](const walk::Entry&) { return walk::Action::kContinue; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  // Permission bits do not keep root out, so the rest of the test would prove nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Touch("closed/secret");
  Touch("open/f");
  sfs::permissions(dir_ + "/closed", sfs::perms::none);
  std::vector<std::string> seen;
  ASSERT_TRUE(walk::Walk(dir_, [&](const walk::Entry& e) {
                seen.emplace_back(e.rel);
                return walk::Action::kContinue;
              }).has_value());
  // Access is given back before the check, because TearDown has to read the folder to delete it.
  sfs::permissions(dir_ + "/closed", sfs::perms::owner_all);
  EXPECT_EQ(seen, (std::vector<std::string>{"closed", "open", "open/f"}));
}

// The parallel walk visits exactly what the ordered one does, honours Skip
// and Stop, and holds few folders open however wide the tree is.
TEST_F(WalkTree, ParallelVisitsTheSameEntries) {
  for (int i = 0; i < 300; ++i)
    Touch("w" + std::to_string(i % 13) + "/x" + std::to_string(i % 4) + "/f" + std::to_string(i));
  Touch(".git/config");
  sfs::create_directory_symlink(dir_ + "/w1", dir_ + "/link");
  auto collect = [&](bool parallel) {
    std::vector<std::string> seen;
    // The parallel walk calls the visitor from several threads at once, so the shared list needs a
    // lock.
    std::mutex mu;
    auto visit = [&](const walk::Entry& e) {
      std::scoped_lock lock(mu);
      seen.push_back(std::string(e.rel) + (e.type == walk::Type::kDir       ? "/"
                                           : e.type == walk::Type::kSymlink ? "@"
                                                                            : ""));
      return e.name == ".git" ? walk::Action::kSkip : walk::Action::kContinue;
    };
    EXPECT_TRUE((parallel ? walk::WalkParallel(dir_, 8, visit) : walk::Walk(dir_, visit)).has_value());
    // The parallel walk has no fixed order, so both lists are sorted and only their contents are
    // compared.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const auto ordered = collect(false);
  // 300 files, 13 "w" folders, four "x" folders in each of those, plus ".git" and "link": 367
  // entries. 13 and 4 share no factor, so all 52 pairs occur within the first 52 files.
  // ".git/config" is absent because its folder is skipped.
  EXPECT_EQ(ordered.size(), 300u + 13u + 13u * 4u + 2u);
  // Threads interleave differently from run to run, so several rounds give a lost or doubled entry
  // more chances to show.
  for (int round = 0; round < 5; ++round) EXPECT_EQ(collect(true), ordered);

  std::atomic<int> after_stop{0};
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(walk::WalkParallel(dir_, 4, [&](const walk::Entry& e) {
                // The flag is tested before it is set, so the call that first stops the walk does
                // not count itself. A thread still inside another folder gets kStop at its own
                // next entry that is not a folder.
                if (stopped) ++after_stop;
                if (e.type != walk::Type::kDir) {
                  stopped = true;
                  return walk::Action::kStop;
                }
                return walk::Action::kContinue;
              }).has_value());
  // Threads already inside a folder may finish the entry they hold; no new
  // folder is read after a stop.
  EXPECT_LT(after_stop.load(), 300);
  auto missing = walk::WalkParallel(dir_ + "/nope", 4, [](const walk::Entry&) { return walk::Action::kContinue; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST_F(WalkTree, ParallelWalkOfAWideFolderFitsFewDescriptors) {
  // Far more folders than the 256 descriptors allowed below. The walk passes silently over a
  // folder it cannot open, so running out of descriptors would show up as a file count under 2000,
  // not as an error.
  for (int i = 0; i < 2000; ++i) Touch("wide/d" + std::to_string(i) + "/f");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit is lowered. The hard one stays, which lets an ordinary process raise the
  // soft limit again afterwards.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::atomic<int> files{0};
  // The outcome is stored and checked only once the old limit is back, since a failing ASSERT here
  // would leave later tests with the low one.
  auto st = walk::WalkParallel(dir_, 8, [&](const walk::Entry& e) {
    if (e.type == walk::Type::kFile) ++files;
    return walk::Action::kContinue;
  });
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(files.load(), 2000);
}

// The kernel path and the component walk must agree on every case.
class ConfinedOpen : public TreeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The parameter chooses the route: true turns openat2 off and forces the component walk.
    confined::DisableOpenat2ForTesting(GetParam());
  }
  void TearDown() override {
    // The switch outlives the test object, so it is put back for whatever runs next in this
    // process.
    confined::DisableOpenat2ForTesting(false);
    TreeTest::TearDown();
  }
};

TEST_P(ConfinedOpen, RefusesLinksAndParentSteps) {
  Touch("ws/sub/f.txt", "inside");
  Touch("outside.txt", "secret");
  sfs::create_symlink(dir_ + "/outside.txt", dir_ + "/ws/out-link");
  // This link points inside the workspace and is refused all the same: the rule is about links,
  // not about where they lead.
  sfs::create_directory_symlink(dir_ + "/ws/sub", dir_ + "/ws/sub-link");
  const std::string ws = dir_ + "/ws";

  auto ok = confined::Open(ws, "sub/f.txt", O_RDONLY);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  char buf[16] = {};
  EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 6);

  // An err of 0 accepts any errno, for cases where the two routes fail differently but both must
  // fail.
  struct Case {
    std::string_view rel;
    int err;
  } refused[] = {
      {"out-link", ELOOP},
      {"sub-link/f.txt", 0},  // ELOOP or ENOTDIR depending on the path taken
      {"../outside.txt", EXDEV},
      {"/etc/passwd", EXDEV},
      {"sub/missing", ENOENT},
      // The system would read the name only up to the NUL, and open sub/f.txt.
      {std::string_view("sub/f.txt\0.md", 13), EINVAL},
  };
  for (const auto& c : refused) {
    auto r = confined::Open(ws, c.rel, O_RDONLY);
    ASSERT_FALSE(r.has_value()) << c.rel;
    if (c.err != 0) {
      EXPECT_EQ(fs::Errno(r.error()), c.err) << c.rel << ": " << r.error().message();
    }
  }
  EXPECT_EQ(confined::Open(ws, "sub/missing", O_RDONLY).error().message(),
            "open " + ws + "/sub/missing: no such file or directory");

  // Creating through a link is refused too; the target stays untouched.
  EXPECT_FALSE(confined::Open(ws, "out-link", O_WRONLY | O_CREAT | O_TRUNC, 0644).has_value());
  // O_TRUNC would have emptied the file had the link been followed, so intact contents show that
  // the target was never opened for writing.
  EXPECT_EQ(*fs::ReadFile(dir_ + "/outside.txt"), "secret");
  EXPECT_TRUE(confined::Open(ws, ".", O_RDONLY | O_DIRECTORY).has_value());
}

TEST_P(ConfinedOpen, MkdirAllCreatesAndRefusesLinks) {
  Touch("ws/file");
  Touch("elsewhere/keep");
  sfs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/ws/dirlink");
  const std::string ws = dir_ + "/ws";
  ::umask(022);
  ASSERT_TRUE(confined::MkdirAll(ws, "new/dir", 0755).has_value());
  EXPECT_TRUE(sfs::is_directory(ws + "/new/dir"));
  // The umask of 022 takes no bits away from 0755, so the parent made on the way must carry
  // exactly the mode that was asked for.
  EXPECT_EQ(sfs::status(ws + "/new").permissions(), sfs::perms(0755));
  // A folder that already exists is a success, so the call can be repeated.
  ASSERT_TRUE(confined::MkdirAll(ws, "new/dir", 0755).has_value());
  EXPECT_FALSE(confined::MkdirAll(ws, "dirlink/x", 0755).has_value());
  EXPECT_FALSE(sfs::exists(dir_ + "/elsewhere/x"));
  // The explicit length carries the bytes after the NUL into the view; built from the bare literal
  // it would end at "made". The next check makes sure that not even this prefix was created.
  EXPECT_FALSE(confined::MkdirAll(ws, std::string_view("made\0/x", 8), 0755).has_value());
  EXPECT_FALSE(sfs::exists(ws + "/made"));
  auto over_file = confined::MkdirAll(ws, "file/x", 0755);
  ASSERT_FALSE(over_file.has_value());
  // The message names the element that blocked the way, not the whole path that was asked for.
  EXPECT_EQ(over_file.error().message(), "mkdir " + ws + "/file: not a directory");
}

INSTANTIATE_TEST_SUITE_P(Paths, ConfinedOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Kernel"; });

}  // namespace
}  // namespace brevon::platform
