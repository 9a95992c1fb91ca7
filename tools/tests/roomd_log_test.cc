// roomd's log as an operator reads it: a real roomd child with
// --log-format json, whose every stderr line must parse as JSON (checked
// by python3's json module), and whose login and leave events carry their
// fields, a member's name with quotes, a backslash and UTF-8 included.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/host/HostRoomClient.h"
#include "tools/tests/ChildProcess.h"
#include "tools/tests/RoomdChild.h"

namespace {

using testing_process::ChildProcess;

const int kWaitMs = 15000;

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
  const uint16_t port = testing_process::StartRoomd(
      &roomd, ROOMD_PATH, {"--log-format", "json", "--log-level", "debug"}, log, kWaitMs);
  ASSERT_NE(port, 0) << roomd.output();

  const std::string name = "zo\xC3\xAB \"quoted\" back\\slash";
  {
    HostRoomClient client("127.0.0.1", port);
    std::string error;
    ASSERT_TRUE(client.Login(9, 3, name, kWaitMs, &error)) << error;
    client.Logout();
  }
  // The connection's end logged before the stop, which would end it too.
  ASSERT_TRUE(testing_process::WaitForFileText(log, "\"msg\":\"closed\"", kWaitMs));
  roomd.Signal(SIGTERM);
  ASSERT_EQ(roomd.Wait(kWaitMs), 0) << roomd.output();

  {
    std::ofstream script(dir + "/summary.py");
    script << kSummary;
  }
  const std::string summary = dir + "/summary.txt";
  ASSERT_EQ(system(("python3 " + dir + "/summary.py " + log + " >" + summary).c_str()), 0);
  std::vector<std::string> lines;
  std::istringstream in(testing_process::ReadWholeFile(summary));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string raw = testing_process::ReadWholeFile(log);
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
