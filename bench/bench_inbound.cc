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

#include "bench/cpus.h"
#include "bench/harness.h"
#include "bench/heap_count.h"
#include "bench/online_room.h"
#include "bench/scenarios.h"
#include "bench/spin.h"
#include "bench/thread_stats.h"
#include "room/RoomCs.h"
#include "support/PacketQueue.h"
#include "wire/Protocol.h"

namespace bench {
namespace {

// Longer than any batch or sample can take on a loaded machine; reaching it
// means packets were lost.
const auto kLostAfter = std::chrono::seconds(30);

// ---- S1: counting a batch ----------------------------------------------------

// Pins the consumer's thread, whoever created it (the room client's data
// worker, a peer's consumer), from inside its first delivery after a change.
class ConsumerPin {
 public:
  // From the benchmark's thread, while nothing is delivered.
  void PinTo(int cpu) { wanted_.store(cpu, std::memory_order_relaxed); }
  // On the consumer's thread, in every delivery: one load when nothing changed.
  void Apply() {
    const int wanted = wanted_.load(std::memory_order_relaxed);
    if (wanted != applied_) {
      PinThisThread(wanted);
      applied_ = wanted;
    }
  }

 private:
  std::atomic<int> wanted_{-1};
  int applied_ = -1;  // the consumer's; a fresh thread runs anywhere
};

// Counts one batch's payloads on the consumer's thread, reading each payload
// as a real consumer would, and stamps the moment the last one arrived. What
// the consumer writes for every packet and what the observer polls live on
// separate cache lines, so that polling does not slow the consumer down.
class BatchCounter : public PayloadHandler {
 public:
  void Arm(int64_t target) {
    target_ = target;
    count_.store(0, std::memory_order_relaxed);
    done_.store(false, std::memory_order_release);
  }
  ConsumerPin& Pin() { return pin_; }

  void OnPayload(const uint8_t* payload, uint32_t length, int32_t userId) override {
    pin_.Apply();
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
  // The consumer's line: read and written for every packet.
  alignas(64) int64_t target_ = 0;
  std::atomic<int64_t> count_{0};
  uint64_t checksum_ = 0;
  ConsumerPin pin_;
  // The observer's line: written once per batch.
  alignas(64) std::atomic<bool> done_{false};
  Clock::time_point doneAt_;
};

// The transport's threads: each sends its share of every batch, released
// together by a start signal. They spin between batches, so that a batch's
// time holds no thread wake-up of theirs.
class Producers {
 public:
  typedef std::function<void(int thread, int64_t packets)> Sender;

  // Producer i runs on cpus[i] when given (-1: anywhere).
  Producers(int count, Sender send, std::vector<int> cpus = {})
      : send_(std::move(send)), cpus_(std::move(cpus)) {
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
    if (index < static_cast<int>(cpus_.size())) PinThisThread(cpus_[index]);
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
  std::vector<int> cpus_;
  std::vector<std::thread> threads_;
  int64_t perThread_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> stop_{false};
};

// One iteration is one batch; its time runs from the release of the
// producers to the arrival of the batch's last payload. The consumer and the
// producers are pinned to `cpus`. After the timed batches one more, untimed,
// counts the heap calls per packet (counting is not free, so it stays out of
// the timed ones).
void RunBatches(benchmark::State& state, BatchCounter* counter, int producerCount, int64_t batch,
                const CpuSet& cpus, Producers::Sender send) {
  const int64_t perThread = batch / producerCount;
  Producers producers(producerCount, std::move(send), {cpus.producer, cpus.second});
  counter->Pin().PinTo(cpus.consumer);
  auto oneBatch = [&] {
    counter->Arm(perThread * producerCount);
    const Clock::time_point start = producers.Start(perThread);
    const bool whole = counter->WaitDone();
    producers.WaitFinished();
    return whole ? std::chrono::duration<double>(counter->DoneAt() - start).count() : -1.0;
  };
  if (oneBatch() < 0) {  // untimed: every thread on its processor, the pools warm
    state.SkipWithError("a batch did not arrive whole");
    return;
  }
  for (auto _ : state) {
    const double seconds = oneBatch();
    if (seconds < 0) {
      state.SkipWithError("a batch did not arrive whole");
      return;
    }
    state.SetIterationTime(seconds);
  }
  StartHeapCounting();
  const bool counted = oneBatch() >= 0;
  const HeapTraffic traffic = StopHeapCounting();
  counter->Pin().PinTo(-1);
  oneBatch();  // lets the consumer's thread run anywhere again
  if (!counted) {
    state.SkipWithError("a batch did not arrive whole");
    return;
  }
  state.counters["items"] = static_cast<double>(perThread * producerCount);
  state.counters["heap_per_packet"] =
      static_cast<double>(traffic.allocations + traffic.frees) / (perThread * producerCount);
}

std::vector<std::vector<uint8_t>> PacketsPerThread(int threads, uint32_t payloadLength) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < threads; ++i) {
    packets.push_back(MakePacket(wire::MSG_DATA_PAYLOAD, 100 + i, payloadLength));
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

// (d) Not a peer: the receive path as it is to become, built here from the
// module's own parts (the packet queue, the platform's auto-reset event), so
// that the queue's new operations can be measured before the room client
// uses them. A producer copies and appends under one lock and signals only
// into an empty queue; the consumer takes every queued block at once and
// delivers them one by one, sleeping when a take comes back empty.
class BatchedQueueLane {
 public:
  explicit BatchedQueueLane(PayloadHandler* handler)
      : handler_(handler), queue_(1), ready_(port::CreateAutoResetEvent()) {
    if (ready_ == nullptr) abort();
    consumer_ = std::thread([this] { Consume(); });
  }

  ~BatchedQueueLane() {
    stop_.store(true);
    port::SignalEvent(ready_);
    consumer_.join();
    port::CloseEvent(ready_);
  }

  void Put(const uint8_t* packet, uint32_t length) {
    if (queue_.PushCopy(packet, static_cast<int32_t>(length)) == CPacketQueue::kQueuedIntoEmpty) {
      port::SignalEvent(ready_);
    }
  }

 private:
  void Consume() {
    CPacketBatch batch;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (!queue_.TakeAll(&batch)) {
        port::WaitEvent(ready_, port::kInfinite);
        continue;
      }
      int32_t length = 0;
      while (uint8_t* block = batch.Next(&length)) {
        DeliverPacket(handler_, block, static_cast<uint32_t>(length));
        queue_.Release(block);
      }
    }
  }

  PayloadHandler* handler_;
  CPacketQueue queue_;
  port::EventHandle ready_;
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

void InboundOurs(benchmark::State& state, uint32_t payload, int threads, int64_t batch,
                 const CpuSet& cpus) {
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
  RunBatches(state, &counter, threads, batch, cpus, [&](int thread, int64_t count) {
    const std::vector<uint8_t>& packet = packets[thread];
    const uint32_t length = static_cast<uint32_t>(packet.size());
    for (int64_t i = 0; i < count; ++i) sink->OnReceive(packet.data(), length, 0, 0);
  });
  room->SetHandlers(nullptr, nullptr);
}

template <typename Lane>
void InboundPeer(benchmark::State& state, uint32_t payload, int threads, int64_t batch,
                 const CpuSet& cpus) {
  BatchCounter counter;
  Lane lane(&counter);
  const std::vector<std::vector<uint8_t>> packets = PacketsPerThread(threads, payload);
  RunBatches(state, &counter, threads, batch, cpus, [&](int thread, int64_t count) {
    const std::vector<uint8_t>& packet = packets[thread];
    const uint32_t length = static_cast<uint32_t>(packet.size());
    for (int64_t i = 0; i < count; ++i) lane.Put(packet.data(), length);
  });
}

// ---- S1 at a paced rate ------------------------------------------------------
//
// Packets spaced out in time, as a link that is far from full delivers
// them: the consumer falls asleep between packets, so what each packet costs
// is mostly its wake-up. Measured per packet: the consumer thread's CPU time,
// its context switches (voluntary ones: sleeps in futex waits, standing in
// for a count of futex calls, which needs tracing this machine may not
// allow; wakes by the producer are not counted), the producer's time inside
// its put, and the heap calls.

class PacedCounter : public PayloadHandler {
 public:
  void OnPayload(const uint8_t*, uint32_t, int32_t) override {
    pin_.Apply();
    if (threadId_.load(std::memory_order_relaxed) == 0) {
      threadId_.store(ThisThreadKernelId(), std::memory_order_relaxed);
    }
    delivered_.store(delivered_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  ConsumerPin& Pin() { return pin_; }
  int ThreadId() const { return threadId_.load(std::memory_order_relaxed); }
  bool WaitDelivered(uint64_t count) {
    return SpinUntil([&] { return delivered_.load(std::memory_order_acquire) >= count; },
                     kLostAfter);
  }

 private:
  alignas(64) std::atomic<uint64_t> delivered_{0};
  ConsumerPin pin_;
  std::atomic<int> threadId_{0};
};

// `put` hands one packet to the variant's consumer, which calls `counter`.
void PacedRun(benchmark::State& state, PacedCounter* counter, const std::function<void()>& put,
              int64_t packets, int64_t periodNs) {
  const CpuSet& cpus = Cpus().nearPair;
  counter->Pin().PinTo(cpus.consumer);
  for (auto _ : state) {
    put();  // the consumer's thread makes itself known and moves to its processor
    if (!counter->WaitDelivered(1) || counter->ThreadId() == 0) {
      state.SkipWithError("the first packet did not arrive");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ThreadStats before = ReadThreadStats(counter->ThreadId());
    int64_t putNs = 0;
    StartHeapCounting();
    std::thread producer([&] {
      PinThisThread(cpus.producer);
      const int64_t start = NowNs();
      for (int64_t i = 0; i < packets; ++i) {
        while (NowNs() < start + i * periodNs) CpuRelax();
        const int64_t begin = NowNs();
        put();
        putNs += NowNs() - begin;
      }
    });
    producer.join();
    const bool arrived = counter->WaitDelivered(static_cast<uint64_t>(packets) + 1);
    const HeapTraffic traffic = StopHeapCounting();
    const ThreadStats after = ReadThreadStats(counter->ThreadId());
    counter->Pin().PinTo(-1);
    put();  // lets the consumer's thread run anywhere again
    counter->WaitDelivered(static_cast<uint64_t>(packets) + 2);
    if (!arrived || !before.valid || !after.valid) {
      state.SkipWithError(arrived ? "no thread statistics" : "a packet did not arrive");
      return;
    }
    const double n = static_cast<double>(packets);
    state.counters["consumer_cpu_ns"] = static_cast<double>(after.cpuNs - before.cpuNs) / n;
    state.counters["consumer_sleeps"] =
        static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / n;
    state.counters["consumer_preempted"] =
        static_cast<double>(after.involuntarySwitches - before.involuntarySwitches) / n;
    state.counters["producer_put_ns"] = static_cast<double>(putNs) / n;
    state.counters["heap_per_packet"] =
        static_cast<double>(traffic.allocations + traffic.frees) / n;
  }
}

void PacedOurs(benchmark::State& state, int64_t packets, int64_t periodNs) {
  const char* why = nullptr;
  OnlineRoom* room = OnlineRoom::Shared(&why);
  if (room == nullptr) {
    state.SkipWithError(why);
    return;
  }
  PacedCounter counter;
  room->SetHandlers(&counter, nullptr);
  IRoomTransportSink* sink = room->Sink();
  const std::vector<uint8_t> packet = MakePacket(wire::MSG_DATA_PAYLOAD, 100, 64);
  const uint32_t length = static_cast<uint32_t>(packet.size());
  PacedRun(
      state, &counter, [&] { sink->OnReceive(packet.data(), length, 0, 0); }, packets, periodNs);
  room->SetHandlers(nullptr, nullptr);
}

template <typename Lane>
void PacedPeer(benchmark::State& state, int64_t packets, int64_t periodNs) {
  PacedCounter counter;
  Lane lane(&counter);
  const std::vector<uint8_t> packet = MakePacket(wire::MSG_DATA_PAYLOAD, 100, 64);
  const uint32_t length = static_cast<uint32_t>(packet.size());
  PacedRun(
      state, &counter, [&] { lane.Put(packet.data(), length); }, packets, periodNs);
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
      : sink_(sink), counter_(counter), packet_(MakePacket(wire::MSG_DATA_PAYLOAD, 9, 64)) {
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
  LaneProbe data(room, wire::MSG_DATA_PAYLOAD);
  LaneProbe control(room, wire::MSG_CTRL_PAYLOAD);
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
  LaneProbe control(room, wire::MSG_CTRL_PAYLOAD);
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

// Packets per S1 batch: 20,000, or fewer when that many would hold more
// than half a lane's byte bound. A consumer that falls a whole batch behind
// must not reach the bound, at which the room client ends its login.
int64_t BatchFor(uint32_t payload, bool smoke) {
  const int64_t wanted = smoke ? 2000 : 20000;
  const int32_t length = static_cast<int32_t>(wire::kHeaderSize + payload);
  int64_t capacity = length;
  for (int32_t size : CPacketQueue::kClassSizes) {
    if (length < size) {
      capacity = size;
      break;
    }
  }
  // A queued block: its capacity, its prefix and its place in the queue.
  const int64_t footprint = capacity + CPacketQueue::kPrefixSize + sizeof(uint8_t*);
  return std::min(wanted, CRoomCs::kLaneByteLimit / 2 / footprint);
}

}  // namespace

void RegisterInbound(Harness* harness) {
  const bool smoke = harness->options().smoke;
  const int samples = smoke ? 40 : 2000;
  const Unit kPerPacket = {1, "", 3};

  // S1
  struct PeerVariant {
    const char* key;
    const char* label;
    void (*run)(benchmark::State&, uint32_t, int, int64_t, const CpuSet&);
  };
  const PeerVariant peers[] = {
      {"mutex_deque", "(a) mutex+condvar+deque", &InboundPeer<MutexDequeLane>},
      {"concurrentqueue", "(b) BlockingConcurrentQueue", &InboundPeer<ConcurrentQueueLane>},
      {"spin_ring", "(c) spinning ring (floor)", &InboundPeer<SpinRingLane>},
  };
  const PeerVariant lane = {"batched_lane", "(b) BlockingConcurrentQueue",
                            &InboundPeer<BatchedQueueLane>};
  struct PairChoice {
    const char* key;
    const CpuSet* cpus;
  };
  const Placement& placement = Cpus();
  const PairChoice pairs[] = {{"near", &placement.nearPair}, {"far", &placement.farPair}};
  for (uint32_t payload : {64u, 1400u}) {
    const int64_t batch = BatchFor(payload, smoke);
    for (int threads : {1, 2}) {
      for (const PairChoice& pair : pairs) {
        const std::string group =
            "S1/" + std::to_string(payload) + "B/" + std::to_string(threads) + "thr/" + pair.key;
        const std::string ours = group + "/ours";
        const CpuSet cpus = *pair.cpus;
        harness->Add(
            ours,
            [=](benchmark::State& state) { InboundOurs(state, payload, threads, batch, cpus); },
            Harness::Timing::kManualTime);
        std::vector<std::string> variants = {ours};
        for (const PeerVariant* peer : {&peers[0], &peers[1], &peers[2], &lane}) {
          const std::string name = group + "/" + peer->key;
          auto run = peer->run;
          harness->Add(
              name, [=](benchmark::State& state) { run(state, payload, threads, batch, cpus); },
              Harness::Timing::kManualTime);
          variants.push_back(name);
        }
        harness->Group(group, variants);
        const std::string scenario = "S1 inbound " + std::to_string(payload) + " B, " +
                                     std::to_string(threads) + " producer" +
                                     (threads > 1 ? "s" : "") + ", " + pair.key + " pair";
        // Producers, the consumer and the observer, which spins.
        const int running = threads + 2;
        for (const PeerVariant& peer : peers) {
          Row row;
          row.group = group;
          row.scenario = scenario + " (packets)";
          row.ours = PerSecond(ours);
          row.peerName = peer.label;
          row.peer = PerSecond(group + "/" + peer.key);
          row.unit = kMillionPerSecond;
          row.threads = running;
          const std::string key = peer.key;
          if (payload == 64 && key == "mutex_deque") {
            row.goal = Goal::kAtLeast;
            row.bound = 3.0;
          } else if (payload == 64 && key == "concurrentqueue") {
            row.goal = Goal::kAtLeast;
            row.bound = 1.5;
          } else if (payload == 1400 && key == "spin_ring") {
            row.goal = Goal::kAtLeast;
            row.bound = 0.6;
          }
          harness->AddRow(row);
        }
        Row heap;
        heap.group = group;
        heap.scenario = scenario + ", heap calls per packet";
        heap.ours = Counter(ours, "heap_per_packet");
        heap.unit = kPerPacket;
        heap.threads = running;
        harness->AddRow(heap);
        Row preview;
        preview.group = group;
        preview.scenario = scenario + ": (d) bench-local lane on PushCopy+TakeAll (packets)";
        preview.ours = PerSecond(group + "/" + lane.key);
        preview.peerName = lane.label;
        preview.peer = PerSecond(group + "/concurrentqueue");
        preview.unit = kMillionPerSecond;
        preview.threads = running;
        harness->AddRow(preview);
      }
    }
  }
  harness->AddNote(
      "(d) is not the module: the receive path rebuilt in the bench from the packet queue's "
      "PushCopy and TakeAll and the platform's event (signal only into an empty queue), to "
      "measure those operations before the room client uses them.");

  // S1 at a paced rate: 50,000 packets a second, 64 B, near pair.
  const int64_t pacedPackets = smoke ? 300 : 20000;
  const int64_t periodNs = 20000;
  const std::string paced = "S1/paced";
  struct PacedVariant {
    const char* key;
    void (*run)(benchmark::State&, int64_t, int64_t);
  };
  const PacedVariant pacedVariants[] = {
      {"ours", &PacedOurs},
      {"concurrentqueue", &PacedPeer<ConcurrentQueueLane>},
      {"mutex_deque", &PacedPeer<MutexDequeLane>},
      {"batched_lane", &PacedPeer<BatchedQueueLane>},
  };
  std::vector<std::string> pacedNames;
  for (const PacedVariant& variant : pacedVariants) {
    const std::string name = paced + "/" + variant.key;
    auto run = variant.run;
    harness->Add(
        name, [=](benchmark::State& state) { run(state, pacedPackets, periodNs); },
        Harness::Timing::kOnce);
    pacedNames.push_back(name);
  }
  harness->Group(paced, pacedNames);
  auto pacedRow = [&](const std::string& what, const std::string& key, const Unit& unit,
                      const std::string& peerKey, const char* peerName, Goal goal, double bound) {
    Row row;
    row.group = paced;
    row.scenario = "S1 paced 50k/s 64 B, " + what;
    row.ours = Counter(paced + "/ours", key);
    if (!peerKey.empty()) {
      row.peerName = peerName;
      row.peer = Counter(paced + "/" + peerKey, key);
    }
    row.unit = unit;
    row.goal = goal;
    row.bound = bound;
    row.threads = 2;
    harness->AddRow(row);
  };
  pacedRow("heap calls per packet", "heap_per_packet", kPerPacket, "", "", Goal::kAtMost, 0.01);
  pacedRow("consumer CPU per packet", "consumer_cpu_ns", kNanoseconds, "concurrentqueue",
           "(b) BlockingConcurrentQueue", Goal::kNone, 0);
  pacedRow("consumer CPU per packet", "consumer_cpu_ns", kNanoseconds, "mutex_deque",
           "(a) mutex+condvar+deque", Goal::kNone, 0);
  pacedRow("consumer sleeps per packet", "consumer_sleeps", kPerPacket, "concurrentqueue",
           "(b) BlockingConcurrentQueue", Goal::kNone, 0);
  pacedRow("producer time per put", "producer_put_ns", kNanoseconds, "concurrentqueue",
           "(b) BlockingConcurrentQueue", Goal::kNone, 0);
  pacedRow("producer time per put", "producer_put_ns", kNanoseconds, "batched_lane",
           "(d) bench-local lane", Goal::kNone, 0);
  harness->AddNote(
      "S1 paced: 'sleeps' are the consumer thread's voluntary context switches (/proc), each a "
      "wait that slept: the stand-in for counting futex calls, which would need kernel tracing; "
      "the producer's futex wakes are inside its time per put, not counted.");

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
  add(wake, "S2 data lane wake p50", "data_p50_ns", "condvar one way, sender asleep",
      "raw_one_way_p50_ns", Goal::kAtMost, 1.1);
  add(wake, "S2 data lane wake p50", "data_p50_ns", "condvar half round trip (information)",
      "raw_half_p50_ns", Goal::kNone, 0);
  add(wake, "S2 data lane wake p99", "data_p99_ns", "condvar one way, sender asleep",
      "raw_one_way_p99_ns", Goal::kNone, 0);
  add(wake, "S2 control lane wake p50", "control_p50_ns", "condvar one way, sender asleep",
      "raw_one_way_p50_ns", Goal::kNone, 0);
  add(flood, "S2 control lane p50, data flooded", "flooded_p50_ns", "control lane, data idle",
      "idle_p50_ns", Goal::kAtMost, 1.5);
  add(flood, "S2 control lane p99, data flooded", "flooded_p99_ns", "control lane, data idle",
      "idle_p99_ns", Goal::kAtMost, 3.0);
}

}  // namespace bench
