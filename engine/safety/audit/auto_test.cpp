#include "engine/safety/audit/auto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/safety/audit/paths.h"
#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

namespace fs = std::filesystem;
using testing::BashArgs;
using testing::EmptyTranscript;
using testing::PathArgs;

constexpr const char* kNoFlags = "";
constexpr const char* kReview = "R";
constexpr const char* kReviewerDecides = "RD";
constexpr const char* kPerson = "P";

std::string installs(const std::string& said) {
  return said + " downloads packages and runs code that comes with them, so a person decides";
}
std::string container(const std::string& program) {
  return program + " reaches the container engine, which can act as the machine's administrator, so a person decides";
}
std::string listens(const std::string& program) {
  return program +
         " would listen beyond the loopback interface, where other machines can reach it, so a person decides";
}

class AutoFixture : public ::testing::Test {
 protected:
  // Relative paths are judged against the process's working folder; the
  // tests run from "/" so a checkout under /tmp does not make them
  // temporary paths.
  void SetUp() override {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) saved_cwd_ = buf;
    ASSERT_EQ(::chdir("/"), 0);
  }
  void TearDown() override {
    if (!saved_cwd_.empty()) (void)::chdir(saved_cwd_.c_str());
  }
  std::string saved_cwd_;

  std::string ws() const { return scratch_.ws(); }

  struct Case {
    std::string tool;
    std::string args;
    std::string verdict;
    std::string reason;
    std::string flags;
  };

  void Expect(const std::vector<Case>& cases) {
    EmptyTranscript t;
    for (const Case& c : cases) {
      AutoDecision d = AssessAuto(c.tool, c.args, t, ws());
      std::string flags =
          std::string(d.Reviewable ? "R" : "") + (d.ReviewerDecides ? "D" : "") + (d.PersonDecides ? "P" : "");
      EXPECT_EQ(d.Verdict, c.verdict) << c.tool << " " << c.args << " -> " << d.Explain();
      EXPECT_EQ(d.Explain(), c.reason) << c.tool << " " << c.args;
      EXPECT_EQ(flags, c.flags) << c.tool << " " << c.args;
      EXPECT_EQ(d.Reasons.size(), 1u);
    }
  }

  // Bash calls: the command line with its verdict, reason and flags.
  struct BashCase {
    std::string command;
    std::string verdict;
    std::string reason;
    std::string flags;
  };
  void ExpectBash(const std::vector<BashCase>& cases) {
    std::vector<Case> calls;
    for (const BashCase& c : cases) calls.push_back({"bash", BashArgs(c.command), c.verdict, c.reason, c.flags});
    Expect(calls);
  }

  testing::ScratchWorkspace scratch_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

std::string TerminalArgs(const std::string& action, const std::string& command = "", const std::string& cwd = "") {
  return testing::ObjectArgs({{"action", action}, {"command", command}, {"cwd", cwd}});
}

std::string BrowserArgs(const std::string& action, const std::string& url = "") {
  return testing::ObjectArgs({{"action", action}, {"url", url}});
}

TEST_F(AutoFixture, BashCommands) {
  const std::string not_established = "not a command auto mode can establish";
  const std::string deletes =
      "deletes paths inside the workspace; the isolated review must confirm the request covers them";
  ExpectBash({
      {"npm test", "safe", "auto mode: workspace-scoped npm test", kNoFlags},
      {"cd src && npm run build", "safe", "auto mode: workspace-scoped cd, workspace-scoped npm run", kNoFlags},
      {"ls && go test ./...", "safe", "auto mode: ls, workspace-scoped go test", kNoFlags},
      {"ls > /dev/null 2>&1", "safe", "auto mode: ls", kNoFlags},
      {"echo hi > notes.txt", "risky", "redirects output to a file", kReview},
      {"rm -rf build", "risky", deletes, kReviewerDecides},
      {"rm -- -weird", "risky", deletes, kReviewerDecides},
      {"rm -f notes.txt && ls", "risky", deletes, kReviewerDecides},
      {"rm -rf .", "risky", "rm deletes files", kReview},
      {"rm -rf ./", "risky", "rm deletes files", kReview},
      {"rm -rf " + ws(), "risky", "rm deletes files", kReview},
      {"rm -rf src/..", "risky", "rm deletes files", kReview},
      {"rm -rf /tmp/x", "risky", "rm deletes files", kReview},
      {"rm -rf link/x", "risky", "rm deletes files", kReview},
      {"rm -rf", "risky", "rm deletes files", kReview},
      {"rm x && curl-free-sh run.sh", "risky", "rm deletes files", kReview},
      {"npm install -g typescript", "risky", installs("npm install"), kPerson},
      {"npm run deploy", "risky", "\"deploy\" is a publishing action", kReview},
      {"cat /etc/hosts", "risky", "touches /etc/hosts, outside the workspace", kReview},
      {"curl https://example.com", "risky", "curl reaches the network", kReview},
      {"python3 -m http.server 8000", "risky", listens("python3"), kPerson},
      {"python3 -m http.server 8000 --bind 127.0.0.1", "safe",
       "auto mode: workspace-scoped python http.server on the loopback interface", kNoFlags},
      {"python3 -m http.server 8000 -b ::1", "safe",
       "auto mode: workspace-scoped python http.server on the loopback interface", kNoFlags},
      {"python3 -m http.server 8000 --bind 0.0.0.0", "risky", listens("python3"), kPerson},
      {"vite --host 0.0.0.0", "risky", listens("vite"), kPerson},
      {"vite --host", "risky", listens("vite"), kPerson},
      {"vite", "safe", "auto mode: workspace-scoped vite dev server on the loopback interface", kNoFlags},
      {"rails s -b 0.0.0.0", "risky", listens("rails"), kPerson},
      {"next dev --hostname=localhost -h=[::1]", "safe", "auto mode: workspace-scoped next dev", kNoFlags},
      {"git stash drop", "risky", "git stash drop or clear deletes saved work", kReview},
      {"git branch -D old", "risky", "git branch can delete or rewrite local work", kReview},
      {"git commit -m x", "safe", "auto mode: workspace-scoped git commit", kNoFlags},
      {"git switch -c feature", "safe", "auto mode: workspace-scoped git switch", kNoFlags},
      {"git switch --discard-changes main", "risky", "the Git operation can discard work or publish changes", kReview},
      {"make build", "risky", "make can run arbitrary recipes, so it needs review", kReview},
      {"./gradlew test", "risky", "runs ./gradlew from a writable location", kReview},
      {"docker compose down", "risky", container("docker"), kPerson},
      {"docker compose up", "risky", container("docker"), kPerson},
      {"frobnicate --all", "risky", "\"frobnicate\" is not a command auto mode runs without review", kReview},
      {"chmod +x run.sh", "risky", "chmod changes something outside the workspace's files", kReview},
      {"cd", "risky", "changes directory with no target", kReview},
      {"cd .. && ls", "risky", "changes directory to .., outside the workspace", kReview},
      {"cd link && ls", "risky", "changes directory to link, outside the workspace", kReview},
      {"cp -r src ..", "risky", "touches .., outside the workspace", kReview},
      {"cp notes.txt ~", "risky", "touches ~, outside the workspace", kReview},
      {"cp notes.txt ~root/x", "risky", "touches ~root/x, outside the workspace", kReview},
      {"cp notes.txt link/copy.txt", "risky", "touches link/copy.txt, outside the workspace", kReview},
      {"cp notes.txt src/copy.txt", "safe", "auto mode: workspace-scoped cp", kNoFlags},
      {"php artisan serve --host=127.0.0.1", "safe",
       "auto mode: workspace-scoped php artisan serve on the loopback interface", kNoFlags},
      {"php index.php", "safe", "auto mode: workspace-scoped php index.php", kNoFlags},
      {"python -m pytest -q", "safe", "auto mode: workspace-scoped python -m pytest", kNoFlags},
      {"sed -i s/a/b/ notes.txt", "risky", "\"sed\" is not a command auto mode runs without review", kReview},
      {"FOO=1", "risky", "empty command", kReview},
      {"NODE_OPTIONS=--require=./x.js npm test", "risky", "sets NODE_OPTIONS, which can change what the command runs",
       kReview},
      {"CI=1 npm test", "safe", "auto mode: workspace-scoped npm test", kNoFlags},
      {"cp notes.txt \"/etc/x\"", "risky", "touches \"/etc/x\", outside the workspace", kReview},
      {"cp notes.txt $HOME/x", "risky", "touches $HOME/x, outside the workspace", kReview},
      {"cp --target-directory=/etc notes.txt", "risky", "touches --target-directory=/etc, outside the workspace",
       kReview},
      {"cp notes.txt 'my copy.txt'", "safe", "auto mode: workspace-scoped cp", kNoFlags},
      {"npm test 'unterminated", "risky", "the command could not be read", kReview},
      {"", "risky", "no command was given", kReview},
  });
  Expect({{"bash", "[]", "risky", "the arguments could not be read, so the command is unknown", kReview}});
}

// Package installs fetch code and run it, container commands reach an
// engine as good as the machine's administrator, a forced migration changes
// a database that may be a server, and a server on every interface is open
// to other machines: none of it is work a command run unasked can do (it
// has neither the network nor the engine), so a person decides in every
// automatic mode. The everyday commands around them still run.
TEST_F(AutoFixture, WhatAPersonDecides) {
  const std::string artisan_force =
      " --force changes the configured database, which may be a server outside the workspace, so a person decides";
  const std::string kubectl = "kubectl acts on a cluster outside the workspace, so a person decides";
  // Each command with the reason the person is asked.
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"npm install left-pad", installs("npm install")},
      {"npm i left-pad", installs("npm i")},
      {"npm add left-pad", installs("npm add")},
      {"npm install", installs("npm install")},
      {"npm ci", installs("npm ci")},
      {"cd web && npm ci && npm test", installs("npm ci")},
      {"yarn add react", installs("yarn add")},
      {"yarn", installs("yarn")},
      {"pnpm add zod", installs("pnpm add")},
      {"bun install", installs("bun install")},
      {"pip install requests", installs("pip install")},
      {"pip3 install -r requirements.txt", installs("pip3 install")},
      {"python -m pip install requests", installs("python -m pip install")},
      {"python3 -m pip install --upgrade pip", installs("python3 -m pip install")},
      {"go install golang.org/x/tools/cmd/stringer@latest", installs("go install")},
      {"go get example.com/mod@v1.2.3", installs("go get")},
      {"bundle install", installs("bundle install")},
      {"bundle install --system", installs("bundle install")},
      {"bundle", installs("bundle")},
      {"cargo install ripgrep", installs("cargo install")},
      {"gem install rails", installs("gem install")},
      {"composer require guzzlehttp/guzzle", installs("composer require")},
      {"composer install --no-interaction", installs("composer install")},
      {"docker build .", container("docker")},
      {"docker ps", container("docker")},
      {"docker run -v /:/host alpine", container("docker")},
      {"docker compose -f compose.yml up -d", container("docker")},
      {"docker-compose up", container("docker-compose")},
      {"podman build .", container("podman")},
      {"buildah bud .", container("buildah")},
      {"nerdctl run alpine", container("nerdctl")},
      {"kubectl get pods", kubectl},
      {"kubectl apply -f deploy.yaml", kubectl},
      {"php artisan migrate --force", "php artisan migrate" + artisan_force},
      {"php artisan migrate:fresh --seed --force", "php artisan migrate:fresh" + artisan_force},
      {"php artisan db:seed --force", "php artisan db:seed" + artisan_force},
      {"npm run dev -- --host 0.0.0.0", listens("npm")},
      {"npm start -- --host=::", listens("npm")},
      {"pnpm dev --host", listens("pnpm")},
      {"next dev -H 0.0.0.0", listens("next")},
      {"php artisan serve --host=0.0.0.0", listens("php")},
      {"php -S 0.0.0.0:8000", listens("php")},
  };
  // Still the everyday work of the workspace: each command with what it is
  // run as.
  const std::vector<std::pair<std::string, std::string>> everyday = {
      {"npm test", "npm test"},
      {"npm run build", "npm run"},
      {"npm run dev -- --host 127.0.0.1", "npm run"},
      {"cargo test --offline", "cargo test"},
      {"go build ./...", "go build"},
      {"pip list", "pip list"},
      {"php artisan migrate", "php artisan migrate"},
      {"php artisan serve", "php artisan serve on the loopback interface"},
  };
  std::vector<BashCase> cases;
  for (const auto& [command, reason] : asked) cases.push_back({command, "risky", reason, kPerson});
  for (const auto& [command, run_as] : everyday) {
    cases.push_back({command, "safe", "auto mode: workspace-scoped " + run_as, kNoFlags});
  }
  ExpectBash(cases);
}

TEST_F(AutoFixture, OtherTools) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";
  Expect({
      {"read", "{}", "safe", "reads only", kNoFlags},
      {"task", "{}", "safe", "a subagent's calls are judged individually", kNoFlags},
      {"webfetch", R"({"url":"https://a.test"})", "safe", "fetches a page without changing the workspace", kNoFlags},
      {"unknown", "{}", "risky", "\"unknown\" is not a tool the auto policy knows", kNoFlags},
      {"bash", BashArgs("echo '" + pem + "'"), "refused",
       "this call would send a private key to bash, which can reach the network", kNoFlags},
      {"terminal", TerminalArgs("start", "npm run dev"), "safe", "auto mode: workspace-scoped npm run", kNoFlags},
      {"terminal", TerminalArgs("run", "rm -rf build"), "risky",
       "deletes paths inside the workspace; the isolated review must confirm the request covers them",
       kReviewerDecides},
      {"terminal", TerminalArgs("launch", "  "), "risky", "no command was given", kReview},
      {"terminal", TerminalArgs("start", "npm run dev", "/etc"), "risky", "would start in /etc, outside the workspace",
       kNoFlags},
      {"terminal", TerminalArgs("start", "npm run dev", "src"), "safe", "auto mode: workspace-scoped npm run",
       kNoFlags},
      {"terminal", TerminalArgs(" Stop "), "safe", "stops a background process", kNoFlags},
      {"terminal", TerminalArgs("LOGS"), "safe", "reads background terminal output", kNoFlags},
      {"terminal", TerminalArgs("restart"), "risky", "\"restart\" is not a terminal action the auto policy knows",
       kNoFlags},
      {"terminal", "[1]", "risky", "the arguments could not be read, so the terminal action is unknown", kNoFlags},
      {"browser", BrowserArgs("open", "HTTP://example.com"), "safe", "opens a page in its own browser session",
       kNoFlags},
      {"browser", BrowserArgs("open"), "safe", "opens a page in its own browser session", kNoFlags},
      {"browser", BrowserArgs("open", "file:///etc/passwd"), "refused",
       "the browser would open something other than an http or https page", kNoFlags},
      {"browser", BrowserArgs("open", " https://a.test"), "refused",
       "the browser would open something other than an http or https page", kNoFlags},
      {"browser", BrowserArgs("snapshot"), "safe", "reads the page the session already opened", kNoFlags},
      {"browser", BrowserArgs("screenshot"), "risky", "changes the state of its own browser session", kReview},
      {"browser", BrowserArgs(" Dance "), "risky", "\" Dance \" is not a browser action the auto policy knows",
       kReview},
      {"browser", "nope", "risky", "a browser call whose arguments could not be read", kReview},
      {"write", PathArgs("src/app.go"), "safe", "write writes inside the workspace", kNoFlags},
      {"write", PathArgs("/tmp/scratch.txt"), "risky", "write would write to the temporary path /tmp/scratch.txt",
       kReview},
      {"edit", PathArgs("/etc/hosts"), "risky", "edit would write to /etc/hosts, outside the assigned workspace",
       kNoFlags},
      {"write", PathArgs("link/file.txt"), "risky",
       "write would write to link/file.txt, outside the assigned workspace", kNoFlags},
      {"write", PathArgs(" "), "risky", "no path was given", kNoFlags},
      {"write", "5", "risky", "the arguments could not be read, so the target is unknown", kNoFlags},
  });
}

TEST(Loopback, Hosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"localhost", true},
                                         {"::1", true},
                                         {"[::1]", true},
                                         {"127.1.2.3", true},
                                         {"0.0.0.0", false},
                                         {"", false},
                                         {"127.example.com", false},
                                         {"192.168.1.2", false},
                                         {"::", false}}) {
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
  }
  EXPECT_TRUE(loopbackOnly({"dev"}));
  EXPECT_FALSE(loopbackOnly({"dev"}, true));
  EXPECT_TRUE(loopbackOnly({"--bind", "127.0.0.1"}, true));
  EXPECT_FALSE(loopbackOnly({"--HOST=0.0.0.0"}));
  EXPECT_FALSE(loopbackOnly({"-b", "127.0.0.1", "-b", "0.0.0.0"}, true));
}

TEST(Paths, WithinWorkspaceAndTemporary) {
  testing::ScratchWorkspace scratch("paths");
  const fs::path root = scratch.root();
  fs::create_directories(root / "ws" / "sub");
  fs::create_directory_symlink(root / "outside", root / "ws" / "away");
  fs::create_directory_symlink(root / "ws", root / "alias");
  const std::string ws = scratch.ws();
  struct Case {
    std::string path;
    std::string workspace;
    bool within;
  };
  std::vector<Case> cases = {
      {"a.txt", ws, true},
      {"sub/new/deeper.txt", ws, true},
      {ws, ws, true},
      {ws + "/", ws, true},
      {"..", ws, false},
      {"../ws/a", ws, true},
      {"sub/../../outside", ws, false},
      {"away/x", ws, false},
      {"away/../outside/x", ws, false},  // the kernel leaves through the link before ".."
      {(root / "alias" / "a").string(), ws, true},
      {"/etc/hosts", ws, false},
      {"  ", ws, false},
      {"~", ws, false},
      {"~someone/x", ws, false},
      {"relative", "", true},
      {"/abs", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathWithinWorkspace(c.path, c.workspace), c.within) << c.path;

  EXPECT_TRUE(IsTempPath("/tmp"));
  EXPECT_TRUE(IsTempPath("/tmp/x/y"));
  EXPECT_TRUE(IsTempPath("/var/tmp/x"));
  EXPECT_FALSE(IsTempPath("/tmpfoo"));
  EXPECT_FALSE(IsTempPath("/tmp/../etc/passwd"));
  EXPECT_FALSE(IsTempPath(""));
  EXPECT_FALSE(IsTempPath("/etc/hosts"));
}

}  // namespace
}  // namespace brevon::audit
