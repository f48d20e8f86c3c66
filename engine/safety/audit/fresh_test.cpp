#include "engine/safety/audit/fresh.h"

#include <gtest/gtest.h>

#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

using testing::BashArgs;
using testing::PathArgs;

TEST(RequiresFreshApproval, Commands) {
  struct Case {
    std::string command;
    bool required;
    std::string reason;
  };
  const std::string git_reason = "the Git operation can discard work or publish changes";
  std::vector<Case> cases = {
      {"ls && rm old.txt", true, "rm deletes files"},
      {"/bin/rm x", true, "rm deletes files"},
      {"rm -rf dist", true, "rm deletes files"},
      {"rm -r -f dist", true, "rm deletes files"},
      {"echo `id`", true, "the command runs hidden command substitution"},
      {"echo '$(id)'", true, "the command runs hidden command substitution"},
      {"make > build.log", true, "the command redirects output to a file"},
      {"make > /dev/null", false, ""},
      {"python3 -c 'print(1)'", true, "python3 executes inline code"},
      {"python3 script.py", false, ""},
      {"git status", false, ""},
      {"git checkout main", true, git_reason},
      {"git log --grep push", true, git_reason},
      {"find . -name x", false, ""},
      {"find . -exec rm {} ;", true, "find can delete files or execute another command"},
      {"FOO=1", false, ""},
      {"   ", true, "the Bash command is empty"},
      {"sudo ls", true, "sudo escalates privilege"},
      {"cat ~/.aws/credentials", true, "touches .aws/, which holds credentials"},
      {"nohup sh deploy.sh", true, "sh runs a script whose effects are not bounded by this command line"},
      {"env A=1 xargs rm", true, "xargs constructs and runs another command"},
      {"node --eval=1", true, "node executes inline code"},
      {"perl -e 1", true, "perl executes inline code"},
      {"php -r 'echo 1;'", true, "php executes inline code"},
      {"truncate -s 0 f", true, "truncate destroys file contents"},
  };
  for (const Case& c : cases) {
    FreshApproval got = RequiresFreshApproval("bash", BashArgs(c.command));
    EXPECT_EQ(got, (FreshApproval{c.required, c.reason})) << c.command << " -> " << got.Reason;
  }
}

TEST(RequiresFreshApproval, OtherToolsAndUnreadableArguments) {
  EXPECT_EQ(RequiresFreshApproval("write", "not json"), FreshApproval{});
  EXPECT_EQ(RequiresFreshApproval("terminal", BashArgs("rm -rf /")), FreshApproval{});
  for (const char* bad : {"not json", "[]", R"({"command": 3})", "\"ls\""}) {
    EXPECT_EQ(RequiresFreshApproval("bash", bad), (FreshApproval{true, "the Bash arguments could not be read"})) << bad;
  }
}

TEST(ApprovalScope, Keys) {
  struct Case {
    std::string tool;
    std::string args;
    std::string scope;
  };
  std::vector<Case> cases = {
      {"bash", "not json", "bash:unreadable"},
      {"bash", R"({"command": 1})", "bash:unreadable"},
      {"bash", BashArgs("ls && rm old.txt"), "bash:ls+rm"},
      {"bash", BashArgs("/bin/rm x"), "bash:rm"},
      {"bash", BashArgs("FOO=1 npm run build"), "bash:npm run build"},
      {"bash", BashArgs("env BAR=2 npm run build"), "bash:npm run build"},
      {"bash", BashArgs("npm run"), "bash:npm run"},
      {"bash", BashArgs("npm -g install x"), "bash:npm install:flags=-g"},
      {"bash", BashArgs("rm -rf dist"), "bash:rm"},
      {"bash", BashArgs("rm -r -f dist"), "bash:rm:flags=-f,-r"},
      {"bash", BashArgs("git push --force=yes origin && git push -f"), "bash:git push+git push:flags=--force,-f"},
      {"bash", BashArgs("python3 script.py"), "bash:python3 script.py"},
      {"bash", BashArgs("node scripts/build.js"), "bash:node build.js"},
      {"bash", BashArgs("git -C repo status"), "bash:git repo"},
      {"bash", BashArgs("cd src; npm test"), "bash:cd+npm test"},
      {"bash", BashArgs("php artisan migrate --force"), "bash:php artisan migrate:flags=--force"},
      {"bash", BashArgs("php artisan --version"), "bash:php artisan"},
      {"bash", BashArgs("php -d x=1 index.php"), "bash:php x=1:flags=-d"},
      {"bash", BashArgs("yarn run -s lint"), "bash:yarn run lint"},
      {"bash", BashArgs("make"), "bash:make"},
      {"bash", BashArgs("FOO=1"), "bash:empty"},
      {"bash", BashArgs("  "), "bash:empty"},
      {"write", PathArgs("src/app.ts"), "write:src/app.ts"},
      {"write", PathArgs("  "), "write:unreadable"},
      {"write", "[]", "write:unreadable"},
      {"edit", PathArgs("./a/../b.txt"), "edit:b.txt"},
      {"edit", PathArgs("/x//y/./z/"), "edit:/x/y/z"},
      {"webfetch", R"({"url":"https://a.test"})", "webfetch"},
      {"terminal", "{}", "terminal"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApprovalScope(c.tool, c.args), c.scope) << c.tool << " " << c.args;
}

}  // namespace
}  // namespace brevon::audit
