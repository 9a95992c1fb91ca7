// The login suites' fixture and helpers. The handshake, Login's refusals,
// Logout from every state and destruction each have a file of their own
// (login_*_test.cc, logout_test.cc), built together into room_login_test.
#ifndef DIDIROVU_TESTS_ROOM_ROOMLOGINTEST_H_
#define DIDIROVU_TESTS_ROOM_ROOMLOGINTEST_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/RoomClientFixture.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Threads.h"
#include "wire/Protocol.h"
#include "xml/Markup.h"

using Clock = std::chrono::steady_clock;

// The handshake's reply wait is 8 s; with the slack that shared machines,
// Wine and sanitizers need on the upper side.
const double kReplyWaitLow = 7.9;
const double kReplyWaitHigh = 14.0;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Once the request is out, the handshake enters its reply wait within
// microseconds; a change of state before that fails the login at once
// instead. Nothing shows the wait from outside, so give it ample time.
inline void LetTheReplyWaitBegin() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// A reply packet holding `document` (with its NUL).
inline std::vector<uint8_t> ReplyWith(const std::string& document) {
  return MakePacket(wire::MSG_JOIN_REPLY, 0, document, true);
}

// A one-way signal between a test and a payload hook; shared, so that it
// outlives whichever of the two finishes first.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool WaitFor(int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Sets a signal when the scope ends, however it ends.
class SetOnExit {
 public:
  explicit SetOnExit(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  ~SetOnExit() { signal_->Set(); }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  std::shared_ptr<Signal> signal_;
};

// The canonical text of a document, for comparing documents whatever their
// form on the wire.
inline std::string Canonical(const std::string& text, bool* wellFormed) {
  CMarkup document;
  *wellFormed = document.SetDoc(text.data(), text.size());
  return document.GetDoc().GetString();
}

// A login that is running: online, or still waiting for the reply.
struct RunningCase {
  const char* label;
  bool online;  // otherwise still waiting for the reply
};

inline void PrintTo(const RunningCase& param, std::ostream* os) { *os << param.label; }

class RoomLoginTest : public RoomClientTest {
 protected:
  // Both lanes deliver: a payload down each arrives, with the login's room.
  void ExpectLanesWork(const std::string& tag, int32_t roomId = kRoomId) {
    const size_t before = sink_.Received().size();
    Receive(MakePacket(wire::MSG_CTRL_PAYLOAD, 1, "control " + tag));
    Receive(MakePacket(wire::MSG_DATA_PAYLOAD, 1, "data " + tag));
    ASSERT_TRUE(sink_.WaitForCount(before + 2, kPromptMs)) << tag;
    std::vector<ReceivedPayload> arrived = sink_.Received();
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(2u, arrived.size());
    std::sort(arrived.begin(), arrived.end(),
              [](const ReceivedPayload& a, const ReceivedPayload& b) { return a.code < b.code; });
    EXPECT_EQ(EVT_CTRL_PAYLOAD, arrived[0].code);
    EXPECT_EQ("control " + tag, arrived[0].bytes);
    EXPECT_EQ(EVT_DATA_PAYLOAD, arrived[1].code);
    EXPECT_EQ("data " + tag, arrived[1].bytes);
    for (const ReceivedPayload& payload : arrived) EXPECT_EQ(roomId, payload.roomId);
  }
};

#endif  // DIDIROVU_TESTS_ROOM_ROOMLOGINTEST_H_
