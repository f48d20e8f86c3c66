/*
 * Checks that paths are matched by the folder they lead to, and that stopping counts what was
 * running. The fixture makes a real folder and a link to it, so tests can store a manager under
 * one spelling and find it under the other.
 */
#include "desktop/runner/terminals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "engine/tools/process_tools_testing.h"

namespace brevon::runner {
namespace {

namespace fsys = std::filesystem;

class WorkspaceTerminalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(dir_ + "/real");
    fsys::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  }
  tools::testing::TempDir tmp_;
  // Declared after tmp_, which must exist first to give the path.
  const std::string dir_ = tmp_.path();
};

TEST_F(WorkspaceTerminalsTest, PathsToOneFolderShareOneManager) {
  WorkspaceTerminals terminals;
  auto a = terminals.For(dir_ + "/real");
  auto b = terminals.For(dir_ + "/link");
  auto c = terminals.For(dir_ + "/real/../real/");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, terminals.For(dir_));
}

TEST(WorkspaceKey, FallsBackToTheAbsolutePath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(WorkspaceKey("no-such-folder-for-key/x"), std::string(cwd) + "/no-such-folder-for-key/x");
  // No such folder exists, so this is the absolute-path fallback, which also resolves the \"..\".
  EXPECT_EQ(WorkspaceKey("/no/such/../folder"), "/no/folder");
}

TEST_F(WorkspaceTerminalsTest, StopsRunningTerminalsAndForgetsAWorkspace) {
  WorkspaceTerminals terminals;
  EXPECT_EQ(terminals.StopWorkspace(dir_ + "/real"), 0);
  auto manager = terminals.For(dir_ + "/link");
  ASSERT_TRUE(manager->Start("sleep 120", dir_ + "/real", "/bin/sh", std::chrono::milliseconds(0)).has_value());
  auto other = terminals.For(dir_);
  ASSERT_TRUE(other->Start("sleep 120", dir_, "/bin/sh", std::chrono::milliseconds(0)).has_value());

  // One sleep in each of two managers.
  EXPECT_EQ(terminals.StopAll(), 2);
  // The managers stay after a stop of all.
  EXPECT_EQ(terminals.For(dir_ + "/real"), manager);

  ASSERT_TRUE(manager->Start("sleep 120", dir_ + "/real", "/bin/sh", std::chrono::milliseconds(0)).has_value());
  // Counts 1, not 2: StopAll already ended this manager's first sleep.
  EXPECT_EQ(terminals.StopWorkspace(dir_ + "/real"), 1);
  // The next turn gets a fresh manager.
  EXPECT_NE(terminals.For(dir_ + "/link"), manager);
  // The lookup above made a new entry, so this 0 comes from an empty manager, not a missing one.
  EXPECT_EQ(terminals.StopWorkspace(dir_ + "/real"), 0);
}

}  // namespace
}  // namespace brevon::runner
