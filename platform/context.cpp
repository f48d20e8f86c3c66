/*
 * Implements contexts as two shared structures: a CancelState for cancellation and a linked list
 * of values. Cancel marks a state done, wakes its waiters, runs its callbacks and then cancels its
 * children. WithCancel and WithDeadline create child states, and one timer thread calls Cancel on
 * those whose deadline passes. A Registration and a running Cancel meet in a shared Entry, which
 * settles whether the callback still runs and whether the destructor must wait for it.
 */
#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace brevon::platform {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// One callback, shared by its Registration and the Cancel that may run it. Once removed is set, fn
// must not be started; running and runner tell Reset whether it has to wait.
struct Registration::Entry {
  explicit Entry(std::function<void()> f) : fn(std::move(f)) {}
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn GUARDED_BY(mu);
  bool removed GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
};

namespace detail {

// Nodes are never changed after creation, so contexts can share the tail of a list. The stored
// type guards the cast in Value, as the pointer itself has lost it.
struct ValueNode {
  std::type_index key;
  std::type_index type;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};

// Children are held weakly, so a parent does not keep abandoned contexts alive. Callbacks are
// keyed by rising id and so run in the order they were registered.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::shared_ptr<Registration::Entry>> callbacks GUARDED_BY(mu);
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);

  void Cancel(const Error& reason);
};

void CancelState::Cancel(const Error& reason) {
  std::map<uint64_t, std::shared_ptr<Registration::Entry>> cbs;
  std::vector<std::weak_ptr<CancelState>> kids;
  {
    std::scoped_lock lock(mu);
    // The first reason stays; later calls change nothing.
    if (done) return;
    done = true;
    err = reason;
    // Both lists are taken out under the lock and used after it is released, so a callback may
    // query this context or register on it without a deadlock.
    cbs.swap(callbacks);
    kids.swap(children);
  }
  cv.notify_all();
  for (auto& [id, entry] : cbs) {
    std::function<void()> fn;
    {
      std::scoped_lock lock(entry->mu);
      // Reset came first, so what the callback captured may already be gone.
      if (entry->removed) continue;
      entry->running = true;
      entry->runner = std::this_thread::get_id();
      fn = std::move(entry->fn);
    }
    if (fn) fn();
    {
      std::scoped_lock lock(entry->mu);
      entry->running = false;
      entry->removed = true;
    }
    entry->cv.notify_all();
  }
  for (auto& w : kids) {
    if (auto child = w.lock()) child->Cancel(reason);
  }
}

// One thread for every deadline in the process. Owned by a function-local
// static, joined when the program exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::scoped_lock lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    // The new deadline may be the earliest: a thread sleeping towards 10 s must wake to sleep only
    // until 2 s.
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}
  void Loop() {
    UniqueLock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      // An entry stays queued until its time even if its context was cancelled early. The weak
      // pointer lets the state be destroyed meanwhile, and Cancel does nothing on one already
      // done.
      auto state = it->second.lock();
      queue_.erase(it);
      if (state) {
        // Cancel runs callbacks on this thread, and one that sets a new deadline calls Add, which
        // needs the same lock. A slow callback delays the deadlines queued behind it.
        lock.unlock();
        state->Cancel(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  // Declared last so that the lock, condition and queue exist before Loop starts using them.
  std::thread thread_;
};

}  // namespace detail

// The moved-from object has no entry left, so its destructor does nothing.
Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), entry_(std::move(o.entry_)), id_(o.id_) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
    id_ = o.id_;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

// Erasing the id keeps the callback from a later Cancel; the removed flag stops a Cancel that has
// already taken the list.
void Registration::Reset() {
  if (!entry_) return;
  if (state_) {
    std::scoped_lock lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  {
    UniqueLock lock(entry_->mu);
    entry_->removed = true;
    // A callback that resets its own registration would otherwise wait for itself forever.
    if (entry_->running && entry_->runner != std::this_thread::get_id()) {
      entry_->cv.wait(lock, [&]() REQUIRES(entry_->mu) { return !entry_->running; });
    }
    entry_->fn = nullptr;
  }
  entry_.reset();
  state_.reset();
}

Context Context::Background() { return Context(nullptr, nullptr); }

bool Context::Done() const {
  if (!cancel_) return false;
  std::scoped_lock lock(cancel_->mu);
  return cancel_->done;
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  std::scoped_lock lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::scoped_lock lock(cancel_->mu);
  return cancel_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  UniqueLock lock(cancel_->mu);
  // wait_until gives the predicate's last value, so true there means done and is inverted. A
  // context that is already done returns false at once.
  return !cancel_->cv.wait_until(lock, t, [&]() REQUIRES(cancel_->mu) { return cancel_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!cancel_) {
    // Nothing can ever cancel Background; block this thread for good.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  UniqueLock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&]() REQUIRES(cancel_->mu) { return cancel_->done; });
}

Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  // Background can never be cancelled, so fn is dropped and the registration stays empty.
  if (!cancel_) return reg;
  {
    // Checking done and adding the entry under one lock leaves no gap: Cancel either finds the
    // callback in its map or has set done, and fn runs here.
    std::scoped_lock lock(cancel_->mu);
    if (!cancel_->done) {
      auto entry = std::make_shared<Registration::Entry>(std::move(fn));
      reg.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(reg.id_, entry);
      reg.state_ = cancel_;
      reg.entry_ = entry;
      return reg;
    }
  }
  // Already done: run it now, on this thread.
  if (fn) fn();
  return reg;
}

Context Context::WithValueImpl(std::type_index key, std::type_index type, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, type, std::move(value), values_});
  return Context(cancel_, std::move(node));
}

const void* Context::ValueImpl(std::type_index key, std::type_index type) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node with this key ends the search even if its type differs, so an int stored
    // over a string under one key hides the string.
    if (n->key == key) return n->type == type ? n->value.get() : nullptr;
  }
  return nullptr;
}

namespace {

std::shared_ptr<detail::CancelState> NewChildState(const std::shared_ptr<detail::CancelState>& parent) {
  auto state = std::make_shared<detail::CancelState>();
  if (!parent) return state;
  std::optional<Error> parent_err;
  {
    std::scoped_lock lock(parent->mu);
    {
      // Nobody else holds the new state yet; its lock only keeps the rule
      // that its fields are written under it.
      std::scoped_lock own(state->mu);
      state->deadline = parent->deadline;
    }
    // Done is read under the same lock that guards the child list, so a concurrent Cancel either
    // finds the new child there or is noticed here.
    if (parent->done) {
      parent_err = parent->err;
    } else {
      auto& kids = parent->children;
      // Long-lived parents see many short-lived children: drop the dead ones
      // whenever the list doubles so it stays proportional to the live ones.
      if (kids.size() >= 16 && (kids.size() & (kids.size() - 1)) == 0) {
        std::erase_if(kids, [](const std::weak_ptr<detail::CancelState>& w) { return w.expired(); });
      }
      kids.push_back(state);
    }
  }
  if (parent_err) state->Cancel(*parent_err);
  return state;
}

// Holds the state weakly: a context nobody uses any more is freed even while
// its cancel function is kept.
CancelFunc CancelFor(const std::shared_ptr<detail::CancelState>& state) {
  std::weak_ptr<detail::CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChildState(parent.cancel_);
  return {Context(state, parent.values_), CancelFor(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = NewChildState(parent.cancel_);
  bool earlier;
  {
    std::scoped_lock lock(state->mu);
    // A child can only shorten the inherited deadline: under a parent due in 1 s, asking for 10 s
    // keeps 1 s and queues no timer entry.
    earlier = !state->deadline || deadline < *state->deadline;
    if (earlier) state->deadline = deadline;
  }
  if (earlier) {
    // Cancelling here means the caller receives a context that is already done, without waiting
    // for the timer thread. A zero or negative timeout ends up here too.
    if (deadline <= Clock::now()) {
      state->Cancel(ErrDeadlineExceeded());
    } else {
      detail::DeadlineTimer::Get().Add(deadline, state);
    }
  }
  return {Context(state, parent.values_), CancelFor(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace brevon::platform
