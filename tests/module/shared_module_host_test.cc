// A host that knows only the public headers, linked to the shared module
// (libDIDiroVu.so, or DIDiroVu.dll under Wine): one whole login, a payload
// each way, the member table and a logout, through the exported factory.
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"
#include "gtest/gtest.h"
#include "tests/testing/NoticeProbe.h"

namespace {

// Builds a 16-byte header followed by the payload: byte 0 holds the header size, byte 1 the type,
// bytes 8 to 11 the user id with its low byte first, and the rest stay zero. Packet(10, 9, "from
// zed") is 24 bytes long with bytes[8] == 9.
std::vector<uint8_t> Packet(uint8_t type, int32_t userId, const std::string& payload) {
  std::vector<uint8_t> bytes(16 + payload.size(), 0);
  bytes[0] = 16;
  bytes[1] = type;
  for (int i = 0; i < 4; ++i)
    bytes[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(userId) >> (8 * i));
  memcpy(bytes.data() + 16, payload.data(), payload.size());
  return bytes;
}

// A room on the far side of the transport: answers the login and the
// logout, and delivers from a thread of its own as a network would.
class LoopbackRoom : public IRoomTransport {
 public:
  LoopbackRoom() : thread_([this] { Deliver(); }) {}
  ~LoopbackRoom() {
    {
      // The inner scope gives the mutex back before the join. Deliver needs it to wake from its
      // wait, so joining while holding it would hang.
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  int32_t Connect(IRoomTransportSink* sink, int32_t, int32_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sink_ = sink;
    return 1;
  }
  // Owns `packet` on entry, so it copies the bytes before freeing them. Replies are only queued
  // here and go out on the Deliver thread, so the client is not called back from inside its own
  // send.
  int32_t Send(uint8_t* packet, uint32_t length, int32_t, int32_t, int32_t) override {
    const std::vector<uint8_t> bytes(packet, packet + length);
    ::operator delete(packet);
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(bytes);
    if (bytes[1] == 1) {  // login request
      // Lists user 9 before user 4, while the test expects 4 at index 0, so a table kept in
      // arrival order would fail.
      const std::string reply =
          "<root><server><user name=\"zed\" userid=\"9\"/><user name=\"me\" userid=\"4\"/>"
          "</server></root>";
      // The extra byte is the string's terminating null, sent as part of the payload.
      pending_.push_back(Packet(2, 0, std::string(reply.c_str(), reply.size() + 1)));
    } else if (bytes[1] == 11) {  // a control payload: member 9 answers on the data lane
      pending_.push_back(Packet(10, 9, "from zed"));
    } else if (bytes[1] == 3) {  // logout request
      pending_.push_back(Packet(4, 0, ""));
    }
    changed_.notify_all();
    return 1;
  }
  void Close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closes_;
    sink_ = nullptr;
  }

  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  int Closes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closes_;
  }

 private:
  // Holds the mutex except while waiting. The mutex is not recursive, so OnReceive must not call
  // Send, Connect or Close on this thread.
  void Deliver() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
      // Checked before the queue, so packets still pending at destruction are dropped.
      if (stopping_) return;
      std::vector<uint8_t> packet = pending_.front();
      pending_.pop_front();
      // Delivered under the lock, so Close never races a delivery: once it
      // has returned, the room client hears nothing more.
      if (sink_ != nullptr)
        sink_->OnReceive(packet.data(), static_cast<uint32_t>(packet.size()), 0, 0);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  IRoomTransportSink* sink_ = nullptr;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<std::vector<uint8_t>> sent_;
  int closes_ = 0;
  bool stopping_ = false;
  // Declared last because members are initialised in this order: Deliver starts at once and uses
  // the mutex, condition and queue above.
  std::thread thread_;
};

class Payloads : public IRoomEventSink {
 public:
  // Records each payload as "code:roomId:userId:text", copying the bytes so that nothing refers to
  // `payload` after the return.
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.push_back(std::to_string(code) + ":" + std::to_string(roomId) + ":" +
                        std::to_string(userId) + ":" +
                        std::string(reinterpret_cast<const char*>(payload), length));
    changed_.notify_all();
    return 1;
  }
  // Counts payloads that arrived before the call too, since the condition is tested before
  // sleeping. Returns false if fewer than `count` have come after ten seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return received_.size() >= count; });
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
};

TEST(SharedModuleHost, LogsInReceivesSendsAndLogsOut) {
  LoopbackRoom room;
  Payloads payloads;
  NoticeProbe window;
  IUI_RoomCs* client = CZQ_ManagerCs::IO_CreateInstance();
  ASSERT_NE(client, nullptr);
  client->Initialize(&room, &payloads, window.Window(), NoticeProbe::kMessage);

  const UserInfo me(4, "me");
  ASSERT_EQ(client->Login(77, 5, &me), 1);
  Notice notice;
  // The login reply arrives on the room's thread, so the table is read only after this notice.
  ASSERT_TRUE(window.Next(&notice, 10000));
  EXPECT_EQ(notice.message, NoticeProbe::kMessage);
  EXPECT_EQ(notice.code, static_cast<uintptr_t>(NOTIFY_LOGGED_IN));

  CUserTable* table = client->LockUserTable();
  ASSERT_EQ(table->GetCount(), 2);
  EXPECT_EQ(table->GetAt(0)->userId, 4);
  EXPECT_STREQ(table->GetAt(0)->info->name.GetString(), "me");
  EXPECT_EQ(table->GetAt(1)->userId, 9);
  EXPECT_STREQ(table->GetAt(1)->info->name.GetString(), "zed");
  // Starts at a value that is no index, so the check for 1 shows that Find stored the position.
  int32_t position = -1;
  EXPECT_NE(table->Find(9, &position), 0);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(client->UnlockUserTable(), 1);

  EXPECT_EQ(client->SendCtrlPayload("hi", 2, 3), 1);
  ASSERT_TRUE(payloads.WaitFor(1));
  EXPECT_EQ(payloads.Received()[0], "56:77:9:from zed");

  client->Logout();
  // Checked without waiting: Logout must have closed the transport by the time it returns.
  EXPECT_EQ(room.Closes(), 1);
  const std::vector<std::vector<uint8_t>> sent = room.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][1], 1);  // the login request
  EXPECT_EQ(sent[1][1], 11);
  // 16 header bytes plus the two of "hi"; the logout request below is a bare header.
  EXPECT_EQ(sent[1].size(), 18u);
  EXPECT_EQ(sent[2][1], 3);
  EXPECT_EQ(sent[2].size(), 16u);
  table = client->LockUserTable();
  EXPECT_EQ(table->GetCount(), 0);
  client->UnlockUserTable();
  CZQ_ManagerCs::IO_DestroyInstance(client);
}

}  // namespace
