// Which folders an unattended task may work in.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/schedules/service.h"
#include "testkit/temp_dir.h"

namespace brevon::schedules {
namespace {

// The home's hidden folders hold what a task must never change (keys,
// settings, programs started at log-in), and so does the program's own
// folder wherever it is configured; a folder holding it is refused too.
TEST(TaskFolders, HiddenHomeFoldersAndTheProgramsOwnAreRefused) {
  testkit::TempDir dir("brevon-task-folders");
  const std::string home = dir / "home";
  for (const char* sub :
       {".ssh", ".config/autostart", ".velto", ".local/share/app", "projects/shop", "work/store", "work/notes"}) {
    std::filesystem::create_directories(home + "/" + sub);
  }
  std::filesystem::create_symlink(home + "/.ssh", home + "/keys");
  const std::vector<std::string> own = {home + "/.velto", home + "/work/store"};
  const std::string hidden(kHiddenHomeFolderText);
  const std::string program(kProgramFolderText);
  const std::string unfit = "choose a folder inside your home folder or a project folder";
  struct Case {
    std::string folder;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {home + "/.ssh", hidden},
      {home + "/.config", hidden},
      {home + "/.config/autostart", hidden},
      {home + "/.local/share/app", hidden},
      {home + "/keys", hidden},  // a link to a hidden folder
      {home + "/.velto", program},
      {home + "/work/store", program},
      {home + "/work", program},  // holds the store
      {home, unfit},
      {home + "/projects/shop", std::nullopt},
      {home + "/work/notes", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = UnfitTaskFolder(c.folder, home, nullptr, own);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.folder;
  }
}

}  // namespace
}  // namespace brevon::schedules
