// Which lock guards which member, and which functions expect it held,
// written where the compiler can read it. Under clang these are its
// thread-safety attributes, checked with -Wthread-safety; under g++ they
// expand to nothing and stay as documentation that cannot drift from the
// declarations the way a comment can.
#pragma once

#if defined(__clang__)
#define BREVON_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define BREVON_THREAD_ATTRIBUTE(x)
#endif

// A member read or written only with the lock `x` held.
#define GUARDED_BY(x) BREVON_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer member points to is guarded by `x`.
#define PT_GUARDED_BY(x) BREVON_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The function expects the caller to hold these locks (at least shared).
#define REQUIRES(...) BREVON_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BREVON_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The function takes these locks itself, so the caller must not hold them.
#define EXCLUDES(...) BREVON_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes or releases the lock and returns with it so.
#define ACQUIRE(...) BREVON_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BREVON_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BREVON_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A type that is a lock, and a type that holds one for its lifetime.
#define CAPABILITY(x) BREVON_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY BREVON_THREAD_ATTRIBUTE(scoped_lockable)
// After a call of the function the lock counts as held: for an object
// that holds a lock for its whole life, where the analysis cannot see it.
#define ASSERT_CAPABILITY(x) BREVON_THREAD_ATTRIBUTE(assert_capability(x))
// For the rare function whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS BREVON_THREAD_ATTRIBUTE(no_thread_safety_analysis)
