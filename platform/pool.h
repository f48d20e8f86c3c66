// The program's worker threads: one small set of long-lived threads that
// every part of the program hands its parallel work to, instead of starting
// threads of its own for each request, open or search.
//
// Why one set: a thread that starts does not come for free here. Each one
// costs its stack's first pages and, the first time it allocates, an
// allocator arena of its own that keeps whatever was freed in it; a program
// that starts threads for every request ends up holding a heap per thread
// it ever ran at once. Threads that stay serve every later request from the
// same arenas.
//
// Ownership and lifetime: the process-wide pool (`Pool::Shared`) is made on
// first use and lives until the process exits; its destructor, run among
// the static destructors, lets the threads finish what is queued and joins
// them. Its threads start on demand, never more running work at once than
// the counts below allow, and then stay, idle, for the next work.
//
// Two kinds of work:
// - `Run`: work that computes (reading and decoding files, encoding a
//   reply, searching). At most `Workers()` such tasks run on the pool's
//   threads at once, `Workers()` being the CPUs the process may use.
// - `RunBlocking`: work that may wait for long on something outside the
//   program (a tool call, a request that streams a turn). It never queues
//   behind other work: an idle thread takes it, or a new one is started for
//   it, which then stays for later work of either kind.
//
// Waiting: work is handed over through a `TaskGroup`, which the caller owns.
// `Wait` runs on the calling thread every task of the group that no pool
// thread has begun, then waits for the ones under way. So a caller never
// waits on a queue: on a busy machine, or when the pool's threads are all
// taken (by this very caller's outer work, for instance: a task may itself
// hand work to the pool and wait for it), the caller does its own work.
// When the context given to `Wait` is done, the tasks not yet begun are
// dropped instead (never run) and only the ones under way are waited for;
// the destructor waits as with a context that is never done.
//
// A task must not wait for another task of its own group that may not have
// begun: nothing runs that one for it. Waiting for a group of its own that
// it made is fine (Wait runs that group's tasks).
//
// Threads: every method may be called from any thread, pool threads
// included. A group's Run, RunBlocking and Wait are for its owner's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::platform {

class TaskGroup;

namespace detail {
// cgroup version 2's "cpu.max" text ("<quota> <period>", or "max <period>")
// as whole CPUs, rounded up; none when there is no quota.
std::optional<unsigned> CpusOfQuota(std::string_view cpu_max);
// The smallest quota from the process's cgroup (the "0::" line of
// /proc/self/cgroup) up to the root of the hierarchy mounted at
// `cgroup_root`.
std::optional<unsigned> CgroupCpuLimit(const std::string& cgroup_root, std::string_view proc_self_cgroup);
// UsableCpus, read afresh for the calling thread.
unsigned CountUsableCpus(const std::string& cgroup_root);
}  // namespace detail

// The CPUs this process may run on: those of its affinity mask, fewer when
// a cgroup CPU quota (`cpu.max`) allows less, and at least 1. Read once and
// kept: the pool is sized by it at start.
unsigned UsableCpus();

// How many allocator arenas a program on `cpus` CPUs keeps: a quarter of
// them, at least one. See CapAllocatorArenas.
unsigned AllocatorArenasFor(unsigned cpus);

// Caps the C allocator's arenas at AllocatorArenasFor(UsableCpus()), and
// keeps freed heap until the program gives it back itself. Call it first
// thing in main, before any thread starts.
//
// Why: the allocator gives every thread that allocates an arena of its own,
// up to eight per CPU, and an arena keeps what was freed in it for the
// thread that uses it. The pool's threads share out the work of each open
// of a conversation differently every time, so without a cap each of their
// arenas grows to the largest share it ever held, and a program that opens
// a long conversation a dozen times keeps the heap of several opens. Fewer
// arenas, shared, serve every open from the same freed heap, at the price
// of threads now and then waiting for one another's allocations.
//
// With most of the heap in one arena, the allocator would also give the
// top of it back to the system whenever a large free left it empty: after
// every open of a long conversation, whose next open then faults its whole
// heap in again, page by page. Freed heap is kept instead (up to
// kKeptFreeHeap at its top), and goes back when the program has been quiet
// for a while (the conversations' release queue trims it).
void CapAllocatorArenas();
inline constexpr size_t kKeptFreeHeap = size_t{256} << 20;

class Pool {
 public:
  // `workers`: how many computing tasks may run on the pool's threads at
  // once (at least 1).
  explicit Pool(unsigned workers);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The process-wide pool, with UsableCpus() workers.
  static Pool& Shared();

  unsigned Workers() const { return workers_; }
  // Threads started so far (they stay); for tests and measurements.
  size_t Threads() const;

 private:
  friend class TaskGroup;
  struct Task {
    std::function<void()> fn;
    TaskGroup* group;
    bool blocking;
  };

  void Push(Task task);
  void Loop();
  // The first queued task a thread may take now. REQUIRES(mu_).
  bool TakeRunnable(Task& out) REQUIRES(mu_);
  bool TakeOf(const TaskGroup* group, Task& out) REQUIRES(mu_);
  void Finished(TaskGroup* group) REQUIRES(mu_);
  size_t RunnableQueued() const REQUIRES(mu_);

  const unsigned workers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  size_t queued_blocking_ GUARDED_BY(mu_) = 0;
  unsigned computing_ GUARDED_BY(mu_) = 0;  // computing tasks on pool threads now
  size_t blocking_ GUARDED_BY(mu_) = 0;     // blocking tasks on pool threads now
  unsigned idle_ GUARDED_BY(mu_) = 0;       // threads waiting for work
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// Tasks handed to a pool by one owner, who waits for them before anything
// they use goes away. See the file's comment.
class TaskGroup {
 public:
  explicit TaskGroup(Pool& pool = Pool::Shared()) : pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task, running those not begun.
  ~TaskGroup();

  void Run(std::function<void()> task);
  void RunBlocking(std::function<void()> task);

  // Runs the tasks not begun on this thread, then waits for the rest. When
  // `ctx` is done first, drops the tasks not begun, waits for those under
  // way, and gives ctx's error.
  Status Wait(const Context& ctx);

  Pool& pool() const { return pool_; }

 private:
  friend class Pool;
  Pool& pool_;
  // Guarded by pool_.mu_ (the analysis cannot name another object's lock).
  size_t unfinished_ = 0;
  std::condition_variable done_;
};

// Calls work(i) for every i in [0, n), on the calling thread and on up to
// `helpers` computing tasks of the shared pool, each taking the next index
// nobody has taken; returns when all are done. A helper that does not get
// to run leaves its share to the others, the caller included.
void ParallelFor(size_t n, unsigned helpers, const std::function<void(size_t)>& work);

// Helpers worth adding to the calling thread for computing work: one fewer
// than the pool's workers, at most `cap`.
unsigned HelpersUpTo(unsigned cap);

}  // namespace brevon::platform
