// RoomClientTest: one room client (CRoomCs itself, so that tests can read its
// state) with a ScriptedRoom, a RecordingSink and a NoticeProbe, and the
// steps most room tests are made of: start a login, log in, hand a packet to
// the client, read the table and the notices.
//
// A suite derives its own fixture from it (RoomLoginTest, RoomInboundTest),
// so that the test names stay the suite's own.
#ifndef DIDIROVU_TESTS_TESTING_ROOMCLIENTFIXTURE_H_
#define DIDIROVU_TESTS_TESTING_ROOMCLIENTFIXTURE_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"

using Members = std::vector<std::pair<int32_t, std::string>>;
using NoticeList = std::vector<std::pair<uintptr_t, intptr_t>>;

// The login the fixture makes unless told otherwise.
const int32_t kRoomId = 0x0A0B0C0D;
const int32_t kLinkId = 4711;
const int32_t kOwnId = -5;
// Long enough for anything that should happen at once, even under Wine or a
// sanitizer on a loaded machine.
const int kPromptMs = 5000;
// How long to listen for a notice that must not come.
const int kQuietMs = 200;

class RoomClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room_.reset(new CRoomCs);
    room_->Initialize(&transport_, &sink_, probe_.Window(), NoticeProbe::kMessage);
    transport_.SetAckLeave(true);
    sink_.SetHook([this](const ReceivedPayload& payload) {
      std::function<void(const ReceivedPayload&)> hook;
      {
        std::lock_guard<std::mutex> hold(hookMutex_);
        hook = hook_;
      }
      if (hook) hook(payload);
    });
  }

  void TearDown() override {
    transport_.Flush();
    room_.reset();
  }

  // Runs inside OnPayload, on the lane's worker, after the payload was
  // recorded.
  void SetPayloadHook(std::function<void(const ReceivedPayload&)> hook) {
    std::lock_guard<std::mutex> hold(hookMutex_);
    hook_ = std::move(hook);
  }

  int32_t StartLogin(int32_t roomId = kRoomId, int32_t linkId = kLinkId, int32_t userId = kOwnId,
                     const char* name = "ann") {
    const UserInfo identity(userId, name);
    return room_->Login(roomId, linkId, &identity);
  }

  void ExpectLoggedIn() {
    Notice notice;
    ASSERT_TRUE(probe_.Next(&notice, kPromptMs));
    ASSERT_EQ(static_cast<uintptr_t>(NOTIFY_LOGGED_IN), notice.code);
    ASSERT_EQ(STATE_ONLINE, room_->GetState());
  }

  // Logs in with a reply listing `members` and waits for the outcome.
  void LogIn(const Members& members) {
    transport_.SetAutoReply(MakeReply(members));
    ASSERT_EQ(1, StartLogin());
    ExpectLoggedIn();
  }

  // Hands one packet to the room client as the transport would, from a heap
  // block of exactly its length so that any read past it is caught.
  void Receive(const std::vector<uint8_t>& packet) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size() + (packet.empty() ? 1 : 0)]);
    if (!packet.empty()) memcpy(exact.get(), packet.data(), packet.size());
    room_->OnReceive(exact.get(), static_cast<uint32_t>(packet.size()), 0, 0);
  }

  // The table under its lock, checking that every entry's key matches its
  // record and that Find places it where it stands.
  Members TableContents() {
    Members members;
    CUserTable* table = room_->LockUserTable();
    for (int32_t i = 0; i < table->GetCount(); ++i) {
      const UserEntry* entry = table->GetAt(i);
      EXPECT_EQ(entry->userId, entry->info->userId);
      int32_t position = -1;
      EXPECT_EQ(1, table->Find(entry->userId, &position));
      EXPECT_EQ(i, position);
      members.emplace_back(entry->userId, entry->info->name.GetString());
    }
    EXPECT_EQ(1, room_->UnlockUserTable());
    return members;
  }

  // The next `count` notices, each awaited up to `waitMs`.
  NoticeList NextNotices(size_t count, int waitMs = kPromptMs) {
    NoticeList notices;
    Notice notice;
    while (notices.size() < count && probe_.Next(&notice, waitMs)) {
      EXPECT_EQ(NoticeProbe::kMessage, notice.message);
      notices.emplace_back(notice.code, notice.value);
    }
    return notices;
  }

  // Notices that arrive until none has come for kQuietMs.
  NoticeList LaterNotices() {
    NoticeList notices;
    for (const Notice& notice : probe_.Collect(kQuietMs)) {
      notices.emplace_back(notice.code, notice.value);
    }
    return notices;
  }

  ScriptedRoom transport_;
  RecordingSink sink_;
  NoticeProbe probe_;
  std::mutex hookMutex_;
  std::function<void(const ReceivedPayload&)> hook_;
  std::unique_ptr<CRoomCs> room_;
};

#endif  // DIDIROVU_TESTS_TESTING_ROOMCLIENTFIXTURE_H_
