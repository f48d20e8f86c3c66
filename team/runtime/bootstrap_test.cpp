/*
 * Runs the bootstrap in temporary project folders with a real shell and a fake composer, and
 * compares messages, file contents, modes and the marker with exact values. The version pattern
 * and the key replacement are tested as plain functions from tables. The other tests share a
 * fixture whose runtime can be pointed at a second folder, while project_ and the helpers reading
 * through it stay with the first; tests that switch folders therefore read the second one
 * directly. The number of composer runs tells a refusal made beforehand from a failure that came
 * later.
 */
#include "team/runtime/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/tools/bash.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "team/runtime/runtime.h"
#include "team/runtime/fake_composer.h"
#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

using testing::ScopedEnv;

// A project folder, a folder on PATH holding a fake composer, and a runtime
// whose shell is the real bash tool on the project.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Secret-looking variables of the program's own environment must not
    // reach composer.
    secret_.emplace("BREVON_BOOT_API_TOKEN", "sekrit-token-value");
    runtime_ = std::make_shared<Runtime>();
    UseProject(project_.path());
  }

  // Points the runtime's store and shell at another project folder.
  void UseProject(const std::string& root) {
    // Store and shell have to move together: bootstrap takes the project root from the store, but
    // composer gets a relative scaffold path that is resolved in the shell's folder.
    runtime_->Store = testing::OpenStore(root);
    auto ws = tools::NewWorkspace(root);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(ws);
    registry_ = tools::NewRegistry();
    ASSERT_TRUE(registry_->Register(tools::NewBashTool(*ws)));
    runtime_->Registry = registry_;
  }

  tools::Result Run(std::string_view version) { return runtime_->bootstrap(Context::Background(), version); }

  int ComposerRuns() const { return composer_.Runs(); }

  std::string Read(std::string_view rel) const {
    auto data = platform::fs::ReadFile(project_.At(rel));
    // The placeholder keeps a missing file apart from an empty one. The database file is expected
    // to exist with no content, so "" could not stand for both.
    return data ? *data : "<missing>";
  }
  bool Exists(std::string_view rel) const { return std::filesystem::exists(project_.At(rel)); }
  mode_t Mode(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(project_.At(rel).c_str(), &st), 0) << rel;
    // Drops the file type bits, so that the result can be compared with a plain 0600u.
    return st.st_mode & 07777;
  }
  std::string Marker() const { return Read(".halvex/team/bootstrap.json"); }
  void SetMarker(std::string_view text) const { project_.Write(".halvex/team/bootstrap.json", text); }
  std::vector<std::string> Scaffolds() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a team folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(project_.At(".halvex/team"), ec)) {
      if (e.path().filename().string().starts_with("scaffold-")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Members are destroyed from last to first, so the fixture lets go of its runtime and registry
  // before the project folder they work on.
  TempDir project_;
  testing::FakeComposer composer_;
  // Optional because the variable is set in SetUp and not when the fixture is constructed.
  std::optional<ScopedEnv> secret_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<Runtime> runtime_;
};

TEST(BootstrapVersion, OneOrTwoNumbersThenWildcard) {
  struct Case {
    std::string_view version;
    bool valid;
  };
  // "13.*.*" passes the suffix test but leaves "13.*", whose second piece is not a number. "13.* "
  // fails at the suffix, as blanks are not trimmed.
  const Case cases[] = {
      {"13.*", true},     {"11.2.*", true},  {"13", false}, {"13.x", false},   {"^13.*", false},
      {"1.2.3.*", false}, {"latest", false}, {".*", false}, {"13.*.*", false}, {"13.* ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BootstrapVersionValid(c.version), c.valid) << c.version;
}

TEST(BootstrapVersion, ApplicationKeyReplacesWholeLines) {
  struct Case {
    std::string_view example;
    std::string_view want;
  };
  // Only "\n" separates lines, so in the third case the carriage return belongs to the old value
  // and goes with it.
  const Case cases[] = {
      {"APP_KEY=\n", "APP_KEY=K\n"},
      {"A=1\nAPP_KEY=old value\nB=2", "A=1\nAPP_KEY=K\nB=2"},
      {"APP_KEY=x\r\nAPP_KEY=y", "APP_KEY=K\nAPP_KEY=K"},
      // Only lines that begin with the name.
      {" APP_KEY=x\n#APP_KEY=y\nAPP_KEYS=z\n", " APP_KEY=x\n#APP_KEY=y\nAPP_KEYS=z\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithApplicationKey(c.example, "K"), c.want) << c.example;
}

TEST_F(BootstrapTest, RefusedVersionsNeverReachComposer) {
  for (std::string_view version : {"13", "13.x", "^13.*", "latest"}) {
    const tools::Result r = Run(version);
    EXPECT_TRUE(r.IsError) << version;
    EXPECT_EQ(resultText(r), "bootstrap requires a confirmed Laravel version, e.g. 13.*") << version;
  }
  // No composer run and no marker together show that the version is checked before either could
  // happen.
  EXPECT_EQ(ComposerRuns(), 0);
  EXPECT_EQ(Marker(), "<missing>");
}

TEST_F(BootstrapTest, FirstBootstrapCopiesWithoutReplacing) {
  // Neither file is composer.json, so the project does not count as an existing application and
  // the copy goes ahead in a folder that is not empty.
  project_.Write("public/index.php", "mine\n");
  project_.Write("README.md", "my project\n");

  const tools::Result r = Run("13.*");
  ASSERT_FALSE(r.IsError) << resultText(r);
  EXPECT_EQ(resultText(r),
            "Created official Laravel 13.* skeleton, preserving existing files. Dependencies are installed by approved "
            "task checks.");

  // composer was asked for the scaffold inside the team folder, without
  // installing or running scripts, in the project folder.
  const std::string args = composer_.Args();
  // The scaffold name ends in the time of the run, so the arguments are compared from both ends
  // and the varying part is left out.
  EXPECT_TRUE(args.starts_with("create-project\nlaravel/laravel\n.halvex/team/scaffold-")) << args;
  EXPECT_TRUE(args.ends_with("\n13.*\n--no-install\n--no-interaction\n--no-scripts\n")) << args;
  const std::string env = composer_.Env();
  // Finding PATH shows that the environment was recorded at all; without it, the absence of the
  // token in the next check would prove nothing.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("sekrit-token-value"), std::string::npos);
  EXPECT_NE(env.find("PWD=" + project_.path() + "\n"), std::string::npos);

  EXPECT_EQ(Read("public/index.php"), "mine\n");
  EXPECT_EQ(Read("README.md"), "my project\n");
  EXPECT_EQ(Read("app/Models/User.php"), "class User {}\n");
  EXPECT_EQ(Read("database/.gitignore"), "*.sqlite*\n");
  // Copied files get 0644 whatever their mode in the scaffold, so artisan arrives without an
  // execute bit.
  EXPECT_EQ(Mode("artisan"), 0644u);
  EXPECT_EQ(Mode("app/Models"), 0755u);
  // Composer's own environment files and metadata stay behind; the example
  // comes along.
  for (std::string_view skipped : {".git", ".env.testing", ".halvex/team/state.json"}) {
    EXPECT_FALSE(Exists(skipped)) << skipped;
  }
  EXPECT_EQ(Read(".env.example"), "APP_NAME=Laravel\nAPP_KEY=\nAPP_KEY_HINT=keep\nDB_CONNECTION=sqlite\n");

  const std::string dotenv = Read(".env");
  EXPECT_EQ(Mode(".env"), 0600u);
  const std::string head = "APP_NAME=Laravel\nAPP_KEY=base64:";
  ASSERT_TRUE(dotenv.starts_with(head)) << dotenv;
  // 32 bytes make 44 characters of Base64: ten groups of three bytes give 40, and the last two
  // bytes give three more and one "=".
  const std::string key = dotenv.substr(head.size(), 44);
  // Comparing the whole text also shows that APP_KEY_HINT is left alone, because the match
  // includes the equals sign.
  EXPECT_EQ(dotenv, head + key + "\nAPP_KEY_HINT=keep\nDB_CONNECTION=sqlite\n");
  auto raw = platform::crypto::Base64Decode(key);
  ASSERT_TRUE(raw) << key;
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(key.back(), '=');

  EXPECT_EQ(Read("database/database.sqlite"), "");
  EXPECT_EQ(Mode("database/database.sqlite"), 0600u);
  // Compared as exact text, so the order of the members, status before version, is fixed here too.
  EXPECT_EQ(Marker(), R"({"status":"complete","version":"13.*"})");
  EXPECT_EQ(Mode(".halvex/team/bootstrap.json"), 0600u);
  EXPECT_TRUE(Scaffolds().empty());
}

TEST_F(BootstrapTest, EveryProjectGetsItsOwnKey) {
  ASSERT_FALSE(Run("13.*").IsError);
  const std::string first = Read(".env");

  // A second folder is needed, since another run in the first would keep the .env it already has.
  TempDir other;
  UseProject(other.path());
  ASSERT_FALSE(Run("13.*").IsError);
  auto second = platform::fs::ReadFile(other.At(".env"));
  ASSERT_TRUE(second);
  EXPECT_NE(first, *second);
  // Both files come from the same example and the encoded key has a fixed length, so the sizes
  // agree although the keys differ.
  EXPECT_EQ(first.size(), second->size());
}

TEST_F(BootstrapTest, ExistingApplicationWithoutMarkerIsRefused) {
  // The content does not matter: the file being there without a marker is enough for the refusal.
  project_.Write("composer.json", "{}");
  const tools::Result r = Run("13.*");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(resultText(r), "bootstrap will not replace an existing application with composer.json");
  EXPECT_EQ(ComposerRuns(), 0);
}

TEST_F(BootstrapTest, MarkerDecidesWhetherComposerRunsAgain) {
  struct Case {
    std::string name;
    std::string marker;
    std::vector<std::string> remove;  // from a complete bootstrap
    std::string want;                 // empty: the success of a new copy
    int composer_runs;
  };
  const std::string done = "Laravel skeleton already created and verified by this workflow";
  // The first two cases differ in what is removed. public/index.php is not among the files
  // skeletonReady looks for, so the project still counts as done and the file stays away; artisan
  // is, so its loss brings a new copy.
  const Case cases[] = {
      {"complete and intact", R"({"status":"complete","version":"13.*"})", {"public/index.php"}, done, 0},
      {"complete, artisan gone", R"({"status":"complete","version":"13.*"})", {"artisan"}, "", 1},
      {"copying", R"({"status":"copying","version":"13.*"})", {}, "", 1},
      {"other version",
       R"({"status":"complete","version":"12.*"})",
       {},
       "bootstrap version differs from the existing workflow skeleton; revise the plan rather than replacing it",
       0},
      {"not texts", R"({"status":"complete","version":13})", {}, "invalid bootstrap marker", 0},
      {"not an object", R"(["complete"])", {}, "invalid bootstrap marker", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    UseProject(project.path());
    // Each case starts from a real, complete bootstrap, whose marker is then overwritten with the
    // one under test.
    ASSERT_FALSE(Run("13.*").IsError);
    project.Write("app/Models/User.php", "edited\n");
    for (const std::string& rel : c.remove) std::filesystem::remove(project.At(rel));
    project.Write(".halvex/team/bootstrap.json", c.marker);
    // The bootstrap above has already run composer, so only the difference from here on is
    // compared.
    const int before = ComposerRuns();

    const tools::Result r = Run("13.*");
    if (c.want.empty()) {
      EXPECT_FALSE(r.IsError) << resultText(r);
      EXPECT_TRUE(resultText(r).starts_with("Created official Laravel 13.* skeleton")) << resultText(r);
      for (const std::string& rel : c.remove) EXPECT_TRUE(std::filesystem::exists(project.At(rel))) << rel;
      EXPECT_EQ(*platform::fs::ReadFile(project.At(".halvex/team/bootstrap.json")),
                R"({"status":"complete","version":"13.*"})");
    } else {
      EXPECT_EQ(resultText(r), c.want);
      // Of the messages in the table, the one for finished work is the only success; the others
      // must be errors.
      EXPECT_EQ(r.IsError, c.want != done);
    }
    EXPECT_EQ(ComposerRuns() - before, c.composer_runs);
    // Checked for each case: the edited file has to outlive a new copy as well as a refusal.
    EXPECT_EQ(*platform::fs::ReadFile(project.At("app/Models/User.php")), "edited\n");
  }
}

TEST_F(BootstrapTest, EnvironmentFilesAreNeverReplaced) {
  // An .env of the person's own stays; the database file is still made.
  project_.Write(".env", "APP_KEY=mine\n");
  // A lone .env does not make the project an existing application, so the bootstrap runs to its
  // end.
  ASSERT_FALSE(Run("13.*").IsError);
  EXPECT_EQ(Read(".env"), "APP_KEY=mine\n");
  EXPECT_EQ(Read("database/database.sqlite"), "");

  // An example without a key line is the .env as it is.
  TempDir other;
  other.Write(".env.example", "APP_NAME=Mine\n");
  UseProject(other.path());
  other.Write("database/database.sqlite", "data");
  ASSERT_FALSE(Run("13.*").IsError);
  // The project's own example is kept over the scaffold's, and the key generated for this run
  // finds no line to go into.
  EXPECT_EQ(*platform::fs::ReadFile(other.At(".env")), "APP_NAME=Mine\n");
  EXPECT_EQ(*platform::fs::ReadFile(other.At("database/database.sqlite")), "data");
}

TEST_F(BootstrapTest, AFolderWhereAFileGoesStopsTheCopy) {
  // skeletonReady looks at the scaffold here, not the project, so the folder is only noticed when
  // the copy reaches artisan.
  project_.Mkdir("artisan");
  const tools::Result r = Run("13.*");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(resultText(r), "bootstrap destination artisan is not a regular file");
  // "complete" is written only after the last step, so the marker still asks the next run to
  // finish the copy.
  EXPECT_EQ(Marker(), R"({"status":"copying","version":"13.*"})");
  // What was copied before the stop stays; the scaffold does not.
  EXPECT_TRUE(Exists("app/Models/User.php"));
  // .env is made after the whole copy has succeeded, a step this run does not reach.
  EXPECT_FALSE(Exists(".env"));
  EXPECT_TRUE(Scaffolds().empty());
}

TEST_F(BootstrapTest, ComposerFailuresEndTheBootstrap) {
  // A failing composer: its shell result, unchanged, and no marker.
  composer_.Write("echo 'could not resolve laravel/laravel'", 2);
  tools::Result r = Run("13.*");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(resultText(r), "could not resolve laravel/laravel\n\n\nCommand exited 2.");
  EXPECT_EQ(Marker(), "<missing>");

  // A composer that leaves the skeleton incomplete: its scaffold goes too.
  composer_.Write(R"(mkdir -p "$dir" && echo '{}' > "$dir/composer.json")");
  // Of the three required files only composer.json exists, so the check fails at artisan.
  r = Run("13.*");
  EXPECT_EQ(resultText(r),
            "Composer did not produce a complete Laravel skeleton (composer.json, artisan, bootstrap/app.php)");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(Scaffolds().empty());
  // The scaffold is checked before anything is copied, so even the file composer did make stays
  // out of the project.
  EXPECT_FALSE(Exists("composer.json"));
  EXPECT_EQ(Marker(), "<missing>");
}

// Composer is a command the person may refuse: the guard is asked, and its
// refusal ends the bootstrap before anything runs.
class BootstrapRefusingGuard : public agent::Guard {
 public:
  platform::Result<agent::Verdict> Permit(const Context&, std::string_view tool, std::string_view arguments, bool,
                                          const audit::Transcript&) override {
    // Tool and arguments are joined by a blank into one text, which lets the test compare both at
    // once.
    asked.push_back(std::string(tool) + " " + std::string(arguments));
    return agent::Verdict::Refuse("not now");
  }
  std::vector<std::string> asked;
};

TEST_F(BootstrapTest, TheGuardIsAskedForComposer) {
  auto guard = std::make_shared<BootstrapRefusingGuard>();
  runtime_->Guard = guard;
  const tools::Result r = Run("13.*");
  EXPECT_TRUE(r.IsError);
  // The guard itself says only "not now". The words before it are added on the way back, and
  // bootstrap returns that result as it is.
  EXPECT_EQ(resultText(r), "verification denied: not now");
  ASSERT_EQ(guard->asked.size(), 1u);
  // Only the beginning can be compared, as the time follows in the scaffold name. The arguments
  // are JSON, hence the escaped quote before the path.
  EXPECT_TRUE(guard->asked[0].starts_with(
      R"(bash {"command":"composer create-project laravel/laravel \".halvex/team/scaffold-)"))
      << guard->asked[0];
  EXPECT_EQ(ComposerRuns(), 0);
}

}  // namespace
}  // namespace brevon::team
