/*
 * Turns log events into single lines, as plain text or as JSON, and writes them to a stream. The
 * writer drops events below its level, then stamps and formats the rest. Formatting goes through
 * two escapers that walk a value byte by byte and differ in how they treat bytes that are not
 * valid UTF-8. The timestamp is worked out by integer arithmetic alone.
 */
#include "tools/roomd/Log.h"

#include <stdio.h>

#include <utility>

#include "tools/roomd/Utf8.h"

namespace roomd {
namespace {

// Indexed by the LogLevel value in both directions, so the order here must match the enum's.
const char* const kLevelNames[] = {"error", "warn", "info", "debug"};

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  *out += buffer;
}

// An empty value counts too: it prints as key="" and not as a bare key=. Space is caught by the <=
// 0x20 test.
bool NeedsQuotes(const std::string& value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '=' || c == '\\' || u >= 0x80) return true;
  }
  return false;
}

// A value as text: bare when it is a plain word, else quoted, with \" and
// a doubled backslash escaped and \xNN for bytes that are not printable UTF-8.
void AppendTextValue(std::string* out, const std::string& value) {
  if (!NeedsQuotes(value)) {
    *out += value;
    return;
  }
  out->push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  for (size_t i = 0; i < value.size();) {
    const unsigned char u = bytes[i];
    if (u == '"' || u == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(u));
      ++i;
    } else if (u < 0x20 || u == 0x7F) {
      AppendHex(out, "\\x", u, 2);
      ++i;
    } else if (u < 0x80) {
      out->push_back(static_cast<char>(u));
      // A length of 0 means no valid sequence starts here. Then one byte is escaped and the scan
      // resumes at the next, so a bad byte cannot swallow good text after it.
      ++i;
    } else if (const size_t length = Utf8Length(bytes + i, value.size() - i)) {
      out->append(value, i, length);
      i += length;
    } else {
      AppendHex(out, "\\x", u, 2);
      ++i;
    }
  }
  out->push_back('"');
}

void AppendJsonString(std::string* out, const std::string& value) {
  out->push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  for (size_t i = 0; i < value.size();) {
    const unsigned char u = bytes[i];
    if (u == '"' || u == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(u));
      ++i;
    } else if (u == '\n') {
      *out += "\\n";
      ++i;
    } else if (u == '\r') {
      *out += "\\r";
      ++i;
    } else if (u == '\t') {
      *out += "\\t";
      ++i;
    } else if (u < 0x20 || u == 0x7F) {
      AppendHex(out, "\\u", u, 4);
      ++i;
    } else if (u < 0x80) {
      out->push_back(static_cast<char>(u));
      ++i;
    } else if (const size_t length = Utf8Length(bytes + i, value.size() - i)) {
      out->append(value, i, length);
      i += length;
    } else {
      *out += "\\ufffd";
      ++i;
    }
  }
  out->push_back('"');
}

}  // namespace

const char* LogLevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

// Matches the exact lower-case name; on failure `level` is left as it was.
bool ParseLogLevel(const std::string& text, LogLevel* level) {
  for (int i = 0; i < 4; ++i) {
    if (text == kLevelNames[i]) {
      *level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

bool ParseLogFormat(const std::string& text, LogFormat* format) {
  if (text == "text" || text == "json") {
    *format = text == "text" ? LogFormat::kText : LogFormat::kJson;
    return true;
  }
  return false;
}

LogEvent& LogEvent::With(const std::string& key, const std::string& value) {
  fields.push_back(LogField{key, value, false});
  return *this;
}

// The first field with the key wins, since With appends without looking for duplicates. A missing
// key and an empty value both give an empty string.
std::string LogEvent::Field(const std::string& key) const {
  for (const LogField& field : fields) {
    if (field.key == key) return field.value;
  }
  return std::string();
}

std::string LogEvent::Text() const {
  std::string out = message;
  for (const LogField& field : fields) {
    if (!out.empty()) out.push_back(' ');
    out += field.key;
    out.push_back('=');
    AppendTextValue(&out, field.value);
  }
  return out;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  // The civil date from days since 1970 (proleptic Gregorian), so that no
  // platform's gmtime is needed.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Rounds down before 1970 as well, where plain division would round towards zero: -1 ms gives
  // day -1 and msOfDay 86399999, which is 23:59:59.999.
  int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const int64_t msOfDay = ms - days * 86400000;
  // Counts from 0000-03-01 instead. With years starting in March, the leap day falls at the end
  // and shifts no other month.
  days += 719468;
  // An era is 400 years, always 146097 days. For 1970-01-01, 719468 gives era 4 and dayOfEra
  // 135080.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. In the example: (135080 - 92 + 3 - 0) / 365 =
  // 369, and dayOfYear is 306.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months from March as 0; five of them span 153 days. Day 306 gives mp 10 and day 1.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the 1: 369 + 1600 + 1 =
  // 1970.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
           static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
           static_cast<long long>(msOfDay / 3600000), static_cast<long long>(msOfDay / 60000 % 60),
           static_cast<long long>(msOfDay / 1000 % 60), static_cast<long long>(msOfDay % 1000));
  return buffer;
}

std::string FormatLogLine(const LogEvent& event, LogFormat format,
                          std::chrono::system_clock::time_point when) {
  std::string out;
  if (format == LogFormat::kText) {
    out = UtcTimestamp(when) + " " + LogLevelName(event.level) + " " + event.Text();
    return out;
  }
  out = "{\"time\":\"" + UtcTimestamp(when) + "\",\"level\":\"" + LogLevelName(event.level) +
        "\",\"msg\":";
  AppendJsonString(&out, event.message);
  for (const LogField& field : event.fields) {
    out.push_back(',');
    AppendJsonString(&out, field.key);
    out.push_back(':');
    // Numbers go out unquoted and unchecked, so the value must already be valid JSON number text.
    if (field.number) {
      out += field.value;
    } else {
      AppendJsonString(&out, field.value);
    }
  }
  out.push_back('}');
  return out;
}

void LogWriter::Write(const LogEvent& event) {
  if (!Shows(event.level)) return;
  std::string line = FormatLogLine(event, format_, std::chrono::system_clock::now());
  line.push_back('\n');
  // The line is built before the lock is taken, so threads wait only for the output itself.
  // Holding it over write and flush keeps lines whole, though their timestamps may be slightly out
  // of order.
  Hold hold(lock_);
  fwrite(line.data(), 1, line.size(), to_);
  fflush(to_);
}

}  // namespace roomd
