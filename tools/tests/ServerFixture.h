// ServerTest: the fixture the server's suites share. It starts a
// RoomServer on 127.0.0.1 and a port of its own with the server's log kept
// in memory, connects raw clients to it, looks for log lines, and stops the
// server at the end, printing its log when the test failed.
#ifndef DIDIROVU_TOOLS_TESTS_SERVERFIXTURE_H_
#define DIDIROVU_TOOLS_TESTS_SERVERFIXTURE_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/RoomServer.h"
#include "tools/tests/WireConnection.h"

namespace testing_wire {

class ServerTest : public ::testing::Test {
 protected:
  static const int kLogWaitMs = 5000;

  void TearDown() override;

  // Starts a server with `options` (its log replaced by the fixture's);
  // a server started before is stopped first. A failure when it does not
  // start.
  void StartServer(roomd::RoomServer::Options options);
  uint16_t port() const { return server_->port(); }

  // A raw client connected to the server (a failure when it cannot).
  std::unique_ptr<WireConnection> Connect();

  // Whether a log line containing `text` has appeared: now (LogHas), or
  // within `waitMs` (LogShows).
  bool LogHas(const std::string& text);
  bool LogShows(const std::string& text, int waitMs = kLogWaitMs);

  std::unique_ptr<roomd::RoomServer> server_;

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace testing_wire

#endif  // DIDIROVU_TOOLS_TESTS_SERVERFIXTURE_H_
