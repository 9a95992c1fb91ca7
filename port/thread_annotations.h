// Lock contracts the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, on whenever the build uses clang). Elsewhere every
// macro is empty and the contracts are comments that read the same.
//
//   CAPABILITY(name)        a type that is a lock
//   SCOPED_CAPABILITY       a type that holds a lock for its lifetime
//   GUARDED_BY(lock)        a member read and written only with `lock` held
//   REQUIRES(lock...)       a function called only with `lock` held
//   EXCLUDES(lock...)       a function called only without `lock` held
//   ACQUIRE(lock...)        a function that returns with `lock` held
//   RELEASE(lock...)        a function that releases `lock`
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow (a
//                           lock handed from one call to another, say);
//                           its contract is then stated in prose
#ifndef DIDIROVU_PORT_THREAD_ANNOTATIONS_H_
#define DIDIROVU_PORT_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define DIDIROVU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DIDIROVU_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DIDIROVU_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DIDIROVU_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DIDIROVU_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DIDIROVU_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DIDIROVU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DIDIROVU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DIDIROVU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DIDIROVU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DIDIROVU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DIDIROVU_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DIDIROVU_PORT_THREAD_ANNOTATIONS_H_
