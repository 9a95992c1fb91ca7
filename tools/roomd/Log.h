// roomd's log: events with a level, a short message and their fields
// (connection, peer, room, user, name, reason, ...) kept apart from the
// message, written one line each as text or as one JSON object.
//
//   text: 2026-12-31T20:55:01.123Z info logged in room=7 user=1 name=alice conn=1 peer=...
//   json: {"time":"2026-12-31T20:55:01.123Z","level":"info","msg":"logged in","room":7,...}
//
// A value is any bytes (a member's name is what its client sent): text
// quotes a value with spaces, quotes, '=' or bytes that are not printable
// UTF-8 and writes those bytes as \xNN; JSON escapes what JSON requires and
// writes a byte that is not part of valid UTF-8 as U+FFFD, so that every
// line is valid JSON.
//
// Thread-safety: LogEvent and the format functions are plain values;
// LogWriter::Write may be called from any thread, one line per write.
#ifndef DIDIROVU_TOOLS_ROOMD_LOG_H_
#define DIDIROVU_TOOLS_ROOMD_LOG_H_

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/roomd/Lock.h"

namespace roomd {

// From the most to the least severe; a log at a level shows that level and
// the ones above it.
enum class LogLevel : int { kError, kWarn, kInfo, kDebug };
enum class LogFormat : int { kText, kJson };

const char* LogLevelName(LogLevel level);
// "error", "warn", "info", "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);
// "text", "json"; false for anything else.
bool ParseLogFormat(const std::string& text, LogFormat* format);

struct LogField {
  std::string key;  // [a-z_]+, chosen by the code
  std::string value;
  bool number = false;  // written unquoted in JSON
};

struct LogEvent {
  LogEvent() = default;
  LogEvent(LogLevel level, std::string message) : level(level), message(std::move(message)) {}

  LogEvent& With(const std::string& key, const std::string& value);
  LogEvent& With(const std::string& key, const char* value) {
    return With(key, std::string(value));
  }
  template <typename Number,
            typename = typename std::enable_if<std::is_integral<Number>::value>::type>
  LogEvent& With(const std::string& key, Number value) {
    fields.push_back(LogField{key, std::to_string(value), true});
    return *this;
  }
  // The value of `key`, empty when it has none.
  std::string Field(const std::string& key) const;

  // The message and the fields in text form, without time and level: what
  // an embedder's line callback receives.
  std::string Text() const;

  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogField> fields;
};

// "2026-12-31T20:55:01.123Z": UTC, milliseconds.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// One line, without its line end.
std::string FormatLogLine(const LogEvent& event, LogFormat format,
                          std::chrono::system_clock::time_point when);

// Writes events at or above a level to a stream (roomd's stderr), each
// line with one write, from any thread.
class LogWriter {
 public:
  LogWriter(FILE* to, LogFormat format, LogLevel level) : to_(to), format_(format), level_(level) {}
  bool Shows(LogLevel level) const { return static_cast<int>(level) <= static_cast<int>(level_); }
  LogLevel level() const { return level_; }
  void Write(const LogEvent& event) EXCLUDES(lock_);

 private:
  FILE* const to_;
  const LogFormat format_;
  const LogLevel level_;
  Lock lock_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_LOG_H_
