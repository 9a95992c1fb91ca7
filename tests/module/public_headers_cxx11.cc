// Compiled as C++11 with -pedantic: every public header must stand alone in
// the oldest language a host may use.
#include "DIDiroVu.h"
#include "DIDiroVu/NoticeQueue.h"
#include "DIDiroVu/TcpRoomTransport.h"

static_assert(sizeof(int32_t) == 4, "32-bit results");
