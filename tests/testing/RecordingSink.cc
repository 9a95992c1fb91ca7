/*
 * Logs each payload the client reports, then wakes waiting tests and runs the hook. The log and
 * hook share one mutex, and readers get copies, so a test can inspect results while payloads keep
 * arriving.
 */
#include "tests/testing/RecordingSink.h"

#include <chrono>

int32_t RecordingSink::OnPayload(int32_t code, const uint8_t* payload, uint32_t length,
                                 int32_t roomId, int32_t userId) {
  // Copies the bytes by length, so embedded NULs survive and the record does not depend on the
  // caller's buffer.
  ReceivedPayload received{code, std::string(reinterpret_cast<const char*>(payload), length),
                           roomId, userId, std::this_thread::get_id()};
  std::function<void(const ReceivedPayload&)> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    received_.push_back(received);
    hook = hook_;
  }
  changed_.notify_all();
  // Called without the lock, so the hook may use Received or SetHook; a replacement takes effect
  // from the next payload.
  if (hook) hook(received);
  return 1;
}

void RecordingSink::SetHook(std::function<void(const ReceivedPayload&)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hook_ = std::move(hook);
}

std::vector<ReceivedPayload> RecordingSink::Received() {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

std::vector<ReceivedPayload> RecordingSink::ReceivedWithCode(int32_t code) {
  std::vector<ReceivedPayload> matching;
  for (const ReceivedPayload& payload : Received()) {
    if (payload.code == code) matching.push_back(payload);
  }
  return matching;
}

bool RecordingSink::WaitForCount(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return received_.size() >= count; });
}
