// S6: the member table, looked up at random and churned by joins and leaves,
// beside a sorted vector of inline (id, pointer) pairs and std::map; a large
// login reply read into the table with its members in descending id order
// beside the same reply in ascending order; and M1, the bytes a member costs
// in a 100,000-member table.
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DIDiroVu.h"
#include "bench/harness.h"
#include "bench/heap_count.h"
#include "bench/scenarios.h"
#include "room/Documents.h"
#include "room/RoomCs.h"
#include "room/UserTableEditor.h"

namespace bench {
namespace {

const Unit kBytesPerMember = {1, " B", 1};

// Distinct random ids, ascending: a room's members as a login reply lists
// them.
std::vector<int32_t> MemberIds(int count, uint32_t seed) {
  // A fixed seed gives the same ids on each call, so all three table types are filled with
  // identical members and their figures can be compared.
  std::mt19937 random(seed);
  // Ids lie between 1 and 1,073,741,824, which fits int32_t. The range is far wider than the
  // largest table here, so few draws are repeats and the loop below ends soon.
  std::uniform_int_distribution<int32_t> anyId(1, 1 << 30);
  std::unordered_set<int32_t> seen;
  std::vector<int32_t> ids;
  while (static_cast<int>(ids.size()) < count) {
    const int32_t id = anyId(random);
    if (seen.insert(id).second) ids.push_back(id);
  }
  // InlineVectorTable::Fill relies on this order because it appends without searching, and
  // MapTable::Fill relies on it for its hint to pay off.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The caller takes ownership of the record; the tables' Leave methods below delete it again.
UserInfo* NewRecord(int32_t id) { return new UserInfo(id, CString("member-name")); }

// The three tables behind one interface of the benchmark's own, so that
// every variant runs the same loop.

class OurTable {
 public:
  void Fill(const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
      CUserTableEditor(&table_).SetUser(NewRecord(id));  // as the handshake fills it
  }
  UserInfo* Lookup(int32_t id) const {
    int32_t position = 0;
    return table_.Find(id, &position) ? table_.GetAt(position)->info : nullptr;
  }
  // As the control loop's member-joined and member-left paths do.
  void Join(int32_t id) {
    // When Find fails, the position it leaves behind is where the new entry goes, so one search
    // serves both the test and the insertion. Nothing may change the table between Find and
    // InsertAt.
    int32_t position = 0;
    if (table_.Find(id, &position)) return;
    UserEntry* entry = new UserEntry;
    entry->userId = id;
    entry->info = NewRecord(id);
    CUserTableEditor(&table_).InsertAt(position, entry);
  }
  void Leave(int32_t id) {
    int32_t position = 0;
    if (!table_.Find(id, &position)) return;
    // The record's pointer has to be read before RemoveAt, since afterwards the position no longer
    // stands for this member. The record is then deleted once the table has let go of it.
    UserInfo* info = table_.GetAt(position)->info;
    CUserTableEditor(&table_).RemoveAt(position);
    delete info;
  }
  size_t Count() const { return static_cast<size_t>(table_.GetCount()); }

 private:
  CUserTable table_;
};

// Entries stay sorted by id without duplicates, which the binary search in Position needs. The
// table owns its records through plain pointers, so it must not be copied: two copies would delete
// the same records.
class InlineVectorTable {
 public:
  // Trivially copyable (std::pair is not), so that inserting and erasing
  // move the entries as plain memory, as the module moves its pointers.
  struct Entry {
    // With 8-byte pointers an entry takes 16 bytes: 4 for the id, 4 of padding and 8 for the
    // pointer. A lookup compares ids in the vector itself and follows no pointer until the record
    // is used.
    int32_t id;
    UserInfo* info;
  };

  ~InlineVectorTable() {
    for (const Entry& entry : entries_) delete entry.info;
  }
  void Fill(const std::vector<int32_t>& ids) {
    // Appending keeps the vector sorted only because the ids arrive ascending and distinct and the
    // table starts out empty.
    for (int32_t id : ids) entries_.push_back({id, NewRecord(id)});
  }
  UserInfo* Lookup(int32_t id) const {
    auto at = Position(id);
    // Position gives the first entry whose id is not below the key, so both tests are needed. With
    // ids 10, 20 and 30, a search for 25 stops at 30, which is no match, and a search for 35 stops
    // at the end, which must not be dereferenced.
    return at != entries_.end() && at->id == id ? at->info : nullptr;
  }
  void Join(int32_t id) {
    auto at = Position(id);
    if (at != entries_.end() && at->id == id) return;
    // Entries behind the insertion point all shift by one, so the cost of a join grows with the
    // table: at 100,000 entries of 16 bytes, up to 1.6 MB is moved.
    entries_.insert(at, Entry{id, NewRecord(id)});
  }
  void Leave(int32_t id) {
    auto at = Position(id);
    if (at == entries_.end() || at->id != id) return;
    // The record goes first, because erase shifts the next entry into this place and the pointer
    // would be lost.
    delete at->info;
    entries_.erase(at);
  }
  size_t Count() const { return entries_.size(); }

 private:
  std::vector<Entry>::const_iterator Position(int32_t id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& entry, int32_t key) { return entry.id < key; });
  }

  std::vector<Entry> entries_;
};

class MapTable {
 public:
  ~MapTable() {
    for (const auto& entry : entries_) delete entry.second;
  }
  void Fill(const std::vector<int32_t>& ids) {
    // With ascending ids the hint at the end is right each time, so an insertion takes amortized
    // constant time. The ids must be distinct: for one already present the map would keep its old
    // pointer and the new record would have no owner.
    for (int32_t id : ids) entries_.emplace_hint(entries_.end(), id, NewRecord(id));
  }
  UserInfo* Lookup(int32_t id) const {
    auto found = entries_.find(id);
    return found != entries_.end() ? found->second : nullptr;
  }
  void Join(int32_t id) {
    // Inserting a null pointer first lets one search both detect a duplicate and make the place;
    // the record is allocated only if the id is new.
    auto placed = entries_.emplace(id, nullptr);
    if (placed.second) placed.first->second = NewRecord(id);
  }
  void Leave(int32_t id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    delete found->second;
    entries_.erase(found);
  }
  size_t Count() const { return entries_.size(); }

 private:
  std::map<int32_t, UserInfo*> entries_;
};

template <typename Table>
void RandomLookups(benchmark::State& state, int members) {
  const std::vector<int32_t> ids = MemberIds(members, 7);
  Table table;
  table.Fill(ids);
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  // The queries are drawn before the timed loop to keep the random generator out of the
  // measurement. They are picked from the table's own ids, so each lookup is a hit.
  std::vector<int32_t> queries(1 << 16);
  for (int32_t& query : queries) query = ids[pick(random)];
  size_t next = 0;
  for (auto _ : state) {
    // The mask works as a remainder only because the number of queries is a power of two: 65,536 &
    // 65,535 is 0, so the query after the last is the first again.
    UserInfo* found = table.Lookup(queries[next++ & (queries.size() - 1)]);
    benchmark::DoNotOptimize(found);
  }
  if (table.Lookup(ids[ids.size() / 2]) == nullptr) state.SkipWithError("a member went missing");
}

struct Step {
  int32_t join;
  int32_t leave;
};

// Joins of new ids and leaves of present members chosen at random; the
// steps run forward, then undone in reverse, so that a cycle of them
// returns the table to its first members and any number of steps is valid.
std::vector<Step> ChurnSteps(const std::vector<int32_t>& ids, int forwardSteps) {
  std::mt19937 random(13);
  std::uniform_int_distribution<int32_t> anyId(1, 1 << 30);
  // The vector allows a victim to be picked by index, the set tells quickly whether an id is
  // taken. Both describe the same members and must be updated together.
  std::vector<int32_t> present = ids;
  std::unordered_set<int32_t> members(ids.begin(), ids.end());
  std::vector<Step> steps;
  for (int i = 0; i < forwardSteps; ++i) {
    int32_t join = 0;
    // An id already present is drawn again. Join would ignore it while the paired Leave still
    // removed a member, and the table would shrink.
    do {
      join = anyId(random);
    } while (members.count(join) != 0);
    const size_t victim = std::uniform_int_distribution<size_t>(0, present.size() - 1)(random);
    const int32_t leave = present[victim];
    // The newcomer takes the victim's slot, so the vector keeps its size and later picks stay in
    // range.
    present[victim] = join;
    members.erase(leave);
    members.insert(join);
    steps.push_back({join, leave});
  }
  // Undoing swaps the two roles. From {10, 20}, the steps join 50, leave 10 and join 60, leave 50
  // lead to {20, 60}; the undoing steps join 50, leave 60 and join 10, leave 50 lead back to {10,
  // 20}.
  for (int i = forwardSteps - 1; i >= 0; --i) steps.push_back({steps[i].leave, steps[i].join});
  return steps;
}

// One iteration: one member joins, one leaves.
template <typename Table>
void JoinLeaveChurn(benchmark::State& state, int members) {
  const std::vector<int32_t> ids = MemberIds(members, 7);
  // 4,096 steps forward and as many back make a cycle of 8,192, prepared outside the timed loop.
  const std::vector<Step> steps = ChurnSteps(ids, 4096);
  Table table;
  table.Fill(ids);
  size_t next = 0;
  for (auto _ : state) {
    const Step& step = steps[next];
    // Starting over is valid only after the last step, when the table holds its first members
    // again.
    next = next + 1 == steps.size() ? 0 : next + 1;
    table.Join(step.join);
    table.Leave(step.leave);
  }
  // An iteration adds one member and removes one, so the count must match wherever in the cycle
  // the loop stopped.
  if (table.Count() != ids.size()) state.SkipWithError("the churn lost track of the members");
}

// The heap a filled table holds, per member: records and names included.
template <typename Table>
void TableMemory(benchmark::State& state, int members) {
  const std::vector<int32_t> ids = MemberIds(members, 7);
  for (auto _ : state) {
    // The ids are already allocated at this point, so their storage is not charged to the table.
    const int64_t heapBefore = HeapInUse();
    StartHeapCounting();
    {
      Table table;
      table.Fill(ids);
      // Both figures are read while the table is still alive. They include spare vector capacity:
      // if growth doubles it, 100,000 entries sit in room for 131,072.
      const int64_t viaNew = HeapCountsSoFar().LiveBytes();
      const int64_t heap = HeapInUse() - heapBefore;
      state.counters["new_bytes_per_member"] = static_cast<double>(viaNew) / members;
      state.counters["heap_bytes_per_member"] = static_cast<double>(heap) / members;
    }
    StopHeapCounting();
  }
}

// A login reply payload of at least `bytes`, one server listing distinct
// ids in ascending or descending order.
std::vector<uint8_t> LargeReply(size_t bytes, bool descending) {
  std::vector<std::string> users;
  size_t total = 0;
  // Only the user elements count towards the total, so the finished payload is somewhat larger
  // than asked. Each element is 33 bytes, as the ids keep seven digits; 4 MiB takes 127,101 of
  // them.
  for (int32_t id = 1000000; total < bytes; ++id) {
    users.push_back("<user name=\"m\" userid=\"" + std::to_string(id) + "\"/>");
    total += users.back().size();
  }
  // Reversing the finished elements gives both orders the same members and the same length, so a
  // difference in time comes from the order alone.
  if (descending) std::reverse(users.begin(), users.end());
  std::string text = "<root><server>";
  for (const std::string& user : users) text += user;
  text += "</server></root>";
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  return payload;
}

// One iteration: the handshake's reading of the reply, from the payload to
// a filled table of its own.
void ReadLargeReply(benchmark::State& state, size_t bytes, bool descending) {
  const std::vector<uint8_t> payload = LargeReply(bytes, descending);
  int32_t members = 0;
  for (auto _ : state) {
    // A new document and table in each iteration make each reading start from nothing; destroying
    // them is part of the measured time.
    CMarkup reply;
    CRoomCs::LoadReplyDocument(payload.data(), static_cast<int32_t>(payload.size()), &reply);
    CUserTable table;
    room::ReadListedMembers(&reply, &table, [] { return true; });
    members = table.GetCount();
  }
  state.counters["members"] = members;
  if (members == 0) state.SkipWithError("the reply's members went missing");
}

// Fills in a row from its parts. Callers in this file that pass Goal::kNone give 0 as the bound.
void AddRow(Harness* harness, const std::string& group, const std::string& scenario,
            const Figure& ours, const std::string& peerName, const Figure& peer, const Unit& unit,
            Goal goal, double bound) {
  Row row;
  row.group = group;
  row.scenario = scenario;
  row.ours = ours;
  row.peerName = peerName;
  row.peer = peer;
  row.unit = unit;
  row.goal = goal;
  row.bound = bound;
  harness->AddRow(row);
}

// Extra cost of one join and one leave per 1,000 more members, between two
// table sizes.
Figure Growth(const std::string& small, const std::string& large, int from, int to) {
  // The names and sizes are captured by value because the returned function outlives this call. If
  // a step takes 200 ns at 10,000 members and 2,000 ns at 100,000, the result is 1,800 * 1000 /
  // 90,000 = 20 ns per 1,000 members. The two sizes must differ.
  return [=](const Round& round) {
    return (round.Get(large, "time_ns") - round.Get(small, "time_ns")) * 1000.0 / (to - from);
  };
}

}  // namespace

void RegisterMemberTable(Harness* harness) {
  const int sizes[] = {16, 100, 1000, 10000, 100000};
  for (int members : sizes) {
    const std::string count = std::to_string(members);
    const std::string lookup = "S6/lookup/" + count;
    // The names given to Add, Group and the figures are built from the same pieces and must stay
    // in step, since a figure finds its benchmark by name. The closures copy the member count, so
    // they do not depend on the loop variable.
    harness->Add(lookup + "/ours",
                 [=](benchmark::State& state) { RandomLookups<OurTable>(state, members); });
    harness->Add(lookup + "/inline_vector", [=](benchmark::State& state) {
      RandomLookups<InlineVectorTable>(state, members);
    });
    harness->Add(lookup + "/map",
                 [=](benchmark::State& state) { RandomLookups<MapTable>(state, members); });
    harness->Group(lookup, {lookup + "/ours", lookup + "/inline_vector", lookup + "/map"});
    // Of the two lookup rows, the comparison with the vector carries a goal, with a tighter bound
    // at 100,000 members; the one with std::map is for information.
    AddRow(harness, lookup, "S6 random lookup, " + count + " members", TimeNs(lookup + "/ours"),
           "inline (id, ptr) vector", TimeNs(lookup + "/inline_vector"), kNanoseconds,
           Goal::kAtMost, members == 100000 ? 1.2 : 1.3);
    AddRow(harness, lookup, "S6 random lookup, " + count + " members", TimeNs(lookup + "/ours"),
           "std::map", TimeNs(lookup + "/map"), kNanoseconds, Goal::kNone, 0);
  }
  for (int members : sizes) {
    const std::string count = std::to_string(members);
    const std::string churn = "S6/churn/" + count;
    harness->Add(churn + "/ours",
                 [=](benchmark::State& state) { JoinLeaveChurn<OurTable>(state, members); });
    harness->Add(churn + "/inline_vector", [=](benchmark::State& state) {
      JoinLeaveChurn<InlineVectorTable>(state, members);
    });
    harness->Add(churn + "/map",
                 [=](benchmark::State& state) { JoinLeaveChurn<MapTable>(state, members); });
    harness->Group(churn, {churn + "/ours", churn + "/inline_vector", churn + "/map"});
    AddRow(harness, churn, "S6 join+leave, " + count + " members", TimeNs(churn + "/ours"),
           "inline (id, ptr) vector", TimeNs(churn + "/inline_vector"), kNanoseconds, Goal::kNone,
           0);
    AddRow(harness, churn, "S6 join+leave, " + count + " members", TimeNs(churn + "/ours"),
           "std::map", TimeNs(churn + "/map"), kNanoseconds, Goal::kNone, 0);
  }
  // These prefixes must match two of the sizes benchmarked above, as the growth is worked out from
  // those results and no benchmark of its own is added.
  const std::string small = "S6/churn/10000/";
  const std::string large = "S6/churn/100000/";
  AddRow(harness, "S6/churn/100000", "S6 join+leave growth per 1,000 members, 10k..100k",
         Growth(small + "ours", large + "ours", 10000, 100000), "inline (id, ptr) vector",
         Growth(small + "inline_vector", large + "inline_vector", 10000, 100000), kNanoseconds,
         Goal::kNone, 0);

  for (size_t mebibytes : {4, 8}) {
    // The shift multiplies by 1,048,576, so 4 becomes 4,194,304 bytes.
    const size_t bytes = mebibytes << 20;
    const std::string reply = "S6/reply/" + std::to_string(mebibytes) + "MiB";
    harness->Add(reply + "/descending",
                 [=](benchmark::State& state) { ReadLargeReply(state, bytes, true); });
    harness->Add(reply + "/ascending",
                 [=](benchmark::State& state) { ReadLargeReply(state, bytes, false); });
    harness->Group(reply, {reply + "/descending", reply + "/ascending"});
    // Whatever the order, the same work within a small factor.
    AddRow(harness, reply,
           "S6 login reply of " + std::to_string(mebibytes) + " MiB, ids descending",
           TimeNs(reply + "/descending"), "the same reply, ids ascending",
           TimeNs(reply + "/ascending"), kMicroseconds, Goal::kAtMost, 2.0);
  }

  const int members = 100000;
  const std::string memory = "M1/table";
  harness->Add(
      memory + "/ours", [=](benchmark::State& state) { TableMemory<OurTable>(state, members); },
      Harness::Timing::kOnce);
  harness->Add(
      memory + "/inline_vector",
      [=](benchmark::State& state) { TableMemory<InlineVectorTable>(state, members); },
      Harness::Timing::kOnce);
  harness->Add(
      memory + "/map", [=](benchmark::State& state) { TableMemory<MapTable>(state, members); },
      Harness::Timing::kOnce);
  harness->Group(memory, {memory + "/ours", memory + "/inline_vector", memory + "/map"});
  // The peer's string is also the last part of its benchmark's name, so it must equal the suffix
  // registered above; the label shown in the table is chosen separately.
  for (const char* peer : {"inline_vector", "map"}) {
    const std::string peerName =
        std::string(peer) == "map" ? "std::map" : "inline (id, ptr) vector";
    AddRow(harness, memory, "M1 bytes/member, 100k table, all heap",
           Counter(memory + "/ours", "heap_bytes_per_member"), peerName,
           Counter(memory + "/" + peer, "heap_bytes_per_member"), kBytesPerMember, Goal::kNone, 0);
    AddRow(harness, memory, "M1 bytes/member, 100k table, via operator new",
           Counter(memory + "/ours", "new_bytes_per_member"), peerName,
           Counter(memory + "/" + peer, "new_bytes_per_member"), kBytesPerMember, Goal::kNone, 0);
  }
}

}  // namespace bench
