/*
 * Runs real shell commands through Verify and compares the verdict and the recorded output. The
 * cases cover confinement and the sandbox, the environment a check gets, the lock, the time limit
 * and the trimming of output. Commands leave files such as \"ran\" or \"inside\" as traces, so a
 * test can tell whether a command started and where it could write. OutputTail is also fed
 * directly, without a process.
 */
#include "desktop/runner/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/tools/nontemp_test_dir.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/confine.h"
#include "platform/fs/fs.h"
#include "platform/sandbox.h"
#include "testkit/unprivileged.h"

namespace brevon::runner {
namespace {

namespace fsys = std::filesystem;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(dir_ + "/ws");
    // A lock of the fixture's own keeps these tests from contending for the machine-wide default,
    // where a check running elsewhere would make them fail.
    options_.lock_path = dir_ + "/velto-verify.lock";
  }

  std::string ws() const { return dir_ + "/ws"; }

  tools::testing::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
  VerifyOptions options_;
};

// A check command runs with nobody approving it: it writes in the workspace
// but never beside it. The folders are outside the temporary roots, which a
// confined command may write.
TEST(VerifyConfinement, ChecksWriteOnlyInTheWorkspace) {
  if (!platform::confine::Available()) GTEST_SKIP() << "the kernel offers no Landlock";
  const std::string outer = tools::testing::MakeNonTempDir("verify-confine");
  ASSERT_FALSE(outer.empty());
  fsys::create_directory(outer + "/ws");
  VerifyOptions options;
  options.lock_path = outer + "/verify.lock";
  VerifyOutcome got = Verify(platform::Context::Background(), outer + "/ws", "touch inside; touch ../outside", options);
  // The shell's status is that of its last command, so the refused touch of ../outside fails the
  // check although the first touch worked.
  EXPECT_FALSE(got.ok) << got.output;
  EXPECT_TRUE(fsys::exists(outer + "/ws/inside"));
  EXPECT_FALSE(fsys::exists(outer + "/outside"));
  // With an error code, a failed clean-up does not throw out of the test.
  std::error_code ec;
  fsys::remove_all(outer, ec);
}

// A check command runs in the sandbox of every unasked command: run as an
// unprivileged user, it reads neither the store nor the credentials, writes
// no git hook, sees no desktop, and leaves nothing running behind it.
TEST(VerifySandbox, ChecksSeeNeitherTheStoreNorTheDesktop) {
  if (!platform::fs::ReadFile("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  testkit::ThrowawayHome home;
  ASSERT_FALSE(home.path().empty());
  fsys::create_directories(home.path() + "/.velto");
  fsys::create_directories(home.path() + "/.ssh");
  ASSERT_TRUE(platform::fs::WriteFile(home.path() + "/.velto/config.json", "{\"apiKey\": \"verify-secret-key\"}"));
  ASSERT_TRUE(platform::fs::WriteFile(home.path() + "/.ssh/id_ed25519", "verify-secret-ssh"));
  tools::testing::TempDir tmp;
  fsys::create_directories(tmp.path() + "/ws/.git/hooks");
  // Ownership changes only after the files are written, so that the unprivileged run could read
  // them were it not for the sandbox.
  testkit::GiveToUnprivileged(home.path());
  testkit::GiveToUnprivileged(tmp.path());
  auto outcome = testkit::RunUnprivileged(home.path(), [&] {
    platform::sandbox::SetProgramFolders({.store = home.path() + "/.velto", .hidden = {}});
    ::setenv("DISPLAY", ":0", 1);
    VerifyOptions options;
    options.lock_path = tmp.path() + "/verify.lock";
    VerifyOutcome got =
        Verify(platform::Context::Background(), tmp.path() + "/ws",
               "cat ~/.velto/config.json ~/.ssh/id_ed25519; echo 'echo hooked' > .git/hooks/post-checkout; "
               "sleep 300.654 & echo \"display=${DISPLAY-none}\"",
               options);
    return got.output;
  });
  ASSERT_TRUE(outcome.ran) << outcome.text;
  // Both planted secrets begin with this text, so one search covers the store and the SSH key.
  EXPECT_EQ(outcome.text.find("verify-secret"), std::string::npos) << outcome.text;
  // ${DISPLAY-none} gives \"none\" only when the variable is unset; an empty value would print
  // \"display=\".
  EXPECT_NE(outcome.text.find("display=none"), std::string::npos) << outcome.text;
  EXPECT_FALSE(fsys::exists(tmp.path() + "/ws/.git/hooks/post-checkout"));
  const std::string nul(1, '\0');
  // /proc lists a command line with a NUL after each argument. The unusual duration keeps other
  // sleeps from matching.
  const std::string marker = "sleep" + nul + "300.654" + nul;
  int left = 0;
  for (const auto& entry : fsys::directory_iterator("/proc")) {
    // An entry that is not a process, or one that ended during the scan, has nothing to read and
    // counts as no match.
    std::string cmdline = platform::fs::ReadFile((entry.path() / "cmdline").string()).value_or("");
    if (cmdline == marker) ++left;
  }
  EXPECT_EQ(left, 0);
}

// Blank commands pass before the lock is taken. In the third case both streams land in one text,
// and only its outer white space goes: the two spaces after \"checked\" stay because \"oops\"
// follows them.
TEST_F(VerifyTest, PassesFailsAndReportsTrimmedOutput) {
  struct Case {
    std::string command;
    bool ok;
    std::string output;
  } cases[] = {
      {"", true, ""},
      {"  \t\n", true, ""},
      {"echo '  checked  '; echo oops >&2", true, "checked  \noops"},
      {"echo broken; exit 3", false, "broken"},
      {"pwd", true, ""},  // filled in below: the workspace root
  };
  cases[4].output = ws();
  for (const auto& c : cases) {
    VerifyOutcome got = Verify(platform::Context::Background(), ws(), c.command, options_);
    EXPECT_EQ(got.ok, c.ok) << c.command;
    EXPECT_EQ(got.output, c.output) << c.command;
  }
}

// QUARNEL_MODEL survives while QUARNEL_API_KEY does not, so the child's environment is not
// filtered by prefix alone.
TEST_F(VerifyTest, CheckDoesNotSeeTheProgramsKeys) {
  tools::testing::ScopedEnv key("QUARNEL_API_KEY", "sk-verify-secret-0123456789");
  tools::testing::ScopedEnv token("HALVEX_REFRESH_TOKEN", "refresh-secret");
  tools::testing::ScopedEnv kept("QUARNEL_MODEL", "kept-model");
  VerifyOutcome got = Verify(platform::Context::Background(), ws(), "env | grep -E 'QUARNEL|HALVEX' | sort", options_);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.output, "QUARNEL_MODEL=kept-model");
}

TEST_F(VerifyTest, KeepsTheLastFourThousandBytes) {
  // 1,000 bytes of "a" then 4,000 of "b": only the b's stay.
  VerifyOutcome got = Verify(platform::Context::Background(), ws(),
                             "head -c 1000 /dev/zero | tr '\\0' a; head -c 4000 /dev/zero | tr '\\0' b", options_);
  EXPECT_TRUE(got.ok);
  // 5,000 bytes are too few for Append to drop any; Text removes the first 1,000 and puts the dots
  // in front.
  EXPECT_EQ(got.output, "..." + std::string(4000, 'b'));

  got = Verify(platform::Context::Background(), ws(), "head -c 4000 /dev/zero | tr '\\0' c", options_);
  // Exactly 4,000 bytes are at the limit, not over it, so no dots are added.
  EXPECT_EQ(got.output, std::string(4000, 'c'));
}

TEST_F(VerifyTest, HugeOutputKeepsItsTail) {
  VerifyOutcome got =
      Verify(platform::Context::Background(), ws(), "head -c 3000000 /dev/zero | tr '\\0' x; printf 'END'", options_);
  EXPECT_TRUE(got.ok);
  // Three dots and 4,000 kept bytes. This much output makes Append discard its front many times
  // over, and END must survive every cut.
  ASSERT_EQ(got.output.size(), 4003u);
  EXPECT_EQ(got.output.substr(0, 3), "...");
  EXPECT_EQ(got.output.substr(got.output.size() - 3), "END");
}

// The lock is requested without waiting and before the command starts, so a refused check returns
// quickly and leaves no \"ran\" file.
TEST_F(VerifyTest, HeldLockFailsAtOnce) {
  auto held = platform::fs::FileLock::TryLock(options_.lock_path);
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  VerifyOutcome got = Verify(platform::Context::Background(), ws(), "touch ran", options_);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.output, "another check is already running in this workspace: the lock is held");
  EXPECT_FALSE(fsys::exists(ws() + "/ran"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  held->Unlock();
  got = Verify(platform::Context::Background(), ws(), "true", options_);
  EXPECT_TRUE(got.ok) << got.output;
}

// The link's target does not exist: an open that followed the link would create it, so its absence
// shows that the link itself was refused.
TEST_F(VerifyTest, LockFileIsNeverFollowedThroughALink) {
  fsys::create_symlink(dir_ + "/elsewhere", options_.lock_path);
  VerifyOutcome got = Verify(platform::Context::Background(), ws(), "touch ran", options_);
  EXPECT_FALSE(got.ok);
  // Only the start is compared, since the path and the system's error text follow.
  EXPECT_TRUE(got.output.starts_with("another check is already running in this workspace: open ")) << got.output;
  EXPECT_FALSE(fsys::exists(dir_ + "/elsewhere"));
  EXPECT_FALSE(fsys::exists(ws() + "/ran"));
}

// setsid moves the first sleep out of the process group, so killing the group misses it. The
// 25-second bound lies below the 30-second sleep, so waiting for the pipe to close would fail the
// test.
TEST_F(VerifyTest, TimeOutEndsEvenWhenABackgroundChildHoldsThePipe) {
  options_.limit = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  // The escaped child keeps the output pipe open long after the group dies.
  VerifyOutcome got =
      Verify(platform::Context::Background(), ws(), "setsid sleep 30 & echo started; sleep 30", options_);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.ok);
  // The time-out message replaces the collected output, so \"started\" does not appear.
  EXPECT_EQ(got.output, "verification did not finish within 1s");
  EXPECT_LT(took, std::chrono::seconds(25));
  // The lock was released.
  EXPECT_TRUE(platform::fs::FileLock::TryLock(options_.lock_path).has_value());
}

// The shell exits at once with status 0, but its background sleep inherits the output pipe.
// Finishing under 25 seconds shows that Verify does not read until that sleep ends.
TEST_F(VerifyTest, ExitedCommandWithBackgroundChildDoesNotHang) {
  auto start = std::chrono::steady_clock::now();
  VerifyOutcome got = Verify(platform::Context::Background(), ws(), "sleep 30 & echo done", options_);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.output, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

// The 300,000 spaces overflow the buffer: after 169 pieces it holds 131,313 bytes, over the
// 131,072 allowed, and is cut to 65,536. Only white space was dropped, so the result carries no
// dots.
TEST(OutputTail, TrimsAndCutsLikeTheWholeText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\n\n  x  \n", "x"},
      {std::string(4000, 'y') + "\n", std::string(4000, 'y')},
      {"z" + std::string(4000, 'y'), "..." + std::string(4000, 'y')},
      // Leading white space beyond the kept window is still trimmed away.
      {std::string(300000, ' ') + "short", "short"},
  };
  for (const auto& c : cases) {
    OutputTail tail;
    // Pieces of 777 bytes make the cuts fall at uneven places; the result must not depend on how
    // the text was split. Empty text appends nothing.
    for (size_t i = 0; i < c.text.size(); i += 777) tail.Append(std::string_view(c.text).substr(i, 777));
    EXPECT_EQ(tail.Text(), c.want) << c.text.size();
  }
}

}  // namespace
}  // namespace brevon::runner
