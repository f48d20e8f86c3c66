#include "platform/pool.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/lock.h"

namespace brevon::platform {

namespace detail {

std::optional<unsigned> CpusOfQuota(std::string_view cpu_max) {
  // "<quota> <period>" in microseconds, or "max <period>" for none.
  const size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, blank);
  std::string_view period_text = cpu_max.substr(blank + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  uint64_t quota = 0, period = 0;
  auto number = [](std::string_view t, uint64_t& v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!number(quota_text, quota) || !number(period_text, period) || period == 0) return std::nullopt;
  // A quota of one and a half CPUs keeps two threads busy part of the time:
  // rounded up.
  return static_cast<unsigned>(std::max<uint64_t>(1, (quota + period - 1) / period));
}

std::optional<unsigned> CgroupCpuLimit(const std::string& cgroup_root, std::string_view proc_self_cgroup) {
  // The version 2 line is "0::<path>".
  std::string path;
  std::istringstream lines{std::string(proc_self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Every folder from the process's own up to the root may hold a quota;
  // the smallest one is what the process gets.
  std::optional<unsigned> limit;
  for (;;) {
    std::ifstream in(cgroup_root + (path == "/" ? "" : path) + "/cpu.max");
    std::string text;
    if (in && std::getline(in, text)) {
      if (auto cpus = CpusOfQuota(text)) limit = std::min(limit.value_or(*cpus), *cpus);
    }
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

unsigned CountUsableCpus(const std::string& cgroup_root) {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  if (auto quota = CgroupCpuLimit(cgroup_root, text.str())) cpus = std::min(cpus, *quota);
  return std::max(1u, cpus);
}

}  // namespace detail

unsigned UsableCpus() {
  static const unsigned cpus = detail::CountUsableCpus("/sys/fs/cgroup");
  return cpus;
}

unsigned AllocatorArenasFor(unsigned cpus) { return std::max(1u, cpus / 4); }

void CapAllocatorArenas() {
  ::mallopt(M_ARENA_MAX, static_cast<int>(AllocatorArenasFor(UsableCpus())));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeHeap));
  // Setting the trim threshold stops the allocator from raising the size
  // from which it maps blocks of their own as it meets larger ones; this is
  // the highest it would raise it to.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

Pool::Pool(unsigned workers) : workers_(std::max(1u, workers)) {}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

Pool& Pool::Shared() {
  static Pool pool(UsableCpus());
  return pool;
}

size_t Pool::Threads() const {
  std::scoped_lock lock(mu_);
  return threads_.size();
}

size_t Pool::RunnableQueued() const {
  const size_t computing = queue_.size() - queued_blocking_;
  const size_t room = workers_ > computing_ ? workers_ - computing_ : 0;
  return queued_blocking_ + std::min(computing, room);
}

void Pool::Push(Task task) {
  bool start = false;
  {
    std::scoped_lock lock(mu_);
    ++task.group->unfinished_;
    if (task.blocking) ++queued_blocking_;
    queue_.push_back(std::move(task));
    const size_t runnable = RunnableQueued();
    if (runnable > idle_) {
      // Blocking work gets a thread whatever the count; computing work only
      // while the threads not held by blocking work are fewer than the
      // workers it may use.
      start = queue_.back().blocking || threads_.size() - blocking_ < workers_;
    }
    if (start) {
      try {
        threads_.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        // No thread to be had: the task waits for one that is free, or for
        // its owner's Wait, which runs it.
      }
    }
  }
  if (!start) wake_.notify_one();
}

bool Pool::TakeRunnable(Task& out) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->blocking && computing_ >= workers_) continue;
    out = std::move(*it);
    queue_.erase(it);
    if (out.blocking) {
      --queued_blocking_;
      ++blocking_;
    } else {
      ++computing_;
    }
    return true;
  }
  return false;
}

bool Pool::TakeOf(const TaskGroup* group, Task& out) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->group != group) continue;
    out = std::move(*it);
    queue_.erase(it);
    if (out.blocking) --queued_blocking_;
    return true;
  }
  return false;
}

void Pool::Finished(TaskGroup* group) {
  if (--group->unfinished_ == 0) group->done_.notify_all();
}

void Pool::Loop() {
  UniqueLock lock(mu_);
  for (;;) {
    Task task;
    if (!TakeRunnable(task)) {
      // Stopping waits for the queue to empty: a group's owner may still be
      // waiting for a task that nobody else would run.
      if (stop_ && queue_.empty()) return;
      ++idle_;
      wake_.wait(lock);
      --idle_;
      continue;
    }
    lock.unlock();
    task.fn();
    task.fn = nullptr;  // what it holds goes here, not under the lock
    lock.lock();
    if (task.blocking) {
      --blocking_;
    } else {
      --computing_;
    }
    Finished(task.group);
    // Threads that could not take a task while the workers were all busy
    // must see the queue empty to end.
    if (stop_) wake_.notify_all();
  }
}

TaskGroup::~TaskGroup() { (void)Wait(Context::Background()); }

void TaskGroup::Run(std::function<void()> task) { pool_.Push({std::move(task), this, false}); }

void TaskGroup::RunBlocking(std::function<void()> task) { pool_.Push({std::move(task), this, true}); }

Status TaskGroup::Wait(const Context& ctx) {
  // Wakes the wait below when the context ends; registered before the lock
  // is taken, since the callback takes it.
  Registration wake_on_cancel = ctx.OnCancel([this] {
    std::scoped_lock lock(pool_.mu_);
    done_.notify_all();
  });
  UniqueLock lock(pool_.mu_);
  while (unfinished_ > 0) {
    Pool::Task task;
    if (pool_.TakeOf(this, task)) {
      lock.unlock();
      if (!ctx.Done()) task.fn();
      task.fn = nullptr;
      lock.lock();
      pool_.Finished(this);
      continue;
    }
    done_.wait(lock);
  }
  lock.unlock();
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

void ParallelFor(size_t n, unsigned helpers, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  TaskGroup group;
  for (unsigned i = 0; i < helpers && i + 1 < n; ++i) group.Run(take);
  take();
  (void)group.Wait(Context::Background());
}

unsigned HelpersUpTo(unsigned cap) { return std::min(Pool::Shared().Workers() - 1, cap); }

}  // namespace brevon::platform
