// roomd's log as an operator reads it: a real roomd child with
// --log-format json, whose every stderr line must parse as JSON (checked
// by python3's json module), and whose login and leave events carry their
// fields, a member's name with quotes, a backslash and UTF-8 included.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/tests/ChildProcess.h"

namespace {

using testing_process::ChildProcess;

const int kWaitMs = 15000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// For each line of a JSON log, one JSON array of what the test checks, or
// "BAD <line>" for a line that does not parse as one JSON object.
const char kSummary[] = R"(import json, re, sys
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        o = json.loads(line)
        assert isinstance(o, dict)
    except Exception:
        print("BAD " + line.rstrip("\n"))
        continue
    time_ok = re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", o.get("time", "")) is not None
    print(json.dumps([o.get("msg"), o.get("level"), time_ok, o.get("room"), o.get("user"),
                      o.get("name"), type(o.get("conn")).__name__, "peer" in o]))
)";

TEST(RoomdLogTest, JsonLinesCarryEachEventsFields) {
  char directory[] = "/tmp/roomd-log-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string dir = directory;
  const std::string log = dir + "/roomd.json";
  ChildProcess roomd;
  ASSERT_TRUE(roomd.Start({"/bin/sh", "-c",
                           std::string("exec ") + ROOMD_PATH +
                               " --port 0 --log-format json --log-level debug 2>" + log},
                          ChildProcess::Terminal::kPipes));
  ASSERT_TRUE(roomd.WaitForOutput("listening on", kWaitMs)) << roomd.output();
  ASSERT_TRUE(roomd.WaitForOutput("\n", kWaitMs)) << roomd.output();
  std::smatch match;
  const std::string output = roomd.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << output;
  const auto port = static_cast<uint16_t>(std::stoi(match[1].str()));

  const std::string name = "zo\xC3\xAB \"quoted\" back\\slash";
  {
    HostRoomClient client("127.0.0.1", port);
    std::string error;
    ASSERT_TRUE(client.Login(9, 3, name, kWaitMs, &error)) << error;
    client.Logout();
  }
  roomd.Signal(SIGTERM);
  ASSERT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();

  {
    std::ofstream script(dir + "/summary.py");
    script << kSummary;
  }
  const std::string summary = dir + "/summary.txt";
  ASSERT_EQ(system(("python3 " + dir + "/summary.py " + log + " >" + summary).c_str()), 0);
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(summary));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string raw = ReadFile(log);
  for (const std::string& line : lines) EXPECT_NE(line.rfind("BAD ", 0), 0u) << line;
  const std::string member = R"(9, 3, "zo\u00eb \"quoted\" back\\slash", "int", true])";
  const std::vector<std::string> expected = {
      R"(["connection opened", "debug", true, null, null, null, "int", true])",
      R"(["logged in", "info", true, )" + member,
      R"(["left", "info", true, )" + member,
      R"(["closed", "info", true, null, null, null, "int", true])",
      R"(["stopping", "info", true, null, null, null, "NoneType", false])",
      R"(["stopped", "info", true, null, null, null, "NoneType", false])",
  };
  // In this order, among the start's lines.
  size_t at = 0;
  for (const std::string& event : expected) {
    while (at < lines.size() && lines[at] != event) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << event << "\nin:\n" << raw;
  }
  EXPECT_EQ(raw.find("truncated"), std::string::npos) << raw;
  system(("rm -rf " + dir).c_str());
}

}  // namespace
