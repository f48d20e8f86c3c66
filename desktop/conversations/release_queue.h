// Frees what a finished reply no longer needs on another thread, one of the
// worker pool's. A long conversation is millions of small allocations, and
// giving the freed heap back to the system walks all of it: paid on the
// request's thread, both would delay the reply for nothing the client sees.
//
// The freed heap goes back to the system only once no reply has begun for
// a while: the next open of a long conversation would otherwise fault all
// of it back in, page by page, which costs more than the open's own work.
// Opens in quick succession share one heap; a program left alone gives it
// back.
//
// Threads: every method is thread-safe. Jobs run in order, by one pool task
// at a time that ends when nothing is left to do; the destructor frees
// everything still queued, drops a trim that is not due, and waits for that
// task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "platform/pool.h"
#include "platform/thread_annotations.h"

namespace brevon::conversations {

class ReleaseQueue {
 public:
  ReleaseQueue();
  ReleaseQueue(const ReleaseQueue&) = delete;
  ReleaseQueue& operator=(const ReleaseQueue&) = delete;
  ~ReleaseQueue();

  // How long the program must go without a new reply before a trim runs.
  static constexpr std::chrono::milliseconds kTrimQuiet{1500};

  // Drops the caller's hold on `held` on a worker thread; the object goes
  // when its last holder lets go.
  void Release(std::shared_ptr<const void> held);
  // Returns the free heap to the system once everything released before it
  // is gone, no reply is under way, and kTrimQuiet has passed since the
  // last one ended.
  void Trim();
  // Held while a reply is made: a trim not yet run waits until no reply is
  // under way and kTrimQuiet has passed since the last one ended.
  class Reply {
   public:
    explicit Reply(ReleaseQueue& queue);
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

   private:
    ReleaseQueue& queue_;
  };
  // Waits until everything released so far has been freed.
  void WaitIdle();
  // Waits until everything handed over so far has been done, trims
  // included (which takes kTrimQuiet after the last reply or Trim).
  void WaitTrimmed();

 private:
  void StartDrain() REQUIRES(mu_);
  void Drain();

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable wake_cv_;  // a job, a later due time, or stop
  std::deque<std::shared_ptr<const void>> jobs_ GUARDED_BY(mu_);
  bool freeing_ GUARDED_BY(mu_) = false;   // a job is under way
  bool draining_ GUARDED_BY(mu_) = false;  // a task is queued or under way
  std::optional<platform::Clock::time_point> trim_due_ GUARDED_BY(mu_);
  int replies_ GUARDED_BY(mu_) = 0;  // under way
  bool stop_ GUARDED_BY(mu_) = false;
  // Last: waited for before the rest goes.
  platform::TaskGroup drainer_;
};

}  // namespace brevon::conversations
