/*
 * Turns an AdminState snapshot into the bodies the admin endpoint sends: metrics text, two JSON
 * documents and an HTML page. The functions work only on the state passed in, so they take no lock
 * and can run on any thread. MetricsText builds its output through Exposition, while the JSON
 * functions append to a string and send every text value through JsonString. The status page is
 * fixed text whose script fetches the two JSON documents, so their field names are shared between
 * the C++ and the script.
 */
#include "tools/roomd/AdminPages.h"

#include <stdio.h>
#include <time.h>

#include "tools/roomd/Utf8.h"

namespace roomd {
namespace {

// Each Ending as a label value; the first three are refusals at the door,
// the others drops of a connection that was admitted.
const char* const kEndingLabels[kEndings] = {"server_full",   "per_address", "out_of_descriptors",
                                             "slow_consumer", "stalled",     "login_timeout",
                                             "frame_timeout", "protocol",    "token_refused",
                                             "room_full",     "replaced",    "link_lost"};
// Splits kEndingLabels by index: 0 to 2 go to refusals_total and 3 up to kEndings to drops_total.
// The labels are looked up with the same index as counters.endings, so a new ending must take the
// same place in both, and a new refusal must stand before this border and raise it.
const int kDoorRefusals = 3;

// Builds the metrics text line by line and puts the didirovu_ prefix on every name, so callers
// pass names without it. Family must come once before the samples of its metric, because the
// format expects the samples of one metric together under their header.
class Exposition {
 public:
  // A metric's HELP and TYPE lines.
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP didirovu_") + name + " " + help + "\n";
    text_ += std::string("# TYPE didirovu_") + name + " " + type + "\n";
  }
  // One sample; `labels` as they go between the braces, or empty.
  void Sample(const char* name, const std::string& labels, uint64_t value) {
    // Gives, for example, `didirovu_rooms 2` without labels and
    // `didirovu_logins_total{result="ok"} 5` with them. Labels are copied as they are, so a value
    // that holds a quote or a backslash would have to be escaped by the caller; the ones used here
    // are fixed words.
    text_ += std::string("didirovu_") + name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + std::to_string(value) + "\n";
  }
  void Single(const char* name, const char* type, const char* help, uint64_t value) {
    Family(name, type, help);
    Sample(name, std::string(), value);
  }
  // The array reference fixes the size at kLanes, so an array of another length does not compile.
  // A further lane would need its own Sample line here.
  void ByLane(const char* name, const char* help, const uint64_t (&values)[kLanes]) {
    Family(name, "counter", help);
    Sample(name, "lane=\"control\"", values[static_cast<int>(Lane::kControl)]);
    Sample(name, "lane=\"data\"", values[static_cast<int>(Lane::kData)]);
  }
  // A reference that can be changed, so that MetricsText can move the finished string out.
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// The result points into `state` and is good only as long as that lives; null means no such room.
const RoomCore::RoomView* FindRoom(const AdminState& state, int32_t roomId) {
  for (const RoomCore::RoomView& room : state.rooms.rooms) {
    if (room.roomId == roomId) return &room;
  }
  return nullptr;
}

}  // namespace

// Quotes and escapes `text` for JSON. Each turn of the loop handles one whole UTF-8 character, so
// bytes that are not UTF-8 cannot get into the output, whatever a member chose as a name.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    const size_t length = Utf8Length(bytes + i, text.size() - i);
    // A length of 0 marks a byte that starts no valid sequence. Skipping just that byte lets the
    // text after it be read normally: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for the byte that is not UTF-8
      ++i;
      continue;
    }
    // Characters of several bytes need no escape in JSON and are copied whole; the branches below
    // therefore see single bytes only.
    if (length > 1) {
      out.append(text, i, length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      // Markup characters too, so that the JSON stays inert if it is ever
      // pasted into a page.
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  out += '"';
  return out;
}

// Writes UTC with milliseconds: 1500 ms after the epoch splits into second 1 and a rest of 500,
// which gives 1970-01-01T00:00:01.500Z.
std::string IsoTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  struct tm utc;
  // The _r form fills a local struct; plain gmtime shares one buffer, which answers on several
  // threads would overwrite for each other.
  gmtime_r(&seconds, &utc);
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(ms.count() % 1000));
  return text;
}

std::string MetricsText(const AdminState& state) {
  const ServerCounters::Snapshot& counters = state.counters;
  size_t members = 0;
  size_t remote = 0;
  for (const RoomCore::RoomView& room : state.rooms.rooms) {
    members += room.members.size();
    // An empty node means that the member is logged in here; RoomJson reads the field the same
    // way.
    for (const RoomCore::MemberView& member : room.members) remote += member.node.empty() ? 0 : 1;
  }
  Exposition out;
  out.Single("connections_open", "gauge", "Connections admitted and not yet ended.", counters.open);
  out.Single("connections_accepted_total", "counter",
             "Connections accepted, admitted or refused at once.", counters.accepted);
  // One family with three samples, so it is spelled out instead of using Single. The two refused
  // results are also counted in drops_total, so adding the two metrics up would count those
  // connections twice.
  out.Family("logins_total", "counter",
             "Logins of this node's clients, by result (refused: by a token or a full room).");
  out.Sample("logins_total", "result=\"ok\"", counters.logins);
  out.Sample("logins_total", "result=\"token_refused\"", counters.ending(Ending::kTokenRefused));
  out.Sample("logins_total", "result=\"room_full\"", counters.ending(Ending::kRoomFull));
  out.Single("rooms", "gauge", "Rooms with at least one member.", state.rooms.rooms.size());
  out.Single("members", "gauge", "Members of the rooms, the other nodes' members in them included.",
             members);
  // Left out without a cluster, where a constant 0 would look like a measurement.
  if (state.clusterConnected >= 0) {
    out.Single("remote_members", "gauge", "Of the members, those logged in at other nodes.",
               remote);
  }
  const TrafficCounters::Totals& traffic = counters.traffic;
  out.ByLane("frames_in_total", "Frames taken in, by lane.", traffic.framesIn);
  out.ByLane("bytes_in_total", "Bytes of the frames taken in, length prefixes included.",
             traffic.bytesIn);
  out.ByLane("frames_out_total", "Frames written to clients, by lane.", traffic.framesOut);
  out.ByLane("bytes_out_total", "Bytes of the frames written to clients.", traffic.bytesOut);
  out.Single("queued_bytes", "gauge",
             "What the frames waiting to be written cost, allocations counted.",
             state.rooms.queuedBytes);
  out.Family("refusals_total", "counter", "Connections refused at the door, by reason.");
  // Each reason is written even at 0, so that its series exists before the first event and a rise
  // from 0 can be seen.
  for (int i = 0; i < kDoorRefusals; ++i) {
    out.Sample("refusals_total", std::string("reason=\"") + kEndingLabels[i] + "\"",
               counters.endings[i]);
  }
  out.Family("drops_total", "counter", "Admitted connections the server ended, by reason.");
  for (int i = kDoorRefusals; i < kEndings; ++i) {
    out.Sample("drops_total", std::string("reason=\"") + kEndingLabels[i] + "\"",
               counters.endings[i]);
  }
  out.Family("tls_handshakes_total", "counter", "TLS handshakes, by result.");
  out.Sample("tls_handshakes_total", "result=\"ok\"", counters.tlsHandshakes);
  out.Sample("tls_handshakes_total", "result=\"failed\"", counters.tlsHandshakeFailures);
  out.Single("core_lock_waits_total", "counter",
             "Times a thread found the rooms' lock taken and waited for it.",
             counters.coreLockWaits);
  // The same test as above also makes the cast sound: -1 would become a huge unsigned number.
  if (state.clusterConnected >= 0) {
    out.Single("cluster_connected", "gauge", "1 while the cluster link is connected, else 0.",
               static_cast<uint64_t>(state.clusterConnected));
  }
  // text() returns a reference, so without the move the whole text would be copied.
  return std::move(out.text());
}

// Here "members" is a count, as in {"node":"a","rooms":[{"id":7,"members":3}]}; in RoomJson the
// same key holds an array.
std::string RoomsJson(const AdminState& state) {
  std::string json = "{\"node\":" + JsonString(state.node) + ",\"rooms\":[";
  bool first = true;
  for (const RoomCore::RoomView& room : state.rooms.rooms) {
    // The comma goes before every entry but the first, so that none trails and an empty list stays
    // [].
    if (!first) json += ',';
    first = false;
    json += "{\"id\":" + std::to_string(room.roomId) +
            ",\"members\":" + std::to_string(room.members.size()) + "}";
  }
  return json + "]}";
}

// False means that the room is not in this snapshot, and `json` is then left as it was.
bool RoomJson(const AdminState& state, int32_t roomId, std::string* json) {
  const RoomCore::RoomView* room = FindRoom(state, roomId);
  if (room == nullptr) return false;
  *json = "{\"id\":" + std::to_string(roomId) + ",\"members\":[";
  bool first = true;
  for (const RoomCore::MemberView& member : room->members) {
    if (!first) *json += ',';
    first = false;
    // The login time is kept on the steady clock, which has no date. Its age is taken from the
    // wall clock instead: a login 90 seconds old at 12:00:00 shows as 11:58:30, even if the wall
    // clock was set in the meantime. The cast is needed because the two clocks may count in
    // different units.
    const auto since =
        state.wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            state.steadyNow - member.since);
    *json += "{\"id\":" + std::to_string(member.userId) + ",\"name\":" + JsonString(member.name) +
             ",\"node\":" + JsonString(member.node.empty() ? state.node : member.node) +
             ",\"since\":\"" + IsoTime(since) + "\"}";
  }
  *json += "]}";
  return true;
}

// Asks for the room list every two seconds and then for each room by itself. A room that empties
// between the two requests answers 404 and is shown with no members, so that it does not spoil the
// whole refresh. The new table is built aside and swapped in at the end; after an error the old
// one stays and only the status line changes. Script and style must stay inline and requests on
// this origin, since the policy sent with the page allows nothing else.
const char* StatusPage() {
  // The delimiter `page` is needed because the script itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  return R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>roomd</title>
<style>
body { font: 14px sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #ccc; padding: 3px 10px; text-align: left; }
th { background: #f3f3f3; }
#status { color: #666; }
</style>
</head>
<body>
<h1>roomd <span id="node"></span></h1>
<p id="status">loading&hellip;</p>
<div id="rooms"></div>
<script>
"use strict";
// Every name goes in as text (textContent), never as markup.
function cell(tag, text) {
  const element = document.createElement(tag);
  element.textContent = String(text);
  return element;
}
function row(tag, values) {
  const tr = document.createElement("tr");
  for (const value of values) tr.appendChild(cell(tag, value));
  return tr;
}
async function getJson(path) {
  const answer = await fetch(path, { cache: "no-store" });
  if (!answer.ok) throw new Error(path + ": HTTP " + answer.status);
  return answer.json();
}
async function refresh() {
  const status = document.getElementById("status");
  try {
    const list = await getJson("/api/rooms");
    const rooms = await Promise.all(list.rooms.map(
        (room) => getJson("/api/rooms/" + room.id).catch(() => ({ id: room.id, members: [] }))));
    document.getElementById("node").textContent = list.node ? "(" + list.node + ")" : "";
    const box = document.createElement("div");
    box.id = "rooms";
    for (const room of rooms) {
      box.appendChild(cell("h2", "Room " + room.id + " (" + room.members.length + " member" +
                                     (room.members.length === 1 ? "" : "s") + ")"));
      const table = document.createElement("table");
      table.appendChild(row("th", ["id", "name", "node", "since"]));
      for (const member of room.members) {
        table.appendChild(row("td", [member.id, member.name, member.node, member.since]));
      }
      box.appendChild(table);
    }
    document.getElementById("rooms").replaceWith(box);
    status.textContent = rooms.length + " room" + (rooms.length === 1 ? "" : "s") +
        ", updated " + new Date().toISOString();
  } catch (error) {
    status.textContent = "cannot reach roomd: " + error.message;
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)page";
}

}  // namespace roomd
