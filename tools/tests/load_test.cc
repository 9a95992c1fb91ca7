// Many members at once: 50 room clients in 5 rooms exchange 20,000 payloads
// through the module, the transport and the server, and every member gets
// each payload of its room's others exactly once, in order per lane.
// Bounded in count; the time limit is ctest's, and nothing here is timed.
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/roomd/RoomServer.h"

namespace {

const int kRooms = 5;
const int kPerRoom = 10;
const int kPerLane = 200;  // each member sends 2 * kPerLane payloads
const int64_t kLoginWaitMs = 20000;
// One deadline for both waits, the one for everyone to be listed and the one for the payloads to
// arrive.
const auto kDeliveryLimit = std::chrono::minutes(5);

// Each room has its own block of a thousand: member 7 of room 2 is 3007. Subtracting the id of
// member 0 gives the index back, which holds while kPerRoom is at most 1000.
int32_t UserIdOf(int room, int member) { return 1000 * (room + 1) + member; }

// Copied to and from the payload as raw bytes, eight in all. That works because sender and
// receiver are in the same process and share its layout.
struct Tag {
  int32_t sender;
  int32_t seq;
};

// One member and what it has received, checked as it arrives.
class LoadMember {
 public:
  LoadMember(uint16_t port, int room, int index)
      : room_(room), index_(index), client_("127.0.0.1", port) {
    // Set before any login, so no payload can arrive without a handler. It captures this, so a
    // LoadMember must stay at its address; the test holds each by unique_ptr.
    client_.SetPayloadHandler(
        [this](int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
          OnPayload(code, payload, length, senderId);
        });
  }

  bool Login(std::string* error) {
    return client_.Login(room_ + 1, UserIdOf(room_, index_), "member " + std::to_string(index_),
                         kLoginWaitMs, error);
  }

  // The same number goes out on both lanes, so each lane counts from 0 to kPerLane - 1 by itself.
  // A failed send is counted and the run goes on.
  void SendOne(int seq) {
    const Tag tag{UserIdOf(room_, index_), seq};
    if (client_.SendControl(&tag, sizeof tag) != 1) sendFailures_.fetch_add(1);
    if (client_.SendData(&tag, sizeof tag) != 1) sendFailures_.fetch_add(1);
  }

  int received() const { return received_.load(); }
  int faults() const { return faults_.load() + sendFailures_.load(); }
  std::string firstFault() {
    std::lock_guard<std::mutex> hold(mutex_);
    return firstFault_;
  }
  // True when every other member's lanes ran to the end.
  bool Complete() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int lane = 0; lane < 2; ++lane) {
      for (int other = 0; other < kPerRoom; ++other) {
        // A member gets nothing from itself, so its own entry stays 0 and is skipped.
        if (other != index_ && next_[lane][other] != kPerLane) return false;
      }
    }
    return true;
  }
  HostRoomClient& client() { return client_; }

 private:
  // Takes mutex_, which is not recursive, so it must not be called with the lock held. That is why
  // the end of OnPayload records its fault directly.
  void Fault(const std::string& what) {
    faults_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);
    if (firstFault_.empty()) firstFault_ = what;
  }

  void OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId) {
    // Counts faulty payloads too, so the test's wait for the expected number ends even when some
    // are wrong; faults() tells them apart.
    received_.fetch_add(1);
    Tag tag{};
    if (length != sizeof tag) return Fault("payload of " + std::to_string(length) + " bytes");
    memcpy(&tag, payload, sizeof tag);
    // In room 2 a sender of 3007 gives 3007 - 3000 = 7. The range check below must come before
    // this is used as an index into next_.
    const int other = senderId - UserIdOf(room_, 0);
    if (tag.sender != senderId || other < 0 || other >= kPerRoom || other == index_) {
      return Fault("sender " + std::to_string(senderId) + " tagged " + std::to_string(tag.sender));
    }
    const int lane = code == EVT_CTRL_PAYLOAD ? 0 : 1;
    std::lock_guard<std::mutex> hold(mutex_);
    int& expected = next_[lane][other];
    if (tag.seq != expected && firstFault_.empty()) {
      firstFault_ = "lane " + std::to_string(lane) + " from " + std::to_string(senderId) +
                    ": got " + std::to_string(tag.seq) + ", expected " + std::to_string(expected);
    }
    if (tag.seq != expected) faults_.fetch_add(1);
    // Follows what came, so one gap is one fault: expecting 5 and getting 7 counts once, then 8 is
    // expected. A repeated 5 also counts once, and 6 is expected again.
    expected = tag.seq + 1;
  }

  const int room_;
  const int index_;
  std::atomic<int> received_{0};
  std::atomic<int> faults_{0};
  std::atomic<int> sendFailures_{0};
  std::mutex mutex_;
  int next_[2][kPerRoom] = {};
  std::string firstFault_;
  HostRoomClient client_;  // last: destroyed first
};

TEST(LoadTest, FiftyMembersInFiveRoomsExchangeTwentyThousandPayloads) {
  roomd::RoomServer::Options options;
  // Declared before the server, so it outlives the callback that counts into it.
  std::atomic<int> drops{0};
  options.log = [&drops](const std::string& line) {
    if (line.find("dropped") != std::string::npos) drops.fetch_add(1);
  };
  roomd::RoomServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  std::vector<std::unique_ptr<LoadMember>> members;
  for (int room = 0; room < kRooms; ++room) {
    for (int index = 0; index < kPerRoom; ++index) {
      members.push_back(std::make_unique<LoadMember>(server.port(), room, index));
      ASSERT_TRUE(members.back()->Login(&error)) << error;
    }
  }
  // Everyone knows everyone in its room before the first payload.
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryLimit;
  for (auto& member : members) {
    // The list includes the member itself, hence kPerRoom and not one less.
    while (member->client().Members().size() != static_cast<size_t>(kPerRoom)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "members never all joined";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One sending thread per room, taking its members in turn.
  std::vector<std::thread> senders;
  for (int room = 0; room < kRooms; ++room) {
    // The room is captured by value, as the loop variable changes while the thread runs. The
    // vector is no longer altered, so the threads can share it.
    senders.emplace_back([&members, room] {
      for (int seq = 0; seq < kPerLane; ++seq) {
        for (int index = 0; index < kPerRoom; ++index) {
          members[static_cast<size_t>(room * kPerRoom + index)]->SendOne(seq);
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  // 2 lanes * 200 payloads * 9 others = 3600 for each member.
  const int expectedEach = 2 * kPerLane * (kPerRoom - 1);
  for (auto& member : members) {
    // Running out of time is not a failure here; the counts checked below name the members that
    // came short.
    while (member->received() < expectedEach && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Logging out in parallel; a late duplicate would arrive meanwhile.
  std::vector<std::thread> leavers;
  for (auto& member : members) leavers.emplace_back([&member] { member->client().Logout(); });
  for (std::thread& leaver : leavers) leaver.join();
  server.Stop();

  long delivered = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    LoadMember& member = *members[i];
    delivered += member.received();
    // Equality, where the wait above only needed at least this many, so a duplicate delivery fails
    // here.
    EXPECT_EQ(member.received(), expectedEach) << "member " << i;
    EXPECT_EQ(member.faults(), 0) << "member " << i << ": " << member.firstFault();
    EXPECT_TRUE(member.Complete()) << "member " << i;
    RoomNoticeRecord notice{};
    // Empties the queue of notices; none of them may report a lost link, even after the logout.
    while (member.client().NextNotice(&notice, 0)) {
      EXPECT_NE(notice.code, static_cast<uintptr_t>(NOTIFY_DISCONNECTED)) << "member " << i;
    }
  }
  EXPECT_EQ(drops.load(), 0) << "the server dropped connections";
  // 20,000 sent, and with nine receivers for each, 180,000 delivered when all is well.
  printf("%d payloads sent, %ld delivered\n", kRooms * kPerRoom * 2 * kPerLane, delivered);
}

}  // namespace
