// Destroying a room client without Logout, during a login and online.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/room/RoomLoginTest.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

// ---- Destruction without Logout ------------------------------------------------------

class DestructionTest : public RoomLoginTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(DestructionTest, EndsPromptlyAndClosesTheLink) {
#if defined(__linux__)
  const int threadsBefore = SettledThreads();
#endif
  if (GetParam().online) {
    LogIn({{1, "one"}});
  } else {
    ASSERT_EQ(1, StartLogin());
    ASSERT_TRUE(transport_.WaitForSends(1, kPromptMs));  // waiting for the reply now
  }
  transport_.Flush();
  const size_t sends = transport_.Sent().size();
  const Clock::time_point start = Clock::now();
  room_.reset();
  EXPECT_LT(SecondsSince(start), 4.0);  // far less than the 8 s reply wait
  EXPECT_EQ(sends, transport_.Sent().size());
  // Online, destruction closes the link; logging in, the failing handshake.
  EXPECT_EQ(1, transport_.CloseCount());
  EXPECT_EQ(1, transport_.ConnectCount());
  EXPECT_TRUE(LaterNotices().empty());
#if defined(__linux__)
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore));
#endif
}

INSTANTIATE_TEST_SUITE_P(States, DestructionTest,
                         ::testing::Values(RunningCase{"LoggingIn", false},
                                           RunningCase{"Online", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
