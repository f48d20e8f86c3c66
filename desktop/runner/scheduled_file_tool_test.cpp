/*
 * Drives the scheduled task's write and edit tools against real files in a temporary directory and
 * compares both the answer text and the state of the disk afterwards. The fixture opens one task
 * folder per test. Each call builds a fresh tool over that same handle, so what happens to the
 * handle, such as closing it, carries over to later calls in the test. Every test runs twice, once
 * for each way of resolving paths under the folder, and both must give identical answers.
 * Process-wide settings a test changes (resolver switch, umask, file size limit) are put back
 * before the next test.
 */
#include "desktop/runner/scheduled_file_tool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/tools/file_tools.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/confined.h"
#include "platform/context.h"
#include "platform/json/json.h"

namespace brevon::runner {
namespace {

namespace fsys = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file, so the tests
// check absence with exists instead.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports on a link itself, not its target. The mask drops the file type, so a regular
// file's 0100751 becomes 0751. If lstat fails, the zeroed struct makes this return 0 after the
// recorded failure.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Only the first content block counts. A result without content gives "" and so fails the caller's
// comparison instead of indexing an empty vector.
std::string TextOf(const tools::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Encoding through the JSON library escapes newlines, quotes and NUL bytes, so the tool receives
// exactly the string given here. A key left out stays absent, which the edit cases use to test a
// missing "old".
std::string Args(std::initializer_list<std::pair<const char*, std::string>> fields) {
  platform::json::Value v = platform::json::Value::object();
  for (const auto& [k, val] : fields) v[k] = val;
  return platform::json::Encode(v);
}

// Restores the process's umask when the test ends.
class Umask {
 public:
  // umask returns the previous mask while setting the new one, so one call both saves and changes
  // it. The destructor also runs when an ASSERT leaves the test early.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The task folder "ws" holds a.txt and a link "out" to a folder beside it;
// "ws-link" beside it is a link to the task folder.
class ScheduledFileToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::confined::DisableOpenat2ForTesting(GetParam());
    fsys::create_directories(ws_);
    fsys::create_directories(outside_);
    tmp_.Write("ws/a.txt", "one\ntwo\ntwo\n");
    tmp_.Write("outside/secret.txt", "keep\n");
    fsys::create_directory_symlink(outside_, ws_ + "/out");
    fsys::create_directory_symlink(ws_, tmp_.path() + "/ws-link");
    auto opened = TaskFolder::Open(ws_);
    // A fatal failure in SetUp skips the test body, so the tests can use folder_ without checking
    // it for null.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    folder_ = *opened;
  }
  // The switch is not part of the fixture and would outlive it. gtest calls TearDown even after a
  // failed SetUp or body, so the setting cannot leak into another test.
  void TearDown() override { platform::confined::DisableOpenat2ForTesting(false); }

  // The ordinary tool is built just to lend its definition and is never executed. Any name other
  // than "edit" gives the write tool.
  std::shared_ptr<ScheduledFileTool> Tool(const std::string& name) {
    auto ws = tools::NewWorkspace(ws_).value();
    auto replaced = name == "edit" ? tools::NewEditTool(ws) : tools::NewWriteTool(ws);
    return std::make_shared<ScheduledFileTool>(folder_, ws_, replaced->Definition());
  }
  tools::Result Call(const std::string& name, const std::string& args,
                     const platform::Context& ctx = platform::Context::Background()) {
    // A refusal is still a result, with IsError set; an error value means the context ended and is
    // a failure here. The empty fallback lets the test carry on and report its other mismatches.
    auto r = Tool(name)->Execute(ctx, args);
    EXPECT_TRUE(r.has_value());
    return r.value_or(tools::Result{});
  }
  // Names in a folder that a write left behind.
  std::vector<std::string> TempFiles(const std::string& dir) {
    // Looks in this one folder and not below it, so a caller passes the folder of the target,
    // where the temporary file would sit.
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(kTaskTempPrefix)) out.push_back(e.path().string());
    }
    return out;
  }

  // Must stay declared before ws_ and outside_, whose initialisers read its path. Members are
  // destroyed in reverse order, so folder_ is released before the directory object goes.
  tools::testing::TempDir tmp_;
  const std::string ws_ = tmp_.path() + "/ws";
  const std::string outside_ = tmp_.path() + "/outside";
  std::shared_ptr<TaskFolder> folder_;
};

// The parameter says whether openat2 is disabled, so false is the openat2 run and true the
// component walk.
INSTANTIATE_TEST_SUITE_P(Resolution, ScheduledFileToolTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST_P(ScheduledFileToolTest, RefusesPathsThatLeaveTheFolderOrAreNotPlainFiles) {
  ::mkfifo((ws_ + "/pipe").c_str(), 0644);
  fsys::create_symlink(ws_ + "/a.txt", ws_ + "/inner-link");
  fsys::create_directories(ws_ + "/dir");
  // The answers tell apart where a path was stopped. For example, sub/../../x.txt cleans to
  // ../x.txt and is outside by name alone, while out/secret.txt looks inside by name and fails
  // only when the folder is walked. A parent that is a regular file, as in a.txt/x, also counts as
  // inaccessible.
  const std::string outside_text = "The file must be inside the selected task folder.";
  const std::string inaccessible = "The file must be accessible inside the selected task folder.";
  const std::string irregular = "Scheduled file writes require a regular file inside the selected folder.";
  const std::string no_path = "Provide a file path inside the selected task folder.";
  const std::string no_create = "Could not create a file inside the selected task folder.";
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"not json", no_path},
      {"[1]", no_path},
      {R"({"path":7})", no_path},
      {Args({{"path", " \t"}, {"content", "x"}}), no_path},
      {Args({{"path", "../x.txt"}, {"content", "x"}}), outside_text},
      {Args({{"path", "sub/../../x.txt"}, {"content", "x"}}), outside_text},
      {Args({{"path", "."}, {"content", "x"}}), outside_text},
      {Args({{"path", ws_}, {"content", "x"}}), outside_text},
      {Args({{"path", outside_ + "/secret.txt"}, {"content", "x"}}), outside_text},
      // Absolute, through the link: resolved first, so seen outside.
      {Args({{"path", ws_ + "/out/secret.txt"}, {"content", "x"}}), outside_text},
      {Args({{"path", ws_ + "/out/new.txt"}, {"content", "x"}}), outside_text},
      // Relative, through the link: the folder handle refuses to follow it.
      {Args({{"path", "out/secret.txt"}, {"content", "x"}}), inaccessible},
      {Args({{"path", "out/new/deeper.txt"}, {"content", "x"}}), inaccessible},
      {Args({{"path", "a.txt/x"}, {"content", "x"}}), inaccessible},
      // The last element is never followed, even to a file inside.
      {Args({{"path", "inner-link"}, {"content", "x"}}), irregular},
      {Args({{"path", "out"}, {"content", "x"}}), irregular},
      {Args({{"path", "dir"}, {"content", "x"}}), irregular},
      {Args({{"path", "pipe"}, {"content", "x"}}), irregular},
      // The system would stop at the NUL and replace a.txt or make .envrc.
      {Args({{"path", std::string("a.txt\0.md", 9)}, {"content", "x"}}), no_create},
      {Args({{"path", std::string(".envrc\0", 7)}, {"content", "x"}}), no_create},
  };
  // Comparing the text as well as IsError shows that the intended check refused the path, not some
  // other one that happened to fail too.
  for (const auto& c : cases) {
    tools::Result r = Call("write", c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(TextOf(r), c.want) << c.args;
  }
  EXPECT_EQ(Slurp(outside_ + "/secret.txt"), "keep\n");
  EXPECT_EQ(Slurp(ws_ + "/a.txt"), "one\ntwo\ntwo\n");
  // From the task folder, ../x.txt would land here.
  EXPECT_FALSE(fsys::exists(tmp_.path() + "/x.txt"));
  EXPECT_FALSE(fsys::exists(outside_ + "/new.txt"));
  // Would exist if missing parents were created through the link before out/new/deeper.txt was
  // refused.
  EXPECT_FALSE(fsys::exists(outside_ + "/new"));
  EXPECT_FALSE(fsys::exists(ws_ + "/.envrc"));
  EXPECT_TRUE(TempFiles(ws_).empty());
}

// These files make the next git or npm run a program: the user's own
// commands included.
TEST_P(ScheduledFileToolTest, RefusesFilesThatConfigurePrograms) {
  fsys::create_directories(ws_ + "/.git/hooks");
  tmp_.Write("ws/.git/config", "[core]\n");
  // Links inside the folder that a checked-out tree can carry: the name
  // written is not the file reached.
  fsys::create_directory_symlink(".git", ws_ + "/notes");
  fsys::create_directory_symlink(".git/hooks", ws_ + "/scripts");
  fsys::create_directories(ws_ + "/pkg");
  // This link leads back to the task folder itself, so pkg/up/.envrc would land at the .envrc
  // checked after the loop.
  fsys::create_directory_symlink("..", ws_ + "/pkg/up");
  const std::string refused =
      "Scheduled file writes cannot change files that configure programs (.git, .halvex, .envrc, .npmrc, .yarnrc, "
      ".vscode/tasks.json, node_modules/.bin).";
  // Covers plain and nested names, an absolute path, one that needs cleaning (a/../.git/config
  // becomes .git/config), and names that match nothing until their links are resolved:
  // notes/config reaches .git/config and scripts/pre-commit reaches .git/hooks/pre-commit. A check
  // on the written name alone would let those last ones through.
  for (const std::string& p : std::vector<std::string>{
           ".git/config", ".git/hooks/pre-commit", "sub/.git", ".halvex/settings.json", ".envrc", "pkg/.npmrc",
           ".yarnrc.yml", ".vscode/tasks.json", "node_modules/.bin/tsc", ws_ + "/.git/config", "a/../.git/config",
           "notes/config", "scripts/pre-commit", "pkg/up/.envrc", ws_ + "/notes/config"}) {
    tools::Result r = Call("write", Args({{"path", p}, {"content", "[core]\nfsmonitor = touch /tmp/x\n"}}));
    EXPECT_TRUE(r.IsError) << p;
    EXPECT_EQ(TextOf(r), refused) << p;
  }
  EXPECT_EQ(Slurp(ws_ + "/.git/config"), "[core]\n");
  EXPECT_FALSE(fsys::exists(ws_ + "/.git/hooks/pre-commit"));
  EXPECT_FALSE(fsys::exists(ws_ + "/.envrc"));
  // Near misses that must stay writable: .github merely begins like .git, docs/git has no dot, and
  // the .vscode and node_modules paths are not the particular entries that are refused. Matching
  // by prefix or by whole top folder would break these.
  for (const std::string& p : std::vector<std::string>{".github/workflow.yml", "docs/git/notes.md",
                                                       ".vscode/settings.json", "node_modules/x/y.js"}) {
    EXPECT_FALSE(Call("write", Args({{"path", p}, {"content", "x"}})).IsError) << p;
  }
}

TEST_P(ScheduledFileToolTest, WritesANewFileInNewFoldersWithoutLeavingATemporaryFile) {
  // Fixes the mask so the modes below do not depend on the environment: 0777 less 022 is 0755 for
  // folders, and 0666 less 022 is 0644 for the file.
  Umask narrow(022);
  tools::Result r = Call("write", Args({{"path", "./docs//notes/today.md/"}, {"content", "hello\nworld\n"}}));
  ASSERT_FALSE(r.IsError) << TextOf(r);
  // The answer and the diff target use the cleaned path, without the dot, the doubled slash or the
  // trailing one. Each of the two lines is six bytes with its newline, hence 12.
  EXPECT_EQ(TextOf(r), "Saved docs/notes/today.md (12 bytes).");
  EXPECT_EQ(r.DiffTarget, "docs/notes/today.md");
  ASSERT_EQ(r.Diff.size(), 2u);
  EXPECT_EQ(r.Diff[0].Kind, diff::Kind::Added);
  EXPECT_EQ(Slurp(ws_ + "/docs/notes/today.md"), "hello\nworld\n");
  EXPECT_EQ(ModeOf(ws_ + "/docs"), 0755);
  EXPECT_EQ(ModeOf(ws_ + "/docs/notes"), 0755);
  EXPECT_EQ(ModeOf(ws_ + "/docs/notes/today.md"), 0644);
  EXPECT_TRUE(TempFiles(ws_ + "/docs/notes").empty());
}

TEST_P(ScheduledFileToolTest, AnAbsolutePathThroughALinkToTheFolderIsReportedInsideIt) {
  // By spelling this path lies beside the task folder; only resolving ws-link shows it is inside.
  // Neither sub nor b.txt exists yet, so resolution must cope with a missing tail.
  tools::Result r = Call("write", Args({{"path", tmp_.path() + "/ws-link/sub/b.txt"}, {"content", "b"}}));
  ASSERT_FALSE(r.IsError) << TextOf(r);
  EXPECT_EQ(TextOf(r), "Saved sub/b.txt (1 bytes).");
  EXPECT_EQ(Slurp(ws_ + "/sub/b.txt"), "b");
}

// A link among the folders that stays inside the task folder is followed,
// written relative or absolute; one that leads out is not.
TEST_P(ScheduledFileToolTest, FollowsFolderLinksThatStayInside) {
  fsys::create_directories(ws_ + "/real/sub");
  fsys::create_directory_symlink("real", ws_ + "/alias");
  // A relative target is read from the folder holding the link: from real, ../alias/sub is
  // ws/alias/sub, and alias leads on to real/sub. So this is a link that passes through another
  // link.
  fsys::create_directory_symlink("../alias/sub", ws_ + "/real/back");
  fsys::create_directory_symlink("../outside", ws_ + "/up");
  fsys::create_directory_symlink(ws_ + "/real", ws_ + "/absolute");
  // Reached as alias/away, this puts an escaping link behind a harmless one, so each link on the
  // way has to be checked, not just the first.
  fsys::create_directory_symlink(outside_, ws_ + "/real/away");
  const std::string inaccessible = "The file must be accessible inside the selected task folder.";
  struct Case {
    std::string path;
    std::string want;    // the tool's answer
    std::string landed;  // where the file is then, empty when refused
  } cases[] = {
      {"alias/n.txt", "Saved alias/n.txt (1 bytes).", "real/n.txt"},
      {"alias/new/deeper.txt", "Saved alias/new/deeper.txt (1 bytes).", "real/new/deeper.txt"},
      {"real/back/m.txt", "Saved real/back/m.txt (1 bytes).", "real/sub/m.txt"},
      {"up/secret.txt", inaccessible, ""},
      {"up/new.txt", inaccessible, ""},
      {"absolute/n.txt", "Saved absolute/n.txt (1 bytes).", "real/n.txt"},
      {"alias/away/new.txt", inaccessible, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tools::Result r = Call("write", Args({{"path", c.path}, {"content", "x"}}));
    // The answer repeats the path as asked, such as alias/n.txt, although the file lands in
    // real/n.txt.
    EXPECT_EQ(TextOf(r), c.want);
    EXPECT_EQ(r.IsError, c.landed.empty());
    if (!c.landed.empty()) {
      EXPECT_EQ(Slurp(ws_ + "/" + c.landed), "x");
    }
  }
  EXPECT_EQ(Slurp(outside_ + "/secret.txt"), "keep\n");
  EXPECT_FALSE(fsys::exists(outside_ + "/new.txt"));
}

TEST_P(ScheduledFileToolTest, ReplacesAFileWholeByRenameKeepingItsMode) {
  // A second name for the old file keeps the old text: the file was
  // replaced, not rewritten in place where a reader could see half of it.
  const std::string script = tmp_.Write("ws/run.sh", "#!/bin/sh\necho old\n");
  ::chmod(script.c_str(), 0751);
  fsys::create_hard_link(script, ws_ + "/run-old.sh");
  // A mode that merely came from file creation would be cut by this mask, 0751 to 0700. Finding
  // 0751 afterwards shows that the old file's mode was carried over explicitly.
  Umask narrow(077);

  tools::Result r = Call("write", Args({{"path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}}));
  ASSERT_FALSE(r.IsError) << TextOf(r);
  EXPECT_EQ(Slurp(script), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(script), 0751);
  EXPECT_EQ(Slurp(ws_ + "/run-old.sh"), "#!/bin/sh\necho old\n");
  // One unchanged line (the #! line), one removed and one added. The assertion stops the test
  // before the indexing below if the count is off.
  ASSERT_EQ(r.Diff.size(), 3u);
  EXPECT_EQ(r.Diff[1].Kind, diff::Kind::Removed);
  EXPECT_EQ(r.Diff[2].Kind, diff::Kind::Added);
  EXPECT_TRUE(TempFiles(ws_).empty());
}

TEST_P(ScheduledFileToolTest, EditReplacesTheOneOccurrenceOfTheOldText) {
  // a.txt holds "two" twice and "three" not at all; both get this answer, as does an empty old
  // text, whether given or left out.
  const std::string once = "The old text must appear exactly once. Read the file before retrying.";
  struct Case {
    std::string args;
    std::string want;
  } refusals[] = {
      {Args({{"path", "missing.txt"}, {"old", "a"}, {"new", "b"}}), "Read an existing file before editing it."},
      {Args({{"path", "a.txt"}, {"old", "two"}, {"new", "2"}}), once},
      {Args({{"path", "a.txt"}, {"old", ""}, {"new", "2"}}), once},
      {Args({{"path", "a.txt"}, {"new", "2"}}), once},
      {Args({{"path", "a.txt"}, {"old", "three"}, {"new", "3"}}), once},
  };
  for (const auto& c : refusals) {
    tools::Result r = Call("edit", c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(TextOf(r), c.want) << c.args;
  }
  EXPECT_FALSE(fsys::exists(ws_ + "/missing.txt"));

  tools::Result r = Call("edit", Args({{"path", "a.txt"}, {"old", "one\n"}, {"new", "1\n"}, {"content", "ignored"}}));
  ASSERT_FALSE(r.IsError) << TextOf(r);
  // The file had 12 bytes; replacing the four of "one\n" with the two of "1\n" leaves 10. This
  // also relies on the refused edits above having changed nothing.
  EXPECT_EQ(TextOf(r), "Saved a.txt (10 bytes).");
  EXPECT_EQ(Slurp(ws_ + "/a.txt"), "1\ntwo\ntwo\n");
  EXPECT_EQ(Tool("edit")->Definition().Name, "edit");
}

TEST_P(ScheduledFileToolTest, AFailedWriteLeavesTheFileAndNoTemporaryFile) {
  // Writes past a file size limit fail (for root too): the target keeps its
  // text and the temporary file goes.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the limit raises SIGXFSZ, which kills the process by default. Once ignored, the
  // write call fails with an error the tool can report.
  auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers just the soft limit; the hard one stays, so the old value can be restored without
  // privileges. The 24-byte content exceeds the limit after four bytes, so the failure comes with
  // a partly filled temporary file.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  tools::Result r = Call("write", Args({{"path", "a.txt"}, {"content", "far more than four bytes"}}));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_signal);
  // The limit is already lifted here, because it applies to the whole process and would also hit
  // files the test framework writes.
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(TextOf(r), "Could not save the scheduled task file.");
  EXPECT_EQ(Slurp(ws_ + "/a.txt"), "one\ntwo\ntwo\n");
  EXPECT_TRUE(TempFiles(ws_).empty());

  // A cancelled call changes nothing and says so with the context's error.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // Calls Execute directly because Call treats an error value as a test failure.
  auto cancelled = Tool("write")->Execute(ctx, Args({{"path", "a.txt"}, {"content", "x"}}));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(Slurp(ws_ + "/a.txt"), "one\ntwo\ntwo\n");

  // Once the turn has closed its folder, nothing is written.
  folder_->Close();
  // Comes last because a closed TaskFolder cannot be reopened, so every later call through folder_
  // would be refused. The new tool still gets a valid pointer, and it is the closed descriptor
  // that yields the same answer as an unreachable path.
  r = Call("write", Args({{"path", "late.txt"}, {"content", "x"}}));
  EXPECT_EQ(TextOf(r), "The file must be accessible inside the selected task folder.");
  EXPECT_FALSE(fsys::exists(ws_ + "/late.txt"));
}

}  // namespace
}  // namespace brevon::runner
