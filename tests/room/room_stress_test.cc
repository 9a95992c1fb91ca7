// Stress: two transport threads of the test's own flood a room client with
// packets of every type, malformed ones included, and now and then report
// the link lost, while the host logs in and out 200 times and reads the
// table. Nothing may be delivered outside a login, every payload must arrive
// intact with its login's room, every login must end in exactly one outcome
// notice, and each Logout must leave the room client idle and empty. The
// sanitizer builds add what they see: races, leaks, reads past a packet.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu/RoomCodes.h"
#include "port/port.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"

namespace {

const int kCycles = 200;
// Member ids stay in a small range so that joins and leaves meet.
const uint32_t kIdRange = 32;
// Far above anything a healthy login needs, even one that waits out its
// 8 s reply wait after a lost link.
const int kOutcomeWaitMs = 30000;
// A code of the test's own, posted to the window after each cycle: every
// notice before it belongs to that cycle.
const uintptr_t kCycleEnd = 1000;

// Small fast generator, one per thread.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  uint32_t Below(uint32_t bound) { return Next() % bound; }

 private:
  uint32_t state_;
};

// The bytes a flooded payload of `length` bytes carries, so that the sink
// can tell an intact one from a torn or misplaced copy.
uint8_t PatternByte(uint32_t length, uint32_t at) {
  return static_cast<uint8_t>(length * 7 + at * 13 + 1);
}

bool TableIsConsistent(const CUserTable* table) {
  for (int32_t i = 0; i < table->GetCount(); ++i) {
    const UserEntry* entry = table->GetAt(i);
    if (entry == nullptr || entry->info == nullptr || entry->userId != entry->info->userId) {
      return false;
    }
    if (i > 0 && table->GetAt(i - 1)->userId >= entry->userId) return false;
    int32_t position = -1;
    if (!table->Find(entry->userId, &position) || position != i) return false;
  }
  return true;
}

class CheckingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t) override {
    if (loggedOut.load() != 0) late.fetch_add(1);
    if (roomId != expectedRoom.load()) wrongRoom.fetch_add(1);
    if (code == EVT_CTRL_PAYLOAD) {
      control.fetch_add(1);
    } else if (code == EVT_DATA_PAYLOAD) {
      data.fetch_add(1);
    } else {
      wrongCode.fetch_add(1);
    }
    for (uint32_t i = 0; i < length; ++i) {
      if (payload[i] != PatternByte(length, i)) {
        corrupt.fetch_add(1);
        break;
      }
    }
    // Now and then read the table from inside the callback, as a host may.
    if (room != nullptr && (calls.fetch_add(1) & 15) == 0) {
      if (!TableIsConsistent(room->LockUserTable())) inconsistent.fetch_add(1);
      if (room->UnlockUserTable() != 1) inconsistent.fetch_add(1);
    }
    return 1;
  }

  CRoomCs* room = nullptr;
  std::atomic<int> loggedOut{1};  // set from Logout's return to the next Login
  std::atomic<int32_t> expectedRoom{-1};
  std::atomic<long> calls{0};
  std::atomic<long> late{0};
  std::atomic<long> wrongRoom{0};
  std::atomic<long> wrongCode{0};
  std::atomic<long> corrupt{0};
  std::atomic<long> inconsistent{0};
  std::atomic<long> control{0};
  std::atomic<long> data{0};
};

// One flooded packet: mostly well formed, of every type, some malformed.
std::vector<uint8_t> FloodPacket(Random* random) {
  const uint32_t kind = random->Below(100);
  const int32_t member = static_cast<int32_t>(random->Below(kIdRange));
  if (kind < 50) {  // a payload on either lane, its offset anywhere from 16 to 40
    const uint8_t msgType = kind < 30 ? wire::MSG_DATA_PAYLOAD : wire::MSG_CTRL_PAYLOAD;
    const uint8_t headerSize = static_cast<uint8_t>(16 + random->Below(25));
    const uint32_t length = random->Below(kind % 10 == 0 ? 6000 : 200);
    std::vector<uint8_t> packet = MakePacket(msgType, member, "");
    packet.resize(headerSize + length, 0xEE);
    packet[0] = headerSize;
    for (uint32_t i = 0; i < length; ++i) packet[headerSize + i] = PatternByte(length, i);
    return packet;
  }
  if (kind < 65) {
    if (kind % 5 == 0) return MakePacket(wire::MSG_JOIN, member, "<root><user", true);
    return MakeJoin(member, "m" + std::to_string(member));
  }
  if (kind < 80) {
    return MakePacket(kind % 2 == 0 ? wire::MSG_LEAVE : wire::MSG_MEMBER_GONE, member, "");
  }
  if (kind < 85) {
    std::vector<std::pair<int32_t, std::string>> members;
    for (uint32_t i = random->Below(4); i > 0; --i) {
      members.emplace_back(static_cast<int32_t>(random->Below(kIdRange)), "r");
    }
    if (kind == 84) return MakePacket(wire::MSG_JOIN_REPLY, 0, "<root><server>", true);
    return MakeReply(members);
  }
  if (kind < 90) return MakePacket(wire::MSG_LEAVE_ACK, 0, "");
  if (kind < 95) {
    const uint8_t unknown[] = {0, 5, 6, 7, 8, 9, 13, 77, 255};
    return MakePacket(unknown[random->Below(sizeof(unknown))], member, "<root/>", true);
  }
  // Malformed: shorter than a header, or an offset past the end.
  std::vector<uint8_t> packet = MakePacket(static_cast<uint8_t>(random->Below(14)), member,
                                           std::string(random->Below(8), 'z'));
  if (kind < 97) {
    packet.resize(random->Below(16));
  } else {
    const uint32_t pastEnd = static_cast<uint32_t>(packet.size()) + 1 + random->Below(200);
    packet[0] = static_cast<uint8_t>(pastEnd > 255 ? 255 : pastEnd);
  }
  return packet;
}

struct Flooder {
  std::atomic<long> packets{0};
  std::atomic<long> losses{0};
};

// Calls the room client directly, as a transport's threads do, until told
// to stop. Each packet sits in a heap block of exactly its length.
void Flood(CRoomCs* room, uint32_t seed, const std::atomic<bool>* stop, Flooder* counts) {
  Random random(seed);
  while (!stop->load()) {
    for (int burst = 0; burst < 32; ++burst) {
      const std::vector<uint8_t> packet = FloodPacket(&random);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.empty() ? 1 : packet.size()]);
      if (!packet.empty()) memcpy(exact.get(), packet.data(), packet.size());
      room->OnReceive(exact.get(), static_cast<uint32_t>(packet.size()), 0, 0);
      counts->packets.fetch_add(1);
    }
    // Rarely, and only for a login that is up: a lost link during the
    // handshake would cost its full reply wait.
    if (random.Below(150) == 0 && room->GetState() == STATE_ONLINE) {
      room->OnClose(0);
      counts->losses.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The notices of one cycle must read: DISCONNECTED alone (the login
// failed), or LOGGED_IN, membership notices, and at most one DISCONNECTED
// (the link lost), after which at most one membership notice (the packet
// the control loop was handling) may follow.
std::string CheckCycleNotices(const std::vector<Notice>& notices, bool* loggedIn) {
  *loggedIn = false;
  if (notices.empty()) return "no outcome notice";
  if (notices[0].code == NOTIFY_DISCONNECTED) {
    return notices.size() == 1 ? "" : "notices after a failed login";
  }
  if (notices[0].code != NOTIFY_LOGGED_IN) return "first notice is not the outcome";
  *loggedIn = true;
  int disconnects = 0;
  int afterDisconnect = 0;
  for (size_t i = 1; i < notices.size(); ++i) {
    const uintptr_t code = notices[i].code;
    if (code == NOTIFY_DISCONNECTED) {
      ++disconnects;
    } else if (code == NOTIFY_USER_JOINED || code == NOTIFY_USER_LEFT) {
      if (disconnects > 0) ++afterDisconnect;
      if (notices[i].value < 0 || notices[i].value >= static_cast<intptr_t>(kIdRange)) {
        return "member notice for an id nobody sent";
      }
    } else {
      return "unexpected notice " + std::to_string(code);
    }
  }
  if (disconnects > 1) return "more than one NOTIFY_DISCONNECTED";
  if (afterDisconnect > 1) return "membership handled after the link was lost";
  return "";
}

TEST(RoomStressTest, FloodedLoginsAndLogoutsStayConsistent) {
  ScriptedRoom transport;
  transport.SetAutoReply(MakeReply({{3, "three"}, {1, "one"}, {2, "two"}}));
  transport.SetAckLeave(true);
  CheckingSink sink;
  NoticeProbe probe;
  std::unique_ptr<CRoomCs> room(new CRoomCs);
  sink.room = room.get();
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);

  std::atomic<bool> stop{false};
  Flooder counts[2];
  std::thread flooders[2];
  for (int i = 0; i < 2; ++i) {
    flooders[i] = std::thread(Flood, room.get(), 17u + static_cast<uint32_t>(i), &stop, &counts[i]);
  }

  int loggedInCycles = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int32_t roomId = 1000 + cycle;
    sink.expectedRoom.store(roomId);
    sink.loggedOut.store(0);
    const UserInfo identity(cycle, "host");
    ASSERT_EQ(1, room->Login(roomId, cycle, &identity));

    // Wait for the outcome; the notices are kept for the cycle's check.
    std::vector<Notice> notices;
    Notice notice;
    ASSERT_TRUE(probe.Next(&notice, kOutcomeWaitMs)) << "no outcome";
    notices.push_back(notice);

    if (notice.code == NOTIFY_LOGGED_IN) {
      for (int read = 0; read < 3; ++read) {
        EXPECT_TRUE(TableIsConsistent(room->LockUserTable()));
        EXPECT_EQ(1, room->UnlockUserTable());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const uint8_t bytes[] = {1, 2, 3};
      room->SendCtrlPayload(bytes, sizeof(bytes), cycle);
      room->SendDataPayload(bytes, sizeof(bytes), cycle);
    }

    room->Logout();
    sink.loggedOut.store(1);
    ASSERT_EQ(STATE_IDLE, room->GetState());
    CUserTable* table = room->LockUserTable();
    EXPECT_EQ(0, table->GetCount());
    EXPECT_EQ(1, room->UnlockUserTable());

    port::PostNotice(probe.Window(), NoticeProbe::kMessage, kCycleEnd, cycle);
    for (;;) {
      ASSERT_TRUE(probe.Next(&notice, kOutcomeWaitMs)) << "cycle end lost";
      if (notice.code == kCycleEnd) break;
      notices.push_back(notice);
    }
    ASSERT_EQ(static_cast<intptr_t>(cycle), notice.value);
    bool loggedIn = false;
    const std::string problem = CheckCycleNotices(notices, &loggedIn);
    ASSERT_EQ("", problem);
    if (loggedIn) ++loggedInCycles;
  }

  stop.store(true);
  for (std::thread& flooder : flooders) flooder.join();
  transport.Flush();
  room.reset();

  EXPECT_EQ(0, sink.late.load()) << "payloads delivered after Logout returned";
  EXPECT_EQ(0, sink.wrongRoom.load());
  EXPECT_EQ(0, sink.wrongCode.load());
  EXPECT_EQ(0, sink.corrupt.load());
  EXPECT_EQ(0, sink.inconsistent.load());
  // The flood reached both lanes, and most logins got through it.
  EXPECT_GT(sink.control.load(), 0);
  EXPECT_GT(sink.data.load(), 0);
  EXPECT_GE(loggedInCycles, kCycles / 2);
  EXPECT_GT(counts[0].packets.load() + counts[1].packets.load(), 10 * kCycles);
  // Every Login connected once; each request and each leave went out whole.
  EXPECT_EQ(kCycles, transport.ConnectCount());
  EXPECT_EQ(static_cast<size_t>(kCycles), transport.SentOfType(wire::MSG_JOIN).size());
  ::testing::Test::RecordProperty(
      "flooded", std::to_string(counts[0].packets.load() + counts[1].packets.load()));
  ::testing::Test::RecordProperty("lost_links",
                                  std::to_string(counts[0].losses + counts[1].losses));
  ::testing::Test::RecordProperty("logged_in", std::to_string(loggedInCycles));
}

}  // namespace
