/*
 * Backs the probe with an in-process queue whose address serves as the window handle, so the
 * handle is valid only while the probe lives.
 */
#include <chrono>

#include "DIDiroVu/NoticeQueue.h"
#include "tests/testing/NoticeProbe.h"

struct NoticeProbe::Impl {
  CRoomNoticeQueue queue;
};

NoticeProbe::NoticeProbe() : impl_(new Impl) {}
NoticeProbe::~NoticeProbe() {}

RoomWindowHandle NoticeProbe::Window() const { return &impl_->queue; }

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
