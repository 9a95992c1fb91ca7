// Counts the heap traffic that passes through operator new and delete, for
// the benchmarks that state what they allocate. The whole binary's operator
// new is replaced (the module is linked in statically, so its blocks,
// entries and records are seen too); it counts only while a counting window
// is open, so the timed benchmarks pay one relaxed load per allocation.
//
// Bytes are the heap's usable sizes (malloc_usable_size), what an allocation
// really holds. Memory that the module takes with malloc or realloc directly
// (member names, the table's array) does not pass here: HeapInUse() reports
// the C heap as a whole.
#ifndef DIDIROVU_BENCH_HEAP_COUNT_H_
#define DIDIROVU_BENCH_HEAP_COUNT_H_

#include <stdint.h>

namespace bench {

struct HeapTraffic {
  uint64_t allocations = 0;
  uint64_t frees = 0;
  int64_t bytesAllocated = 0;
  int64_t bytesFreed = 0;

  int64_t LiveBytes() const { return bytesAllocated - bytesFreed; }
};

// Opens a window: zeroes the counts and starts counting, on every thread.
void StartHeapCounting();
// The counts so far; the window stays open.
HeapTraffic HeapCountsSoFar();
// Closes the window and returns its counts.
HeapTraffic StopHeapCounting();

// Bytes the C heap holds in use (every arena, mapped chunks included).
int64_t HeapInUse();

}  // namespace bench

#endif  // DIDIROVU_BENCH_HEAP_COUNT_H_
