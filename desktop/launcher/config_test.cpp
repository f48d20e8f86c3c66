/*
 * Checks the order of precedence between environment, file and defaults, and what happens to odd
 * or broken files. Each test gets a fresh home folder on disk and a map that stands in for the
 * environment, so the variables of the real process play no part. Log lines are collected in a
 * string, which lets a test demand silence as well as a message. Most tests write a file, load the
 * settings through Env() and compare the result.
 */
#include "desktop/launcher/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/fs/fs.h"
#include "platform/log.h"

namespace brevon::launcher {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    vars_["HOME"] = home_;
    // The sink writes into this fixture, so TearDown must put the old one back before the fixture
    // is destroyed.
    old_sink_ = platform::SetLogSink([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    platform::SetLogSink(old_sink_);
    std::filesystem::remove_all(home_);
  }
  void WriteFile(const std::string& text) {
    // The folder is made here and not in SetUp, so a test that writes no file runs with no
    // settings folder at all.
    ASSERT_TRUE(platform::fs::MkdirAll(home_ + "/.velto").has_value());
    ASSERT_TRUE(platform::fs::WriteFile(home_ + "/.velto/config.json", text).has_value());
  }
  Getenv Env() {
    // The lookup reads vars_ when it is called, so a later change to the map shows up even through
    // a Getenv made earlier. A name that is not in the map reads as empty, which counts as unset.
    return [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
  }
  std::string home_;
  std::map<std::string, std::string> vars_;
  std::string log_;
  platform::LogSink old_sink_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto cfg = LoadConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->base_url, kDefaultGatewayURL);
  EXPECT_EQ(cfg->auth_url, kDefaultAccountURL);
  EXPECT_EQ(cfg->panel_url, kDefaultAccountURL);
  EXPECT_EQ(cfg->store_root, home_ + "/.velto");
  EXPECT_EQ(cfg->max_steps, 100);
  EXPECT_EQ(cfg->max_tokens, 32768);
  EXPECT_EQ(cfg->thinking, "medium");
  EXPECT_EQ(cfg->verify, "");
  EXPECT_EQ(log_, "");
}

TEST_F(ConfigTest, EnvironmentBeatsFileBeatsDefault) {
  // The file sets nearly everything, so each expectation below shows which source won. Its
  // maxSteps of 0 must leave the default of 100, and the unknown key must not fail the file.
  WriteFile(R"({"model":"file-model","baseUrl":"https://file/v1","apiKey":"k","store":"/file/store",
               "authUrl":"https://auth.file","panelUrl":"https://panel.file","maxSteps":0,"maxTokens":4096,
               "thinking":"high","verify":"make test","unknown":[1,2]})");
  vars_["QUARNEL_BASE_URL"] = "https://env/v1";
  vars_["QUARNEL_MODEL"] = "";  // empty counts as unset
  auto cfg = LoadConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->base_url, "https://env/v1");
  EXPECT_EQ(cfg->model, "file-model");
  EXPECT_EQ(cfg->api_key, "k");
  EXPECT_EQ(cfg->store_root, "/file/store");
  EXPECT_EQ(cfg->auth_url, "https://auth.file");
  EXPECT_EQ(cfg->panel_url, "https://panel.file");
  EXPECT_EQ(cfg->max_steps, 100);
  EXPECT_EQ(cfg->max_tokens, 4096);
  EXPECT_EQ(cfg->thinking, "high");
  EXPECT_EQ(cfg->verify, "make test");
  // The settings screen is told which of its values the environment holds,
  // since a saved value of those never takes effect.
  EXPECT_EQ(SetByEnvironment(Env()), std::vector<std::string>{"baseUrl"});
  vars_["QUARNEL_API_KEY"] = "secret";
  vars_["QUARNEL_PANEL_URL"] = "https://panel.env";
  // The names come in the order of the function's own table, not in the order the variables were
  // set here.
  EXPECT_EQ(SetByEnvironment(Env()), (std::vector<std::string>{"baseUrl", "panelUrl", "apiKey"}));
}

// The account service's paths are appended to its base: a slash typed at
// its end, in the environment or the file, must not double theirs.
TEST_F(ConfigTest, TheAccountServiceBaseLosesItsTrailingSlashes) {
  vars_["QUARNEL_AUTH_URL"] = "https://auth.env//";
  auto cfg = LoadConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->auth_url, "https://auth.env");
  // The variable has to go first, or it would still win over the address in the file.
  vars_.erase("QUARNEL_AUTH_URL");
  WriteFile(R"({"authUrl":"https://auth.file/base/"})");
  cfg = LoadConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->auth_url, "https://auth.file/base");
}

TEST_F(ConfigTest, FieldRules) {
  // Each row gives a file and the values expected after all the layers, so 100 and "medium" mean
  // that the default survived.
  struct Case {
    std::string file;
    int64_t steps;
    std::string thinking, verify;
  } cases[] = {
      {R"({"maxSteps":-5})", 100, "medium", ""},           {R"({"maxSteps":7,"thinking":""})", 7, "medium", ""},
      {R"({"verify":null})", 100, "medium", ""},           {R"({"verify":""})", 100, "medium", ""},
      {R"({"verify":"go vet"})", 100, "medium", "go vet"}, {"null", 100, "medium", ""},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same file, so no row sees the keys of the one before.
    WriteFile(c.file);
    auto cfg = LoadConfig(Env());
    ASSERT_TRUE(cfg.has_value()) << c.file;
    EXPECT_EQ(cfg->max_steps, c.steps) << c.file;
    EXPECT_EQ(cfg->thinking, c.thinking) << c.file;
    EXPECT_EQ(cfg->verify, c.verify) << c.file;
  }
  // These files are unusual but they all decode, so none of them may be logged as ignored.
  EXPECT_EQ(log_, "");
}

TEST_F(ConfigTest, UndecodableFileIsIgnoredWholeWithALogLine) {
  // In the first text the model is well formed and only maxSteps has the wrong type; the model
  // must be dropped with it, which shows that a file is taken whole or not at all.
  for (const std::string bad : {R"({"maxSteps":"50","model":"m"})", "not json", "[1]", R"({"maxTokens":1.5})"}) {
    // Without this, the line logged for the first text would satisfy the search on every later
    // pass.
    log_.clear();
    WriteFile(bad);
    auto cfg = LoadConfig(Env());
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->model, "") << bad;
    EXPECT_EQ(cfg->max_steps, 100) << bad;
    EXPECT_NE(log_.find("config: ignoring " + home_ + "/.velto/config.json: "), std::string::npos) << bad;
    // The message is handed to the sink as a complete line, ending in a newline that the format
    // text does not contain.
    EXPECT_EQ(log_.back(), '\n');
  }
}

TEST_F(ConfigTest, NoHomeNeedsAStoreRoot) {
  vars_.erase("HOME");
  // With no HOME there is neither a settings file nor a place for the default store, so loading
  // fails until QUARNEL_STORE names one.
  auto cfg = LoadConfig(Env());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "store: locating the home directory: $HOME is not defined");
  vars_["QUARNEL_STORE"] = "/somewhere";
  cfg = LoadConfig(Env());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->store_root, "/somewhere");
  EXPECT_EQ(VaultFolder("/somewhere", Env()), "/somewhere/session") << "the vault goes under the store root";
  vars_["HOME"] = home_;
  // Once the home folder is known again, the store root passed in no longer matters.
  EXPECT_EQ(VaultFolder("/somewhere", Env()), home_ + "/.velto");
  EXPECT_EQ(FirstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({"", ""}), "");
}

}  // namespace
}  // namespace brevon::launcher
