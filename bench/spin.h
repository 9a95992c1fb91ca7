// Waiting without sleeping, for the benchmarks' own threads.
#ifndef DIDIROVU_BENCH_SPIN_H_
#define DIDIROVU_BENCH_SPIN_H_

#include <stdint.h>

#include <chrono>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `done()` holds, yielding the processor now and then so that a
// machine with few cores still runs the thread being waited for. False when
// `limit` passed first.
template <typename Done>
bool SpinUntil(Done done, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (uint32_t spins = 0;; ++spins) {
    if (done()) return true;
    if ((spins & 63) == 63) {
      if (Clock::now() > deadline) return done();
      std::this_thread::yield();
    } else {
      CpuRelax();
    }
  }
}

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace bench

#endif  // DIDIROVU_BENCH_SPIN_H_
