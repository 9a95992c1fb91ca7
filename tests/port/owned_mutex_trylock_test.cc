// port::OwnedMutex::TryLock: takes the mutex only when that needs no wait.
#include <gtest/gtest.h>

#include <thread>

#include "port/port.h"

namespace {

bool TryFromAnotherThread(port::OwnedMutex* mutex, bool unlockAfter) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex->TryLock();
    if (taken && unlockAfter) mutex->Unlock();
  });
  other.join();
  return taken;
}

TEST(OwnedMutexTryLockTest, TakesAFreeMutexAndReentersItsOwn) {
  port::OwnedMutex mutex;
  ASSERT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.TryLock());  // the holder, once more
  EXPECT_FALSE(TryFromAnotherThread(&mutex, true));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(TryFromAnotherThread(&mutex, true));  // one take still held
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
  EXPECT_TRUE(TryFromAnotherThread(&mutex, true));
}

TEST(OwnedMutexTryLockTest, TakesAMutexLeftByAnEndedThread) {
  port::OwnedMutex mutex;
  EXPECT_TRUE(TryFromAnotherThread(&mutex, false));  // ends holding it
  ASSERT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
}

}  // namespace
