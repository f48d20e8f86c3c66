/*
 * Runs PreviewWorkspaceFile against real files, links and a real store in a temporary folder made
 * anew for each test. The fixture puts the store, the settings folder and the workspace side by
 * side, so a test reaches the private folders only through a link or by registering the folder
 * above them all. The cases cover where a path may lead, which folders stay private, and which
 * sizes and contents are accepted.
 */
#include "desktop/conversations/workspace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace brevon::conversations {
namespace {

namespace fsys = std::filesystem;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-preview-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The preview compares a resolved workspace path with the recorded one, so the fixture starts
    // from a resolved path even where /tmp is itself a link.
    tmp_ = *platform::path::EvalSymlinks(tmpl);
    ws_ = tmp_ + "/ws";
    fsys::create_directories(ws_ + "/src");
    auto s = history::Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value());
    store_.emplace(*s);
    ASSERT_TRUE(store_->Project(ws_).has_value());
  }
  void TearDown() override { fsys::remove_all(tmp_); }
  void Write(const std::string& p, const std::string& data) { ASSERT_TRUE(platform::fs::WriteFile(p, data)); }
  // An empty ws stands for the fixture's own workspace. The two private folders are passed on
  // every call, whether or not the test has created them.
  FilePreview Preview(const std::string& path, std::string ws = "") {
    return PreviewWorkspaceFile(*store_, ws.empty() ? ws_ : ws, path, {tmp_ + "/root", tmp_ + "/config"});
  }

  std::string tmp_, ws_;
  std::optional<history::Store> store_;
};

TEST_F(PreviewTest, PathsAndLinks) {
  Write(ws_ + "/src/a.txt", "alpha\n");
  Write(tmp_ + "/secret.txt", "outside\n");
  fsys::create_symlink(ws_ + "/src/a.txt", ws_ + "/inner-link");
  fsys::create_symlink(tmp_ + "/secret.txt", ws_ + "/outer-link");
  fsys::create_directories(tmp_ + "/config");
  Write(tmp_ + "/config/config.json", "{\"apiKey\":\"k\"}");
  fsys::create_symlink(tmp_ + "/config/config.json", ws_ + "/config-link");
  // The case that goes through this link expects 403 and not 404, so it relies on the store
  // already holding a "projects" entry: a missing target would fail before the containment test.
  fsys::create_symlink(tmp_ + "/root", ws_ + "/store-link");
  fsys::create_directories(tmp_ + "/elsewhere");

  struct Case {
    std::string path;
    int status;
    std::string want;  // the reported path, or the error
  } cases[] = {
      {"src/a.txt", 200, "src/a.txt"},
      {ws_ + "/src/a.txt", 200, "src/a.txt"},
      {"src/../src/./a.txt", 200, "src/a.txt"},
      {"inner-link", 200, "src/a.txt"},
      {"outer-link", 403, "choose a file inside this workspace"},
      {"../secret.txt", 403, "choose a file inside this workspace"},
      {tmp_ + "/secret.txt", 403, "choose a file inside this workspace"},
      {"config-link", 403, "choose a file inside this workspace"},
      {"store-link/projects", 403, "choose a file inside this workspace"},
      {"missing.txt", 404, "this file is unavailable"},
      {"src", 400, "choose a regular text file"},
      {"", 403, "choose a file in an existing workspace"},
  };
  for (const auto& c : cases) {
    auto p = Preview(c.path);
    EXPECT_EQ(p.status, c.status) << c.path;
    EXPECT_EQ(p.status == 200 ? p.path : p.error, c.want) << c.path;
  }
  EXPECT_EQ(Preview("src/a.txt").content, "alpha\n");
  // A folder that exists but is not registered gets the refusal, while one that does not exist
  // gets 404, because the workspace is resolved before it is looked up.
  EXPECT_EQ(Preview("src/a.txt", tmp_ + "/elsewhere").error, "choose a file in an existing workspace");
  EXPECT_EQ(Preview("src/a.txt", tmp_ + "/gone").status, 404);
}

TEST_F(PreviewTest, ProgramFilesRefusedEvenInsideTheWorkspace) {
  // A workspace that holds the store and the settings folder (a home folder
  // opened as a project) still never shows them.
  ASSERT_TRUE(store_->Project(tmp_).has_value());
  fsys::create_directories(tmp_ + "/config");
  Write(tmp_ + "/config/config.json", "{\"apiKey\":\"k\"}");
  Write(tmp_ + "/notes.txt", "fine");
  // The store folder's absolute path is cut down to one relative to tmp_; the extra 1 drops the
  // slash between them.
  auto sessions = store_->Project(ws_)->Dir();
  // This success shows that the wider workspace is accepted, so the refusals below come from the
  // private folders.
  EXPECT_EQ(Preview("notes.txt", tmp_).status, 200);
  for (std::string path : {std::string("config/config.json"), sessions.substr(tmp_.size() + 1) + "/project.json"}) {
    auto p = Preview(path, tmp_);
    EXPECT_EQ(p.status, 403) << path;
    EXPECT_EQ(p.error, "choose a file inside this workspace") << path;
  }
}

TEST_F(PreviewTest, SizeAndContentLimits) {
  Write(ws_ + "/exact", std::string(262144, 'x'));
  Write(ws_ + "/over", std::string(262145, 'x'));
  // The length of 9 counts the NUL between the two words; without it the string would end at
  // "text" and the file would pass.
  Write(ws_ + "/nul", std::string("text\0more", 9));
  // The byte E9 opens a three-byte UTF-8 sequence that nothing completes, so the text is invalid.
  Write(ws_ + "/latin1", "caf\xE9");
  Write(ws_ + "/empty", "");
  // Nothing opens this pipe for writing, so the case finishes only because the preview's open does
  // not block.
  ASSERT_EQ(::mkfifo((ws_ + "/fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"exact", 200, ""},
      {"over", 413, "this file exceeds the 256 KB preview limit"},
      {"nul", 415, "only UTF-8 text files can be previewed"},
      {"latin1", 415, "only UTF-8 text files can be previewed"},
      {"empty", 200, ""},
      {"fifo", 400, "choose a regular text file"},
  };
  for (const auto& c : cases) {
    auto p = Preview(c.path);
    EXPECT_EQ(p.status, c.status) << c.path;
    EXPECT_EQ(p.error, c.error) << c.path;
  }
  // The status alone would not show a shortened text, so the size is compared as well.
  EXPECT_EQ(Preview("exact").content.size(), 262144u);
  EXPECT_EQ(Preview("empty").content, "");
}

}  // namespace
}  // namespace brevon::conversations
