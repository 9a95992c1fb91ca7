// S5: a login reply, from the payload to a filled member table, through the
// module's document loader and XML facility and through three XML libraries
// doing the same walk and building the same table.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>
#include <tinyxml2.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "bench/harness.h"
#include "bench/scenarios.h"
#include "room/Documents.h"
#include "room/RoomCs.h"
#include "wire/Protocol.h"
#include "xml/Markup.h"

namespace bench {
namespace {

// A reply as a room sends it: one "server" listing the members in
// ascending id order. Some names need UTF-8 and some an entity, as real
// names do.
std::vector<uint8_t> ReplyPayload(int members) {
  std::string text = "<root><server>";
  for (int i = 0; i < members; ++i) {
    // Ids step by 3, so 10 members run from 1000 to 1027 and 10000 members up to 30997. They never
    // repeat, which is what lets BuildTable demand exactly `members` entries.
    const std::string id = std::to_string(1000 + 3 * i);
    std::string name = "member" + id;
    if (i % 7 == 3) name = "Zo\xC3\xAB " + id;
    // Comes second so that it wins where both tests hold: i = 10 has 10 % 7 == 3 and 10 % 50 ==
    // 10, and gets the entity. A 10-member reply ends at i = 9, so it has one UTF-8 name (i = 3)
    // and no entity.
    if (i % 50 == 10) name = "Tom &amp; Jerry " + id;
    text += "<user name=\"" + name + "\" userid=\"" + id + "\"/>";
  }
  text += "</server></root>";
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);  // a document payload ends with its NUL
  return payload;
}

// The text of a payload, as the loader takes it: up to the first NUL.
size_t TextLength(const std::vector<uint8_t>& payload) {
  // The search is bounded by the size, so a payload without a NUL counts in full.
  const void* nul = memchr(payload.data(), 0, payload.size());
  return nul != nullptr ? static_cast<const uint8_t*>(nul) - payload.data() : payload.size();
}

// The insertion step of the three peer builders. A missing attribute arrives as null from libxml2
// and tinyxml2, hence the empty name. The new UserInfo is handed to the table and not deleted
// here.
void AddMember(CUserTable* table, const char* name, const char* userId) {
  UserInfo* info = new UserInfo;
  info->name = name != nullptr ? name : "";
  info->userId = room::ParseDecimalId(userId);
  CUserTableEditor(table).SetUser(info);
}

// The handshake's own walk (room/Documents.cc), without the lock.
void BuildOurs(const std::vector<uint8_t>& payload, CUserTable* table) {
  CMarkup reply;
  // Takes the whole size with the closing NUL, while the peers are given TextLength.
  CRoomCs::LoadReplyDocument(payload.data(), static_cast<int32_t>(payload.size()), &reply);
  room::ReadListedMembers(&reply, table, [] { return true; });
}

void BuildPugixml(const std::vector<uint8_t>& payload, CUserTable* table) {
  pugi::xml_document document;
  // load_buffer parses a private copy, so the payload stays intact for the next iteration.
  // parse_default also decodes entities, turning "&amp;" into "&" as the table comparison needs.
  document.load_buffer(payload.data(), TextLength(payload), pugi::parse_default,
                       pugi::encoding_utf8);
  const pugi::xml_node root = document.child(wire::kElemRoot);
  // A missing element is an empty node whose children are empty too, so a reply without a root
  // simply ends the loop; no null check is needed.
  for (pugi::xml_node server = root.child(wire::kElemServer); server;
       server = server.next_sibling(wire::kElemServer)) {
    for (pugi::xml_node user = server.child(wire::kElemUser); user;
         user = user.next_sibling(wire::kElemUser)) {
      AddMember(table, user.attribute(wire::kAttrName).value(),
                user.attribute(wire::kAttrUserId).value());
    }
  }
}

// libxml2 keeps text and comments as siblings of elements, so the type is tested before the name.
bool IsElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

void BuildLibxml2(const std::vector<uint8_t>& payload, CUserTable* table) {
  xmlDocPtr document =
      xmlReadMemory(reinterpret_cast<const char*>(payload.data()),
                    static_cast<int>(TextLength(payload)), nullptr, nullptr, XML_PARSE_NONET);
  // A reply that does not parse leaves the table empty, and there is no tree to free yet.
  if (document == nullptr) return;
  xmlNodePtr root = xmlDocGetRootElement(document);
  if (root != nullptr && IsElement(root, wire::kElemRoot)) {
    for (xmlNodePtr server = root->children; server != nullptr; server = server->next) {
      if (!IsElement(server, wire::kElemServer)) continue;
      for (xmlNodePtr user = server->children; user != nullptr; user = user->next) {
        if (!IsElement(user, wire::kElemUser)) continue;
        // xmlGetProp returns allocated copies that the caller owns. They are freed only after
        // AddMember has read them.
        xmlChar* name = xmlGetProp(user, BAD_CAST wire::kAttrName);
        xmlChar* userId = xmlGetProp(user, BAD_CAST wire::kAttrUserId);
        AddMember(table, reinterpret_cast<const char*>(name),
                  reinterpret_cast<const char*>(userId));
        xmlFree(name);
        xmlFree(userId);
      }
    }
  }
  xmlFreeDoc(document);
}

void BuildTinyxml2(const std::vector<uint8_t>& payload, CUserTable* table) {
  tinyxml2::XMLDocument document;
  document.Parse(reinterpret_cast<const char*>(payload.data()), TextLength(payload));
  const tinyxml2::XMLElement* root = document.FirstChildElement(wire::kElemRoot);
  // Unlike pugixml's empty node, a missing element here is a null pointer and must not be walked.
  if (root == nullptr) return;
  for (const tinyxml2::XMLElement* server = root->FirstChildElement(wire::kElemServer);
       server != nullptr; server = server->NextSiblingElement(wire::kElemServer)) {
    for (const tinyxml2::XMLElement* user = server->FirstChildElement(wire::kElemUser);
         user != nullptr; user = user->NextSiblingElement(wire::kElemUser)) {
      // tinyxml2 decodes entities when a value is first read, so that cost falls here rather than
      // in Parse.
      AddMember(table, user->Attribute(wire::kAttrName), user->Attribute(wire::kAttrUserId));
    }
  }
}

typedef void (*Builder)(const std::vector<uint8_t>&, CUserTable*);

// What a table holds, to check that every variant built the same one.
std::string Describe(const CUserTable& table) {
  // Two members give "2;1000=member1000;1003=member1003". Entries follow table position, so equal
  // strings mean the same order as well as the same content.
  std::string description = std::to_string(table.GetCount());
  for (int32_t i = 0; i < table.GetCount(); ++i) {
    const UserEntry* entry = table.GetAt(i);
    description += ";" + std::to_string(entry->userId) + "=" + entry->info->name.GetString();
  }
  return description;
}

void BuildTable(benchmark::State& state, Builder build, int members) {
  // Made once, outside the timed loop, so generating the text is not measured.
  const std::vector<uint8_t> payload = ReplyPayload(members);
  {
    CUserTable reference;
    BuildOurs(payload, &reference);
    CUserTable built;
    build(payload, &built);
    // The count is checked on its own because, when `build` is BuildOurs, comparing with the
    // reference only sets it against itself.
    if (built.GetCount() != members || Describe(built) != Describe(reference)) {
      state.SkipWithError("built a different table");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh table each time, so its destruction is part of the measured time for every variant.
    CUserTable table;
    build(payload, &table);
    benchmark::DoNotOptimize(table.GetCount());
  }
}

}  // namespace

void RegisterDocuments(Harness* harness) {
  // Sets up libxml2's global state before any variant runs, so that its first parse does not pay
  // for it.
  xmlInitParser();
  struct PeerVariant {
    const char* key;
    Builder build;
    Goal goal;
    double bound;
  };
  // The goal against pugixml admits a tie at 1.0; the other two are strict.
  const PeerVariant peers[] = {
      {"pugixml", &BuildPugixml, Goal::kAtMost, 1.0},
      {"libxml2", &BuildLibxml2, Goal::kBelow, 1.0},
      {"tinyxml2", &BuildTinyxml2, Goal::kBelow, 1.0},
  };
  for (int members : {10, 100, 1000, 10000}) {
    const std::string group = "S5/" + std::to_string(members);
    const std::string ours = group + "/ours";
    harness->Add(ours, [=](benchmark::State& state) { BuildTable(state, &BuildOurs, members); });
    std::vector<std::string> variants = {ours};
    for (const PeerVariant& peer : peers) {
      const std::string name = group + "/" + peer.key;
      const Builder build = peer.build;
      // Captures `build` and `members` by value, so the callback does not depend on this loop's
      // locals.
      harness->Add(name, [=](benchmark::State& state) { BuildTable(state, build, members); });
      variants.push_back(name);
    }
    harness->Group(group, variants);
    for (const PeerVariant& peer : peers) {
      Row row;
      row.group = group;
      row.scenario = "S5 login reply, " + std::to_string(members) + " members (per reply)";
      row.ours = TimeNs(ours);
      row.peerName = peer.key;
      // Rows find their measurements by name, so this must be spelled exactly as in the Add call
      // above, for example "S5/100/libxml2".
      row.peer = TimeNs(group + "/" + peer.key);
      row.unit = kMicroseconds;
      row.goal = peer.goal;
      row.bound = peer.bound;
      harness->AddRow(row);
    }
  }
}

}  // namespace bench
