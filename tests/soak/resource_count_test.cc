// Many logins and logouts leave the process as they found it: the same
// number of threads and of open handles (Windows: GetProcessHandleCount and a
// ToolHelp thread count; Linux: /proc/self/task and /proc/self/fd).
//
// The cycles mix the ways a login ends: online with traffic on both lanes,
// the link lost while online, Connect refused, the login request refused.
//
// The doubles here take no lock: a lock that allocates a kernel object the
// first time it is contended (as the threads library under MinGW does for
// std::mutex) would add a handle at some random cycle and blame the module.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// <tlhelp32.h> after <windows.h>: it needs its types.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include "DIDiroVu.h"
#include "gtest/gtest.h"
#include "room/RoomCs.h"
#include "tests/testing/ScriptedRoom.h"
#include "tests/testing/Threads.h"
#include "tests/testing/Timing.h"
#include "wire/Protocol.h"

namespace {

struct ResourceCounts {
  long threads = 0;
  long handles = 0;
};

#if defined(_WIN32)
// Open handles found by asking about every handle value in turn, for
// systems whose GetProcessHandleCount reports nothing (Wine answers 0). The
// lowest free value is handed out first, so the first 4096 values hold
// every handle of a process this small.
long ProbeHandles() {
  long count = 0;
  for (uintptr_t value = 4; value <= 4 * 4096; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

ResourceCounts CountResources() {
  ResourceCounts counts;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles != 0) {
    counts.handles = static_cast<long>(handles);
  } else {
    counts.handles = ProbeHandles();
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == self) ++counts.threads;
    }
    CloseHandle(snapshot);
  }
  return counts;
}
#else
// Open descriptors, less the listing's own.
long CountDescriptors() {
  const char* directory = "/proc/self/fd";
  DIR* listing = opendir(directory);
  if (listing == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count - 1;  // the listing's own
}

ResourceCounts CountResources() {
  ResourceCounts counts;
  counts.threads = LiveThreads();
  counts.handles = CountDescriptors();
  return counts;
}
#endif

class CountingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t, const uint8_t*, uint32_t, int32_t, int32_t) override {
    payloads_.fetch_add(1);
    return 1;
  }
  int Payloads() const { return payloads_.load(); }

 private:
  std::atomic<int> payloads_{0};
};

enum class CycleKind { kOnlineWithTraffic, kLostOnline, kConnectRefused, kRequestRefused };
const int kKinds = 4;

// Runs one login to its end and logs out; false when it did not go as planned.
bool RunCycle(CRoomCs* room, ScriptedRoom* transport, CountingSink* sink, CycleKind kind) {
  transport->SetRefusals(kind == CycleKind::kConnectRefused, kind == CycleKind::kRequestRefused);
  const UserInfo me(5, "ann");
  if (room->Login(31, 7, &me) != 1) return false;
  const bool expectOnline = kind == CycleKind::kOnlineWithTraffic || kind == CycleKind::kLostOnline;
  const RoomState expected = expectOnline ? STATE_ONLINE : STATE_CLOSED;
  bool ok = WaitUntil([&] { return room->GetState() == expected; }, 10000);
  if (ok && kind == CycleKind::kOnlineWithTraffic) {
    const int before = sink->Payloads();
    const std::string small = "small";
    const std::string big(5000, 'x');  // a block outside the pools
    ok = room->SendCtrlPayload(small.data(), static_cast<uint32_t>(small.size()), 0) == 1 &&
         room->SendDataPayload(small.data(), static_cast<uint32_t>(small.size()), 0) == 1 &&
         room->SendDataPayload(big.data(), static_cast<uint32_t>(big.size()), 0) == 1 &&
         WaitUntil([&] { return sink->Payloads() == before + 3; }, 5000);
  } else if (ok && kind == CycleKind::kLostOnline) {
    transport->LoseLink();
    ok = room->GetState() == STATE_CLOSED;
  }
  room->Logout();
  return ok && room->GetState() == STATE_IDLE;
}

TEST(ResourceCountTest, FiftyLoginCyclesLeaveThreadsAndHandlesAsTheyWere) {
  CountingSink sink;
  // A room that answers on the calling thread, inside the Send it answers
  // (the reply to the request, the acknowledgement to the logout, an echo
  // of each payload), and takes no lock.
  ScriptedRoom transport(ScriptedRoom::Inline());
  FaultPlan answers;
  answers.members = {{2, "bo"}};
  transport.SetPlan(answers);
  IUI_RoomCs* created = CZQ_ManagerCs::IO_CreateInstance();
  ASSERT_NE(created, nullptr);
  CRoomCs* room = static_cast<CRoomCs*>(created);
  // No window: the outcome is read from the state, and posting needs none.
  room->Initialize(&transport, &sink, nullptr, 0);

  // One cycle of each kind first, so that whatever the runtime creates once
  // (thread-local data, the system's own pools) is there before the count.
  for (int kind = 0; kind < kKinds; ++kind) {
    ASSERT_TRUE(RunCycle(room, &transport, &sink, static_cast<CycleKind>(kind)));
  }
  const ResourceCounts before = CountResources();
  ASSERT_GT(before.threads, 0);
  ASSERT_GT(before.handles, 0);

  const int kCycles = 50;
  int failed = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (!RunCycle(room, &transport, &sink, static_cast<CycleKind>(cycle % kKinds))) ++failed;
  }
  EXPECT_EQ(failed, 0);

  // A joined thread may leave the system's lists a moment after its handle
  // was closed: give the counts a bounded while to settle back.
  ResourceCounts after = CountResources();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((after.threads != before.threads || after.handles != before.handles) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = CountResources();
  }
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.handles, before.handles);
  std::cout << kCycles << " cycles: threads " << before.threads << " -> " << after.threads
            << ", handles " << before.handles << " -> " << after.handles << "\n";

  CZQ_ManagerCs::IO_DestroyInstance(created);
}

}  // namespace
