// What a transport backend records when the server ends a link with a
// refusal frame, shared by both backends.
//
// TcpRoomTransport keeps one string for its latest failure: the text
// LastError gives, and, after a NUL, the close reason's number when the
// server gave one (a string rather than a member of its own, for the class
// layout hosts have compiled). The text never holds a NUL: the server's
// words are printable, and every other loss reason is the backend's own.
#ifndef DIDIROVU_TRANSPORT_LINKLOSS_H_
#define DIDIROVU_TRANSPORT_LINKLOSS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "wire/LinkFrames.h"

namespace link_loss {

// The loss reason for a refusal frame's body: the server's words, then the
// reason's number.
inline std::string OfRefusal(const uint8_t* body, size_t length) {
  std::string words;
  const link_frames::CloseReason reason =
      link_frames::ReasonOf(link_frames::TextOf(body, length), &words);
  // A connection turned away is refused; a member's link is closed.
  const bool member = reason == link_frames::CloseReason::kReplaced ||
                      reason == link_frames::CloseReason::kSlowConsumer ||
                      reason == link_frames::CloseReason::kIdle ||
                      reason == link_frames::CloseReason::kServerStopping;
  return std::string(member ? "closed by the server: " : "refused by the server: ") + words +
         std::string(1, '\0') + std::to_string(static_cast<int>(reason));
}

// The text of a recorded failure, for LastError.
inline std::string TextOf(const std::string& recorded) {
  return recorded.substr(0, recorded.find('\0'));
}

// The close reason of a recorded failure (kNone without one).
inline link_frames::CloseReason ReasonOf(const std::string& recorded) {
  const size_t nul = recorded.find('\0');
  if (nul == std::string::npos || nul + 1 >= recorded.size())
    return link_frames::CloseReason::kNone;
  const int code = recorded[nul + 1] - '0';
  if (code < 0 || code > static_cast<int>(link_frames::CloseReason::kNotAuthorised)) {
    return link_frames::CloseReason::kNone;
  }
  return static_cast<link_frames::CloseReason>(code);
}

}  // namespace link_loss

#endif  // DIDIROVU_TRANSPORT_LINKLOSS_H_
