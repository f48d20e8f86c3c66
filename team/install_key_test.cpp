#include "team/install_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::ErrorOf;
using testing::TempDir;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Made on first use, private, and the same key ever after; several threads
// making it at once agree on one.
TEST(InstallKey, MadeOncePrivateAndKept) {
  TempDir dir;
  const std::string folder = dir.At("store/.velto");
  std::vector<std::string> keys(8);
  {
    std::vector<std::jthread> threads;
    for (std::string& key : keys) {
      threads.emplace_back([&folder, &key] {
        auto made = InstallKey(folder);
        key = made ? *made : "";
      });
    }
  }
  ASSERT_EQ(keys[0].size(), kInstallKeyBytes);
  for (const std::string& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/team.key"), 0600u);
  EXPECT_EQ(*InstallKey(folder), keys[0]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  TempDir other;
  EXPECT_NE(*InstallKey(other.path()), keys[0]);
}

// A key file of another size is never replaced: every approval signed with
// the real key would be lost.
TEST(InstallKey, ADamagedKeyIsAnErrorAndStays) {
  TempDir dir;
  dir.Write("team.key", "short");
  EXPECT_EQ(ErrorOf(InstallKey(dir.path())), "the team key " + dir.At("team.key") +
                                                 " is damaged; team approvals cannot be checked until it is restored");
  EXPECT_EQ(*platform::fs::ReadFile(dir.At("team.key")), "short");
}

TEST(InstallKey, SignaturesSeparateTheirParts) {
  const std::string key(kInstallKeyBytes, 'k');
  EXPECT_EQ(SignParts(key, {"a", "b"}), SignParts(key, {"a", "b"}));
  EXPECT_NE(SignParts(key, {"a", "b"}), SignParts(key, {"ab", ""}));
  EXPECT_NE(SignParts(key, {"a", "b"}), SignParts(std::string(kInstallKeyBytes, 'l'), {"a", "b"}));
  EXPECT_EQ(SignParts(key, {"a"}).size(), 64u);
  EXPECT_TRUE(SameSignature("abc", "abc"));
  EXPECT_FALSE(SameSignature("abc", "abd"));
  EXPECT_FALSE(SameSignature("abc", "abcd"));
}

}  // namespace
}  // namespace brevon::team
