// roomd's log lines: the text and JSON forms of events, whatever bytes
// their fields hold, the UTC timestamps, and the level filter.
#include "tools/roomd/Log.h"

#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using roomd::FormatLogLine;
using roomd::LogEvent;
using roomd::LogFormat;
using roomd::LogLevel;
using Time = std::chrono::system_clock::time_point;

Time AtMs(long long ms) { return Time(std::chrono::milliseconds(ms)); }

const Time kNoon = AtMs(1709208000001);  // 2024-02-29T12:00:00.001Z

struct FormatCase {
  const char* label;
  LogEvent event;
  const char* text;
  const char* json;
};

LogEvent Named(const std::string& name) {
  return LogEvent(LogLevel::kInfo, "logged in").With("room", 7).With("name", name);
}

TEST(LogFormatTest, WritesEveryFieldInBothForms) {
  const std::vector<FormatCase> cases = {
      {"NumbersAndAPlainWord", Named("alice"),
       "2024-02-29T12:00:00.001Z info logged in room=7 name=alice",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":"alice"})"},
      {"NegativeAndUnsigned",
       LogEvent(LogLevel::kWarn, "m").With("user", int32_t{-5}).With("conn", uint64_t{1} << 63),
       "2024-02-29T12:00:00.001Z warn m user=-5 conn=9223372036854775808",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"warn","msg":"m","user":-5,"conn":9223372036854775808})"},
      {"Spaces", Named("user five"),
       "2024-02-29T12:00:00.001Z info logged in room=7 name=\"user five\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":"user five"})"},
      {"Empty", Named(""), "2024-02-29T12:00:00.001Z info logged in room=7 name=\"\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":""})"},
      {"QuotesBackslashesAndEquals", Named("a\"b\\c=d"),
       "2024-02-29T12:00:00.001Z info logged in room=7 name=\"a\\\"b\\\\c=d\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":"a\"b\\c=d"})"},
      {"ControlBytes", Named(std::string("a\nb\tc\x01\x7f\0e", 9)),
       "2024-02-29T12:00:00.001Z info logged in room=7 name=\"a\\x0ab\\x09c\\x01\\x7f\\x00e\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":"a\nb\tc\u0001\u007f\u0000e"})"},
      {"ValidUtf8", Named("zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"),
       "2024-02-29T12:00:00.001Z info logged in room=7 name=\"zo\xC3\xAB \xE2\x82\xAC "
       "\xF0\x9F\x98\x80\"",
       "{\"time\":\"2024-02-29T12:00:00.001Z\",\"level\":\"info\",\"msg\":\"logged "
       "in\",\"room\":7,\"name\":\"zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      // A lone byte, an overlong slash, a surrogate, a sequence cut short,
      // a value past U+10FFFF.
      {"InvalidUtf8", Named("\xFF|\xC0\xAF|\xED\xA0\x80|\xE2\x82|\xF4\x90\x80\x80"),
       "2024-02-29T12:00:00.001Z info logged in room=7 "
       "name=\"\\xff|\\xc0\\xaf|\\xed\\xa0\\x80|\\xe2\\x82|\\xf4\\x90\\x80\\x80\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"info","msg":"logged in","room":7,"name":"\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd"})"},
      {"MessageOnly", LogEvent(LogLevel::kError, "say \"why\""),
       "2024-02-29T12:00:00.001Z error say \"why\"",
       R"({"time":"2024-02-29T12:00:00.001Z","level":"error","msg":"say \"why\""})"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatLogLine(c.event, LogFormat::kText, kNoon), c.text) << c.label;
    EXPECT_EQ(FormatLogLine(c.event, LogFormat::kJson, kNoon), c.json) << c.label;
  }
}

TEST(LogFormatTest, TimestampsAreUtcWithMilliseconds) {
  const struct {
    long long ms;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
               {-500, "1969-12-31T23:59:59.500Z"},
               {951868800000, "2000-03-01T00:00:00.000Z"},
               {1709208000001, "2024-02-29T12:00:00.001Z"},
               {1798761599999, "2026-12-31T23:59:59.999Z"}};
  for (const auto& c : cases) EXPECT_EQ(roomd::UtcTimestamp(AtMs(c.ms)), c.text) << c.ms;
}

TEST(LogFormatTest, NamesOfLevelsAndFormats) {
  const struct {
    const char* text;
    bool valid;
    LogLevel level;
  } levels[] = {{"error", true, LogLevel::kError},  {"warn", true, LogLevel::kWarn},
                {"info", true, LogLevel::kInfo},    {"debug", true, LogLevel::kDebug},
                {"INFO", false, LogLevel::kInfo},   {"", false, LogLevel::kInfo},
                {"warning", false, LogLevel::kInfo}};
  for (const auto& c : levels) {
    LogLevel level = LogLevel::kInfo;
    EXPECT_EQ(roomd::ParseLogLevel(c.text, &level), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(level, c.level) << c.text;
      EXPECT_STREQ(roomd::LogLevelName(level), c.text);
    }
  }
  LogFormat format = LogFormat::kText;
  EXPECT_TRUE(roomd::ParseLogFormat("json", &format));
  EXPECT_EQ(format, LogFormat::kJson);
  EXPECT_TRUE(roomd::ParseLogFormat("text", &format));
  EXPECT_EQ(format, LogFormat::kText);
  EXPECT_FALSE(roomd::ParseLogFormat("xml", &format));
}

// What the writer lets through at each level, one whole line per event.
TEST(LogWriterTest, WritesTheEventsAtItsLevelAndAbove) {
  const struct {
    LogLevel level;
    std::vector<std::string> shown;
  } cases[] = {{LogLevel::kError, {"error"}},
               {LogLevel::kWarn, {"error", "warn"}},
               {LogLevel::kInfo, {"error", "warn", "info"}},
               {LogLevel::kDebug, {"error", "warn", "info", "debug"}}};
  for (const auto& c : cases) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    {
      roomd::LogWriter writer(file, LogFormat::kJson, c.level);
      for (LogLevel level :
           {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
        writer.Write(LogEvent(level, "event").With("level_name", roomd::LogLevelName(level)));
      }
    }
    rewind(file);
    std::vector<std::string> shown;
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
      const std::string text = line;
      ASSERT_EQ(text.back(), '\n');
      const size_t at = text.find("\"level_name\":\"");
      ASSERT_NE(at, std::string::npos) << text;
      shown.insert(shown.begin(), text.substr(at + 14, text.find('"', at + 14) - at - 14));
    }
    fclose(file);
    EXPECT_EQ(shown, c.shown) << roomd::LogLevelName(c.level);
  }
}

}  // namespace
