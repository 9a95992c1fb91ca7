/*
 * Keeps the server's log lines in log_, which the server's callback fills and the searches read,
 * both under logMutex_. StartServer has to succeed before Connect, which asks server_ for its
 * port. LogShows polls LogHas until the line turns up or the time is over.
 */
#include "tools/tests/ServerFixture.h"

#include <stdio.h>

#include <chrono>
#include <thread>

namespace testing_wire {

void ServerTest::TearDown() {
  // Stopping comes before the print, so that lines logged up to and during the stop are in it.
  if (server_ != nullptr) server_->Stop();
  if (HasFailure()) {
    std::lock_guard<std::mutex> hold(logMutex_);
    for (const std::string& line : log_) fprintf(stderr, "roomd: %s\n", line.c_str());
  }
}

void ServerTest::StartServer(roomd::RoomServer::Options options) {
  if (server_ != nullptr) server_->Stop();
  // The callback captures the fixture, whose log_ is not emptied here: after a second StartServer
  // the searches still find the first server's lines.
  options.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> hold(logMutex_);
    log_.push_back(line);
  };
  server_ = std::make_unique<roomd::RoomServer>(options);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
}

std::unique_ptr<WireConnection> ServerTest::Connect() {
  auto connection = std::make_unique<WireConnection>();
  EXPECT_TRUE(connection->Connect(server_->port()));
  return connection;
}

bool ServerTest::LogHas(const std::string& text) {
  std::lock_guard<std::mutex> hold(logMutex_);
  for (const std::string& line : log_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool ServerTest::LogShows(const std::string& text, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // Looking before checking the clock gives at least one search, even with a waitMs of 0.
    if (LogHas(text)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_wire
