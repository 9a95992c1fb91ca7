// LoginReader: a connection's first login read ahead of the core, on the
// thread that reads the connection, so that the core's lock is not held
// while the login document is parsed and its token checked (most of a
// login's cost in a small room). The core takes the result in place of
// doing both itself when it reaches that very frame (RoomCore::Received);
// whatever the reader cannot see whole in one read (a frame split across
// reads, a second login after a leave) the core still reads itself, so the
// outcome is the same either way.
//
// The reader follows the stream's frames only as far as the first login:
// a token frame first (kept for the check), then the login's MSG_JOIN.
// Anything else there ends its look-ahead and is the core's to judge.
//
// Threads: one reader per connection, used on its session's strand only.
#ifndef DIDIROVU_TOOLS_ROOMD_LOGINREADER_H_
#define DIDIROVU_TOOLS_ROOMD_LOGINREADER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "wire/Protocol.h"

namespace roomd {

// What the core's login would find on its own for one login frame.
struct PreparedLogin {
  uint64_t frame = 0;  // the frame's place in its stream, the first 0
  int32_t roomId = 0;
  int32_t userId = 0;
  // Set when a check was given and a token frame came before the login.
  bool tokenChecked = false;
  std::string token;  // the token checked
  bool tokenValid = false;
  std::string tokenError;  // when not valid
  // The login document.
  bool documentRead = false;
  std::string name;    // when read
  std::string error;   // when not
  std::string notice;  // the join notice's payload for `name`, when read
};

class LoginReader {
 public:
  // RoomCore::TokenCheck's shape, safe to call from any thread.
  using TokenCheck = std::function<bool(const std::string& token, int32_t roomId, int32_t userId,
                                        std::string* error)>;
  struct Rules {
    uint32_t maxLoginFrameBytes = 0;
    TokenCheck checkToken;  // null: identities are unchecked
  };

  // Looks at the stream's next bytes, as they are about to be handed to the
  // core (bytes handed in again after the core left them are not read
  // twice). The login once read, while its frame is still to be taken by
  // the core; null otherwise.
  const PreparedLogin* Ahead(const uint8_t* data, size_t length, const Rules& rules);
  // The core took `taken` bytes of those handed to Ahead.
  void Taken(size_t taken);

 private:
  void Prepare(const wire::Header& header, const uint8_t* packet, uint32_t length,
               const Rules& rules);

  bool done_ = false;       // no further look-ahead
  uint64_t streamAt_ = 0;   // the core took the stream up to here
  uint64_t scannedTo_ = 0;  // looked at up to here
  uint64_t frames_ = 0;     // frames looked at
  bool hasToken_ = false;
  std::string token_;
  std::unique_ptr<PreparedLogin> ready_;
  uint64_t readyEnd_ = 0;  // where the prepared login's frame ends in the stream
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_LOGINREADER_H_
