// The notice probe itself: the fault, stress and login tests make their
// probes on many threads at once and read every outcome through them, so a
// probe that silently has no window turns into a login that seems to hang.
#include "tests/testing/NoticeProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "port/port.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const int kProbesAtOnce = 16;

// Each probe is made on a thread of its own, all released at once, and gets
// a notice posted to its window.
TEST(NoticeProbeTest, ProbesMadeAtOnceEachGetTheirNotices) {
  std::atomic<int> arrived{0};
  std::vector<int> received(kProbesAtOnce, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProbesAtOnce; ++i) {
    threads.emplace_back([&, i] {
      arrived.fetch_add(1);
      while (arrived.load() < kProbesAtOnce) std::this_thread::yield();
      NoticeProbe probe;
      ASSERT_NE(probe.Window(), nullptr) << "probe " << i;  // nothing could reach it
      port::PostNotice(probe.Window(), NoticeProbe::kMessage, 1, i);
      Notice notice{};
      if (probe.Next(&notice, 5000) && notice.code == 1u && notice.value == i) received[i] = 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kProbesAtOnce; ++i) EXPECT_EQ(received[i], 1) << "probe " << i;
}

#ifdef _WIN32
// The window class is registered by a process's first probes, so only a
// fresh process shows a fault there. Under Wine one run showed it about one
// time in eight; of twenty-four runs almost always at least one does.
TEST(NoticeProbeTest, ProbesMadeAtOnceInFreshProcesses) {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  // A window of this process's own keeps Wine's desktop in use between the
  // runs, so that no run has to wait for it to be started again.
  NoticeProbe holder;
  ASSERT_NE(holder.Window(), nullptr);
  const int kProcesses = 24;
  for (int run = 0; run < kProcesses; ++run) {
    std::string commandLine =
        std::string("\"") + path +
        "\" --gtest_filter=NoticeProbeTest.ProbesMadeAtOnceEachGetTheirNotices";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << "error " << GetLastError();
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "run " << run << " did not end within 60 s";
    EXPECT_EQ(code, 0u) << "run " << run;
  }
}
#endif

}  // namespace
