#include "platform/confine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fs/fs.h"
#include "platform/process.h"

namespace brevon::platform::confine {
namespace {

namespace stdfs = std::filesystem;

// A folder "outer" with the workspace "outer/ws" inside it and a file there.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::TempDir() + "/confine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    outer_ = tmpl;
    ws_ = outer_ + "/ws";
    stdfs::create_directory(ws_);
    ASSERT_TRUE(fs::WriteFile(ws_ + "/f", "data\n", 0644));
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(outer_, ec);
  }

  // Runs `script` under bash in the workspace, confined to it when `rules`
  // is set; its exit code.
  int run(const std::string& script, std::shared_ptr<const WriteRules> rules) {
    process::Options opts;
    opts.argv = {"/bin/bash", "-c", script};
    opts.dir = ws_;
    opts.env = process::Environ();
    opts.confine = std::move(rules);
    auto ran = process::RunCaptured(Context::Background(), std::move(opts));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
    return ran ? ran->status.ExitCode() : -2;
  }

  std::string outer_;
  std::string ws_;
};

TEST_F(Confined, WritesOutsideTheWorkspaceFailWhateverTheCommandLine) {
  if (!Available()) GTEST_SKIP() << "the kernel offers no Landlock";
  auto rules = WriteRules::Make({ws_});
  ASSERT_TRUE(rules) << rules.error().message();
  // Each line would leave something beside the workspace if it could.
  for (const std::string line : {"touch ../outside", "cp -t .. f", "ln -s f ../link", "mkdir ../dir",
                                 "cd .. && echo x > ws-sibling", "mv f ../moved"}) {
    EXPECT_NE(run(line, *rules), 0) << line;
  }
  for (const char* name : {"outside", "f", "link", "dir", "ws-sibling", "moved"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(outer_ + "/" + name))) << name;
  }
  EXPECT_TRUE(stdfs::exists(ws_ + "/f"));
  // Inside, everything a build does still works; the null device too.
  EXPECT_EQ(run("mkdir -p out/a && cp f out/a/g && ln -s g out/a/h && rm out/a/g && echo x > /dev/null", *rules), 0);
  EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(ws_ + "/out/a/h")));
  // The thread that spawned stays this process's own: later children are
  // not confined.
  EXPECT_EQ(run("touch ../outside", nullptr), 0);
  EXPECT_TRUE(stdfs::exists(outer_ + "/outside"));
}

TEST(ConfineFolders, StandardListHoldsOnlyExistingTemporaryAndCacheFolders) {
  std::string tmpl = fs::TempDir() + "/confine-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  stdfs::create_directories(tmpl + "/.npm/_cacache");
  stdfs::create_directories(tmpl + "/.ssh");
  const auto folders = StandardWritableFolders(tmpl);
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/tmp"), folders.end());
  EXPECT_NE(std::find(folders.begin(), folders.end(), tmpl + "/.npm/_cacache"), folders.end());
  for (const std::string& f : folders) {
    EXPECT_TRUE(stdfs::exists(f)) << f;
    EXPECT_NE(f, tmpl) << "the home folder itself";
    EXPECT_EQ(f.find("/.ssh"), std::string::npos) << f;
  }
  std::error_code ec;
  stdfs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace brevon::platform::confine
