// What the kernel counts for one thread of this process: its CPU time and
// its context switches, read from /proc.
#ifndef DIDIROVU_BENCH_THREAD_STATS_H_
#define DIDIROVU_BENCH_THREAD_STATS_H_

#include <stdint.h>

namespace bench {

struct ThreadStats {
  bool valid = false;
  int64_t cpuNs = 0;                // time on a processor
  int64_t voluntarySwitches = 0;    // it blocked: slept in a wait
  int64_t involuntarySwitches = 0;  // it was preempted
};

// The thread with kernel id `threadId`, of this process.
ThreadStats ReadThreadStats(int threadId);

// This process: resident memory and threads.
struct ProcessStats {
  bool valid = false;
  int64_t residentBytes = 0;
  int64_t threads = 0;
};
ProcessStats ReadProcessStats();

}  // namespace bench

#endif  // DIDIROVU_BENCH_THREAD_STATS_H_
