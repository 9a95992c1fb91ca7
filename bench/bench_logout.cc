// L1: how long Logout takes once the room has acknowledged the leave. The
// bench's room (bench/online_room.h) answers the leave request inside Send,
// as a fast room on a fast link would, and stamps the moment it hands the
// acknowledgement over; the figure is from that moment to Logout's return.
// Each sample is a login of its own (not timed).
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "bench/harness.h"
#include "bench/online_room.h"
#include "bench/scenarios.h"
#include "bench/spin.h"

namespace bench {
namespace {

void LogoutAfterAck(benchmark::State& state, int samples) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(samples));
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      OnlineRoom room;
      const char* why = nullptr;
      if (!room.LogIn(&why)) {
        state.SkipWithError(why);
        return;
      }
      room.Room()->Logout();
      const int64_t returned = NowNs();
      if (room.LeaveAnsweredNs() == 0) {
        state.SkipWithError("the leave request was never answered");
        return;
      }
      latencies.push_back(static_cast<double>(returned - room.LeaveAnsweredNs()));
    }
  }
  state.counters["p50_ns"] = Quantile(&latencies, 0.50);
  state.counters["p99_ns"] = Quantile(&latencies, 0.99);
}

}  // namespace

void RegisterLogout(Harness* harness) {
  const int samples = harness->options().smoke ? 10 : 300;
  const std::string name = "L1/logout_after_ack";
  harness->Add(
      name, [=](benchmark::State& state) { LogoutAfterAck(state, samples); },
      Harness::Timing::kOnce);
  harness->Group(name, {name});
  for (const char* quantile : {"p50", "p99"}) {
    Row row;
    row.group = name;
    row.scenario = std::string("L1 Logout after a prompt acknowledgement, ") + quantile;
    row.ours = Counter(name, std::string(quantile) + "_ns");
    row.unit = kMicroseconds;
    row.goal = Goal::kAtMost;
    row.bound = 2e6;  // 2 ms
    harness->AddRow(row);
  }
}

}  // namespace bench
