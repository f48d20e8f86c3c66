#include "engine/tools/child_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace brevon::tools {
namespace {

std::string OwnEnvironmentBlock() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ChildEnvTest, CredentialNamesAreTheProgramsKeysAndTokens) {
  struct Case {
    const char* name;
    bool credential;
  } cases[] = {
      {"QUARNEL_API_KEY", true}, {"HALVEX_REFRESH_TOKEN", true}, {"QUARNEL_CLIENT_SECRET", true},
      {"QUARNEL_MODEL", false},  {"QUARNEL_BASE_URL", false},    {"GITHUB_TOKEN", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProgramCredential(c.name), c.credential) << c.name;
}

// The scrubbed value must be gone from the block the kernel shows to other
// processes, which only a freshly started process has: the threadsafe death
// test starts this program anew with the variable in its initial block.
TEST(ChildEnvTest, ScrubLeavesNoKeyInTheProcessEnvironmentBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string secret = "sk-scrubme0123456789abcdef";
  ASSERT_EQ(::setenv("QUARNEL_API_KEY", secret.c_str(), 1), 0);
  ASSERT_EQ(::setenv("QUARNEL_MODEL", "kept-model", 1), 0);
  EXPECT_EXIT(
      {
        if (OwnEnvironmentBlock().find(secret) == std::string::npos) std::_Exit(3);  // the set-up did not hold
        if (ScrubProgramCredentials() != 1) std::_Exit(4);
        const std::string block = OwnEnvironmentBlock();
        if (block.find(secret) != std::string::npos) std::_Exit(1);
        if (std::getenv("QUARNEL_API_KEY") != nullptr) std::_Exit(2);
        if (block.find("QUARNEL_MODEL=kept-model") == std::string::npos) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("QUARNEL_API_KEY");
  ::unsetenv("QUARNEL_MODEL");
}

}  // namespace
}  // namespace brevon::tools
