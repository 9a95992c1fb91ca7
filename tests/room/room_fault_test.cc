// Faults of the link and of the room, one table: whatever goes wrong, every
// login ends in a defined state (idle after Logout, and the next Login works)
// with exactly one outcome notice, within its time limits, leaking nothing.
//
// Outcome notices per login: NOTIFY_LOGGED_IN or NOTIFY_DISCONNECTED, once.
// A link lost after NOTIFY_LOGGED_IN adds exactly one NOTIFY_DISCONNECTED.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"
#include "gtest/gtest.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

// An interval in milliseconds, both ends included.
struct Window {
  int64_t minMs;
  int64_t maxMs;
};

// Quick steps: generous, since sanitizers and Wine are slow, yet well below
// the 3.1 s and 8 s limits, so that a wait that ran out by mistake shows.
const Window kQuick{0, 2900};
// The login reply's 8000 ms wait, measured from Login.
const Window kReplyWait{7900, 14000};
// The logout's 31 sleeps of 100 ms for an acknowledgement that never comes.
const Window kAckWait{3000, 6000};

const uintptr_t kIn = NOTIFY_LOGGED_IN;
const uintptr_t kOut = NOTIFY_DISCONNECTED;
using Outcomes = std::vector<uintptr_t>;

// What one row does beyond its plan, once the login is online.
enum class Traffic {
  kNone,
  kEcho,      // one payload each way on both lanes, answered by the room
  kFlood,     // payloads and joins from both delivery threads at once
  kLoseOnce,  // the link is lost while online
  kLoseTwice,
};

// Where a random moment falls (CloseFault::kAfter* plus the delay).
enum class RandomPhase { kAfterConnect, kAfterRequest, kOnline };

struct FaultCase {
  std::string name;
  FaultPlan plan;
  // The outcome notices of the faulty login, in order; one of these.
  std::vector<Outcomes> allowed;
  Window outcomeWindow;  // from Login to the first outcome notice
  Window logoutWindow;
  Traffic traffic = Traffic::kNone;
  int deliveryThreads = 1;
  // What the row's control echo send returns (its data send returns 1).
  int32_t controlSendResult = 1;
  // Log in again straight from the closed state, letting Login log out.
  bool loginAgainFromClosed = false;
  // Random moments: this many room clients side by side, each this many
  // logins; zero for a scripted row.
  int randomClients = 0;
  int randomLogins = 0;
};

// Names the row in test output.
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

FaultCase Row(const std::string& name, std::vector<Outcomes> allowed, Window outcome, Window logout,
              const std::function<void(FaultCase*)>& setUp = nullptr) {
  FaultCase row;
  row.name = name;
  row.allowed = std::move(allowed);
  row.outcomeWindow = outcome;
  row.logoutWindow = logout;
  if (setUp) setUp(&row);
  return row;
}

std::vector<FaultCase> FaultCases() {
  const Outcomes loggedIn = {kIn};
  const Outcomes failed = {kOut};
  const Outcomes lostOnline = {kIn, kOut};
  return {
      Row("ConnectRefused", {failed}, kQuick, kQuick,
          [](FaultCase* c) { c->plan.refuseConnect = true; }),
      Row("RequestSendRefused", {failed}, kQuick, kQuick,
          [](FaultCase* c) { c->plan.refuseSendNumber = 1; }),
      // Sends: 1 request, 2 control payload, 3 data payload, 4 logout.
      Row("FirstPayloadSendRefused", {loggedIn}, kQuick, kQuick,
          [](FaultCase* c) {
            c->plan.refuseSendNumber = 2;
            c->traffic = Traffic::kEcho;
            c->controlSendResult = 0;
          }),
      Row("LeaveSendRefused", {loggedIn}, kQuick, kAckWait,
          [](FaultCase* c) {
            c->plan.refuseSendNumber = 4;
            c->traffic = Traffic::kEcho;
          }),
      Row("ReplyNever", {failed}, kReplyWait, kQuick,
          [](FaultCase* c) { c->plan.reply = ReplyFault::kNever; }),
      // The reply only comes as the handshake closes the link after its
      // wait; the next login, started straight from closed, must not read it.
      Row("ReplyLateThenLoginFromClosed", {failed}, kReplyWait, kQuick,
          [](FaultCase* c) {
            c->plan.reply = ReplyFault::kAtClose;
            c->loginAgainFromClosed = true;
          }),
      Row("ReplyTwice", {loggedIn}, kQuick, kQuick,
          [](FaultCase* c) {
            c->plan.reply = ReplyFault::kTwice;
            c->traffic = Traffic::kEcho;
          }),
      Row("LeaveAckNever", {loggedIn}, kQuick, kAckWait,
          [](FaultCase* c) { c->plan.ack = AckFault::kNever; }),
      Row("LeaveAckTwice", {loggedIn}, kQuick, kQuick,
          [](FaultCase* c) {
            c->plan.ack = AckFault::kTwice;
            c->traffic = Traffic::kEcho;
          }),
      Row("LinkLostDuringConnect", {failed}, kQuick, kQuick,
          [](FaultCase* c) { c->plan.close = CloseFault::kDuringConnect; }),
      // Lost while the handshake waits (half a second after the request, so
      // surely waiting): the loss wakes it and it fails at once.
      Row("LinkLostDuringReplyWait", {failed}, kQuick, kQuick,
          [](FaultCase* c) {
            c->plan.close = CloseFault::kBeforeReply;
            c->plan.closeDelay = std::chrono::milliseconds(500);
          }),
      Row("LinkLostRacingReply", {failed, lostOnline}, kQuick, kQuick,
          [](FaultCase* c) { c->plan.close = CloseFault::kWithReply; }),
      Row("LinkLostOnline", {lostOnline}, kQuick, kQuick,
          [](FaultCase* c) { c->traffic = Traffic::kLoseOnce; }),
      Row("LinkLostTwiceOnline", {lostOnline}, kQuick, kQuick,
          [](FaultCase* c) { c->traffic = Traffic::kLoseTwice; }),
      // Lost as the logout request leaves: no acknowledgement can come.
      Row("LinkLostDuringLogoutWait", {lostOnline}, kQuick, kAckWait,
          [](FaultCase* c) {
            c->plan.close = CloseFault::kAtLeave;
            c->plan.ack = AckFault::kNever;
          }),
      Row("TwoReceiveThreadsAtOnce", {loggedIn}, kQuick, kQuick,
          [](FaultCase* c) {
            c->deliveryThreads = 2;
            c->traffic = Traffic::kFlood;
          }),
      Row("LinkLostAtRandomMoments", {failed, lostOnline}, kQuick, kQuick,
          [](FaultCase* c) {
#ifdef _WIN32
            // Under Wine every event, wait and posted message goes through
            // the one wineserver process; six clients side by side on a
            // loaded two-core machine starved logins past the stop bound.
            c->randomClients = 3;
            c->randomLogins = 16;
#else
            c->randomClients = 6;
            c->randomLogins = 12;
#endif
          }),
  };
}

// One room client with its collaborators, as a host would hold it.
struct Host {
  explicit Host(int deliveryThreads)
      : transport(ScriptedRoom::StrictLink(deliveryThreads)), room(new CRoomCs) {
    room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
  }

  NoticeProbe probe;
  RecordingSink sink;
  ScriptedRoom transport{ScriptedRoom::StrictLink()};
  std::unique_ptr<CRoomCs> room;  // last: destroyed before what it borrows
};

// Collects what went wrong, so that side-by-side clients report from their
// own threads and the test asserts on its own.
class Problems {
 public:
  explicit Problems(std::string where) : where_(std::move(where)) {}
  void Add(const std::string& what) { list_.push_back(where_ + ": " + what); }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::string where_;
  std::vector<std::string> list_;
};

std::string Describe(const Outcomes& outcomes) {
  std::ostringstream text;
  text << "[";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    text << (i ? " " : "") << (outcomes[i] == kIn ? "LOGGED_IN" : "DISCONNECTED");
  }
  text << "]";
  return text.str();
}

void CheckWindow(Problems* problems, const char* what, int64_t ms, Window window) {
  if (ms < window.minMs || ms > window.maxMs) {
    problems->Add(std::string(what) + " took " + std::to_string(ms) + " ms, outside [" +
                  std::to_string(window.minMs) + ", " + std::to_string(window.maxMs) + "]");
  }
}

// Waits for the next outcome notice, keeping it in `seen`; 0 when none came.
uintptr_t NextOutcome(NoticeProbe* probe, int timeoutMs, Outcomes* seen) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    Notice notice;
    if (left <= 0 || !probe->Next(&notice, static_cast<int>(left))) return 0;
    if (notice.code == kIn || notice.code == kOut) {
      seen->push_back(notice.code);
      return notice.code;
    }
  }
}

void CollectOutcomes(NoticeProbe* probe, Outcomes* seen) {
  for (const Notice& notice : probe->Collect(150)) {
    if (notice.code == kIn || notice.code == kOut) seen->push_back(notice.code);
  }
}

std::vector<int32_t> TableIds(CRoomCs* room) {
  std::vector<int32_t> ids;
  CUserTable* table = room->LockUserTable();
  for (int32_t i = 0; i < table->GetCount(); ++i) ids.push_back(table->GetAt(i)->userId);
  room->UnlockUserTable();
  return ids;
}

// How many times each payload arrived on `code`'s lane.
std::map<std::string, int> Arrivals(RecordingSink* sink, int32_t code) {
  std::map<std::string, int> counts;
  for (const ReceivedPayload& payload : sink->ReceivedWithCode(code)) ++counts[payload.bytes];
  return counts;
}

const UserInfo kMe(5, "ann");
const int32_t kRoomId = 31;
const int32_t kLinkId = 7;

// The traffic of an online login; checks what arrived.
void RunTraffic(Host* host, const FaultCase& row, Problems* problems) {
  CRoomCs* room = host->room.get();
  switch (row.traffic) {
    case Traffic::kNone:
      return;
    case Traffic::kEcho: {
      const int32_t control = room->SendCtrlPayload("ctrl-1", 6, 0);
      const int32_t data = room->SendDataPayload("data-1", 6, 0);
      if (control != row.controlSendResult)
        problems->Add("control send gave " + std::to_string(control));
      if (data != 1) problems->Add("data send gave " + std::to_string(data));
      // The room echoes what it took, once; a refused send reaches nobody.
      std::map<std::string, int> expectedControl, expectedData;
      if (control) expectedControl["ctrl-1"] = 1;
      if (data) expectedData["data-1"] = 1;
      const size_t expected = expectedControl.size() + expectedData.size();
      if (!host->sink.WaitForCount(expected, 5000)) problems->Add("echoes did not arrive");
      if (!host->transport.WaitIdle(5000)) problems->Add("transport did not settle");
      if (Arrivals(&host->sink, EVT_CTRL_PAYLOAD) != expectedControl) {
        problems->Add("control lane did not deliver its echo exactly once");
      }
      if (Arrivals(&host->sink, EVT_DATA_PAYLOAD) != expectedData) {
        problems->Add("data lane did not deliver its echo exactly once");
      }
      return;
    }
    case Traffic::kFlood: {
      const int kEach = 200;
      const int kJoins = 20;
      for (int i = 0; i < kEach; ++i) {
        host->transport.Deliver(MakePacket(wire::MSG_CTRL_PAYLOAD, 9, "c" + std::to_string(i)));
        host->transport.Deliver(MakePacket(wire::MSG_DATA_PAYLOAD, 9, "d" + std::to_string(i)));
        if (i < kJoins) host->transport.Deliver(MakeJoin(100 + i, "m" + std::to_string(i)));
      }
      if (!host->sink.WaitForCount(2 * kEach, 10000)) problems->Add("flood did not arrive");
      if (!host->transport.WaitIdle(5000)) problems->Add("transport did not settle");
      for (int32_t code : {EVT_CTRL_PAYLOAD, EVT_DATA_PAYLOAD}) {
        const auto arrivals = Arrivals(&host->sink, code);
        const std::string prefix = code == EVT_CTRL_PAYLOAD ? "c" : "d";
        int once = 0;
        for (int i = 0; i < kEach; ++i) {
          const auto found = arrivals.find(prefix + std::to_string(i));
          if (found != arrivals.end() && found->second == 1) ++once;
        }
        if (once != kEach || arrivals.size() != static_cast<size_t>(kEach)) {
          problems->Add("lane " + std::to_string(code) + ": " + std::to_string(once) + " of " +
                        std::to_string(kEach) + " payloads arrived exactly once");
        }
      }
      // The joins go through the control lane too; let it finish them.
      const size_t members = row.plan.members.size() + kJoins;
      if (!WaitUntil([&] { return TableIds(room).size() == members; }, 5000)) {
        problems->Add("table holds " + std::to_string(TableIds(room).size()) + " members, not " +
                      std::to_string(members));
      }
      return;
    }
    case Traffic::kLoseOnce:
    case Traffic::kLoseTwice:
      host->transport.LoseLink();
      if (row.traffic == Traffic::kLoseTwice) {
        host->transport.LoseLink(std::chrono::microseconds(0), true);
      }
      if (!host->transport.WaitIdle(5000)) problems->Add("loss was not delivered");
      if (host->transport.LossesDelivered() != (row.traffic == Traffic::kLoseTwice ? 2 : 1)) {
        problems->Add("losses delivered: " + std::to_string(host->transport.LossesDelivered()));
      }
      return;
  }
}

// After Logout: idle, an empty table, no link left open.
void CheckIdle(Host* host, Problems* problems) {
  if (host->room->GetState() != STATE_IDLE) {
    problems->Add("state " + std::to_string(host->room->GetState()) + " after Logout");
  }
  if (!TableIds(host->room.get()).empty()) problems->Add("table not empty after Logout");
  if (host->transport.LinkOpen()) problems->Add("link left open after Logout");
}

// One login under `plan`: its outcome, traffic and logout. Returns the
// outcome notices seen.
Outcomes RunFaultyLogin(Host* host, const FaultCase& row, const FaultPlan& plan, bool loseOnline,
                        std::chrono::microseconds loseDelay, const std::string& tag,
                        Problems* problems) {
  host->transport.SetPlan(plan);
  Outcomes seen;
  const Clock::time_point loginStart = Clock::now();
  if (host->room->Login(kRoomId, kLinkId, &kMe) != 1) {
    problems->Add("Login refused");
    return seen;
  }
  const uintptr_t outcome = NextOutcome(&host->probe, 20000, &seen);
  if (outcome == 0) {
    problems->Add("no outcome notice within 20 s");
    return seen;
  }
  CheckWindow(problems, "outcome", MsSince(loginStart), row.outcomeWindow);
  if (outcome == kIn) {
    // Exactly the reply's members, however many replies came.
    std::vector<int32_t> members;
    for (const auto& member : plan.members) members.push_back(member.first);
    if (TableIds(host->room.get()) != members) problems->Add("table is not the reply's members");
    RunTraffic(host, row, problems);
    if (loseOnline) {
      for (int i = 0; i < 20; ++i) {
        host->transport.Deliver(MakePacket(wire::MSG_DATA_PAYLOAD, 9, tag + std::to_string(i)));
      }
      host->transport.LoseLink(loseDelay);
    }
  }
  // Every scheduled loss has landed (or found its link gone) before Logout.
  if (!host->transport.WaitIdle(15000)) problems->Add("transport did not settle before Logout");
  if (row.loginAgainFromClosed) return seen;

  const Clock::time_point logoutStart = Clock::now();
  host->room->Logout();
  CheckWindow(problems, "Logout", MsSince(logoutStart), row.logoutWindow);
  CheckIdle(host, problems);
  CollectOutcomes(&host->probe, &seen);
  return seen;
}

// The next login, with nothing wrong, works and sees only its own reply.
void RunHealthyLogin(Host* host, Problems* problems) {
  FaultPlan healthy;
  healthy.members = {{7, "fresh"}};
  host->transport.SetPlan(healthy);
  Outcomes seen;
  const Clock::time_point loginStart = Clock::now();
  if (host->room->Login(kRoomId, kLinkId, &kMe) != 1) {
    problems->Add("the next Login was refused");
    return;
  }
  if (NextOutcome(&host->probe, 10000, &seen) != kIn) {
    problems->Add("the next login did not log in: " + Describe(seen));
  }
  CheckWindow(problems, "next login", MsSince(loginStart), kQuick);
  if (TableIds(host->room.get()) != std::vector<int32_t>{7}) {
    problems->Add("the next login's table is not exactly its own reply");
  }
  const Clock::time_point logoutStart = Clock::now();
  host->room->Logout();
  CheckWindow(problems, "next Logout", MsSince(logoutStart), kQuick);
  CheckIdle(host, problems);
  CollectOutcomes(&host->probe, &seen);
  if (seen != Outcomes{kIn}) problems->Add("the next login's outcomes: " + Describe(seen));
}

bool Allowed(const FaultCase& row, const Outcomes& seen) {
  return std::find(row.allowed.begin(), row.allowed.end(), seen) != row.allowed.end();
}

// The random row's moments come from this seed unless DIDIROVU_FAULT_SEED
// gives another: a run's inputs then depend on the commit alone, and other
// seeds are tried on purpose, by hand or in a soak.
const uint32_t kDefaultFaultSeed = 2024061701u;

uint32_t SeedFromEnvironment() {
  const char* text = getenv("DIDIROVU_FAULT_SEED");
  if (text != nullptr && *text != '\0') return static_cast<uint32_t>(strtoul(text, nullptr, 10));
  return kDefaultFaultSeed;
}

// Losses at random moments, from Connect to well after the login, on
// several room clients side by side.
void RunRandomMoments(const FaultCase& row) {
  const uint32_t seed = SeedFromEnvironment();
  std::cout << "fault seed " << seed << " (DIDIROVU_FAULT_SEED=" << seed << " repeats it)\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));

  std::vector<std::vector<std::string>> reports(row.randomClients);
  std::vector<std::vector<int>> phases(row.randomClients, std::vector<int>(3, 0));
  std::vector<std::thread> clients;
  for (int c = 0; c < row.randomClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(seed + static_cast<uint32_t>(c));
      Host host(1 + c % 2);
      Problems problems("client " + std::to_string(c));
      for (int login = 0; login < row.randomLogins; ++login) {
        FaultPlan plan;
        const RandomPhase phase = static_cast<RandomPhase>(random() % 3);
        const std::chrono::microseconds delay(random() % 2000);
        bool loseOnline = false;
        if (phase == RandomPhase::kAfterConnect) {
          plan.close = CloseFault::kAfterConnectIn;
          plan.closeDelay = delay;
        } else if (phase == RandomPhase::kAfterRequest) {
          plan.close = CloseFault::kAfterRequestIn;
          plan.closeDelay = delay;
        } else {
          loseOnline = true;
        }
        ++phases[c][static_cast<int>(phase)];
        Problems attempt("client " + std::to_string(c) + " login " + std::to_string(login) +
                         " phase " + std::to_string(static_cast<int>(phase)) + " delay " +
                         std::to_string(delay.count()) + " us");
        const std::string tag = "login" + std::to_string(login) + "-";
        const Outcomes seen = RunFaultyLogin(&host, row, plan, loseOnline, delay, tag, &attempt);
        // A loss scheduled once online always follows the login.
        const bool expected = loseOnline ? seen == Outcomes{kIn, kOut} : Allowed(row, seen);
        if (!expected) attempt.Add("outcome notices " + Describe(seen));
        if (host.transport.LossesDelivered() != login + 1) {
          attempt.Add("losses delivered so far: " +
                      std::to_string(host.transport.LossesDelivered()));
        }
        for (const std::string& problem : attempt.List()) problems.Add(problem);
      }
      // At most once, even for the payloads that the losses cut off.
      for (const auto& arrival : Arrivals(&host.sink, EVT_DATA_PAYLOAD)) {
        if (arrival.second != 1) {
          problems.Add("payload " + arrival.first + " arrived " + std::to_string(arrival.second) +
                       " times");
        }
      }
      RunHealthyLogin(&host, &problems);
      reports[c] = problems.List();
    });
  }
  for (std::thread& client : clients) client.join();

  for (const std::vector<std::string>& report : reports) {
    for (const std::string& problem : report) ADD_FAILURE() << problem << " (seed " << seed << ")";
  }
  int total[3] = {0, 0, 0};
  for (const std::vector<int>& counts : phases) {
    for (int i = 0; i < 3; ++i) total[i] += counts[i];
  }
  std::cout << "losses injected: after Connect " << total[0] << ", after the request " << total[1]
            << ", online " << total[2] << "\n";
}

class RoomFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RoomFaultTest, EndsIdleWithOneOutcomeAndLogsInAgain) {
  const FaultCase& row = GetParam();
  if (row.randomClients > 0) {
    RunRandomMoments(row);
    return;
  }
  Host host(row.deliveryThreads);
  Problems problems(row.name);
  const Outcomes seen = RunFaultyLogin(&host, row, row.plan, false, {}, "", &problems);
  if (!Allowed(row, seen)) problems.Add("outcome notices " + Describe(seen));
  RunHealthyLogin(&host, &problems);
  for (const std::string& problem : problems.List()) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Faults, RoomFaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return info.param.name;
                         });

}  // namespace
