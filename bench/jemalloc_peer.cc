// S3's jemalloc peer: the cross-thread allocation loop with the process's
// malloc and free, in a process that links jemalloc, so that jemalloc serves
// them (the benchmark's own process keeps glibc's malloc for every other row).
//
//   didirovu_bench_jemalloc --seconds=S --cpus=A,B
//
// Allocates on processor A, releases on B, for about S seconds after a warm
// run, and prints "ops_per_s=<figure> allocator=jemalloc-<version>".
#include <jemalloc/jemalloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/cross_thread_alloc.h"

namespace {

struct ProcessMalloc {
  void* Allocate(int32_t size) { return malloc(static_cast<size_t>(size)); }
  void Release(void* block) { free(block); }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.2;
  int allocateCpu = -1;
  int releaseCpu = -1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = atof(argv[i] + 10);
    } else if (strncmp(argv[i], "--cpus=", 7) == 0) {
      if (sscanf(argv[i] + 7, "%d,%d", &allocateCpu, &releaseCpu) != 2) return 2;
    } else {
      fprintf(stderr, "usage: %s [--seconds=S] [--cpus=A,B]\n", argv[0]);
      return 2;
    }
  }
  // Proves that jemalloc, not glibc, is this process's malloc.
  const char* version = nullptr;
  size_t length = sizeof version;
  if (mallctl("version", &version, &length, nullptr, 0) != 0 || version == nullptr) {
    fprintf(stderr, "%s: jemalloc is not this process's allocator\n", argv[0]);
    return 1;
  }
  bench::PinThisThread(allocateCpu);
  ProcessMalloc allocator;
  int64_t ops = 0;
  double elapsed = 0;
  {
    bench::CrossThreadRun<ProcessMalloc> run(&allocator, releaseCpu);
    run.Warm();
    const int64_t start = bench::NowNs();
    const int64_t limit = start + static_cast<int64_t>(seconds * 1e9);
    int64_t now = start;
    while (now < limit) {
      for (int i = 0; i < 1024; ++i) run.One();
      ops += 1024;
      now = bench::NowNs();
    }
    run.Drain();
    elapsed = static_cast<double>(bench::NowNs() - start) / 1e9;
  }
  printf("ops_per_s=%.1f allocator=jemalloc-%s\n", static_cast<double>(ops) / elapsed, version);
  return 0;
}
