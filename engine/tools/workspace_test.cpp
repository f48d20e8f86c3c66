#include "engine/tools/workspace.h"

#include <gtest/gtest.h>

#include "engine/tools/nontemp_test_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace brevon::tools {
namespace {

namespace sfs = std::filesystem;
namespace path = platform::path;

// Workspaces live below the test's working folder, not below /tmp, so that
// "outside the workspace" and "in a temporary folder" are told apart.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string made = testing::MakeNonTempDir("ws-test");
    ASSERT_FALSE(made.empty());
    base_ = *path::EvalSymlinks(made);
    cwd_ = std::make_unique<testing::WorkingFolder>(base_);
    ASSERT_TRUE(cwd_->ok());
    root_ = base_ + "/ws";
    sfs::create_directories(root_ + "/sub");
    sfs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/sub/f.txt") << "hello";
    sfs::create_directory_symlink(base_ + "/outside", root_ + "/out");
    sfs::create_directory_symlink(root_ + "/sub", root_ + "/back");
    sfs::create_symlink(base_ + "/outside/new.txt", root_ + "/dangling-out");
    char ttmpl[] = "/tmp/brevon-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(ttmpl), nullptr);
    tmp_ = *path::EvalSymlinks(ttmpl);
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::umask(022);
  }
  void TearDown() override {
    cwd_.reset();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    sfs::remove_all(base_);
    sfs::remove_all(tmp_);
  }
  Workspace Ws() { return *NewWorkspace(root_); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::unique_ptr<testing::WorkingFolder> cwd_;
  std::string base_, root_, tmp_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(WorkspaceTest, ResolveConfinesToTheRoot) {
  auto ws = Ws();
  struct Case {
    std::string arg;
    std::string want;  // empty: refused
  } cases[] = {
      {"", root_},
      {"  \t", root_},
      {".", root_},
      {"sub/f.txt", root_ + "/sub/f.txt"},
      {"sub/../sub//f.txt/", root_ + "/sub/f.txt"},
      {root_ + "/sub/new.txt", root_ + "/sub/new.txt"},
      {"back/f.txt", root_ + "/sub/f.txt"},
      {"back/not-yet/deeper.txt", root_ + "/sub/not-yet/deeper.txt"},
      {"a/../../b", ""},
      {"../x", ""},
      {base_ + "/outside", ""},
      {"/etc/passwd", ""},
      {"out", ""},
      {"out/missing.txt", ""},
      {"dangling-out", ""},
      {" sub/f.txt", ""},  // used untrimmed: a folder named " sub" would be inside
  };
  cases[std::size(cases) - 1].want = root_ + "/ sub/f.txt";
  for (const auto& c : cases) {
    auto r = ws.Resolve(c.arg);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.arg << " gave " << *r;
      EXPECT_EQ(r.error().message(), "tools: \"" + c.arg + "\" is outside the workspace");
    } else {
      ASSERT_TRUE(r.has_value()) << c.arg << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.arg;
    }
  }
  EXPECT_EQ(ws.Resolve("../x").error().message(), "tools: \"../x\" is outside the workspace");
}

TEST_F(WorkspaceTest, WritableAdmitsTemporaryFolders) {
  auto ws = Ws();
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  // Inside the workspace: same as Resolve.
  EXPECT_EQ(*ws.ResolveWritable("sub/x"), root_ + "/sub/x");
  // Two missing folders below the temporary folder.
  EXPECT_EQ(*ws.ResolveWritable(tmp_ + "/a/b/new.txt"), tmp_ + "/a/b/new.txt");
  EXPECT_EQ(*ws.ResolveWritable("/tmp/brevon-never/a/b.txt"), "/tmp/brevon-never/a/b.txt");
  EXPECT_EQ(*ws.ResolveWritable("/var/tmp/x"), "/var/tmp/x");
  // Outside both: refused with the confinement text.
  EXPECT_EQ(ws.ResolveWritable(base_ + "/outside/x").error().message(),
            "tools: \"" + base_ + "/outside/x\" is outside the workspace");
  // A link below a temporary folder that leads out of the temporary folders.
  sfs::create_directory_symlink(base_ + "/outside", tmp_ + "/escape");
  EXPECT_FALSE(ws.ResolveWritable(tmp_ + "/escape/x").has_value());
  // A link inside the workspace leading out is refused for writes too.
  EXPECT_FALSE(ws.ResolveWritable("out/x").has_value());
}

TEST_F(WorkspaceTest, SymlinkedTmpdirWorksForWrites) {
  auto ws = Ws();
  sfs::create_directories(tmp_ + "/real");
  sfs::create_directory_symlink(tmp_ + "/real", base_ + "/tmp-link");
  // $TMPDIR is a link from a non-temporary folder into a temporary one; both
  // its forms count.
  ::setenv("TMPDIR", (base_ + "/tmp-link").c_str(), 1);
  auto p = ws.ResolveWritable(base_ + "/tmp-link/sub/out.txt");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, tmp_ + "/real/sub/out.txt");
  ASSERT_TRUE(ws.WriteFile(*p, "data").has_value());
  EXPECT_EQ(*platform::fs::ReadFile(tmp_ + "/real/sub/out.txt"), "data");
  EXPECT_EQ(ws.Display(*p), *p);
}

TEST_F(WorkspaceTest, DisplayAndRoot) {
  auto ws = Ws();
  EXPECT_EQ(ws.Display(root_), ".");
  EXPECT_EQ(ws.Display(root_ + "/sub/f.txt"), "sub/f.txt");
  EXPECT_EQ(ws.Display("/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(ws.Display(base_), base_);

  EXPECT_EQ(NewWorkspace(" ").error().message(), "tools: workspace root is required");
  auto missing = NewWorkspace(base_ + "/not/yet/");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Root(), base_ + "/not/yet");
  // A root reached through a link is stored resolved.
  sfs::create_directory_symlink(root_, base_ + "/ws-link");
  EXPECT_EQ(NewWorkspace(base_ + "/ws-link")->Root(), root_);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(NewWorkspace(sfs::relative(root_, cwd).string())->Root(), root_);
}

TEST_F(WorkspaceTest, WriteFileModes) {
  auto ws = Ws();
  const std::string p = *ws.ResolveWritable("new/dir/f.txt");
  ASSERT_TRUE(ws.WriteFile(p, "hello").has_value());
  EXPECT_EQ(ModeOf(root_ + "/new"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/new/dir"), 0755u);
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_EQ(*platform::fs::ReadFile(p), "hello");

  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(ws.WriteFile(p, "x").has_value());
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*platform::fs::ReadFile(p), "x");

  // A folder where the file should go, and a file where a folder should go.
  auto dir = ws.WriteFile(root_ + "/sub", "x");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "open " + root_ + "/sub: is a directory");
  EXPECT_FALSE(ws.WriteFile(root_ + "/sub/f.txt/below", "x").has_value());
  // Paths that no gate admitted are never written.
  EXPECT_FALSE(ws.WriteFile(base_ + "/outside/x", "x").has_value());
  EXPECT_FALSE(sfs::exists(base_ + "/outside/x"));
}

TEST_F(WorkspaceTest, WriteRefusesFolderSwappedForLinkAfterCheck) {
  auto ws = Ws();
  const std::string p = *ws.ResolveWritable("swap/f.txt");
  sfs::create_directory_symlink(base_ + "/outside", root_ + "/swap");
  EXPECT_FALSE(ws.WriteFile(p, "x").has_value());
  EXPECT_FALSE(sfs::exists(base_ + "/outside/f.txt"));
}

}  // namespace
}  // namespace brevon::tools
