// Cancellation contexts.
//
// A Context is an immutable handle onto a chain of nodes shared by every copy;
// deriving (WithCancel, WithTimeout, WithValue) never changes the parent.
// Cancelling a context cancels every context derived from it. Deadlines are
// fired by one process-wide timer thread, so OnCancel callbacks run when a
// deadline passes even if nobody is polling. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "platform/error.h"

namespace brevon::platform {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters its callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return, so
// whatever the callback captured may be destroyed right after.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

  struct Entry;  // defined in context.cpp

 private:
  friend class Context;
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<Entry> entry_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // The reason once Done (ErrCanceled or ErrDeadlineExceeded, by identity).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d`, waking early when the context is done. Returns false when
  // it woke because the context is done, true when the full time passed.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context is done (forever for Background).
  void Wait() const;

  // Runs `fn` once when the context is done, on the cancelling thread (or at
  // once, on this thread, if it is already done). `fn` must not block long.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // Typed values: one private key type per value.
  template <class Key, class V>
  friend Context WithValue(const Context& parent, V value);
  template <class Key, class V>
  friend const V* Value(const Context& ctx);

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  Context(std::shared_ptr<detail::CancelState> cancel, std::shared_ptr<const detail::ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}
  Context WithValueImpl(std::type_index key, std::type_index type, std::shared_ptr<const void> value) const;
  const void* ValueImpl(std::type_index key, std::type_index type) const;

  std::shared_ptr<detail::CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (idempotent, thread-safe).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

template <class Key, class V>
Context WithValue(const Context& parent, V value) {
  return parent.WithValueImpl(std::type_index(typeid(Key)), std::type_index(typeid(V)),
                              std::make_shared<const V>(std::move(value)));
}

// The value stored under Key by the nearest WithValue<Key>; null when there
// is none or when that value is not a V.
template <class Key, class V>
const V* Value(const Context& ctx) {
  return static_cast<const V*>(ctx.ValueImpl(std::type_index(typeid(Key)), std::type_index(typeid(V))));
}

}  // namespace brevon::platform
