// A host of the MSVC-ABI toolchain that uses what the toolchain's runtime
// must supply: the UCRT's conversions, std::to_string, std::mutex and
// std::condition_variable (woken by another thread, and timing out), the
// clocks, shared_ptr and weak_ptr, and in C++17 the aligned operator new and
// delete. Built as C++11 and as C++17; a missing piece fails the link, a
// wrong one fails a check. Prints "runtime_host: ok" and exits 0 when every
// check holds.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

int gFailed = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    printf("runtime_host: FAILED: %s\n", what);
    ++gFailed;
  }
}

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
};

DWORD WINAPI SetReady(void* raw) {
  Shared* shared = static_cast<Shared*>(raw);
  Sleep(20);
  {
    std::lock_guard<std::mutex> hold(shared->mutex);
    shared->ready = true;
  }
  shared->changed.notify_all();
  return 0;
}

#if __cplusplus >= 201703L
struct alignas(128) OverAligned {
  char bytes[128];
};
#endif

}  // namespace

int main() {
  Check(atoi("42") == 42 && strtol("-17", nullptr, 10) == -17, "atoi, strtol");
  Check(std::to_string(-5) == "-5" && std::to_string(123456789012LL) == "123456789012",
        "to_string");

  Shared shared;
  HANDLE thread = CreateThread(NULL, 0, SetReady, &shared, 0, NULL);
  {
    std::unique_lock<std::mutex> hold(shared.mutex);
    Check(shared.changed.wait_for(hold, std::chrono::seconds(10), [&] { return shared.ready; }),
          "a notified wait");
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  // A wait that times out, measured on the steady clock: bounded on both
  // sides, with slack for a loaded machine.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> hold(shared.mutex);
    Check(shared.changed.wait_for(hold, std::chrono::milliseconds(50)) == std::cv_status::timeout,
          "a wait that times out");
  }
  const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  Check(waited >= 45 && waited < 5000, "the timed wait's length");
  const long long year =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) / (365LL * 86400) +
      1970;
  Check(year >= 2024 && year < 2200, "the system clock");

  std::weak_ptr<std::string> weak;
  {
    std::shared_ptr<std::string> text = std::make_shared<std::string>("shared");
    weak = text;
    std::shared_ptr<std::string> locked = weak.lock();
    Check(locked != nullptr && *locked == "shared" && text.use_count() == 2, "shared_ptr");
  }
  Check(weak.expired() && weak.lock() == nullptr, "weak_ptr after the last owner");

#if __cplusplus >= 201703L
  OverAligned* aligned = new OverAligned[3];
  Check(reinterpret_cast<uintptr_t>(aligned) % 128 == 0, "aligned operator new[]");
  delete[] aligned;
  std::unique_ptr<OverAligned> one(new OverAligned);
  Check(reinterpret_cast<uintptr_t>(one.get()) % 128 == 0, "aligned operator new");
#endif

  // CMake has no mode older than C++14 for an MSVC-style compiler: a C++11
  // host is compiled as C++14.
  printf("runtime_host (C++%d, compiled as C++%ld): %s\n", HOST_STANDARD,
         static_cast<long>(__cplusplus / 100 % 100), gFailed == 0 ? "ok" : "FAILED");
  return gFailed == 0 ? 0 : 1;
}
