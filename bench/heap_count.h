// The heap a benchmark program holds, counted by replacing the global
// operator new and delete. Include it from the one source file of a
// benchmark program: it defines the replacements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace brevon::bench {

// Bytes live now, and the most live since the peak was last set.
inline std::atomic<size_t> g_live{0};
inline std::atomic<size_t> g_peak{0};

namespace heap_detail {

inline void Count(size_t n) {
  const size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Each block carries its size in front so that delete can count it.
constexpr size_t kHeader = alignof(std::max_align_t);

inline void* Allocate(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  Count(n);
  return static_cast<char*>(p) + kHeader;
}

inline void Release(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace heap_detail
}  // namespace brevon::bench

void* operator new(size_t n) { return brevon::bench::heap_detail::Allocate(n); }
void* operator new[](size_t n) { return brevon::bench::heap_detail::Allocate(n); }
void operator delete(void* p) noexcept { brevon::bench::heap_detail::Release(p); }
void operator delete[](void* p) noexcept { brevon::bench::heap_detail::Release(p); }
void operator delete(void* p, size_t) noexcept { brevon::bench::heap_detail::Release(p); }
void operator delete[](void* p, size_t) noexcept { brevon::bench::heap_detail::Release(p); }
