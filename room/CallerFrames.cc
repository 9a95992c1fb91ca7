// The calling thread's frames, in a thread slot (see CallerFrames.h).
#include "room/CallerFrames.h"

#include <atomic>

namespace {

// The slot's key plus one; 0 until the first frame any thread makes. Made on
// first use rather than by a static constructor, which a module may not get
// to run before a host's first call; a thread that loses the race to make it
// gives its own key back.
std::atomic<uintptr_t> g_keyPlusOne(0);

}  // namespace

bool CCallerFrame::Key(port::ThreadKey* key) {
  uintptr_t stored = g_keyPlusOne.load(std::memory_order_acquire);
  if (stored == 0) {
    port::ThreadKey created = 0;
    if (!port::CreateThreadKey(&created)) return false;
    uintptr_t expected = 0;
    if (g_keyPlusOne.compare_exchange_strong(expected, created + 1, std::memory_order_acq_rel)) {
      stored = created + 1;
    } else {
      port::DeleteThreadKey(created);
      stored = expected;
    }
  }
  *key = stored - 1;
  return true;
}

CCallerFrame::CCallerFrame(const void* room, CallerRole role)
    : room_(room), role_(role), outer_(nullptr), linked_(false) {
  port::ThreadKey key = 0;
  if (!Key(&key)) return;
  outer_ = static_cast<CCallerFrame*>(port::GetThreadValue(key));
  port::SetThreadValue(key, this);
  linked_ = true;
}

CCallerFrame::~CCallerFrame() {
  port::ThreadKey key = 0;
  if (linked_ && Key(&key)) port::SetThreadValue(key, outer_);
}

int32_t CCallerFrame::Count(const void* room, CallerRole role) {
  port::ThreadKey key = 0;
  if (!Key(&key)) return 0;
  int32_t count = 0;
  for (const CCallerFrame* frame = static_cast<const CCallerFrame*>(port::GetThreadValue(key));
       frame != nullptr; frame = frame->outer_) {
    if (frame->room_ == room && frame->role_ == role) ++count;
  }
  return count;
}
