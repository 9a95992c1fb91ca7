// Packets as tests build and read them: the room's packets (a header and a
// payload, the documents of a reply and a join) and the record of a packet
// the room client sent.
#ifndef DIDIROVU_TESTS_TESTING_PACKETS_H_
#define DIDIROVU_TESTS_TESTING_PACKETS_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// A packet as it goes on the wire: header fields and payload bytes.
std::vector<uint8_t> MakePacket(uint8_t msgType, int32_t userId, const std::string& payload,
                                bool withNul = false, int32_t roomId = 0, int32_t param = 0);
// The login reply document (with its NUL) listing `members` in one "server".
std::vector<uint8_t> MakeReply(const std::vector<std::pair<int32_t, std::string>>& members);
// A join notice for `userId` named `name`.
std::vector<uint8_t> MakeJoin(int32_t userId, const std::string& name);

struct SentPacket {
  std::vector<uint8_t> bytes;
  int32_t linkId;
  int32_t reserved;
  int32_t flags;

  uint8_t MsgType() const { return bytes.size() > 1 ? bytes[1] : 0; }
  int32_t RoomId() const;
  int32_t UserId() const;
  int32_t Param() const;
  std::string Payload() const;  // the bytes after the 16-byte header
};

#endif  // DIDIROVU_TESTS_TESTING_PACKETS_H_
