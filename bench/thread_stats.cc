/*
 * Turns the kernel's text files under /proc into counters, marking a result valid only when its
 * fields were found.
 */
#include "bench/thread_stats.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

namespace bench {
namespace {

// The number after "key:" in a /proc status file; -1 when absent.
int64_t StatusField(const std::string& path, const char* key) {
  std::ifstream file(path);
  std::string line;
  const size_t length = strlen(key);
  while (std::getline(file, line)) {
    // Matching from the line's start keeps "voluntary_ctxt_switches" from matching inside
    // "nonvoluntary_ctxt_switches".
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':') {
      return atoll(line.c_str() + length + 1);
    }
  }
  return -1;
}

}  // namespace

ThreadStats ReadThreadStats(int threadId) {
  ThreadStats stats;
  const std::string base = "/proc/self/task/" + std::to_string(threadId);
  std::ifstream schedstat(base + "/schedstat");
  long long runNs = 0;
  // If the thread has already ended, the file cannot be read and the result stays invalid.
  if (!(schedstat >> runNs)) return stats;
  stats.cpuNs = runNs;
  stats.voluntarySwitches = StatusField(base + "/status", "voluntary_ctxt_switches");
  stats.involuntarySwitches = StatusField(base + "/status", "nonvoluntary_ctxt_switches");
  stats.valid = stats.voluntarySwitches >= 0 && stats.involuntarySwitches >= 0;
  return stats;
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const int64_t residentKiB = StatusField("/proc/self/status", "VmRSS");
  stats.threads = StatusField("/proc/self/status", "Threads");
  stats.residentBytes = residentKiB * 1024;
  // Tests the unscaled number: a missing field gives -1, which the multiplication has already
  // turned into -1024 bytes.
  stats.valid = residentKiB >= 0 && stats.threads >= 0;
  return stats;
}

}  // namespace bench
