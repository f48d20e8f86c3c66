// Glue between g++'s coverage hooks and libFuzzer's runtime.
//
// g++ reports each basic block through __sanitizer_cov_trace_pc, which the
// libFuzzer runtime refuses; here each call bumps an 8-bit counter chosen by
// the caller's address, and the counters are registered with libFuzzer the
// way clang's inline-8bit-counters are. Floating-point comparison hooks
// carry no useful signal for these inputs and do nothing.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
constexpr size_t kCounters = 1 << 16;
uint8_t counters[kCounters];

__attribute__((constructor)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t h = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull;
  ++counters[(h >> 40) & (kCounters - 1)];
}
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
