// Compiled as C++11 with -pedantic: every public header must stand alone in
// the oldest language a host may use.
#include "DIDiroVu.h"
#include "DIDiroVu/NoticeQueue.h"
#include "DIDiroVu/TcpRoomTransport.h"

static_assert(sizeof(int32_t) == 4, "32-bit results");

// The umbrella header carries the version, generated from the project's own,
// as integers a host can test in #if.
#if !defined(DIDIROVU_VERSION) || DIDIROVU_VERSION < 10000
#error "DIDiroVu.h must define the version macros"
#endif
static_assert(DIDIROVU_VERSION_MAJOR == EXPECTED_VERSION_MAJOR &&
                  DIDIROVU_VERSION_MINOR == EXPECTED_VERSION_MINOR &&
                  DIDIROVU_VERSION_PATCH == EXPECTED_VERSION_PATCH,
              "the version macros follow the project's version");
static_assert(DIDIROVU_VERSION == EXPECTED_VERSION_MAJOR * 10000 + EXPECTED_VERSION_MINOR * 100 +
                                      EXPECTED_VERSION_PATCH,
              "one number for #if");
static_assert(sizeof(DIDIROVU_VERSION_STRING) > 5, "MAJOR.MINOR.PATCH as text");
