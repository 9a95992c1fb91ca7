// Thread helpers for tests: how many threads this process has, to see which
// workers are running and that ended ones are gone. Linux reads
// /proc/self/task; elsewhere the count is unknown (-1), and tests that need
// it run on Linux only.
#ifndef DIDIROVU_TESTS_TESTING_THREADS_H_
#define DIDIROVU_TESTS_TESTING_THREADS_H_

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#endif

// Threads of this process; -1 where they cannot be counted.
inline int LiveThreads() {
#if defined(__linux__)
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
#else
  return -1;
#endif
}

// The count once threads left over from earlier work have gone: it has not
// changed for 20 ms (at most about a second of looking).
inline int SettledThreads() {
  int count = LiveThreads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = LiveThreads();
    if (now == count) break;
    count = now;
  }
  return count;
}

// Waits up to `timeoutMs` for the count to come down to `expected` (an ended
// thread may take a moment to leave the list).
inline bool ThreadsComeDownTo(int expected, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (LiveThreads() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#endif  // DIDIROVU_TESTS_TESTING_THREADS_H_
