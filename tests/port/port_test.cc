// The platform layer on whichever backend this build compiled: auto-reset
// events, threads, the owned re-entrant mutex, the critical section, sleeps
// and notices. The same cases run natively on POSIX and under Wine.
#include "port/port.h"
#include "port/debug_assert.h"
#include "tests/testing/Timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/testing/NoticeProbe.h"

namespace {

// An event that is closed when the test ends, however it ends.
class ScopedEvent {
 public:
  ScopedEvent() : event_(port::CreateAutoResetEvent()) {}
  ~ScopedEvent() { port::CloseEvent(event_); }
  ScopedEvent(const ScopedEvent&) = delete;
  ScopedEvent& operator=(const ScopedEvent&) = delete;
  port::EventHandle get() const { return event_; }

 private:
  port::EventHandle event_;
};

// ---- Events ----------------------------------------------------------------

TEST(EventTest, CreatesAnUnsignalledEvent) {
  ScopedEvent event;
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(port::WaitEvent(event.get(), 0), port::kWaitTimedOut);
}

TEST(EventTest, PendingSignalReleasesExactlyOneLaterWait) {
  ScopedEvent event;
  port::SignalEvent(event.get());
  EXPECT_EQ(port::WaitEvent(event.get(), 1000), port::kWaitSignalled);
  // Auto-reset: the wait consumed the signal.
  EXPECT_EQ(port::WaitEvent(event.get(), 0), port::kWaitTimedOut);
  EXPECT_EQ(port::WaitEvent(event.get(), 50), port::kWaitTimedOut);
}

TEST(EventTest, SignallingASignalledEventStaysOneSignal) {
  ScopedEvent event;
  port::SignalEvent(event.get());
  port::SignalEvent(event.get());
  port::SignalEvent(event.get());
  EXPECT_EQ(port::WaitEvent(event.get(), 0), port::kWaitSignalled);
  EXPECT_EQ(port::WaitEvent(event.get(), 0), port::kWaitTimedOut);
}

TEST(EventTest, TimedWaitTimesOutAfterItsLimit) {
  ScopedEvent event;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(port::WaitEvent(event.get(), 200), port::kWaitTimedOut);
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 180);
  EXPECT_LT(elapsed, 3000);
}

TEST(EventTest, NullHandles) {
  EXPECT_EQ(port::WaitEvent(nullptr, 0), port::kWaitFailed);
  EXPECT_EQ(port::WaitEvent(nullptr, 10), port::kWaitFailed);
  port::SignalEvent(nullptr);  // does nothing
  port::CloseEvent(nullptr);   // does nothing
}

TEST(EventTest, SignalFromAnotherThreadWakesAnInfiniteWait) {
  ScopedEvent event;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = port::WaitEvent(event.get(), port::kInfinite); });
  // Give the waiter time to fall asleep so the wake-up path, not the pending
  // signal, is what releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -1) << "an unsignalled event released a wait";
  port::SignalEvent(event.get());
  const bool woke = WaitUntil([&] { return result.load() != -1; }, 5000);
  if (!woke) port::SignalEvent(event.get());  // a lost wake-up: free the waiter anyway
  waiter.join();
  EXPECT_TRUE(woke) << "the signal did not wake the sleeping waiter";
  EXPECT_EQ(result.load(), port::kWaitSignalled);
}

TEST(EventTest, SignalReleasesATimedWaitEarly) {
  ScopedEvent event;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port::SignalEvent(event.get());
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(port::WaitEvent(event.get(), 20000), port::kWaitSignalled);
  EXPECT_LT(MsSince(start), 10000);
  signaller.join();
}

TEST(EventTest, OneSignalWithTwoWaitersReleasesExactlyOne) {
  ScopedEvent event;
  std::atomic<int> released{0};
  std::atomic<int> failures{0};
  auto wait = [&] {
    if (port::WaitEvent(event.get(), port::kInfinite) != port::kWaitSignalled) ++failures;
    ++released;
  };
  std::thread first(wait);
  std::thread second(wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  port::SignalEvent(event.get());
  EXPECT_TRUE(WaitUntil([&] { return released.load() >= 1; }, 5000));
  // A second waiter released by the same signal would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(released.load(), 1);
  // The event was consumed: nothing is left pending for a third wait.
  EXPECT_EQ(port::WaitEvent(event.get(), 0), port::kWaitTimedOut);
  // Release the other waiter; keep signalling in case the count above failed.
  port::SignalEvent(event.get());
  if (!WaitUntil([&] { return released.load() == 2; }, 5000)) port::SignalEvent(event.get());
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(failures.load(), 0);
}

// Two threads hand a turn back and forth: every signal must wake its
// partner, whether it is already asleep or just about to sleep. A lost
// wake-up shows as a timed-out wait instead of a hang.
TEST(EventTest, PingPongLosesNoWakeUp) {
  const int kRounds = 20000;
  ScopedEvent ping;
  ScopedEvent pong;
  std::atomic<int> ponged{0};
  std::atomic<bool> lost{false};
  std::thread partner([&] {
    for (int i = 0; i < kRounds && !lost; ++i) {
      if (port::WaitEvent(ping.get(), 10000) != port::kWaitSignalled) {
        lost = true;
        break;
      }
      ++ponged;
      port::SignalEvent(pong.get());
    }
  });
  int pinged = 0;
  for (int i = 0; i < kRounds && !lost; ++i) {
    port::SignalEvent(ping.get());
    if (port::WaitEvent(pong.get(), 10000) != port::kWaitSignalled) {
      lost = true;
      break;
    }
    ++pinged;
  }
  partner.join();
  EXPECT_FALSE(lost.load());
  EXPECT_EQ(pinged, kRounds);
  EXPECT_EQ(ponged.load(), kRounds);
}

// ---- Threads ---------------------------------------------------------------

struct ThreadProbe {
  std::atomic<port::ThreadId> seenId{0};
  std::atomic<int> runs{0};
  port::EventHandle release = nullptr;  // the thread waits on it when set
};

unsigned RecordIdAndWait(void* raw) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(raw);
  probe->seenId = port::CurrentThreadId();
  if (probe->release != nullptr) port::WaitEvent(probe->release, port::kInfinite);
  ++probe->runs;
  return 0;
}

TEST(ThreadTest, CurrentThreadIdIsNonzeroAndStable) {
  const port::ThreadId id = port::CurrentThreadId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(port::CurrentThreadId(), id);
}

TEST(ThreadTest, StartedThreadsHaveTheirOwnIdsAndSeeThem) {
  ThreadProbe first;
  ThreadProbe second;
  port::ThreadId firstId = 0;
  port::ThreadId secondId = 0;
  port::ThreadHandle firstThread = port::StartThread(&RecordIdAndWait, &first, &firstId);
  port::ThreadHandle secondThread = port::StartThread(&RecordIdAndWait, &second, &secondId);
  ASSERT_NE(firstThread, nullptr);
  ASSERT_NE(secondThread, nullptr);
  EXPECT_TRUE(port::WaitThread(firstThread, 10000));
  EXPECT_TRUE(port::WaitThread(secondThread, 10000));

  EXPECT_NE(firstId, 0u);
  EXPECT_NE(secondId, 0u);
  EXPECT_NE(firstId, secondId);
  EXPECT_NE(firstId, port::CurrentThreadId());
  EXPECT_NE(secondId, port::CurrentThreadId());
  // Each procedure ran once, with its own argument, under the id it was given.
  EXPECT_EQ(first.seenId.load(), firstId);
  EXPECT_EQ(second.seenId.load(), secondId);
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(second.runs.load(), 1);
  port::CloseThread(firstThread);
  port::CloseThread(secondThread);
}

TEST(ThreadTest, StartAcceptsANullIdPlace) {
  ThreadProbe probe;
  port::ThreadHandle thread = port::StartThread(&RecordIdAndWait, &probe, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(port::WaitThread(thread, 10000));
  EXPECT_EQ(probe.runs.load(), 1);
  port::CloseThread(thread);
}

TEST(ThreadTest, EndStateAndTimedWait) {
  ScopedEvent release;
  ThreadProbe probe;
  probe.release = release.get();
  port::ThreadHandle thread = port::StartThread(&RecordIdAndWait, &probe, nullptr);
  ASSERT_NE(thread, nullptr);

  EXPECT_FALSE(port::ThreadHasEnded(thread));
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(port::WaitThread(thread, 200));
  const int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 180);
  EXPECT_LT(elapsed, 3000);
  EXPECT_FALSE(port::ThreadHasEnded(thread));

  port::SignalEvent(release.get());
  EXPECT_TRUE(port::WaitThread(thread, port::kInfinite));
  EXPECT_TRUE(port::ThreadHasEnded(thread));
  // Waiting on an ended thread returns at once, however long the limit.
  EXPECT_TRUE(port::WaitThread(thread, 0));
  EXPECT_EQ(probe.runs.load(), 1);
  port::CloseThread(thread);
}

TEST(ThreadTest, TimedWaitReturnsWhenTheThreadEnds) {
  ScopedEvent release;
  ThreadProbe probe;
  probe.release = release.get();
  port::ThreadHandle thread = port::StartThread(&RecordIdAndWait, &probe, nullptr);
  ASSERT_NE(thread, nullptr);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port::SignalEvent(release.get());
  });
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(port::WaitThread(thread, 20000));
  EXPECT_LT(MsSince(start), 10000);
  releaser.join();
  port::CloseThread(thread);
}

TEST(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
  ScopedEvent release;
  ThreadProbe probe;
  probe.release = release.get();
  port::ThreadHandle thread = port::StartThread(&RecordIdAndWait, &probe, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return probe.seenId.load() != 0; }, 5000));
  port::CloseThread(thread);
  EXPECT_EQ(probe.runs.load(), 0);
  port::SignalEvent(release.get());
  EXPECT_TRUE(WaitUntil([&] { return probe.runs.load() == 1; }, 5000));
  // The thread's last steps after its procedure returned touch nothing of
  // this test; give them time to finish before the probe goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(ThreadTest, NullHandles) {
  EXPECT_TRUE(port::ThreadHasEnded(nullptr));
  EXPECT_TRUE(port::WaitThread(nullptr, 0));
  EXPECT_TRUE(port::WaitThread(nullptr, port::kInfinite));
  EXPECT_FALSE(port::TerminateThread(nullptr));
  port::CloseThread(nullptr);  // does nothing
}

TEST(ThreadTest, TerminateWhereThePlatformCan) {
  ScopedEvent release;
  ThreadProbe probe;
  probe.release = release.get();
  port::ThreadHandle thread = port::StartThread(&RecordIdAndWait, &probe, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return probe.seenId.load() != 0; }, 5000));
#ifdef _WIN32
  EXPECT_TRUE(port::TerminateThread(thread));
  EXPECT_TRUE(port::WaitThread(thread, 5000));
  EXPECT_TRUE(port::ThreadHasEnded(thread));
  EXPECT_EQ(probe.runs.load(), 0) << "a terminated thread went on";
#else
  // No way to end a thread from outside: nothing happens to it.
  EXPECT_FALSE(port::TerminateThread(thread));
  EXPECT_FALSE(port::WaitThread(thread, 100));
  EXPECT_FALSE(port::ThreadHasEnded(thread));
  port::SignalEvent(release.get());
  EXPECT_TRUE(port::WaitThread(thread, 10000));
  EXPECT_EQ(probe.runs.load(), 1);
#endif
  port::CloseThread(thread);
}

// ---- Owned re-entrant mutex ------------------------------------------------

// A thread that takes the mutex on request and reports when it holds it.
class Contender {
 public:
  explicit Contender(port::OwnedMutex* mutex) : mutex_(mutex) {}
  ~Contender() {
    giveBack_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Blocks in Lock on its own thread; gives the mutex back once told to.
  void StartLocking() {
    thread_ = std::thread([this] {
      mutex_->Lock();
      holds_ = true;
      while (!giveBack_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      unlocked_ = mutex_->Unlock();
      holds_ = false;
    });
  }
  bool Holds() const { return holds_; }
  bool WaitHolds(int limitMs) {
    return WaitUntil([this] { return holds_.load(); }, limitMs);
  }
  // Lets it unlock and end; true when its Unlock succeeded.
  bool GiveBack() {
    giveBack_ = true;
    thread_.join();
    return unlocked_;
  }

 private:
  port::OwnedMutex* mutex_;
  std::thread thread_;
  std::atomic<bool> holds_{false};
  std::atomic<bool> giveBack_{false};
  std::atomic<bool> unlocked_{false};
};

TEST(OwnedMutexTest, OwnerReentersAndMustUnlockOncePerTake) {
  port::OwnedMutex mutex;
  mutex.Lock();
  mutex.Lock();
  Contender other(&mutex);
  other.StartLocking();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other.Holds()) << "taken from its owner";

  EXPECT_TRUE(mutex.Unlock());
  // One take is left: the other thread must still be kept out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(other.Holds()) << "released after one unlock of two takes";

  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(other.WaitHolds(5000)) << "not released after the second unlock";
  // The owner gave up both takes; a third unlock is not its own.
  EXPECT_FALSE(mutex.Unlock());
  EXPECT_TRUE(other.GiveBack());
}

TEST(OwnedMutexTest, NonOwnerUnlockFailsAndLeavesItHeld) {
  port::OwnedMutex mutex;
  mutex.Lock();
  bool strangerUnlocked = true;
  std::thread stranger([&] { strangerUnlocked = mutex.Unlock(); });
  stranger.join();
  EXPECT_FALSE(strangerUnlocked);

  Contender other(&mutex);
  other.StartLocking();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(other.Holds()) << "a stranger's unlock released the mutex";

  // Still exactly one take by the owner.
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(other.WaitHolds(5000));
  EXPECT_FALSE(mutex.Unlock());
  EXPECT_TRUE(other.GiveBack());
}

TEST(OwnedMutexTest, UnlockOfAnUnheldMutexFails) {
  port::OwnedMutex mutex;
  EXPECT_FALSE(mutex.Unlock());
  mutex.Lock();
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
}

TEST(OwnedMutexTest, TakerOfAMutexLeftByAnEndedThreadHoldsIt) {
  port::OwnedMutex mutex;
  std::thread leaver([&] { mutex.Lock(); });  // ends holding it
  leaver.join();
  mutex.Lock();  // must not hang
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
  // Usable as normal afterwards, by another thread too.
  Contender other(&mutex);
  other.StartLocking();
  EXPECT_TRUE(other.WaitHolds(5000));
  EXPECT_TRUE(other.GiveBack());
}

TEST(OwnedMutexTest, KeepsThreadsOut) {
  port::OwnedMutex mutex;
  int64_t counter = 0;  // deliberately plain: the mutex alone guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        mutex.Lock();
        mutex.Lock();
        ++counter;
        mutex.Unlock();
        mutex.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 2000);
}

TEST(OwnedMutexTest, HeldByCurrentThreadAnswersForTheCallerOnly) {
  port::OwnedMutex mutex;
  EXPECT_FALSE(mutex.HeldByCurrentThread());
  mutex.Lock();
  mutex.Lock();
  EXPECT_TRUE(mutex.HeldByCurrentThread());
  bool strangerHolds = true;
  std::thread stranger([&] { strangerHolds = mutex.HeldByCurrentThread(); });
  stranger.join();
  EXPECT_FALSE(strangerHolds);
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(mutex.HeldByCurrentThread()) << "one take is left";
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.HeldByCurrentThread());

  // A holder that ended holding it: not this thread's, until it takes it.
  std::thread leaver([&] { mutex.Lock(); });
  leaver.join();
  EXPECT_FALSE(mutex.HeldByCurrentThread());
  mutex.Lock();
  EXPECT_TRUE(mutex.HeldByCurrentThread());
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.HeldByCurrentThread());
}

// ---- Critical section ------------------------------------------------------

TEST(CriticalSectionTest, KeepsThreadsOut) {
  port::CriticalSection section;
  int64_t counter = 0;  // deliberately plain: the section alone guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        section.Enter();
        ++counter;
        section.Leave();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 20000);
}

// Holds long enough that every waiter gives up spinning and sleeps: each must
// be woken by a Leave, none may get in while the section is held.
TEST(CriticalSectionTest, SleepingWaitersAreWokenOneAfterAnother) {
  port::CriticalSection section;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  section.Enter();
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&] {
      section.Enter();
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++entered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next one sleeps too
      inside.fetch_sub(1);
      section.Leave();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(entered.load(), 0) << "a waiter got in while the section was held";
  section.Leave();
  EXPECT_TRUE(WaitUntil([&] { return entered.load() == 3; }, 10000)) << "a sleeper was not woken";
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Free again: an uncontended take does not block.
  section.Enter();
  section.Leave();
}

// Short and long holds mixed, so that takes go through every path: the free
// word, the spin that finds it free, and the sleep.
TEST(CriticalSectionTest, MixedHoldsKeepThreadsOut) {
  port::CriticalSection section;
  int64_t counter = 0;  // deliberately plain: the section alone guards it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        section.Enter();
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        if ((i + t) % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        inside.fetch_sub(1);
        section.Leave();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 400);
  EXPECT_EQ(overlaps.load(), 0);
}

// ---- Odds and ends ---------------------------------------------------------

// Debug builds stop at a broken rule; the others do not even evaluate it.
TEST(DebugAssertTest, StopsAtABrokenRuleOnlyInDebugBuilds) {
  int evaluations = 0;
  DIDIROVU_ASSERT(++evaluations > 0);
#if !defined(NDEBUG)
  EXPECT_EQ(1, evaluations);
  EXPECT_DEATH(DIDIROVU_ASSERT(evaluations == 2), "DIDIROVU_ASSERT failed: evaluations == 2");
#else
  EXPECT_EQ(0, evaluations);
#endif
}

TEST(ThreadKeyTest, EachThreadSeesItsOwnValue) {
  port::ThreadKey key = 0;
  ASSERT_TRUE(port::CreateThreadKey(&key));
  EXPECT_EQ(nullptr, port::GetThreadValue(key));  // unset: null
  int mine = 0;
  port::SetThreadValue(key, &mine);
  int theirs = 0;
  void* seenBefore = &theirs;
  void* seenAfter = nullptr;
  std::thread other([&] {
    seenBefore = port::GetThreadValue(key);
    port::SetThreadValue(key, &theirs);
    seenAfter = port::GetThreadValue(key);
  });
  other.join();
  EXPECT_EQ(nullptr, seenBefore);  // a new thread starts with none
  EXPECT_EQ(&theirs, seenAfter);
  EXPECT_EQ(&mine, port::GetThreadValue(key));  // untouched by the other thread
  port::SetThreadValue(key, nullptr);
  port::DeleteThreadKey(key);
}

// ---- On the heap -----------------------------------------------------------

// The locks live inside heap objects (a queue, a room client), which plain
// operator new places where the platform's heap puts them: on 32-bit
// Windows 8-byte aligned, although the compiler may promise more. A lock
// that declared more alignment than that would be under-aligned there.
template <typename T>
void ExpectHeapCopiesAlignedAsDeclared(const char* name) {
  std::vector<std::unique_ptr<T>> objects;
  uintptr_t misplaced = 0;
  // Blocks of one size follow each other in the heap; enough of them
  // cover every placement the heap makes.
  for (int i = 0; i < 64; ++i) {
    objects.emplace_back(new T);
    const uintptr_t address = reinterpret_cast<uintptr_t>(objects.back().get());
    if (address % alignof(T) != 0) misplaced = address;
  }
  EXPECT_EQ(misplaced, 0u) << name << " declares " << alignof(T)
                           << "-byte alignment; the heap placed one at " << misplaced;
}

TEST(HeapPlacementTest, LocksAreNoMoreAlignedThanTheHeapPlacesThem) {
  ExpectHeapCopiesAlignedAsDeclared<port::OwnedMutex>("OwnedMutex");
  ExpectHeapCopiesAlignedAsDeclared<port::CriticalSection>("CriticalSection");
}

TEST(MonotonicClockTest, AdvancesWithASleepAndNeverGoesBack) {
  const int64_t start = port::MonotonicMs();
  int64_t last = start;
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = port::MonotonicMs();
    ASSERT_GE(now, last);
    last = now;
  }
  port::SleepMs(50);
  const int64_t elapsed = port::MonotonicMs() - start;
  // The tick may be coarse (Windows counts in steps of 10-16 ms).
  EXPECT_GE(elapsed, 50 - 16);
  EXPECT_LT(elapsed, 5000);
}

TEST(SleepTest, SleepsAtLeastItsTime) {
  const Clock::time_point start = Clock::now();
  port::SleepMs(100);
  const int64_t elapsed = MsSince(start);
  // A little slack below for the coarser system tick on some platforms.
  EXPECT_GE(elapsed, 95);
  EXPECT_LT(elapsed, 3000);
}

TEST(PostNoticeTest, ReachesTheWindow) {
  NoticeProbe probe;
  port::PostNotice(probe.Window(), NoticeProbe::kMessage, 3, -7);
  port::PostNotice(nullptr, NoticeProbe::kMessage, 5, 5);  // goes nowhere
  port::PostNotice(probe.Window(), NoticeProbe::kMessage, 4, 9);
  Notice notice{};
  ASSERT_TRUE(probe.Next(&notice, 5000));
  EXPECT_EQ(notice.message, NoticeProbe::kMessage);
  EXPECT_EQ(notice.code, 3u);
  EXPECT_EQ(notice.value, -7);
  ASSERT_TRUE(probe.Next(&notice, 5000));
  EXPECT_EQ(notice.code, 4u);
  EXPECT_EQ(notice.value, 9);
  EXPECT_FALSE(probe.Next(&notice, 100));
}

}  // namespace
