// DIDIROVU_ASSERT(condition): a rule the code relies on (a lock held, the
// calling thread, a state), checked in debug builds (no NDEBUG: the Debug
// and sanitizer configurations) and compiled to nothing otherwise. A broken
// rule prints where and aborts, so that a test or a fuzz run stops at the
// cause rather than at a later symptom. The condition must have no effects.
#ifndef DIDIROVU_PORT_DEBUG_ASSERT_H_
#define DIDIROVU_PORT_DEBUG_ASSERT_H_

#include <stdio.h>
#include <stdlib.h>

#if !defined(NDEBUG) || defined(DIDIROVU_ENABLE_ASSERT)
#define DIDIROVU_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::port::AssertionFailed(#condition, __FILE__, __LINE__))
#else
// Unevaluated, so that what only the check reads still counts as used.
#define DIDIROVU_ASSERT(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

namespace port {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "%s:%d: DIDIROVU_ASSERT failed: %s\n", file, line, condition);
  fflush(stderr);
  abort();
}

}  // namespace port

#endif  // DIDIROVU_PORT_DEBUG_ASSERT_H_
