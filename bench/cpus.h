// Where the benchmarks' threads run: the processors this process may use,
// a near and a far pair of them, and pinning.
//
// A packet hand-off costs what moving a few cache lines between the two
// cores costs, and that differs from pair to pair (cores that share a cache
// against cores that do not, or on a virtual machine, whatever the host put
// under the virtual processors). Unpinned, the scheduler picks a pair per
// run and the ratios swing with it. So the throughput scenarios pin their
// threads, once on the nearest pair and once on the farthest.
#ifndef DIDIROVU_BENCH_CPUS_H_
#define DIDIROVU_BENCH_CPUS_H_

#include <string>
#include <vector>

namespace bench {

// Three processors for a consumer and up to two producers: `consumer` and
// `producer` are the pair, `second` the nearest (or farthest) other one.
// With fewer processors some are the same.
struct CpuSet {
  int consumer = -1;
  int producer = -1;
  int second = -1;
  std::string why;             // how the pair was chosen
  double lineRoundTripNs = 0;  // a cache line there and back, measured
};

struct Placement {
  std::vector<int> allowed;  // processors this process may run on
  CpuSet nearPair;
  CpuSet farPair;
  bool distinct = false;  // near and far are different pairs
};

// Chosen once, on first use (a few milliseconds of measuring).
const Placement& Cpus();

// Processors this process may run on.
int AllowedCpuCount();

// A cache line bounced between threads pinned to `a` and `b`: ns per round
// trip, the median of a few short runs (a few milliseconds in all).
double MeasureLineRoundTripNs(int a, int b);

// Pins the calling thread to `cpu`; -1 lets it run on every allowed one.
// False when the system refused.
bool PinThisThread(int cpu);

// The calling thread's kernel id.
int ThisThreadKernelId();

// A one-line description of the pairs, for the table's notes.
std::string DescribeCpus();

}  // namespace bench

#endif  // DIDIROVU_BENCH_CPUS_H_
