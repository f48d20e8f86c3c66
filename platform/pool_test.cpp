/*
 * Checks how CPUs are counted and how a pool shares out its work. The counting tests feed in quota
 * texts, a cgroup tree built in a temporary folder and a narrowed affinity mask. Pool tests that
 * need a fixed order park the only worker in a Door, so that later tasks stay queued until the
 * test says otherwise. A parked task keeps its group's destructor waiting, so the door has to open
 * before that group goes away.
 */
#include "platform/pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace brevon::platform {
namespace {

TEST(UsableCpus, QuotaTexts) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  // Parts of a CPU round up: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000 is 0.5 and gives
  // 1. A zero period counts as no quota, like text that does not parse.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},        {"50000 100000\n", 1u},
      {"100000 100000", 1u},          {"", std::nullopt},      {"abc 100000", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CpusOfQuota(c.text), c.cpus) << c.text;
}

TEST(UsableCpus, TheSmallestQuotaOnTheWayToTheRoot) {
  testkit::TempDir root("brevon-cgroup");
  std::filesystem::create_directories(root / "app.slice/run.scope");
  auto write = [&](const std::string& rel, std::string_view text) { std::ofstream(root / rel) << text; };
  write("cpu.max", "max 100000\n");
  write("app.slice/cpu.max", "300000 100000\n");
  write("app.slice/run.scope/cpu.max", "max 100000\n");
  // The limit of 3 sits in the middle, between a leaf and a root that both say max, so the walk
  // has to go past the first file it reads.
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "0::/app.slice/run.scope\n"), 3u);
  // 1.2 CPUs round up to 2, now below the parent's 3, so the leaf decides.
  write("app.slice/run.scope/cpu.max", "120000 100000\n");
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "0::/app.slice/run.scope\n"), 2u);
  // No quota anywhere, no version 2 line, a folder that is not there.
  write("app.slice/cpu.max", "max 100000\n");
  write("app.slice/run.scope/cpu.max", "max 100000\n");
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "0::/app.slice/run.scope\n"), std::nullopt);
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "1:cpu:/app.slice\n"), std::nullopt);
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "0::/gone/away\n"), std::nullopt);
  write("cpu.max", "100000 100000\n");
  EXPECT_EQ(detail::CgroupCpuLimit(root.path(), "0::/\n"), 1u);
}

TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // The mask need not contain CPU 0, so the first CPU it does contain is looked for.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned counted = 0;
  // On a thread of its own, so that the test's other threads keep theirs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) counted = detail::CountUsableCpus("/nonexistent");
  }).join();
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(detail::CountUsableCpus("/nonexistent"), static_cast<unsigned>(CPU_COUNT(&all)));
  EXPECT_GE(UsableCpus(), 1u);
  // Bounded rather than compared exactly: a real cgroup quota may put it below the mask's count.
  EXPECT_LE(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// A door tasks wait at until the test opens it.
struct Door {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and never goes down, so WaitForOneAt returns even if the task got there before
  // it was called.
  int waiting = 0;
  void Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitForOneAt() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  void Open() {
    std::scoped_lock lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Pool, ComputingWorkNeverTakesMoreThreadsThanWorkers) {
  Pool pool(2);
  std::atomic<int> ran{0};
  {
    TaskGroup group(pool);
    for (int i = 0; i < 50; ++i) {
      group.Run([&] {
        volatile int spin = 0;
        for (int k = 0; k < 20000; ++k) spin = spin + k;
        ++ran;
      });
    }
    ASSERT_TRUE(group.Wait(Context::Background()));
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_LE(pool.Threads(), 2u);
  // The threads stay for later work: another round starts none.
  const size_t threads = pool.Threads();
  ParallelFor(0, 0, [](size_t) {});
  {
    TaskGroup group(pool);
    for (int i = 0; i < 10; ++i) group.Run([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 60);
  EXPECT_EQ(pool.Threads(), threads);
}

TEST(Pool, BlockingWorkDoesNotQueueBehindComputingWork) {
  Pool pool(1);
  Door door;
  TaskGroup computing(pool);
  computing.Run([&] { door.Pass(); });
  door.WaitForOneAt();  // the one worker is taken
  TaskGroup blocking(pool);
  // Opens the door from a thread of its own: were it queued behind the
  // computing task, nothing would ever open it.
  blocking.RunBlocking([&] { door.Open(); });
  // The task has already begun, so Wait cannot run it here; it returns only once the blocking task
  // has opened the door on another thread.
  ASSERT_TRUE(computing.Wait(Context::Background()));
  ASSERT_TRUE(blocking.Wait(Context::Background()));
  EXPECT_EQ(pool.Threads(), 2u);
}

TEST(Pool, WaitRunsTheTasksNobodyHasBegunOnTheCallingThread) {
  Pool pool(1);
  Door door;
  TaskGroup busy(pool);
  busy.Run([&] { door.Pass(); });
  door.WaitForOneAt();
  std::vector<std::thread::id> ran_on;
  std::mutex mu;
  {
    TaskGroup group(pool);
    for (int i = 0; i < 3; ++i) {
      group.Run([&] {
        std::scoped_lock lock(mu);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    ASSERT_TRUE(group.Wait(Context::Background()));
  }
  ASSERT_EQ(ran_on.size(), 3u);
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
  // Lets the parked task end, which the destructor of busy waits for.
  door.Open();
}

TEST(Pool, AWaitWhoseContextEndsDropsTheTasksNotBegun) {
  Pool pool(1);
  Door door;
  TaskGroup busy(pool);
  busy.Run([&] { door.Pass(); });
  door.WaitForOneAt();
  std::atomic<int> ran{0};
  TaskGroup group(pool);
  for (int i = 0; i < 3; ++i) group.Run([&] { ++ran; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Wait is called, so the outcome does not depend on timing: the parked worker
  // has begun none of the three.
  cancel();
  auto st = group.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(ran.load(), 0);
  door.Open();
  ASSERT_TRUE(busy.Wait(Context::Background()));
  // Looked at again now that the worker is free: a dropped task must have left the queue, not
  // merely be late.
  EXPECT_EQ(ran.load(), 0);
}

TEST(Pool, TasksThatWaitForWorkOfTheirOwnDoNotStarve) {
  // Every worker is taken by an outer task that hands inner work to the
  // same pool and waits for it: the inner work runs on the outer tasks'
  // threads.
  Pool pool(2);
  std::atomic<int> inner{0};
  {
    TaskGroup outer(pool);
    // Six outer tasks with eight inner ones each make 48, with only two workers and the thread
    // that destroys outer to run them.
    for (int i = 0; i < 6; ++i) {
      outer.Run([&] {
        TaskGroup group(pool);
        for (int k = 0; k < 8; ++k) group.Run([&] { ++inner; });
        (void)group.Wait(Context::Background());
      });
    }
  }
  EXPECT_EQ(inner.load(), 48);
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(Pool, ParallelForVisitsEveryIndexOnce) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    // One counter per index, starting at zero, shows a skipped index as 0 and one visited twice as
    // 2.
    std::vector<std::atomic<int>> seen(n);
    ParallelFor(n, 3, [&](size_t i) { ++seen[i]; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << i;
  }
}

}  // namespace
}  // namespace brevon::platform
