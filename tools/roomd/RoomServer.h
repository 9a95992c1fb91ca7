// RoomServer: the reference room server, as a library.
//
// Speaks the room protocol to many connections over TCP, each packet framed
// by its length as a 32-bit little-endian integer. Keeps many rooms (by room
// id) with many members each:
//  - MSG_JOIN logs a connection in as the header's user id with the login
//    document's name; the joiner gets MSG_JOIN_REPLY listing every member,
//    itself included, and every other member a MSG_JOIN notice. A login with
//    a user id already in the room replaces that member's connection, which
//    is closed: the others see it gone (MSG_MEMBER_GONE), then joined.
//  - MSG_LEAVE is acknowledged with MSG_LEAVE_ACK, announced to the others as
//    MSG_LEAVE, and leaves the connection open but logged out.
//  - MSG_CTRL_PAYLOAD and MSG_DATA_PAYLOAD go to every other member of the
//    room, stamped with the sender's own room and user id: no id a client
//    writes after its login is trusted.
//  - a member whose connection is lost or dropped is announced to the others
//    as MSG_MEMBER_GONE.
// Bad input closes that one connection and nothing else: a frame over its
// limit, a packet shorter than its 16-byte header, a header size past the
// packet's length, a login document that is not well formed, anything but a
// login before a login, a second login on one connection, or a message type
// clients do not send. What a peer may cost the server is budgeted as
// RoomCore.h describes (frame buffers that grow with what arrived, the login
// and frame deadlines, connection and member caps, the slow-consumer bound,
// rate-limited log lines); logged-in connections get TCP keepalive, so that
// a peer that vanished without a word is found out. Every connection, login,
// leave and drop is logged as one line, with the reason for a drop.
//
// The server keeps one descriptor in reserve: when the process runs out, it
// still accepts the next connection with it, to refuse it with a reason
// rather than leave it waiting in the backlog.
//
// Its parts, each with one job: Listener (accepting, the caps, the reserve
// descriptor), Session (one connection: reading, writing, TLS, keepalive,
// the last refusal's time limit), CoreBridge (RoomCore behind one lock: the
// sessions' bytes in, each frame out to its receivers' Outbox, the
// deadlines' timer), ServerCounters (what the listener and the sessions
// counted, for an admin endpoint).
//
// Threads: io threads of its own (Options::ioThreads) serve the
// connections, each connection on one of them at a time; Start and Stop come
// from the owner's thread. Every member of a room receives the room's frames
// in the one order the server accepted them, however many io threads there
// are. The log callback runs on an io thread, one line at a time, and must
// not call Stop.
#ifndef DIDIROVU_TOOLS_ROOMD_ROOMSERVER_H_
#define DIDIROVU_TOOLS_ROOMD_ROOMSERVER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/roomd/Log.h"
#include "tools/roomd/RoomCore.h"
#include "tools/roomd/ServerCounters.h"

namespace roomd {

class CoreBridge;

class RoomServer {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks a free port
    Limits limits;
    // Proves identities (RoomCore::Options::checkToken); null: unchecked,
    // which Start says in the log.
    RoomCore::TokenCheck checkToken;
    // Both set: every connection speaks TLS, the server presenting this
    // certificate chain and key (PEM files). Builds without TLS (MinGW)
    // refuse to start with them.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // TCP keepalive on logged-in connections: the first probe after this
    // many idle seconds (0: no keepalive), then one every interval; the
    // connection is lost after `count` unanswered ones.
    int keepAliveIdleSeconds = 60;
    int keepAliveIntervalSeconds = 10;
    int keepAliveCount = 3;
    // Threads serving the connections; 0: DefaultIoThreads().
    size_t ioThreads = 0;
    // Receives each log event (Log.h) at or above logLevel. Null: `log`
    // receives it as text.
    std::function<void(const LogEvent&)> logEvent;
    // Receives each log event as one line of text without time and level
    // (LogEvent::Text), when logEvent is null. Both null: the lines go to
    // stderr as text, with time and level.
    std::function<void(const std::string&)> log;
    LogLevel logLevel = LogLevel::kDebug;
    // RoomCore::Options::memberEvents (the cluster link's). Null: none.
    std::function<void(const RoomCore::MemberEvent&)> memberEvents;
  };

  // The io threads when none are asked for: one per processor, at most
  // kMaxDefaultIoThreads (a room's fan-out gains little past that, and an
  // idle server should not hold many threads).
  static constexpr size_t kMaxDefaultIoThreads = 8;
  static size_t DefaultIoThreads();

  explicit RoomServer(Options options);
  // Performs Stop.
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds, listens and starts the io threads. False, with `error` set, when
  // the address cannot be bound; a server starts at most once.
  bool Start(std::string* error);

  // The port listened on (the one picked when 0 was asked for); 0 before a
  // successful Start.
  uint16_t port() const;
  const std::string& bindAddress() const;

  // What the listener and the sessions counted so far; from any thread, at
  // any time, without waiting for an io thread.
  ServerCounters::Snapshot counters() const;

  // Closes the listener and every connection without announcing anything,
  // and waits for the io threads to end. Idempotent.
  void Stop();

  // The core's bridge, for a second source of members (the cluster link):
  // CoreBridge::SetRemoteSource before Start, WithRemote after.
  CoreBridge& bridge();

  // Reads the TLS certificate chain and key files again: connections
  // accepted from now on use them, those open keep theirs. False, with
  // `error` set, when they cannot be used (the ones in use are kept) or the
  // server does not speak TLS. Any thread, after a successful Start.
  bool ReloadTls(std::string* error);

  // Stops accepting, tells every connection that the server is stopping,
  // gives their last frames up to `flushMs` to be written, then Stop.
  void Shutdown(int flushMs);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ROOMSERVER_H_
