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
    char tmpl[] = "/tmp/brevon-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using Files = TempDirTest;

TEST_F(Files, AtomicReplaceOwnerOnly) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(fs::WriteFileAtomic(p, "one").has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(p, "two").has_value());
  EXPECT_EQ(*fs::ReadFile(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(Files, ExclusiveCreateRefusesExisting) {
  std::string p = dir_ + "/rec";
  ASSERT_TRUE(fs::CreateExclusive(p, "x").has_value());
  auto again = fs::CreateExclusive(p, "y");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(fs::IsExist(again.error()));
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
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// A pipe with no writer would block a plain open forever; a folder reads as
// EISDIR the way it always did.
TEST_F(Files, ReadRefusesWhatIsNotARegularFile) {
  const std::string pipe = dir_ + "/pipe";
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
  EXPECT_TRUE(fs::MkdirAll(p).has_value());
}

TEST_F(Files, LockIsExclusiveAcrossProcesses) {
  std::string p = dir_ + "/x.lock";
  auto lock = fs::FileLock::TryLock(p);
  ASSERT_TRUE(lock.has_value());
  pid_t pid = ::fork();
  if (pid == 0) {
    auto other = fs::FileLock::TryLock(p);
    ::_exit(other.has_value() ? 1 : (fs::Errno(other.error()) == EWOULDBLOCK ? 0 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  lock->Unlock();
  EXPECT_TRUE(fs::FileLock::TryLock(p).has_value());
}

TEST(Crypto, KnownValues) {
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*crypto::Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*crypto::Base64Decode("aGk="), "hi");
  EXPECT_FALSE(crypto::Base64Decode("aGk").has_value());
  EXPECT_FALSE(crypto::Base64Decode("a=Gk").has_value());
  auto id = *crypto::RandomBase32(26);
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto uuid = *crypto::NewUUID();
  ASSERT_EQ(uuid.size(), 36u);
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
  SetLogSink(old);
  ASSERT_EQ(got.size(), 20u + std::string("config: ignoring /x/config.json: bad\n").size());
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got.substr(20), "config: ignoring /x/config.json: bad\n");
}

}  // namespace
}  // namespace brevon::platform
