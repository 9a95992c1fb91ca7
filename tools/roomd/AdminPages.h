// AdminPages: what roomd's admin endpoint answers, as text built from a
// moment's counters and rooms, apart from the HTTP server so that each page
// is tested on its own: the Prometheus text exposition of /metrics, the
// JSON of /api/rooms and /api/rooms/ID, and the status page at /.
//
// Threads: none; plain functions of their arguments.
#ifndef DIDIROVU_TOOLS_ROOMD_ADMINPAGES_H_
#define DIDIROVU_TOOLS_ROOMD_ADMINPAGES_H_

#include <stdint.h>

#include <chrono>
#include <string>

#include "tools/roomd/RoomCore.h"
#include "tools/roomd/ServerCounters.h"

namespace roomd {

// The moment a page shows.
struct AdminState {
  ServerCounters::Snapshot counters;
  RoomCore::View rooms;
  // The cluster link: -1 without --cluster, else 0 or 1.
  int clusterConnected = -1;
  // This node's name, for its own members.
  std::string node;
  // The wall clock and the core's clock read together, to turn the core's
  // login times into UTC.
  std::chrono::system_clock::time_point wallNow;
  Clock::time_point steadyNow;
};

// /metrics: every metric prefixed didirovu_, with its HELP and TYPE lines,
// counters ending in _total.
std::string MetricsText(const AdminState& state);

// /api/rooms: {"node":...,"rooms":[{"id":N,"members":COUNT},...]}.
std::string RoomsJson(const AdminState& state);
// /api/rooms/ID: {"id":N,"members":[{"id":U,"name":...,"node":...,
// "since":"2026-12-31T20:50:00.123Z"},...]}; false when no such room.
bool RoomJson(const AdminState& state, int32_t roomId, std::string* json);

// `text` as a JSON string, quotes included: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD, so that
// a member's name of any bytes makes valid JSON.
std::string JsonString(const std::string& text);

// A time as UTC ISO-8601 with milliseconds.
std::string IsoTime(std::chrono::system_clock::time_point at);

// The status page: plain HTML and a short script that fetches /api/rooms
// and each room every 2 s; names go in as text, never as markup.
const char* StatusPage();

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_ADMINPAGES_H_
