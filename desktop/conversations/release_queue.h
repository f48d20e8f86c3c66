// Frees what a finished reply no longer needs on a thread of its own. A long
// conversation is millions of small allocations, and giving the freed heap
// back to the system walks all of it: paid on the request's thread, both
// would delay the reply for nothing the client sees.
//
// Threads: every method is thread-safe. The queue owns its thread, started
// by the first job, and joins it when destroyed, after freeing everything
// still queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

namespace brevon::conversations {

class ReleaseQueue {
 public:
  ReleaseQueue();
  ReleaseQueue(const ReleaseQueue&) = delete;
  ReleaseQueue& operator=(const ReleaseQueue&) = delete;
  ~ReleaseQueue();

  // Drops the caller's hold on `held` on the queue's thread; the object goes
  // when its last holder lets go.
  void Release(std::shared_ptr<const void> held);
  // Returns the free heap to the system once everything released before it
  // is gone.
  void Trim();
  // Waits until everything handed over so far has been done.
  void WaitIdle();

 private:
  struct Job {
    std::shared_ptr<const void> held;  // null: a trim
  };
  void Push(Job job);
  void Run();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace brevon::conversations
