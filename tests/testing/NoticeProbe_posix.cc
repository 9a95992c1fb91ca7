#include <chrono>
#include <utility>

#include "DIDiroVu/NoticeQueue.h"
#include "tests/testing/NoticeProbe.h"

// The host's receiver, as a POSIX host writes one: the hook runs inside the
// room client's PostNotice, then the notice is queued.
struct NoticeProbe::Impl final : IRoomNoticeReceiver {
  void PostNotice(uint32_t message, uintptr_t code, intptr_t value) override {
    if (receiver) receiver(Notice{message, code, value});
    queue.PostNotice(message, code, value);
  }

  CRoomNoticeQueue queue;
  std::function<void(const Notice&)> receiver;
};

NoticeProbe::NoticeProbe() : impl_(new Impl) {}
NoticeProbe::~NoticeProbe() {}

RoomWindowHandle NoticeProbe::Window() const { return impl_.get(); }

void NoticeProbe::SetReceiver(std::function<void(const Notice&)> receiver) {
  impl_->receiver = std::move(receiver);
}

bool NoticeProbe::Next(Notice* notice, int timeoutMs) {
  RoomNoticeRecord record;
  // On false, *notice is left untouched.
  if (!impl_->queue.Next(&record, timeoutMs)) return false;
  notice->message = record.message;
  notice->code = record.code;
  notice->value = record.value;
  return true;
}
#include "tests/testing/NoticeProbe_common.inc"
