/*
 * Exercises the file helpers against the real filesystem, then the hashing, encoding, random-text
 * and logging helpers. The file cases run on a fixture that makes a fresh folder for each case and
 * deletes it afterwards, so counting that folder's entries shows whether a write left a temporary
 * file behind. Error cases check the kind of failure, and where callers see the text, its wording
 * too. TMPDIR and the log sink belong to the whole process, so the cases that change them put the
 * earlier value back.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/crypto.h"
#include "platform/log.h"

namespace brevon::platform {
namespace {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brevon-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The zeroed struct makes a failed stat read as mode 0, which equals none of the modes expected
// here.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

using Files = TempDirTest;

TEST_F(Files, AtomicReplaceOwnerOnly) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(fs::WriteFileAtomic(p, "one").has_value());
  // The second write meets an existing target, so this covers replacing as well as creating.
  ASSERT_TRUE(fs::WriteFileAtomic(p, "two").has_value());
  EXPECT_EQ(*fs::ReadFile(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(Files, AtomicReplaceOptions) {
  const std::string p = dir_ + "/config.json";
  ASSERT_TRUE(fs::WriteFile(p, "old").has_value());

  // A chosen name is asked again while it is taken, and the file ends with
  // exactly the mode asked for.
  ASSERT_TRUE(fs::WriteFile(dir_ + "/.taken", "someone else's").has_value());
  std::vector<std::string> asked;
  // Hands out ".taken" on the first call and ".free" on later ones, recording each so the number
  // of calls can be checked.
  auto names = [&]() -> Result<std::string> {
    asked.push_back(asked.empty() ? ".taken" : ".free");
    return asked.back();
  };
  ASSERT_TRUE(fs::WriteFileAtomic(p, "new", fs::AtomicWriteOptions{.mode = 0640, .temp_name = names}).has_value());
  // Exactly two calls: one retry after the collision, and no further name once the file could be
  // created.
  EXPECT_EQ(asked, (std::vector<std::string>{".taken", ".free"}));
  EXPECT_EQ(*fs::ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0640u);
  // The file that held the name must be neither overwritten nor cleaned up as if it were ours.
  EXPECT_EQ(*fs::ReadFile(dir_ + "/.taken"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.free"));

  // Spelled names: a prefix, random digits, a suffix.
  std::set<std::string> seen;
  auto decimal = fs::DecimalTempNames(".schedule-");
  auto hex = fs::HexTempNames(".config-", ".tmp");
  for (int i = 0; i < 20; ++i) {
    const std::string d = *decimal(), h = *hex();
    // ".schedule-" is 10 characters, so a size above 10 means at least one digit follows, and the
    // search from index 10 looks at the digits alone.
    EXPECT_TRUE(d.starts_with(".schedule-") && d.size() > 10 &&
                d.find_first_not_of(fs::kDigits, 10) == std::string::npos)
        << d;
    // 8 for ".config-", 16 hex digits and 4 for ".tmp" make 28 characters.
    EXPECT_TRUE(h.starts_with(".config-") && h.ends_with(".tmp") && h.size() == 8 + 16 + 4) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 20u);

  // The process's umask narrows the mode when asked to.
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(fs::WriteFileAtomic(p, "masked", fs::AtomicWriteOptions{.mode = 0666, .umask_applies = true}));
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(p), 0640u);
}

TEST_F(Files, AtomicReplaceFailuresKeepTheOldFile) {
  const std::string p = dir_ + "/state.json";
  ASSERT_TRUE(fs::WriteFile(p, "old").has_value());
  // Holds only while the old file is the folder's sole entry, so each step removes its own extras
  // before calling it.
  auto only_the_file = [&] { EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << dir_; };

  // Cancelled before the rename: the context's reason, no step, no leftover.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling ahead of the call makes the outcome independent of timing.
  cancel();
  auto cancelled = fs::WriteFileAtomic(p, "new", fs::AtomicWriteOptions{.ctx = &ctx});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_FALSE(fs::FailedStep(cancelled.error()).has_value());
  EXPECT_EQ(*fs::ReadFile(p), "old");
  only_the_file();

  // A folder in the way of the rename: the step and the errno ride along.
  const std::string blocked = dir_ + "/blocked";
  // A plain file cannot be renamed over a folder, so the temporary file gets created and the last
  // step fails.
  ASSERT_TRUE(fs::MkdirAll(blocked + "/inside").has_value());
  auto renamed = fs::WriteFileAtomic(blocked, "x", fs::AtomicWriteOptions{.temp_name = fs::HexTempNames(".b-", "")});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(fs::FailedStep(renamed.error()), fs::AtomicStep::kRename);
  EXPECT_TRUE(fs::Errno(renamed.error()).has_value());
  // The temporary name has a random middle, so the message is checked in two parts: its start, and
  // the target path before the colon.
  EXPECT_TRUE(renamed.error().message().starts_with("rename " + dir_ + "/.b-")) << renamed.error().message();
  EXPECT_NE(renamed.error().message().find(" " + blocked + ": "), std::string::npos) << renamed.error().message();
  std::filesystem::remove_all(blocked);
  only_the_file();

  // A missing folder stops the temporary file's creation.
  auto missing = fs::WriteFileAtomic(dir_ + "/no/such/file", "x");
  // The parent folders are not made on demand; a caller needs MkdirAll first.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fs::FailedStep(missing.error()), fs::AtomicStep::kCreate);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));

  // A name that stays taken ends in an exists error.
  ASSERT_TRUE(fs::WriteFile(dir_ + "/.stuck", "").has_value());
  // This generator never offers another name, so the call returns only because the retries are
  // bounded.
  auto stuck = fs::WriteFileAtomic(
      p, "new", fs::AtomicWriteOptions{.temp_name = []() -> Result<std::string> { return std::string(".stuck"); }});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(fs::IsExist(stuck.error()));
  EXPECT_EQ(*fs::ReadFile(p), "old");
}

TEST(TempRoots, FollowTmpdirAsTheEnvironmentGivesIt) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv and unsetenv may invalidate the pointer getenv returned; afterwards
  // `saved` is only compared with null.
  const std::string kept = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // null: unset
    // Unset and empty both fall back to "/tmp", which then appears twice in the list. Relative and
    // blank values come through untouched, neither trimmed nor made absolute.
    std::string third;
  } cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/scratch/t", "/scratch/t"}, {"rel", "rel"}, {"  ", "  "}};
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(fs::TempRoots(), (std::vector<std::string>{"/tmp", "/var/tmp", c.third}))
        << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(Files, ExclusiveCreateRefusesExisting) {
  std::string p = dir_ + "/rec";
  ASSERT_TRUE(fs::CreateExclusive(p, "x").has_value());
  auto again = fs::CreateExclusive(p, "y");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(fs::IsExist(again.error()));
  // The refused call must leave the first content alone, not truncate it before failing.
  EXPECT_EQ(*fs::ReadFile(p), "x");
}

TEST_F(Files, AppendAndErrors) {
  std::string p = dir_ + "/log.jsonl";
  ASSERT_TRUE(fs::AppendSynced(p, "a\n").has_value());
  ASSERT_TRUE(fs::AppendSynced(p, "b\n").has_value());
  EXPECT_EQ(*fs::ReadFile(p), "a\nb\n");
  auto missing = fs::ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  // The whole text is pinned, including the lowercase reason, which differs from glibc's strerror.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// A pipe with no writer would block a plain open forever; a folder reads as
// EISDIR the way it always did.
TEST_F(Files, ReadRefusesWhatIsNotARegularFile) {
  const std::string pipe = dir_ + "/pipe";
  // Nothing opens the other end, so a read that waited for a writer would hang this case instead
  // of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto got = fs::ReadFile(pipe);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(fs::IsNotRegular(got.error()));
  EXPECT_EQ(got.error().message(), "open " + pipe + ": not a regular file");

  auto folder = fs::ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(fs::Errno(folder.error()), EISDIR);
}

TEST_F(Files, MkdirAllModes) {
  std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(fs::MkdirAll(p).has_value());
  EXPECT_EQ(ModeOf(p), 0700u);
  // Repeating the call on an existing folder is a success, not an exists error.
  EXPECT_TRUE(fs::MkdirAll(p).has_value());
}

TEST_F(Files, LockIsExclusiveAcrossProcesses) {
  std::string p = dir_ + "/x.lock";
  // Held by the parent until the child has been waited for, so the child's attempt is sure to meet
  // it.
  auto lock = fs::FileLock::TryLock(p);
  ASSERT_TRUE(lock.has_value());
  pid_t pid = ::fork();
  // The child reports through its exit code: 0 when refused with EWOULDBLOCK, 1 when it got the
  // lock, 2 for another error. _exit ends it at once, so it never runs TearDown and deletes the
  // folder under the parent.
  if (pid == 0) {
    auto other = fs::FileLock::TryLock(p);
    ::_exit(other.has_value() ? 1 : (fs::Errno(other.error()) == EWOULDBLOCK ? 0 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  lock->Unlock();
  // Succeeds while the first lock object still exists, so Unlock itself must release the lock, not
  // just the destructor.
  EXPECT_TRUE(fs::FileLock::TryLock(p).has_value());
}

TEST(Crypto, KnownValues) {
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*crypto::Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*crypto::Base64Decode("aGk="), "hi");
  // Missing padding is refused, and so is padding in the middle.
  EXPECT_FALSE(crypto::Base64Decode("aGk").has_value());
  EXPECT_FALSE(crypto::Base64Decode("a=Gk").has_value());
  // The argument counts output characters, not random bytes.
  auto id = *crypto::RandomBase32(26);
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto uuid = *crypto::NewUUID();
  ASSERT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 14 with the version digit, and the
  // fourth at 19 with the variant, which is 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(*crypto::RandomHex(8));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Log, GoPrefixAndOneLine) {
  std::string got;
  auto old = SetLogSink([&](std::string_view line) { got = line; });
  Logf("config: ignoring {}: {}", "/x/config.json", "bad");
  // The sink refers to the local `got`, so it is taken out before an ASSERT can leave the
  // function.
  SetLogSink(old);
  // The prefix is a 10-character date, a space, an 8-character time and a space: 20 in all. Its
  // digits change from run to run, so only separators are checked.
  ASSERT_EQ(got.size(), 20u + std::string("config: ignoring /x/config.json: bad\n").size());
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got.substr(20), "config: ignoring /x/config.json: bad\n");
}

}  // namespace
}  // namespace brevon::platform
