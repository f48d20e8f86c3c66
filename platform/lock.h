// Lock holders that the thread-safety analysis can follow. std::unique_lock
// and std::shared_lock carry no capability attributes in any standard
// library, so a member marked GUARDED_BY read under one of them looks
// unguarded; these are the same types with the attributes added. A
// UniqueLock is a std::unique_lock, so condition variables take it as is.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace brevon::platform {

template <class M>
class SCOPED_CAPABILITY UniqueLock : public std::unique_lock<M> {
 public:
  explicit UniqueLock(M& m) ACQUIRE(m) : std::unique_lock<M>(m) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { std::unique_lock<M>::lock(); }
  void unlock() RELEASE() { std::unique_lock<M>::unlock(); }
};

template <class M>
class SCOPED_CAPABILITY SharedLock : public std::shared_lock<M> {
 public:
  explicit SharedLock(M& m) ACQUIRE_SHARED(m) : std::shared_lock<M>(m) {}
  ~SharedLock() RELEASE() {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
};

}  // namespace brevon::platform
