// A writer killed at any moment must never cost an event whose append had
// returned, nor make later appends unreadable. The writer is a forked copy
// of the test killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "engine/history/store.h"
#include "engine/history/test_fixture.h"

namespace brevon::history {
namespace {

using testing::StoreTest;
using testing::User;

constexpr int kBatch = 3;

// Sizes around the 4096-byte write buffer, so that kills land between the
// writes of one line as well as between lines.
std::string Text(int64_t k) {
  return "event " + std::to_string(k) + " " + std::string(static_cast<size_t>((k * 1237) % 6000), 'p');
}

[[noreturn]] void AppendUntilKilled(const Project& project, const std::string& session, int64_t next, int report_fd) {
  for (;;) {
    std::vector<conversation::Event> batch;
    for (int j = 0; j < kBatch; ++j, ++next) batch.push_back(User(next, Text(next)));
    if (!project.Append(session, batch).has_value()) ::_exit(2);
    // Reported only once Append has returned.
    if (::write(report_fd, &next, sizeof next) != sizeof next) ::_exit(3);
  }
}

// The kills are of the process, not of the machine: what a killed writer
// handed to the kernel survives it either way, so the store sits in memory
// (when /dev/shm is there) where syncing costs nothing and 200 kills stay
// quick.
class StoreCrash : public StoreTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/brevon-crash-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return StoreTest::SetUp();
    tmp_ = tmpl;
    auto s = Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(*s);
    auto p = store_->Project(tmp_ + "/ws");
    ASSERT_TRUE(p.has_value());
    project_.emplace(*p);
  }
};

TEST_F(StoreCrash, KilledWriterLosesNothingThatReturned) {
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int torn_seen = 0;
  std::string session;
  int64_t total = 0;  // events known to be in the session's file
  for (int trial = 0; trial < 200; ++trial) {
    // A fresh session now and then keeps each replay short.
    if (trial % 10 == 0) {
      session = "crash-" + std::to_string(trial);
      total = 0;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendUntilKilled(*project_, session, total, fds[1]);
    }
    ::close(fds[1]);
    // Kill while it is busy: after its first append, at a random moment.
    int64_t returned = total, v = 0;
    if (::read(fds[0], &v, sizeof v) == sizeof v) returned = v;
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
    while (::read(fds[0], &v, sizeof v) == sizeof v) returned = v;
    ::close(fds[0]);

    const std::string file = Read(project_->SessionPath(session));
    if (!file.empty() && file.back() != '\n') ++torn_seen;
    auto log = project_->Load(session);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    auto events = (*log)->Events();
    const int64_t n = static_cast<int64_t>(events.size());
    // Every returned append is there; at most the interrupted batch beyond.
    ASSERT_GE(n, returned) << "trial " << trial;
    ASSERT_LE(n, returned + kBatch) << "trial " << trial;
    for (int64_t k = total; k < n; ++k) ASSERT_EQ(events[k].Message()->Content[0].Text, Text(k)) << k;

    // The next writer continues after whatever is readable now.
    ASSERT_TRUE(project_->Append(session, std::vector{User(n, Text(n))}).has_value());
    auto again = project_->Load(session);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ((*again)->Len(), n + 1) << "trial " << trial;
    ASSERT_EQ((*again)->Events()[n].Message()->Content[0].Text, Text(n));
    total = n + 1;
  }
  // Whether a kill landed inside a line depends on the machine's load; the
  // torn case itself is covered deterministically by the session file tests.
  if (torn_seen == 0) std::cout << "note: no kill landed inside a line this run\n";
}

}  // namespace
}  // namespace brevon::history
