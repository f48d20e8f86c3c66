/*
 * Keeps a locked queue of objects to destroy and an optional due time for trimming the heap, both
 * served by one pool task. Release and Trim record work, then start that task or wake the running
 * one. Reply objects count replies under way and push a pending due time back as they end.
 */
#include "desktop/conversations/release_queue.h"

#include <malloc.h>

#include <utility>

#include "platform/lock.h"

namespace brevon::conversations {

ReleaseQueue::ReleaseQueue() = default;

ReleaseQueue::~ReleaseQueue() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  (void)drainer_.Wait(platform::Context::Background());
}

void ReleaseQueue::StartDrain() {
  // The task clears draining_ in the same hold of the lock in which it finds nothing left, so work
  // added while the flag is set is still seen.
  if (draining_) {
    wake_cv_.notify_all();
    return;
  }
  draining_ = true;
  // Blocking work for the pool: the task waits out the quiet time of a
  // trim, and must not hold a computing worker meanwhile.
  drainer_.RunBlocking([this] { Drain(); });
}

void ReleaseQueue::Release(std::shared_ptr<const void> held) {
  if (!held) return;
  std::scoped_lock lock(mu_);
  jobs_.push_back(std::move(held));
  StartDrain();
}

void ReleaseQueue::Trim() {
  std::scoped_lock lock(mu_);
  trim_due_ = platform::Clock::now() + kTrimQuiet;
  StartDrain();
}

ReleaseQueue::Reply::Reply(ReleaseQueue& queue) : queue_(queue) {
  std::scoped_lock lock(queue_.mu_);
  ++queue_.replies_;
}

ReleaseQueue::Reply::~Reply() {
  {
    std::scoped_lock lock(queue_.mu_);
    --queue_.replies_;
    if (queue_.trim_due_) queue_.trim_due_ = platform::Clock::now() + kTrimQuiet;
  }
  queue_.wake_cv_.notify_all();
}

void ReleaseQueue::WaitIdle() {
  platform::UniqueLock lock(mu_);
  idle_cv_.wait(lock, [&]() REQUIRES(mu_) { return jobs_.empty() && !freeing_; });
}

void ReleaseQueue::WaitTrimmed() {
  platform::UniqueLock lock(mu_);
  idle_cv_.wait(lock, [&]() REQUIRES(mu_) { return !draining_; });
}

void ReleaseQueue::Drain() {
  platform::UniqueLock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::shared_ptr<const void> held = std::move(jobs_.front());
      jobs_.pop_front();
      freeing_ = true;
      lock.unlock();
      // Destroyed without the lock, so a long free does not block callers; freeing_ keeps WaitIdle
      // waiting meanwhile.
      held.reset();
      lock.lock();
      freeing_ = false;
      continue;
    }
    idle_cv_.notify_all();
    if (!trim_due_ || stop_) break;
    if (replies_ > 0) {
      wake_cv_.wait(lock);
      continue;
    }
    if (platform::Clock::now() < *trim_due_) {
      wake_cv_.wait_until(lock, *trim_due_);
      continue;
    }
    // Cleared before unlocking, so that a Trim called during the heap walk leaves its own due time
    // for the next round.
    trim_due_.reset();
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
  trim_due_.reset();
  draining_ = false;
  idle_cv_.notify_all();
}

}  // namespace brevon::conversations
