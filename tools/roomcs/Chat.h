// `roomcs chat`: an interactive member of a room. Each line typed is sent as a
// control payload; joins, leaves and the others' messages show as they come.
#ifndef DIDIROVU_TOOLS_ROOMCS_CHAT_H_
#define DIDIROVU_TOOLS_ROOMCS_CHAT_H_

#include <stdint.h>

#include <string>

namespace roomcs {

struct ChatOptions {
  std::string host;
  uint16_t port = 0;
  int32_t roomId = 0;
  int32_t userId = 0;
  std::string name;
  int connectTimeoutMs = 5000;
  // Proves the identity to a server that checks identities; empty: none.
  std::string token;
  // Not empty: TLS, the server verified against this CA file (PEM) under
  // tlsName (empty: the host).
  std::string tlsCaFile;
  std::string tlsName;
};

// Reads lines from standard input until "/quit" or its end. Returns 0 after
// a normal logout, 1 when the login failed or the link was lost.
int RunChat(const ChatOptions& options);

}  // namespace roomcs

#endif  // DIDIROVU_TOOLS_ROOMCS_CHAT_H_
