// A bounded, closable queue between threads.
//
// Senders block while it is full; receivers block while it is empty. Close
// wakes everyone: later sends fail, receives drain what is left and then give
// nothing. All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace brevon::platform {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room until the context is done. False when the value was not
  // queued (context done or channel closed).
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    UniqueLock lock(mu_);
    not_full_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || queue_.size() < capacity_ || ctx.Done(); });
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Waits at most `timeout` for room. False when the value was dropped.
  bool TrySendFor(T value, Clock::duration timeout) {
    UniqueLock lock(mu_);
    not_full_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_ || queue_.size() < capacity_; });
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues without waiting. False when full or closed.
  bool TrySend(T value) { return TrySendFor(std::move(value), Clock::duration::zero()); }

  // Waits for a value until the context is done; nothing once the channel is
  // closed and drained, or the context is done.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    UniqueLock lock(mu_);
    not_empty_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty() || ctx.Done(); });
    return PopLocked();
  }

  std::optional<T> ReceiveFor(Clock::duration timeout) {
    UniqueLock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::scoped_lock lock(mu_);
    return PopLocked();
  }

  void Close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::scoped_lock lock(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void Wake() {
    // Taking the lock orders this wake after a waiter's predicate check.
    { std::scoped_lock lock(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace brevon::platform
