// A writer killed at any moment must never cost an event whose append had
// returned, nor make later appends unreadable.
#include <gtest/gtest.h>

#include <iostream>

#include "engine/history/store.h"
#include "engine/history/test_fixture.h"
#include "testkit/kill_trials.h"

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

void AppendUntilKilled(const Project& project, const std::string& session, int64_t next,
                       const testkit::KillTrials::Report& report) {
  for (;;) {
    std::vector<conversation::Event> batch;
    for (int j = 0; j < kBatch; ++j, ++next) batch.push_back(User(next, Text(next)));
    if (!project.Append(session, batch).has_value()) return;
    report(next);
  }
}

// The store sits in memory, where 200 kills stay quick.
class StoreCrash : public StoreTest {
 protected:
  void SetUp() override {
    tmp_ = testkit::InMemoryDir("brevon-crash");
    if (tmp_.empty()) return StoreTest::SetUp();
    auto s = Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(*s);
    auto p = store_->Project(tmp_ + "/ws");
    ASSERT_TRUE(p.has_value());
    project_.emplace(*p);
  }
};

TEST_F(StoreCrash, KilledWriterLosesNothingThatReturned) {
  testkit::KillTrials kills(20261216);
  int torn_seen = 0;
  std::string session;
  int64_t total = 0;  // events known to be in the session's file
  for (int trial = 0; trial < 200; ++trial) {
    // A fresh session now and then keeps each replay short.
    if (trial % 10 == 0) {
      session = "crash-" + std::to_string(trial);
      total = 0;
    }
    auto killed = kills.Run(total, [&](const testkit::KillTrials::Report& report) {
      AppendUntilKilled(*project_, session, total, report);
    });
    ASSERT_TRUE(killed.has_value()) << killed.error().message();
    const int64_t returned = *killed;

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
