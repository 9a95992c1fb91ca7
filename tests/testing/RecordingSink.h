// RecordingSink: an event sink that records every payload with the thread
// it arrived on and can run a hook inside OnPayload.
#ifndef DIDIROVU_TESTS_TESTING_RECORDINGSINK_H_
#define DIDIROVU_TESTS_TESTING_RECORDINGSINK_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu.h"

struct ReceivedPayload {
  int32_t code;
  std::string bytes;
  int32_t roomId;
  int32_t userId;
  std::thread::id thread;
};

class RecordingSink : public IRoomEventSink {
 public:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override;

  // Runs inside OnPayload, after the payload was recorded.
  void SetHook(std::function<void(const ReceivedPayload&)> hook);

  std::vector<ReceivedPayload> Received();
  std::vector<ReceivedPayload> ReceivedWithCode(int32_t code);
  bool WaitForCount(size_t count, int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedPayload> received_;
  std::function<void(const ReceivedPayload&)> hook_;
};

#endif  // DIDIROVU_TESTS_TESTING_RECORDINGSINK_H_
