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
  work_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ReleaseQueue::Push(Job job) {
  {
    std::scoped_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Most servers never answer a reply large enough to need the thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  work_cv_.notify_one();
}

void ReleaseQueue::Release(std::shared_ptr<const void> held) {
  if (held) Push(Job{std::move(held)});
}

void ReleaseQueue::Trim() { Push(Job{}); }

void ReleaseQueue::WaitIdle() {
  platform::UniqueLock lock(mu_);
  idle_cv_.wait(lock, [&]() REQUIRES(mu_) { return jobs_.empty() && !busy_; });
}

void ReleaseQueue::Run() {
  platform::UniqueLock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
    // What is queued is freed even when stopping: nothing is left behind.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    if (job.held) {
      job.held.reset();
    } else {
      ::malloc_trim(0);
    }
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace brevon::conversations
