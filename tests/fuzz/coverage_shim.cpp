// g++ can only emit -fsanitize-coverage=trace-pc, which libFuzzer no longer
// reads, and clang 14 cannot compile libstdc++ 12's <expected>. This file (built
// without instrumentation) turns every traced PC into an inline 8-bit counter,
// the form libFuzzer does read. Collisions only blur coverage a little.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);
}

namespace {

constexpr size_t kCounters = size_t{1} << 16;
alignas(4096) uint8_t counters[kCounters];
uintptr_t pcTable[2 * kCounters];  // (pc, flags) pairs, one per counter

__attribute__((constructor(101))) void registerCounters() {
  for (size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  if (c != 0xff) ++c;
}

// g++ traces float comparisons too; libFuzzer has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
