// Time helpers for tests: elapsed milliseconds and bounded polling.
#ifndef DIDIROVU_TESTS_TESTING_TIMING_H_
#define DIDIROVU_TESTS_TESTING_TIMING_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <thread>

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` every `pollMs` until it holds (true) or `timeoutMs` has
// passed (false).
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 2) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

#endif  // DIDIROVU_TESTS_TESTING_TIMING_H_
