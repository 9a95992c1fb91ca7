// Over the shipped TCP transport and a real room server: a host whose
// receiver logs out, or logs in again, on the notice that a full lane posts
// gets its call back at once, on whichever thread that receiver runs (on
// POSIX the transport's io thread, inside the receive that found the lane
// full; on Windows the window's thread), and the next login works.
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "DIDiroVu.h"
#include "DIDiroVu/TcpRoomTransport.h"
#include "gtest/gtest.h"
#include "port/port.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/Timing.h"
#include "tools/roomd/RoomServer.h"

namespace {

const int kWaitMs = 30000;
const int32_t kRoom = 9;
// Far below the workers' stop bound (81 waits of 100 ms), which is what a
// call that waited on its own thread used to take.
const int64_t kPromptMs = 1000;

// Holds the first payload until opened, as a host too slow for its room.
class StallingSink : public IRoomEventSink {
 public:
  explicit StallingSink(bool stall) : open_(!stall) {}
  int32_t OnPayload(int32_t, const uint8_t*, uint32_t, int32_t, int32_t) override {
    stalled_.store(true);
    while (!open_.load()) port::SleepMs(2);
    return 1;
  }
  void Open() { open_.store(true); }
  bool Stalled() const { return stalled_.load(); }

 private:
  std::atomic<bool> open_;
  std::atomic<bool> stalled_{false};
};

// One member as a host runs it: the module's factory, the shipped transport
// and a notice probe.
struct Member {
  Member(uint16_t port, int32_t id, bool stall)
      : userId(id), transport("127.0.0.1", port), sink(stall), room(nullptr, &Destroy) {}

  static void Destroy(IUI_RoomCs* room) { CZQ_ManagerCs::IO_DestroyInstance(room); }

  void Create() {
    room.reset(CZQ_ManagerCs::IO_CreateInstance());
    ASSERT_NE(nullptr, room);
    room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
  }
  int32_t StartLogin() {
    const UserInfo identity(userId, CString(("member" + std::to_string(userId)).c_str()));
    return room->Login(kRoom, userId, &identity);
  }
  int32_t TableCount() {
    const int32_t count = room->LockUserTable()->GetCount();
    room->UnlockUserTable();
    return count;
  }

  const int32_t userId;
  TcpRoomTransport transport;
  StallingSink sink;
  NoticeProbe probe;
  std::unique_ptr<IUI_RoomCs, void (*)(IUI_RoomCs*)> room;
};

enum class ReceiverCall { kLogout, kLogin };

struct ReceiverCase {
  const char* label;
  ReceiverCall call;
};

void PrintTo(const ReceiverCase& param, std::ostream* os) { *os << param.label; }

class NoticeReceiverTest : public ::testing::TestWithParam<ReceiverCase> {
 protected:
  void SetUp() override {
    roomd::RoomServer::Options options;
    options.log = [](const std::string&) {};
    options.ioThreads = 2;
    server_.reset(new roomd::RoomServer(options));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<roomd::RoomServer> server_;
};

TEST_P(NoticeReceiverTest, ACallFromTheFullLanesNoticeReturnsAtOnce) {
  Member slow(server_->port(), 1, true);
  Member sender(server_->port(), 2, false);
  ASSERT_NO_FATAL_FAILURE(slow.Create());
  ASSERT_NO_FATAL_FAILURE(sender.Create());

  std::atomic<bool> called{false};
  std::atomic<int64_t> callMs{-1};
  std::atomic<int32_t> loginResult{-1};
  const ReceiverCall call = GetParam().call;
  IUI_RoomCs* room = slow.room.get();
  StallingSink* sink = &slow.sink;
  Member* member = &slow;
  slow.probe.SetReceiver([&, room, sink, member, call](const Notice& notice) {
    if (notice.code != NOTIFY_DISCONNECTED || called.load()) return;
    sink->Open();  // the host catches up, then leaves
    const Clock::time_point start = Clock::now();
    if (call == ReceiverCall::kLogout) {
      room->Logout();
    } else {
      loginResult.store(member->StartLogin());
    }
    callMs.store(MsSince(start));
    called.store(true);
  });

  ASSERT_EQ(1, slow.StartLogin());
  ASSERT_TRUE(slow.probe.WaitFor(NOTIFY_LOGGED_IN, kWaitMs));
  ASSERT_EQ(1, sender.StartLogin());
  ASSERT_TRUE(sender.probe.WaitFor(NOTIFY_LOGGED_IN, kWaitMs));

  // The room sends the slow member more than its data lane may hold.
  const std::string payload(64 * 1024, 'x');
  const Clock::time_point start = Clock::now();
  while (!called.load() && MsSince(start) < kWaitMs) {
    if (sender.room->SendDataPayload(payload.data(), static_cast<uint32_t>(payload.size()), 0) ==
        0) {
      port::SleepMs(1);
    }
  }
  ASSERT_TRUE(called.load()) << "the data lane never filled";
  RecordProperty("call_ms", static_cast<int>(callMs.load()));
  EXPECT_TRUE(slow.sink.Stalled());
  EXPECT_GE(callMs.load(), 0);
  EXPECT_LT(callMs.load(), kPromptMs);

  if (call == ReceiverCall::kLogin) {
    EXPECT_EQ(1, loginResult.load());
  } else {
    EXPECT_EQ(0, slow.TableCount());
    ASSERT_EQ(1, slow.StartLogin());
  }
  // The next login works: online again, with the sender in the table.
  ASSERT_TRUE(slow.probe.WaitFor(NOTIFY_LOGGED_IN, kWaitMs));
  EXPECT_EQ(2, slow.TableCount());

  slow.room->Logout();
  sender.room->Logout();
  EXPECT_EQ(0, slow.TableCount());
}

INSTANTIATE_TEST_SUITE_P(Calls, NoticeReceiverTest,
                         ::testing::Values(ReceiverCase{"Logout", ReceiverCall::kLogout},
                                           ReceiverCase{"Login", ReceiverCall::kLogin}),
                         [](const ::testing::TestParamInfo<ReceiverCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
