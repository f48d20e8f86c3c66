/*
 * Checks the permission functions with tables of commands and expected answers, each failure
 * printing the command it belongs to. The rewriting and the final decision depend on files, so
 * those tests use a small project in a temporary folder. The escalation and preview tests judge
 * words alone and need no fixture. A command that survives the rewrite is not yet approved:
 * several appear in the first table with a rewritten text and in the last one with false.
 */
#include "team/worker_permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::TempDir;

// A small project: sources, tests, a log folder and the example env file.
class WorkerCommands : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts from these four
  // files and no «.env».
  void SetUp() override {
    dir_.Write("src/app.js", "x");
    dir_.Write("tests/app.test.js", "x");
    dir_.Write("storage/logs/app.log", "log\n");
    dir_.Write(".env.example", "KEY=\n");
  }
  std::string Root() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(WorkerCommands, RewritesWhatOnlyTouchesTheWorkspace) {
  struct Case {
    std::string command;
    // No value means refused. A text equal to the command means that nothing was replaced, not
    // that the command was approved.
    std::optional<std::string> rewritten;
  };
  // In «npm test > 12>&2» the first range ends after «12» and the second starts at it, because the
  // digits touch «>&»; the overlap refuses the command. «cp .env.example .env extra» fails as a
  // template copy because of the third operand, so only the template word is replaced, by the
  // later argument pass. The two «cd» cases differ in position: a change to the root is accepted
  // only at the front.
  const std::vector<Case> cases = {
      {"cd " + Root() + " && npm test", "npm test"},
      {"cd . && npm test", "npm test"},
      {"cd src && npm test", std::nullopt},
      {"npm test && cd " + Root(), std::nullopt},
      {"npm test > storage/logs/test.log 2>&1", "npm test"},
      {"npm test >> build.log", "npm test"},
      {"npm test &> /dev/null", "npm test"},
      {"npm test > ../out.log", std::nullopt},
      {"npm test 2>&3", std::nullopt},
      {"npm test >", std::nullopt},
      {"npm test > 12>&2", std::nullopt},
      {"curl -fsS http://127.0.0.1:8000/health -o /dev/null", "true"},
      {"curl -s https://localhost/", "curl -s https://localhost/"},
      {"curl -X POST http://localhost:3000/", "curl -X POST http://localhost:3000/"},
      {"curl -s http://localhost:1/ http://127.0.0.1:2/", "curl -s http://localhost:1/ http://127.0.0.1:2/"},
      {"curl -s http://localhost:3000/ | head -n 5", "true | head -n 5"},
      {"curl -s http://localhost:3000/ > storage/logs/page.log", "true"},
      {"cp -n .env.example .env && php artisan key:generate", "true && php artisan key:generate"},
      {"cp .env.example .env", "true"},
      {"cp .env.example .env extra", "cp worker-env-template .env extra"},
      {"ls -la src tests", "ls -la worker-local-metadata worker-local-metadata"},
      {"/usr/bin/stat '' src", "/usr/bin/stat worker-local-metadata worker-local-metadata"},
      {"ls ../other", "ls ../other"},
      {"echo src | ls src", "echo src | ls worker-local-metadata"},
      {"cat .env.example", "cat worker-env-template"},
      {"'npm' 'test'", "npm test"},
      {"echo 'a b'", "echo 'a b'"},
      {"eval x", std::nullopt},
      {"source env.sh", std::nullopt},
      {". ./env.sh", std::nullopt},
      {"alias x=y", std::nullopt},
      {"pushd src", std::nullopt},
      {"npm test; exec sh", std::nullopt},
      {"npm test &", std::nullopt},
      {"cat <<'EOF' > notes.txt\nhello\nEOF", "cat"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(workerAutoCommand(Root(), c.command), c.rewritten) << c.command;
}

TEST_F(WorkerCommands, ExampleEnvCopyNeverClobbers) {
  struct Case {
    const char* command;
    std::string existing;  // what .env is beforehand: "", "file" or "dir"
    // A plain string, because none of these cases is refused outright. When the copy is not
    // accepted, the command stays and only the template word is replaced.
    std::string rewritten;
  };
  // With «-n», a regular «.env» is fine because cp leaves it alone, but a directory is not, since
  // cp would put the file inside it. Without «-n», an existing file is enough to reject the copy.
  const std::vector<Case> cases = {
      {"cp -n .env.example .env", "", "true"},
      {"cp -n .env.example .env", "file", "true"},
      {"cp -n .env.example .env", "dir", "cp -n worker-env-template .env"},
      {"cp .env.example .env", "file", "cp worker-env-template .env"},
      {"cp -- .env.example .env", "", "true"},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, because the state of «.env» is what is being varied.
    TempDir dir;
    dir.Write(".env.example", "KEY=\n");
    if (c.existing == "file") dir.Write(".env", "KEY=1\n");
    if (c.existing == "dir") dir.Mkdir(".env");
    EXPECT_EQ(workerAutoCommand(dir.path(), c.command), c.rewritten) << c.command << " " << c.existing;
  }
  // With no template on disk the copy is not reduced to «true», as ExampleEnvCopy requires a
  // regular source file. The argument pass still replaces the word, which shows that it does not
  // depend on the file being there.
  TempDir bare;
  EXPECT_EQ(workerAutoCommand(bare.path(), "cp -n .env.example .env"), "cp -n worker-env-template .env");
}

TEST(ProjectEscalation, ReleaseCloudGlobalAndProtectedWork) {
  struct Case {
    std::string command;
    bool escalates;
  };
  // Several cases come in pairs that mark a boundary: «release» against «releases», «npm run
  // deploy» against «yarn deploy», and an assignment before the program against one after it.
  // «echo $HOME» matches none of the command rules; it escalates because the text cannot be split
  // into tokens.
  const std::vector<Case> cases = {
      {"FOO=1 npm test", false},
      {"PATH=./bin npm test", true},
      {"LD_PRELOAD=x npm test", true},
      {"env BASH_ENV=x npm test", true},
      {"command env HOME=/x ls", true},
      {"npm test PATH=./bin", false},
      {"npm install -g serve", true},
      {"pip install --global=x y", true},
      {"npm run deploy", true},
      {"npm run build:release", true},
      {"yarn deploy", false},
      {"php artisan migrate:fresh", true},
      {"php artisan migrate --force", true},
      {"php artisan migrate", false},
      {"git branch -D old", true},
      {"git status", false},
      {"docker ps", false},
      {"kubectl get pods", false},
      {"docker", true},
      {"docker build .", true},
      {"aws s3 ls", true},
      {"./deploy.sh", true},
      {"release", true},
      {"releases", false},
      {"vite --host 0.0.0.0", true},
      {"vite --host=::1", false},
      {"vite --host 127.0.0.1", false},
      {"vite --host", true},
      {"make --directory=x", true},
      {"npm test && terraform apply", true},
      {"echo $HOME", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(projectEscalation(c.command), c.escalates) << c.command;
}

TEST(LocalPreviewRequest, OneQuietLoopbackRequest) {
  using W = std::vector<std::string>;
  struct Case {
    W words;
    bool preview;
  };
  const std::vector<Case> cases = {
      {{"curl", "http://127.0.0.1:8000/health"}, true},
      {{"curl", "-sS", "--max-time", "2.5", "-w", "%{http_code}", "http://[::1]:3000/?q=1"}, true},
      {{"curl", "HTTP://localhost/"}, true},
      {{"curl", "http://LOCALHOST/"}, false},
      {{"curl"}, false},
      {{"wget", "http://localhost/"}, false},
      {{"curl", "https://localhost/"}, false},
      {{"curl", "http://user@localhost/"}, false},
      {{"curl", "http://localhost/#x"}, false},
      {{"curl", "http://example.com/"}, false},
      {{"curl", "-o", "out.html", "http://localhost/"}, false},
      {{"curl", "-w", "%output{x}", "http://localhost/"}, false},
      {{"curl", "-w", std::string(257, 'x'), "http://localhost/"}, false},
      {{"curl", "-s", "http://localhost:1/", "-w", "@.env"}, false},
      {{"curl", "--write-out", "@-", "http://localhost/"}, false},
      {{"curl", "--max-time", "1s", "http://localhost/"}, false},
      {{"curl", "--max-time"}, false},
      {{"curl", "-s"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(localPreviewRequest(c.words), c.preview) << ::testing::PrintToString(c.words);
}

TEST_F(WorkerCommands, DecidesWhatRunsUnasked) {
  struct Case {
    std::string command;
    bool auto_approved;
  };
  // The refusals come from different stages. «sudo make install» and «cat .git/config» match the
  // deny pattern, and «npm install -g serve» is an escalation. «gcc -o/opt/bin/app main.c» and the
  // «--target-directory=/opt/bin» case reach the outside-path check, which finds paths glued to an
  // option. Keep at least one case for each stage when changing the table, or a stage could stop
  // working unnoticed.
  const std::vector<Case> cases = {
      {"npm test", true},
      {"cd " + Root() + " && npm test > storage/logs/test.log 2>&1", true},
      {"curl -fsS http://127.0.0.1:8000/health -o /dev/null", true},
      {"curl -s https://localhost/", false},
      {"ls -la src tests", true},
      {"ls ../other", false},
      {"cat .env.example", true},
      {"cp -n .env.example .env && php artisan key:generate", true},
      {"cp a.txt b.txt", true},
      // Writes outside the workspace and the temporary folders go to a person.
      {"cp x /usr/local/bin/x", false},
      {"chmod -R 777 /", false},
      {"install -m755 build/app --target-directory=/opt/bin", false},
      {"gcc -o/opt/bin/app main.c", false},
      // Reads outside the workspace are asked too: the classifier has the
      // last word.
      {"ls /usr/lib", false},
      {"cat <<'EOF' > notes.txt\nhello\nEOF", true},
      {"python3 - <<'PY' | sh\nlog = open('storage/logs/app.log').read()\nprint(log[-2000:])\nPY", false},
      {"rm -rf build", false},
      {"git push", false},
      {"npm publish", false},
      {"sudo make install", false},
      {"cat .halvex/team/state.json", false},
      {"cat .git/config", false},
      {"npm install -g serve", false},
      {"node -e 1", false},
      {"npm test > notes.md", true},
      {"npm test > .env", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectAutoCommand(Root(), c.command), c.auto_approved) << c.command;
  // A root that does not exist cannot be resolved, so even a command approved above is refused.
  EXPECT_FALSE(ProjectAutoCommand(Root() + "/missing", "npm test"));
}

}  // namespace
}  // namespace brevon::team
