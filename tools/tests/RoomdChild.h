// RoomdChild: a real roomd for a test, its stderr (the log) in a file of
// the test's and its stdout read for the port it listens on.
#ifndef DIDIROVU_TOOLS_TESTS_ROOMDCHILD_H_
#define DIDIROVU_TOOLS_TESTS_ROOMDCHILD_H_

#include <stdint.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tests/ChildProcess.h"

namespace testing_process {

// Starts `roomd` (ROOMD_PATH) with `arguments` and --port 0, its stderr to
// `logFile`; the port it listens on, or 0 when it did not start listening
// within `timeoutMs`.
inline uint16_t StartRoomd(ChildProcess* roomd, const std::string& roomdPath,
                           const std::vector<std::string>& arguments, const std::string& logFile,
                           int timeoutMs) {
  std::string command = "exec " + roomdPath + " --port 0";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " 2>'" + logFile + "'";
  if (!roomd->Start({"/bin/sh", "-c", command}, ChildProcess::Terminal::kPipes)) return 0;
  if (!roomd->WaitForOutput("listening on", timeoutMs) || !roomd->WaitForOutput("\n", timeoutMs)) {
    return 0;
  }
  std::smatch match;
  const std::string output = roomd->output();
  if (!std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(match[1].str()));
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Waits until the file at `path` holds `text` at least `count` times;
// false when it does not within `timeoutMs`.
inline bool WaitForFileText(const std::string& path, const std::string& text, int timeoutMs,
                            size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const std::string all = ReadWholeFile(path);
    size_t seen = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace testing_process

#endif  // DIDIROVU_TOOLS_TESTS_ROOMDCHILD_H_
