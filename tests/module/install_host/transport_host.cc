// A host of the installed TCP transport: the static archive and whatever it
// links (threads, the TLS library) must resolve at link time. A transport
// that has never connected reports so.
#include <stdio.h>

#include "DIDiroVu.h"
#include "DIDiroVu/TcpRoomTransport.h"

int main() {
  TcpRoomTransport::Options options;
  options.tls = true;
  TcpRoomTransport transport("127.0.0.1", 4000, options);
  if (transport.Status() != TcpRoomTransport::LinkStatus::kNone || transport.port() != 4000) {
    fprintf(stderr, "transport_host: unexpected state\n");
    return 1;
  }
  printf("transport_host: ok, DIDiroVu %s\n", DIDIROVU_VERSION_STRING);
  return 0;
}
