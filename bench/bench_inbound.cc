// S1 inbound throughput and S2 wake latency: packets through OnReceive, the
// lanes and OnPayload of an online room client, beside hand-offs built from
// the usual parts.
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/online_room.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "room/Protocol.h"

namespace bench {
namespace {

// Longer than any batch or sample can take on a loaded machine; reaching it
// means packets were lost.
const auto kLostAfter = std::chrono::seconds(30);

// ---- S1: counting a batch ----------------------------------------------------

// Counts one batch's payloads on the consumer's thread, reading each payload
// as a real consumer would, and stamps the moment the last one arrived.
class BatchCounter : public PayloadHandler {
 public:
  void Arm(int64_t target) {
    target_ = target;
    count_.store(0, std::memory_order_relaxed);
    done_.store(false, std::memory_order_release);
  }

  void OnPayload(const uint8_t* payload, uint32_t length, int32_t userId) override {
    if (length != 0) checksum_ += payload[0] + payload[length - 1];
    checksum_ += static_cast<uint32_t>(userId);
    const int64_t count = count_.load(std::memory_order_relaxed) + 1;
    count_.store(count, std::memory_order_relaxed);
    if (count == target_) {
      doneAt_ = Clock::now();
      done_.store(true, std::memory_order_release);
    }
  }

  bool WaitDone() {
    return SpinUntil([this] { return done_.load(std::memory_order_acquire); }, kLostAfter);
  }
  Clock::time_point DoneAt() const { return doneAt_; }

 private:
  int64_t target_ = 0;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> done_{false};
  Clock::time_point doneAt_;
  uint64_t checksum_ = 0;
};

// The transport's threads: each sends its share of every batch, released
// together by a start signal. They spin between batches, so that a batch's
// time holds no thread wake-up of theirs.
class Producers {
 public:
  typedef std::function<void(int thread, int64_t packets)> Sender;

  Producers(int count, Sender send) : send_(std::move(send)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }

  ~Producers() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

  // Releases the threads for a batch of `perThread` packets each; returns
  // the moment of the release.
  Clock::time_point Start(int64_t perThread) {
    perThread_ = perThread;
    finished_.store(0);
    const Clock::time_point start = Clock::now();
    generation_.fetch_add(1, std::memory_order_release);
    return start;
  }

  bool WaitFinished() {
    const int count = static_cast<int>(threads_.size());
    return SpinUntil([this, count] { return finished_.load() == count; }, kLostAfter);
  }

 private:
  void Loop(int index) {
    uint64_t seen = 0;
    for (;;) {
      uint64_t generation = 0;
      SpinUntil(
          [&] {
            generation = generation_.load(std::memory_order_acquire);
            return generation != seen || stop_.load();
          },
          std::chrono::hours(24));
      if (generation == seen) return;  // stopped
      seen = generation;
      send_(index, perThread_);
      finished_.fetch_add(1);
    }
  }

  Sender send_;
  std::vector<std::thread> threads_;
  int64_t perThread_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> stop_{false};
};

// One iteration is one batch; its time runs from the release of the
// producers to the arrival of the batch's last payload.
void RunBatches(benchmark::State& state, BatchCounter* counter, int producerCount, int64_t batch,
                Producers::Sender send) {
  const int64_t perThread = batch / producerCount;
  Producers producers(producerCount, std::move(send));
  for (auto _ : state) {
    counter->Arm(perThread * producerCount);
    const Clock::time_point start = producers.Start(perThread);
    if (!counter->WaitDone()) {
      state.SkipWithError("a batch did not arrive whole");
      break;
    }
    producers.WaitFinished();
    state.SetIterationTime(std::chrono::duration<double>(counter->DoneAt() - start).count());
  }
  state.counters["items"] = static_cast<double>(perThread * producerCount);
}

std::vector<std::vector<uint8_t>> PacketsPerThread(int threads, uint32_t payloadLength) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < threads; ++i) {
    packets.push_back(MakePacket(room::MSG_DATA_PAYLOAD, 100 + i, payloadLength));
  }
  return packets;
}

// ---- S1: the peers -----------------------------------------------------------

// (a) The textbook hand-off: a copy in a vector, a mutex, a deque and one
// condition-variable notification per packet.
class MutexDequeLane {
 public:
  explicit MutexDequeLane(PayloadHandler* handler)
      : handler_(handler), consumer_([this] { Consume(); }) {}

  ~MutexDequeLane() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }

  void Put(const uint8_t* packet, uint32_t length) {
    std::vector<uint8_t> copy(packet, packet + length);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(copy));
    }
    ready_.notify_one();
  }

 private:
  void Consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<uint8_t> packet = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      DeliverPacket(handler_, packet.data(), static_cast<uint32_t>(packet.size()));
      lock.lock();
    }
  }

  PayloadHandler* handler_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stop_ = false;
  std::thread consumer_;
};

// (b) A lock-free queue with a blocking consumer, carrying the same copies.
class ConcurrentQueueLane {
 public:
  explicit ConcurrentQueueLane(PayloadHandler* handler)
      : handler_(handler), consumer_([this] { Consume(); }) {}

  ~ConcurrentQueueLane() {
    queue_.enqueue(std::vector<uint8_t>());  // the empty packet ends the consumer
    consumer_.join();
  }

  void Put(const uint8_t* packet, uint32_t length) {
    queue_.enqueue(std::vector<uint8_t>(packet, packet + length));
  }

 private:
  void Consume() {
    for (;;) {
      std::vector<uint8_t> packet;
      queue_.wait_dequeue(packet);
      if (packet.empty()) return;
      DeliverPacket(handler_, packet.data(), static_cast<uint32_t>(packet.size()));
    }
  }

  PayloadHandler* handler_;
  moodycamel::BlockingConcurrentQueue<std::vector<uint8_t>> queue_;
  std::thread consumer_;
};

// (c) The floor: a copy into a preallocated slot of a ring that the consumer
// watches spinning. No heap, no lock, no sleep. Slots are claimed by ticket,
// so several producers may put at once.
class SpinRingLane {
 public:
  static const uint32_t kSlotBytes = 1536;

  explicit SpinRingLane(PayloadHandler* handler) : handler_(handler), slots_(new Slot[kSlots]) {
    for (uint64_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i);
    consumer_ = std::thread([this] { Consume(); });
  }

  ~SpinRingLane() {
    stop_.store(true);
    consumer_.join();
  }

  void Put(const uint8_t* packet, uint32_t length) {
    if (length > kSlotBytes) abort();  // no scenario sends more
    const uint64_t ticket = tail_.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots_[ticket & (kSlots - 1)];
    while (slot.sequence.load(std::memory_order_acquire) != ticket) CpuRelax();
    memcpy(slot.bytes, packet, length);
    slot.length = length;
    slot.sequence.store(ticket + 1, std::memory_order_release);
  }

 private:
  static const uint64_t kSlots = 1024;
  struct alignas(64) Slot {
    std::atomic<uint64_t> sequence;
    uint32_t length;
    uint8_t bytes[kSlotBytes];
  };

  void Consume() {
    for (uint64_t head = 0;; ++head) {
      Slot& slot = slots_[head & (kSlots - 1)];
      for (uint32_t spins = 1; slot.sequence.load(std::memory_order_acquire) != head + 1; ++spins) {
        if (stop_.load(std::memory_order_relaxed)) return;
        // Idle between batches: leave a small machine's processor now and then.
        if (spins % 4096 == 0) {
          std::this_thread::yield();
        } else {
          CpuRelax();
        }
      }
      DeliverPacket(handler_, slot.bytes, slot.length);
      slot.sequence.store(head + kSlots, std::memory_order_release);
    }
  }

  PayloadHandler* handler_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<bool> stop_{false};
  std::thread consumer_;
};

void InboundOurs(benchmark::State& state, uint32_t payload, int threads, int64_t batch) {
  const char* why = nullptr;
  OnlineRoom* room = OnlineRoom::Shared(&why);
  if (room == nullptr) {
    state.SkipWithError(why);
    return;
  }
  BatchCounter counter;
  room->SetHandlers(&counter, nullptr);
  IRoomTransportSink* sink = room->Sink();
  const std::vector<std::vector<uint8_t>> packets = PacketsPerThread(threads, payload);
  RunBatches(state, &counter, threads, batch, [&](int thread, int64_t count) {
    const std::vector<uint8_t>& packet = packets[thread];
    const uint32_t length = static_cast<uint32_t>(packet.size());
    for (int64_t i = 0; i < count; ++i) sink->OnReceive(packet.data(), length, 0, 0);
  });
  room->SetHandlers(nullptr, nullptr);
}

template <typename Lane>
void InboundPeer(benchmark::State& state, uint32_t payload, int threads, int64_t batch) {
  BatchCounter counter;
  Lane lane(&counter);
  const std::vector<std::vector<uint8_t>> packets = PacketsPerThread(threads, payload);
  RunBatches(state, &counter, threads, batch, [&](int thread, int64_t count) {
    const std::vector<uint8_t>& packet = packets[thread];
    const uint32_t length = static_cast<uint32_t>(packet.size());
    for (int64_t i = 0; i < count; ++i) lane.Put(packet.data(), length);
  });
}

// ---- S2: wake latency --------------------------------------------------------
//
// The variants are interleaved sample by sample, not run after run: a wake-up
// costs microseconds and the machine's mood changes faster than a run lasts.

// Stamps the entry of each payload's delivery.
class ArrivalStamp : public PayloadHandler {
 public:
  void OnPayload(const uint8_t*, uint32_t, int32_t) override {
    arrivedNs_.store(NowNs(), std::memory_order_relaxed);
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  uint64_t Arrivals() const { return arrivals_.load(std::memory_order_acquire); }
  int64_t ArrivedNs() const { return arrivedNs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> arrivedNs_{0};
  std::atomic<uint64_t> arrivals_{0};
};

// Counts the flood's payloads.
class FloodCounter : public PayloadHandler {
 public:
  void OnPayload(const uint8_t*, uint32_t, int32_t) override {
    delivered_.store(delivered_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  uint64_t Delivered() const { return delivered_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> delivered_{0};
};

// Samples are spaced so that the receiving thread has long gone back to
// sleep: a wake-up from idle is what is measured. The sender sleeps through
// the gap, so that it does not compete with the thread it woke.
class Gaps {
 public:
  Gaps() : random_(12345), microseconds_(200, 400) {}
  void Sleep() { std::this_thread::sleep_for(std::chrono::microseconds(microseconds_(random_))); }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> microseconds_;
};

// A ping answered through a mutex and two condition variables: half its
// round trip is the textbook cost of one wake-up.
class PingPong {
 public:
  PingPong() : ponger_([this] { Answer(); }) {}

  ~PingPong() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    toPonger_.notify_one();
    ponger_.join();
  }

  // One ping after a gap; adds half its round trip.
  void Sample(Gaps* gaps, std::vector<double>* halves) {
    gaps->Sleep();
    const int64_t sent = NowNs();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++ping_;
    }
    toPonger_.notify_one();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      toPinger_.wait(lock, [this] { return pong_ == ping_; });
    }
    halves->push_back(static_cast<double>(NowNs() - sent) / 2);
  }

 private:
  void Answer() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    for (;;) {
      toPonger_.wait(lock, [&] { return stop_ || ping_ != seen; });
      if (stop_) return;
      seen = ping_;
      pong_ = seen;
      lock.unlock();
      toPinger_.notify_one();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable toPonger_;
  std::condition_variable toPinger_;
  uint64_t ping_ = 0;
  uint64_t pong_ = 0;
  bool stop_ = false;
  std::thread ponger_;
};

// The raw wake-up in the very shape of a lane probe: notify a thread that
// waits on a condition variable, sleep through the gap, read the thread's
// stamp. The ping-pong's second leg wakes a thread that has only just gone
// to sleep, which a virtual machine makes cheaper; this one does not.
class OneWayWake {
 public:
  OneWayWake() : waiter_([this] { Wait(); }) {}

  ~OneWayWake() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    waiter_.join();
  }

  bool Sample(Gaps* gaps, std::vector<double>* latencies) {
    const uint64_t before = woken_.load(std::memory_order_acquire);
    const int64_t sent = NowNs();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++wanted_;
    }
    wake_.notify_one();
    gaps->Sleep();
    if (!SpinUntil([&] { return woken_.load(std::memory_order_acquire) != before; }, kLostAfter)) {
      return false;
    }
    latencies->push_back(static_cast<double>(wokeNs_.load(std::memory_order_relaxed) - sent));
    return true;
  }

 private:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || wanted_ != seen; });
      if (stop_) return;
      wokeNs_.store(NowNs(), std::memory_order_relaxed);
      seen = wanted_;
      woken_.store(seen, std::memory_order_release);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t wanted_ = 0;
  bool stop_ = false;
  std::atomic<int64_t> wokeNs_{0};
  std::atomic<uint64_t> woken_{0};
  std::thread waiter_;
};

// One packet into a lane of the shared room client, timed from the call of
// OnReceive to the entry of OnPayload.
class LaneProbe {
 public:
  LaneProbe(OnlineRoom* room, uint8_t msgType)
      : sink_(room->Sink()), packet_(MakePacket(msgType, 5, 64)) {}

  bool Sample(Gaps* gaps, ArrivalStamp* stamp, std::vector<double>* latencies) {
    const uint64_t before = stamp->Arrivals();
    const int64_t sent = NowNs();
    sink_->OnReceive(packet_.data(), static_cast<uint32_t>(packet_.size()), 0, 0);
    gaps->Sleep();
    if (!SpinUntil([&] { return stamp->Arrivals() != before; }, kLostAfter)) return false;
    latencies->push_back(static_cast<double>(stamp->ArrivedNs() - sent));
    return true;
  }

 private:
  IRoomTransportSink* sink_;
  std::vector<uint8_t> packet_;
};

// Keeps the data lane busy from a transport thread of its own, never more
// than a window of packets ahead of the data worker.
class DataFlood {
 public:
  DataFlood(IRoomTransportSink* sink, FloodCounter* counter)
      : sink_(sink), counter_(counter), packet_(MakePacket(room::MSG_DATA_PAYLOAD, 9, 64)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DataFlood() { Stop(); }

  // Returns once the flood has come to rest: every packet delivered.
  bool Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    const uint64_t sent = sent_.load();
    return SpinUntil([&] { return counter_->Delivered() >= sent; }, kLostAfter);
  }

 private:
  static const uint64_t kWindow = 512;

  void Run() {
    const uint64_t start = counter_->Delivered();
    uint64_t sent = start;
    const uint32_t length = static_cast<uint32_t>(packet_.size());
    while (!stop_.load(std::memory_order_relaxed)) {
      if (sent - counter_->Delivered() < kWindow) {
        sink_->OnReceive(packet_.data(), length, 0, 0);
        sent_.store(++sent, std::memory_order_relaxed);
      } else {
        CpuRelax();
      }
    }
  }

  IRoomTransportSink* sink_;
  FloodCounter* counter_;
  std::vector<uint8_t> packet_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

void SetPercentiles(benchmark::State& state, const std::string& prefix,
                    std::vector<double>* samples) {
  state.counters[prefix + "_p50_ns"] = Quantile(samples, 0.50);
  state.counters[prefix + "_p99_ns"] = Quantile(samples, 0.99);
}

// A raw ping-pong, a raw one-way wake-up, a data-lane packet and a
// control-lane packet, in turn.
void WakeFromIdle(benchmark::State& state, int samples) {
  const char* why = nullptr;
  OnlineRoom* room = OnlineRoom::Shared(&why);
  if (room == nullptr) {
    state.SkipWithError(why);
    return;
  }
  ArrivalStamp stamp;
  room->SetHandlers(&stamp, &stamp);
  PingPong pingPong;
  OneWayWake oneWay;
  LaneProbe data(room, room::MSG_DATA_PAYLOAD);
  LaneProbe control(room, room::MSG_CTRL_PAYLOAD);
  std::vector<double> halves, oneWays, dataLatencies, controlLatencies;
  Gaps gaps;
  bool arrived = true;
  // A fresh order every turn: what ran just before a sample must not favour
  // one kind of sample over another.
  std::mt19937 random(777);
  int order[] = {0, 1, 2, 3};
  for (auto _ : state) {
    for (int i = 0; i < samples && arrived; ++i) {
      std::shuffle(std::begin(order), std::end(order), random);
      for (int kind : order) {
        switch (kind) {
          case 0:
            pingPong.Sample(&gaps, &halves);
            break;
          case 1:
            arrived = arrived && oneWay.Sample(&gaps, &oneWays);
            break;
          case 2:
            arrived = arrived && data.Sample(&gaps, &stamp, &dataLatencies);
            break;
          default:
            arrived = arrived && control.Sample(&gaps, &stamp, &controlLatencies);
            break;
        }
      }
    }
  }
  room->SetHandlers(nullptr, nullptr);
  if (!arrived) {
    state.SkipWithError("a packet did not arrive");
    return;
  }
  SetPercentiles(state, "raw_half", &halves);
  SetPercentiles(state, "raw_one_way", &oneWays);
  SetPercentiles(state, "data", &dataLatencies);
  SetPercentiles(state, "control", &controlLatencies);
}

// The control lane with the data lane idle and flooded, in alternating
// stretches of samples.
void ControlWhileFlooded(benchmark::State& state, int samples) {
  const char* why = nullptr;
  OnlineRoom* room = OnlineRoom::Shared(&why);
  if (room == nullptr) {
    state.SkipWithError(why);
    return;
  }
  ArrivalStamp stamp;
  FloodCounter floodCounter;
  room->SetHandlers(&floodCounter, &stamp);
  LaneProbe control(room, room::MSG_CTRL_PAYLOAD);
  std::vector<double> idle, flooded;
  Gaps gaps;
  bool arrived = true;
  const int stretch = std::max(1, std::min(samples, 100));
  for (auto _ : state) {
    for (int done = 0; done < samples && arrived; done += stretch) {
      for (int i = 0; i < stretch && arrived; ++i) {
        arrived = control.Sample(&gaps, &stamp, &idle);
      }
      DataFlood flood(room->Sink(), &floodCounter);
      // Under way before the first sample.
      const uint64_t before = floodCounter.Delivered();
      arrived = arrived &&
                SpinUntil([&] { return floodCounter.Delivered() > before + 1000; }, kLostAfter);
      for (int i = 0; i < stretch && arrived; ++i) {
        arrived = control.Sample(&gaps, &stamp, &flooded);
      }
      arrived = flood.Stop() && arrived;
    }
  }
  room->SetHandlers(nullptr, nullptr);
  if (!arrived) {
    state.SkipWithError("a packet did not arrive");
    return;
  }
  SetPercentiles(state, "idle", &idle);
  SetPercentiles(state, "flooded", &flooded);
}

}  // namespace

void RegisterInbound(Harness* harness) {
  const bool smoke = harness->options().smoke;
  const int64_t batch = smoke ? 2000 : 20000;
  const int samples = smoke ? 40 : 2000;

  // S1
  struct PeerVariant {
    const char* key;
    const char* label;
    void (*run)(benchmark::State&, uint32_t, int, int64_t);
  };
  const PeerVariant peers[] = {
      {"mutex_deque", "(a) mutex+condvar+deque", &InboundPeer<MutexDequeLane>},
      {"concurrentqueue", "(b) BlockingConcurrentQueue", &InboundPeer<ConcurrentQueueLane>},
      {"spin_ring", "(c) spinning ring (floor)", &InboundPeer<SpinRingLane>},
  };
  for (uint32_t payload : {64u, 1400u}) {
    for (int threads : {1, 2}) {
      const std::string group =
          "S1/" + std::to_string(payload) + "B/" + std::to_string(threads) + "thr";
      const std::string ours = group + "/ours";
      harness->Add(
          ours, [=](benchmark::State& state) { InboundOurs(state, payload, threads, batch); },
          Harness::Timing::kManualTime);
      std::vector<std::string> variants = {ours};
      for (const PeerVariant& peer : peers) {
        const std::string name = group + "/" + peer.key;
        auto run = peer.run;
        harness->Add(
            name, [=](benchmark::State& state) { run(state, payload, threads, batch); },
            Harness::Timing::kManualTime);
        variants.push_back(name);
      }
      harness->Group(group, variants);
      const std::string scenario = "S1 inbound " + std::to_string(payload) + " B, " +
                                   std::to_string(threads) + " thread" + (threads > 1 ? "s" : "") +
                                   " (packets)";
      for (const PeerVariant& peer : peers) {
        Row row;
        row.group = group;
        row.scenario = scenario;
        row.ours = PerSecond(ours);
        row.peerName = peer.label;
        row.peer = PerSecond(group + "/" + peer.key);
        row.unit = kMillionPerSecond;
        const std::string key = peer.key;
        if (payload == 64 && key == "mutex_deque") {
          row.goal = Goal::kAtLeast;
          row.bound = 3.0;
        } else if (key == "concurrentqueue") {
          row.goal = Goal::kAtLeast;
          row.bound = 1.0;
        } else if (payload == 1400 && key == "spin_ring") {
          row.goal = Goal::kAtLeast;
          row.bound = 0.6;
        }
        harness->AddRow(row);
      }
    }
  }

  // S2
  const std::string wake = "S2/wake";
  const std::string flood = "S2/flood";
  harness->Add(
      wake, [=](benchmark::State& state) { WakeFromIdle(state, samples); }, Harness::Timing::kOnce);
  harness->Add(
      flood, [=](benchmark::State& state) { ControlWhileFlooded(state, samples); },
      Harness::Timing::kOnce);
  harness->Group(wake, {wake});
  harness->Group(flood, {flood});
  auto add = [&](const std::string& group, const std::string& scenario, const std::string& ours,
                 const char* peerName, const std::string& peer, Goal goal, double bound) {
    Row row;
    row.group = group;
    row.scenario = scenario;
    row.ours = Counter(group, ours);
    row.peerName = peerName;
    row.peer = Counter(group, peer);
    row.unit = kMicroseconds;
    row.goal = goal;
    row.bound = bound;
    harness->AddRow(row);
  };
  add(wake, "S2 data lane wake p50", "data_p50_ns", "condvar half round trip", "raw_half_p50_ns",
      Goal::kAtMost, 1.2);
  add(wake, "S2 data lane wake p50", "data_p50_ns", "condvar one way, sender asleep",
      "raw_one_way_p50_ns", Goal::kNone, 0);
  add(wake, "S2 data lane wake p99", "data_p99_ns", "condvar half round trip", "raw_half_p99_ns",
      Goal::kNone, 0);
  add(wake, "S2 control lane wake p50", "control_p50_ns", "condvar half round trip",
      "raw_half_p50_ns", Goal::kNone, 0);
  add(flood, "S2 control lane p50, data flooded", "flooded_p50_ns", "control lane, data idle",
      "idle_p50_ns", Goal::kAtMost, 1.5);
  add(flood, "S2 control lane p99, data flooded", "flooded_p99_ns", "control lane, data idle",
      "idle_p99_ns", Goal::kNone, 0);
}

}  // namespace bench
