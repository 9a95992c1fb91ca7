// Listener: roomd's door. It binds and listens, accepts each connection,
// gives it a number and a Session, and asks the core (through the bridge)
// whether the connection caps and the per-source budget let it in; a
// connection refused is told why in a refusal frame and closed. It keeps
// one descriptor in reserve: when the process runs out, it still accepts
// the next connection with it, to refuse it with a reason rather than leave
// it waiting in the backlog. It counts what it does in ServerCounters, for
// an admin endpoint that would sit beside it.
//
// Each connection is served on the io_context `next` gives it (one io
// thread's).
//
// Threads: its own strand (the accept loop and its retry timer); Listen
// and Stop from the owner's thread.
#ifndef DIDIROVU_TOOLS_ROOMD_LISTENER_H_
#define DIDIROVU_TOOLS_ROOMD_LISTENER_H_

#include <stdint.h>

#include <asio.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tools/roomd/CoreBridge.h"
#include "tools/roomd/ServerCounters.h"
#include "tools/roomd/Session.h"

namespace roomd {

class Listener {
 public:
  // `io`: where the listener's strand runs; `next`: the context the next
  // accepted connection is served on (called on that strand).
  using NextContext = std::function<asio::io_context&()>;
  Listener(asio::io_context& io, NextContext next, CoreBridge* bridge,
           const SessionSettings& settings, ServerCounters* counters);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; false, with `error` set, when it cannot.
  bool Listen(const std::string& bindAddress, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  // Gives the address back when the server does not start after all
  // (before Start only).
  void Close();

  // Starts accepting, on the listener's strand.
  void Start();
  // Closes the listener (posted onto its strand).
  void Stop();

 private:
  void Accept();
  void AcceptWaiting();
  void AcceptFailed(const asio::error_code& error);
  // Gives an accepted connection its number and session, to be admitted
  // with the others taken in this turn (AdmitTaken).
  void Take(asio::ip::tcp::socket socket);
  void AdmitTaken();

  asio::io_context& io_;
  const NextContext next_;
  CoreBridge* const bridge_;
  const SessionSettings& settings_;
  ServerCounters* const counters_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  uint16_t port_ = 0;

  // On strand_.
  int reserveFd_ = -1;
  uint64_t lastSessionId_ = 0;
  std::vector<CoreBridge::Admission> taken_;  // accepted in this turn
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_LISTENER_H_
