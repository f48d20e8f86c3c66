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
  auto bash = [](const std::string& c) { return BashArgs(c); };
  Expect({
      {"bash", bash("npm test"), "safe", "auto mode: workspace-scoped npm test", kNoFlags},
      {"bash", bash("cd src && npm run build"), "safe", "auto mode: workspace-scoped cd, workspace-scoped npm run",
       kNoFlags},
      {"bash", bash("ls && go test ./..."), "safe", "auto mode: ls, workspace-scoped go test", kNoFlags},
      {"bash", bash("ls > /dev/null 2>&1"), "safe", "auto mode: ls", kNoFlags},
      {"bash", bash("echo hi > notes.txt"), "risky", "redirects output to a file", kReview},
      {"bash", bash("rm -rf build"), "risky", deletes, kReviewerDecides},
      {"bash", bash("rm -- -weird"), "risky", deletes, kReviewerDecides},
      {"bash", bash("rm -f notes.txt && ls"), "risky", deletes, kReviewerDecides},
      {"bash", bash("rm -rf ."), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf ./"), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf " + ws()), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf src/.."), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf /tmp/x"), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf link/x"), "risky", "rm deletes files", kReview},
      {"bash", bash("rm -rf"), "risky", "rm deletes files", kReview},
      {"bash", bash("rm x && curl-free-sh run.sh"), "risky", "rm deletes files", kReview},
      {"bash", bash("npm install -g typescript"), "risky", installs("npm install"), kPerson},
      {"bash", bash("npm run deploy"), "risky", "\"deploy\" is a publishing action", kReview},
      {"bash", bash("cat /etc/hosts"), "risky", "touches /etc/hosts, outside the workspace", kReview},
      {"bash", bash("curl https://example.com"), "risky", "curl reaches the network", kReview},
      {"bash", bash("python3 -m http.server 8000"), "risky", listens("python3"), kPerson},
      {"bash", bash("python3 -m http.server 8000 --bind 127.0.0.1"), "safe",
       "auto mode: workspace-scoped python http.server on the loopback interface", kNoFlags},
      {"bash", bash("python3 -m http.server 8000 -b ::1"), "safe",
       "auto mode: workspace-scoped python http.server on the loopback interface", kNoFlags},
      {"bash", bash("python3 -m http.server 8000 --bind 0.0.0.0"), "risky", listens("python3"), kPerson},
      {"bash", bash("vite --host 0.0.0.0"), "risky", listens("vite"), kPerson},
      {"bash", bash("vite --host"), "risky", listens("vite"), kPerson},
      {"bash", bash("vite"), "safe", "auto mode: workspace-scoped vite dev server on the loopback interface", kNoFlags},
      {"bash", bash("rails s -b 0.0.0.0"), "risky", listens("rails"), kPerson},
      {"bash", bash("next dev --hostname=localhost -h=[::1]"), "safe", "auto mode: workspace-scoped next dev",
       kNoFlags},
      {"bash", bash("git stash drop"), "risky", "git stash drop or clear deletes saved work", kReview},
      {"bash", bash("git branch -D old"), "risky", "git branch can delete or rewrite local work", kReview},
      {"bash", bash("git commit -m x"), "safe", "auto mode: workspace-scoped git commit", kNoFlags},
      {"bash", bash("git switch -c feature"), "safe", "auto mode: workspace-scoped git switch", kNoFlags},
      {"bash", bash("git switch --discard-changes main"), "risky",
       "the Git operation can discard work or publish changes", kReview},
      {"bash", bash("make build"), "risky", "make can run arbitrary recipes, so it needs review", kReview},
      {"bash", bash("./gradlew test"), "risky", "runs ./gradlew from a writable location", kReview},
      {"bash", bash("docker compose down"), "risky", container("docker"), kPerson},
      {"bash", bash("docker compose up"), "risky", container("docker"), kPerson},
      {"bash", bash("frobnicate --all"), "risky", "\"frobnicate\" is not a command auto mode runs without review",
       kReview},
      {"bash", bash("chmod +x run.sh"), "risky", "chmod changes something outside the workspace's files", kReview},
      {"bash", bash("cd"), "risky", "changes directory with no target", kReview},
      {"bash", bash("cd .. && ls"), "risky", "changes directory to .., outside the workspace", kReview},
      {"bash", bash("cd link && ls"), "risky", "changes directory to link, outside the workspace", kReview},
      {"bash", bash("cp -r src .."), "risky", "touches .., outside the workspace", kReview},
      {"bash", bash("cp notes.txt ~"), "risky", "touches ~, outside the workspace", kReview},
      {"bash", bash("cp notes.txt ~root/x"), "risky", "touches ~root/x, outside the workspace", kReview},
      {"bash", bash("cp notes.txt link/copy.txt"), "risky", "touches link/copy.txt, outside the workspace", kReview},
      {"bash", bash("cp notes.txt src/copy.txt"), "safe", "auto mode: workspace-scoped cp", kNoFlags},
      {"bash", bash("php artisan serve --host=127.0.0.1"), "safe",
       "auto mode: workspace-scoped php artisan serve on the loopback interface", kNoFlags},
      {"bash", bash("php index.php"), "safe", "auto mode: workspace-scoped php index.php", kNoFlags},
      {"bash", bash("python -m pytest -q"), "safe", "auto mode: workspace-scoped python -m pytest", kNoFlags},
      {"bash", bash("sed -i s/a/b/ notes.txt"), "risky", "\"sed\" is not a command auto mode runs without review",
       kReview},
      {"bash", bash("FOO=1"), "risky", "empty command", kReview},
      {"bash", bash("NODE_OPTIONS=--require=./x.js npm test"), "risky",
       "sets NODE_OPTIONS, which can change what the command runs", kReview},
      {"bash", bash("CI=1 npm test"), "safe", "auto mode: workspace-scoped npm test", kNoFlags},
      {"bash", bash("cp notes.txt \"/etc/x\""), "risky", "touches \"/etc/x\", outside the workspace", kReview},
      {"bash", bash("cp notes.txt $HOME/x"), "risky", "touches $HOME/x, outside the workspace", kReview},
      {"bash", bash("cp --target-directory=/etc notes.txt"), "risky",
       "touches --target-directory=/etc, outside the workspace", kReview},
      {"bash", bash("cp notes.txt 'my copy.txt'"), "safe", "auto mode: workspace-scoped cp", kNoFlags},
      {"bash", bash("npm test 'unterminated"), "risky", "the command could not be read", kReview},
      {"bash", bash(""), "risky", "no command was given", kReview},
      {"bash", "[]", "risky", "the arguments could not be read, so the command is unknown", kReview},
  });
}

// Package installs fetch code and run it, container commands reach an
// engine as good as the machine's administrator, a forced migration changes
// a database that may be a server, and a server on every interface is open
// to other machines: none of it is work a command run unasked can do (it
// has neither the network nor the engine), so a person decides in every
// automatic mode. The everyday commands around them still run.
TEST_F(AutoFixture, WhatAPersonDecides) {
  auto bash = [](const std::string& c) { return BashArgs(c); };
  const std::string artisan_force =
      " --force changes the configured database, which may be a server outside the workspace, so a person decides";
  Expect({
      {"bash", bash("npm install left-pad"), "risky", installs("npm install"), kPerson},
      {"bash", bash("npm i left-pad"), "risky", installs("npm i"), kPerson},
      {"bash", bash("npm add left-pad"), "risky", installs("npm add"), kPerson},
      {"bash", bash("npm install"), "risky", installs("npm install"), kPerson},
      {"bash", bash("npm ci"), "risky", installs("npm ci"), kPerson},
      {"bash", bash("cd web && npm ci && npm test"), "risky", installs("npm ci"), kPerson},
      {"bash", bash("yarn add react"), "risky", installs("yarn add"), kPerson},
      {"bash", bash("yarn"), "risky", installs("yarn"), kPerson},
      {"bash", bash("pnpm add zod"), "risky", installs("pnpm add"), kPerson},
      {"bash", bash("bun install"), "risky", installs("bun install"), kPerson},
      {"bash", bash("pip install requests"), "risky", installs("pip install"), kPerson},
      {"bash", bash("pip3 install -r requirements.txt"), "risky", installs("pip3 install"), kPerson},
      {"bash", bash("python -m pip install requests"), "risky", installs("python -m pip install"), kPerson},
      {"bash", bash("python3 -m pip install --upgrade pip"), "risky", installs("python3 -m pip install"), kPerson},
      {"bash", bash("go install golang.org/x/tools/cmd/stringer@latest"), "risky", installs("go install"), kPerson},
      {"bash", bash("go get example.com/mod@v1.2.3"), "risky", installs("go get"), kPerson},
      {"bash", bash("bundle install"), "risky", installs("bundle install"), kPerson},
      {"bash", bash("bundle install --system"), "risky", installs("bundle install"), kPerson},
      {"bash", bash("bundle"), "risky", installs("bundle"), kPerson},
      {"bash", bash("cargo install ripgrep"), "risky", installs("cargo install"), kPerson},
      {"bash", bash("gem install rails"), "risky", installs("gem install"), kPerson},
      {"bash", bash("composer require guzzlehttp/guzzle"), "risky", installs("composer require"), kPerson},
      {"bash", bash("composer install --no-interaction"), "risky", installs("composer install"), kPerson},
      {"bash", bash("docker build ."), "risky", container("docker"), kPerson},
      {"bash", bash("docker ps"), "risky", container("docker"), kPerson},
      {"bash", bash("docker run -v /:/host alpine"), "risky", container("docker"), kPerson},
      {"bash", bash("docker compose -f compose.yml up -d"), "risky", container("docker"), kPerson},
      {"bash", bash("docker-compose up"), "risky", container("docker-compose"), kPerson},
      {"bash", bash("podman build ."), "risky", container("podman"), kPerson},
      {"bash", bash("buildah bud ."), "risky", container("buildah"), kPerson},
      {"bash", bash("nerdctl run alpine"), "risky", container("nerdctl"), kPerson},
      {"bash", bash("kubectl get pods"), "risky",
       "kubectl acts on a cluster outside the workspace, so a person decides", kPerson},
      {"bash", bash("kubectl apply -f deploy.yaml"), "risky",
       "kubectl acts on a cluster outside the workspace, so a person decides", kPerson},
      {"bash", bash("php artisan migrate --force"), "risky", "php artisan migrate" + artisan_force, kPerson},
      {"bash", bash("php artisan migrate:fresh --seed --force"), "risky", "php artisan migrate:fresh" + artisan_force,
       kPerson},
      {"bash", bash("php artisan db:seed --force"), "risky", "php artisan db:seed" + artisan_force, kPerson},
      {"bash", bash("npm run dev -- --host 0.0.0.0"), "risky", listens("npm"), kPerson},
      {"bash", bash("npm start -- --host=::"), "risky", listens("npm"), kPerson},
      {"bash", bash("pnpm dev --host"), "risky", listens("pnpm"), kPerson},
      {"bash", bash("next dev -H 0.0.0.0"), "risky", listens("next"), kPerson},
      {"bash", bash("php artisan serve --host=0.0.0.0"), "risky", listens("php"), kPerson},
      {"bash", bash("php -S 0.0.0.0:8000"), "risky", listens("php"), kPerson},

      // Still the everyday work of the workspace.
      {"bash", bash("npm test"), "safe", "auto mode: workspace-scoped npm test", kNoFlags},
      {"bash", bash("npm run build"), "safe", "auto mode: workspace-scoped npm run", kNoFlags},
      {"bash", bash("npm run dev -- --host 127.0.0.1"), "safe", "auto mode: workspace-scoped npm run", kNoFlags},
      {"bash", bash("cargo test --offline"), "safe", "auto mode: workspace-scoped cargo test", kNoFlags},
      {"bash", bash("go build ./..."), "safe", "auto mode: workspace-scoped go build", kNoFlags},
      {"bash", bash("pip list"), "safe", "auto mode: workspace-scoped pip list", kNoFlags},
      {"bash", bash("php artisan migrate"), "safe", "auto mode: workspace-scoped php artisan migrate", kNoFlags},
      {"bash", bash("php artisan serve"), "safe",
       "auto mode: workspace-scoped php artisan serve on the loopback interface", kNoFlags},
  });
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
