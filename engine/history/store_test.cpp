/*
 * Checks the store's root rules, the layout it puts on disk and how projects are found again. The
 * root test calls Open and DefaultRoot directly, while the others start from the fixture's open
 * store and its project for the "ws" folder. They compare results with real files and modes, and
 * plant broken records by hand to see what the store leaves alone or leaves out.
 */
#include "engine/history/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/history/test_fixture.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace brevon::history {
namespace {

namespace sfs = std::filesystem;
using testing::StoreTest;

TEST(StoreOpen, RootRules) {
  EXPECT_EQ(Open("").error().message(), "store: a root directory is required");
  // Directories can't be created under /proc, even by root, so this fails whoever runs the test.
  auto bad = Open("/proc/no-such/root");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("store: creating /proc/no-such/root: mkdir ")) << bad.error().message();

  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone/", 1);
  // The slash that ends HOME must not be doubled in the result.
  EXPECT_EQ(*DefaultRoot(), "/home/someone/.velto");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultRoot().error().message(), "store: locating the home directory: $HOME is not defined");
  ::setenv("HOME", keep.c_str(), 1);
}

using StoreProject = StoreTest;

TEST_F(StoreProject, LayoutAndModes) {
  // Worked out here from the path rather than taken from the project, so a change to the naming
  // rule, which would orphan existing folders, fails the test.
  const std::string id = platform::crypto::Sha256Hex(tmp_ + "/ws").substr(0, 16);
  EXPECT_EQ(project_->ID, id);
  EXPECT_EQ(project_->Workspace, tmp_ + "/ws");
  EXPECT_EQ(project_->Dir(), tmp_ + "/root/projects/" + id);
  for (const char* d : {"/root", "/root/projects", "/root/projects/ID", "/root/projects/ID/sessions"}) {
    std::string p = tmp_ + d;
    if (auto at = p.find("ID"); at != std::string::npos) p.replace(at, 2, id);
    EXPECT_EQ(ModeOf(p), 0700u) << p;
  }
  const std::string pj = project_->Dir() + "/project.json";
  EXPECT_EQ(ModeOf(pj), 0600u);
  auto v = platform::json::Parse(Read(pj));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["workspace"], tmp_ + "/ws");
  // Counted in seconds: the store divides the millisecond clock by 1000.
  EXPECT_GT((*v)["created"].get<int64_t>(), 1700000000);
  // Indented by two spaces with a final newline, keys in record order.
  EXPECT_TRUE(Read(pj).starts_with("{\n  \"workspace\": \"")) << Read(pj);
  EXPECT_TRUE(Read(pj).ends_with("\n}\n"));
  // Only the record is there: it was renamed into place.
  EXPECT_EQ(std::distance(sfs::directory_iterator(project_->Dir()), {}), 2);

  // The session and review files don't exist until something is appended, so their modes can be
  // checked only afterwards.
  ASSERT_TRUE(project_->Append("s", std::vector{testing::User(0, "hi")}).has_value());
  EXPECT_EQ(ModeOf(project_->SessionPath("s")), 0600u);
  ASSERT_TRUE(project_->AppendReview("s", Review{}).has_value());
  EXPECT_EQ(ModeOf(project_->ReviewPath("s")), 0600u);
}

TEST_F(StoreProject, SameFolderSameProject) {
  // "/tmp/x/ws/" and a link to it give one project.
  sfs::create_directory_symlink(tmp_ + "/ws", tmp_ + "/ws-link");
  // A closing slash, a link, a dot-dot step and a doubled slash. The ID is a hash of the resolved
  // text, so one leftover character would lead to another folder.
  for (std::string alias : {tmp_ + "/ws/", tmp_ + "/ws-link", tmp_ + "/ws/../ws", tmp_ + "//ws"}) {
    auto p = store_->Project(alias);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ID, project_->ID) << alias;
    EXPECT_EQ(p->Workspace, tmp_ + "/ws") << alias;
  }
  // A workspace that does not exist yet keeps its absolute form.
  auto fresh = store_->Project(tmp_ + "/later/");
  ASSERT_TRUE(fresh.has_value());
  // The closing slash is gone although there was no folder to resolve, so cleaning the path does
  // not depend on the folder being there.
  EXPECT_EQ(fresh->Workspace, tmp_ + "/later");
  EXPECT_TRUE(sfs::exists(fresh->Dir() + "/project.json"));
  EXPECT_TRUE(sfs::is_directory(fresh->Dir() + "/sessions"));
}

// Opening a project only asks whether project.json is missing and never parses it, so the call
// succeeds and the damaged text survives.
TEST_F(StoreProject, ExistingRecordNeverRewritten) {
  const std::string pj = project_->Dir() + "/project.json";
  Write(pj, "damaged");
  ASSERT_TRUE(store_->Project(tmp_ + "/ws").has_value());
  EXPECT_EQ(Read(pj), "damaged");
}

TEST_F(StoreProject, ProjectsListsReadableRecordsByWorkspace) {
  sfs::create_directories(tmp_ + "/a-ws");
  auto a = store_->Project(tmp_ + "/a-ws");
  // No "zz" folder is made: a project is listed by its record, whether or not its workspace
  // exists.
  auto z = store_->Project(tmp_ + "/zz");
  ASSERT_TRUE(a && z);
  // Left out: no record, a record that is not JSON, one with a wrong type,
  // and a file where a folder should be.
  sfs::create_directories(tmp_ + "/root/projects/norecord");
  sfs::create_directories(tmp_ + "/root/projects/notjson");
  Write(tmp_ + "/root/projects/notjson/project.json", "{");
  sfs::create_directories(tmp_ + "/root/projects/wrongtype");
  Write(tmp_ + "/root/projects/wrongtype/project.json", R"({"workspace": 5})");
  // Dropped by the directory filter before any record is looked for.
  Write(tmp_ + "/root/projects/plainfile", "x");
  // The listed ID is the folder's name, never recomputed.
  sfs::create_directories(tmp_ + "/root/projects/handmade");
  // "/b" sorts ahead of the temporary paths, which is why the Dir check below can use index 0.
  Write(tmp_ + "/root/projects/handmade/project.json", R"({"workspace":"/b","created":1})");

  auto list = store_->Projects();
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : *list) got.emplace_back(p.Workspace, p.ID);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"/b", "handmade"}, {tmp_ + "/a-ws", a->ID}, {tmp_ + "/ws", project_->ID}, {tmp_ + "/zz", z->ID}}));
  EXPECT_EQ((*list)[0].Dir(), tmp_ + "/root/projects/handmade");

  // With the folder gone the listing is empty rather than an error.
  sfs::remove_all(tmp_ + "/root/projects");
  EXPECT_TRUE(store_->Projects()->empty());
}

}  // namespace
}  // namespace brevon::history
