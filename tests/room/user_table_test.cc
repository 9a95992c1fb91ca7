// Tests of CUserTable and its editor: lookups and insert positions, signed order, record
// replacement, removal, emptying, destruction and a large table.
//
// Releases are counted: this executable replaces the global operator new and
// delete with versions that count live blocks. Entries and records come from
// operator new; the table's array and the names' text come from malloc and
// are not counted, so the count moves by exactly one per entry or record.
#include "DIDiroVu/UserTable.h"
#include "room/UserTableEditor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {
std::atomic<long> g_live_blocks{0};

void* CountedAllocate(size_t size) noexcept {
  void* block = malloc(size != 0 ? size : 1);
  if (block != nullptr) g_live_blocks.fetch_add(1);
  return block;
}

void* CountedAllocateOrThrow(size_t size) {
  void* block = CountedAllocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CountedRelease(void* block) noexcept {
  if (block == nullptr) return;
  g_live_blocks.fetch_sub(1);
  free(block);
}
}  // namespace

void* operator new(size_t size) { return CountedAllocateOrThrow(size); }
void* operator new[](size_t size) { return CountedAllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* block) noexcept { CountedRelease(block); }
void operator delete[](void* block) noexcept { CountedRelease(block); }
void operator delete(void* block, size_t) noexcept { CountedRelease(block); }
void operator delete[](void* block, size_t) noexcept { CountedRelease(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { CountedRelease(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { CountedRelease(block); }

namespace {

long LiveBlocks() { return g_live_blocks.load(); }

std::string NameFor(int32_t userId) { return "member " + std::to_string(userId); }

UserEntry* NewEntry(int32_t userId, const std::string& name) {
  UserEntry* entry = new UserEntry;
  entry->userId = userId;
  entry->info = new UserInfo(userId, name.c_str());
  return entry;
}

// Appends `ids`, already ascending, at the end one by one.
void AppendAll(CUserTable* table, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) {
    UserEntry* entry = NewEntry(id, NameFor(id));
    if (!CUserTableEditor(table).InsertAt(table->GetCount(), entry)) {
      delete entry->info;
      delete entry;
      ADD_FAILURE() << "InsertAt refused id " << id;
    }
  }
}

// The control loop's way in: Find, then InsertAt at the reported position
// unless the id is present already.
void InsertAtFoundPosition(CUserTable* table, int32_t userId, const std::string& name) {
  int32_t position = -1;
  if (table->Find(userId, &position)) return;
  UserEntry* entry = NewEntry(userId, name);
  if (!CUserTableEditor(table).InsertAt(position, entry)) {
    delete entry->info;
    delete entry;
    ADD_FAILURE() << "InsertAt refused id " << userId << " at " << position;
  }
}

// The ids in table order, checking that each entry's key matches its record.
std::vector<int32_t> IdsOf(const CUserTable& table) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < table.GetCount(); ++i) {
    const UserEntry* entry = table.GetAt(i);
    EXPECT_EQ(entry->userId, entry->info->userId) << "at position " << i;
    ids.push_back(entry->userId);
  }
  return ids;
}

// ---- A host built before the inline rows ------------------------------------

// What a host compiled against the table's first header sees: the fields it
// read, at the offsets it read them, and copies of its inline GetAt and Find.
// Such a host's code reads the table's bytes, never through this header's
// declarations, so the view is taken from the object's bytes as well.
struct OldHostView {
  const void* vtable;
  UserEntry** entries;
  int32_t count;
  int32_t capacity;

  explicit OldHostView(const CUserTable& table) {
    memcpy(static_cast<void*>(this), static_cast<const void*>(&table), sizeof *this);
  }

  int32_t GetCount() const { return count; }
  UserEntry* GetAt(int32_t position) const { return entries[position]; }
  int32_t Find(int32_t userId, int32_t* position) const {
    int32_t ignored;
    int32_t& at = position != nullptr ? *position : ignored;
    if (count == 0 || userId < entries[0]->userId) {
      at = 0;
      return 0;
    }
    if (userId > entries[count - 1]->userId) {
      at = count;
      return 0;
    }
    int32_t lo = 0;
    int32_t hi = count;
    for (;;) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int32_t midId = entries[mid]->userId;
      if (midId == userId) {
        at = mid;
        return 1;
      }
      if (mid == lo) {
        at = mid + 1;
        return 0;
      }
      if (userId < midId) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
  }
};
static_assert(sizeof(OldHostView) == 2 * sizeof(void*) + 2 * sizeof(int32_t),
              "the first header's table: vtable pointer, entries, count, capacity");
static_assert(sizeof(CUserTable) >= sizeof(OldHostView), "fields are only ever appended");

// Expects the old host's view to agree with the table's own reads: the same
// count, the same entries in the same order, and the same answer and
// position from Find for every member and for `probes`.
void ExpectOldHostAgrees(const CUserTable& table, const std::vector<int32_t>& probes) {
  const OldHostView old(table);
  ASSERT_EQ(old.GetCount(), table.GetCount());
  for (int32_t i = 0; i < table.GetCount(); ++i) {
    ASSERT_EQ(old.GetAt(i)->userId, table.GetAt(i)->userId) << "at position " << i;
    ASSERT_EQ(old.GetAt(i)->info, table.GetAt(i)->info) << "at position " << i;
  }
  std::vector<int32_t> lookups = probes;
  for (int32_t i = 0; i < table.GetCount(); ++i) lookups.push_back(table.GetAt(i)->userId);
  for (int32_t id : lookups) {
    int32_t oldPosition = -1;
    int32_t newPosition = -2;
    const int32_t oldFound = old.Find(id, &oldPosition);
    ASSERT_EQ(oldFound != 0, table.Find(id, &newPosition) != 0) << id;
    ASSERT_EQ(oldPosition, newPosition) << id;
    if (oldFound) {
      ASSERT_EQ(old.GetAt(oldPosition)->userId, id);
    }
  }
}

// ---- Find --------------------------------------------------------------------

struct FindCase {
  const char* name;
  std::vector<int32_t> ids;
  int32_t lookup;
  bool found;
  int32_t position;
};

// Test names show the case, not its bytes.
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, ReportsPresenceAndPosition) {
  const FindCase& c = GetParam();
  CUserTable table;
  AppendAll(&table, c.ids);
  ASSERT_EQ(table.GetCount(), static_cast<int32_t>(c.ids.size()));

  int32_t position = -12345;
  EXPECT_EQ(table.Find(c.lookup, &position) != 0, c.found);
  EXPECT_EQ(position, c.position);
  // Without a place for the position the answer is the same.
  EXPECT_EQ(table.Find(c.lookup, nullptr) != 0, c.found);
  ExpectOldHostAgrees(table, {c.lookup});
}

const std::vector<int32_t> kTens = {10, 20, 30};
const std::vector<int32_t> kExtremes = {INT32_MIN, -1, 0, INT32_MAX};

INSTANTIATE_TEST_SUITE_P(
    Lookups, FindTest,
    ::testing::Values(
        FindCase{"Empty", {}, 5, false, 0}, FindCase{"EmptyMin", {}, INT32_MIN, false, 0},
        FindCase{"BelowFirst", kTens, 5, false, 0}, FindCase{"AboveLast", kTens, 35, false, 3},
        FindCase{"First", kTens, 10, true, 0}, FindCase{"Middle", kTens, 20, true, 1},
        FindCase{"Last", kTens, 30, true, 2}, FindCase{"GapAfterFirst", kTens, 15, false, 1},
        FindCase{"GapBeforeLast", kTens, 25, false, 2}, FindCase{"OneEntryBelow", {7}, 6, false, 0},
        FindCase{"OneEntryHit", {7}, 7, true, 0}, FindCase{"OneEntryAbove", {7}, 8, false, 1},
        FindCase{"TwoEntriesGap", {10, 20}, 15, false, 1},
        FindCase{"TwoEntriesLast", {10, 20}, 20, true, 1},
        FindCase{"FourEntriesThirdGap", {10, 20, 30, 40}, 35, false, 3},
        FindCase{"FourEntriesSecondGap", {10, 20, 30, 40}, 25, false, 2},
        FindCase{"FourEntriesLast", {10, 20, 30, 40}, 40, true, 3},
        FindCase{"FourEntriesSecond", {10, 20, 30, 40}, 20, true, 1},
        FindCase{"SmallestId", kExtremes, INT32_MIN, true, 0},
        FindCase{"LargestId", kExtremes, INT32_MAX, true, 3},
        FindCase{"MinusOne", kExtremes, -1, true, 1},
        FindCase{"JustAboveSmallest", kExtremes, INT32_MIN + 1, false, 1},
        FindCase{"JustBelowLargest", kExtremes, INT32_MAX - 1, false, 3},
        FindCase{"MinusTwo", kExtremes, -2, false, 1}, FindCase{"One", kExtremes, 1, false, 3},
        // A comparison by subtraction overflows on these pairs.
        FindCase{"LargestAfterNegative", {-2, INT32_MAX}, INT32_MAX, true, 1},
        FindCase{"SmallestBeforePositive", {INT32_MIN, 1}, INT32_MIN, true, 0},
        FindCase{"LargestAbsentAfterNegative", {-2}, INT32_MAX, false, 1},
        FindCase{"SmallestAbsentBeforePositive", {1}, INT32_MIN, false, 0}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// ---- Order -------------------------------------------------------------------

struct OrderCase {
  const char* name;
  std::vector<int32_t> inserted;  // in this order; an id may repeat
  std::vector<int32_t> expected;  // the table afterwards
};

// Test names show the case, not its bytes.
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

// The name of the record inserted `index`-th.
std::string NameForInsertion(int32_t userId, size_t index) {
  return NameFor(userId) + " #" + std::to_string(index);
}

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

// Fills a table from the case's ids, in their order, through `fill`; then
// checks the order, that each id kept its last record, and that every
// replaced record is gone.
void ExpectFilledInOrder(const OrderCase& c,
                         const std::function<void(CUserTable*, std::vector<UserInfo*>*)>& fill) {
  long beforeDestruction = 0;
  {
    const long before = LiveBlocks();
    CUserTable table;
    std::vector<UserInfo*> records;
    for (size_t i = 0; i < c.inserted.size(); ++i) {
      records.push_back(new UserInfo(c.inserted[i], NameForInsertion(c.inserted[i], i).c_str()));
    }
    fill(&table, &records);
    std::vector<UserInfo*>().swap(records);
    // One entry and one record per distinct id: every replaced record is gone.
    const long held = LiveBlocks() - before;
    EXPECT_EQ(held, 2 * static_cast<long>(c.expected.size()));
    EXPECT_EQ(IdsOf(table), c.expected);

    for (int32_t i = 0; i < table.GetCount(); ++i) {
      const int32_t id = table.GetAt(i)->userId;
      size_t last = 0;
      for (size_t j = 0; j < c.inserted.size(); ++j) {
        if (c.inserted[j] == id) last = j;
      }
      EXPECT_EQ(std::string(table.GetAt(i)->info->name), NameForInsertion(id, last));
    }
    beforeDestruction = LiveBlocks();
  }
  EXPECT_EQ(beforeDestruction - LiveBlocks(), 2 * static_cast<long>(c.expected.size()));
}

TEST_P(OrderTest, SetUserKeepsAscendingSignedOrderAndTheLaterRecord) {
  ExpectFilledInOrder(GetParam(), [](CUserTable* table, std::vector<UserInfo*>* records) {
    for (UserInfo* info : *records) CUserTableEditor(table).SetUser(info);
    records->clear();
  });
}

// The login reply's way: every record at once, in the reply's order.
TEST_P(OrderTest, FillFromKeepsAscendingSignedOrderAndTheLaterRecord) {
  ExpectFilledInOrder(GetParam(), [](CUserTable* table, std::vector<UserInfo*>* records) {
    EXPECT_TRUE(CUserTableEditor(table).FillFrom(records, [] { return true; }));
    EXPECT_TRUE(records->empty());
  });
}

TEST_P(OrderTest, InsertAtFoundPositionKeepsAscendingSignedOrder) {
  const OrderCase& c = GetParam();
  CUserTable table;
  for (size_t i = 0; i < c.inserted.size(); ++i) {
    InsertAtFoundPosition(&table, c.inserted[i], NameForInsertion(c.inserted[i], i));
  }
  EXPECT_EQ(IdsOf(table), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, OrderTest,
    ::testing::Values(OrderCase{"MixedSigns", {5, -3, 0}, {-3, 0, 5}},
                      OrderCase{"NegativeBeforePositive", {1, -1}, {-1, 1}},
                      OrderCase{"Descending", {30, 20, 10}, {10, 20, 30}},
                      OrderCase{"Ascending", {10, 20, 30}, {10, 20, 30}},
                      OrderCase{"ExtremesAtTheEnds",
                                {0, INT32_MAX, -7, INT32_MIN, 7},
                                {INT32_MIN, -7, 0, 7, INT32_MAX}},
                      // Ordered by a subtraction, these pairs come out reversed.
                      OrderCase{"LargestAfterMinusOne", {INT32_MAX, -1}, {-1, INT32_MAX}},
                      OrderCase{"LargestInsertedAfterMinusOne", {-1, INT32_MAX}, {-1, INT32_MAX}},
                      OrderCase{"SmallestBeforeOne", {1, INT32_MIN}, {INT32_MIN, 1}},
                      OrderCase{"RepeatedIds", {7, 3, 7, 3, 7}, {3, 7}},
                      OrderCase{"OneIdTwice", {42, 42}, {42}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---- Changing a table of 10, 20, 30 -----------------------------------------

class TensTableTest : public ::testing::Test {
 protected:
  void SetUp() override { AppendAll(&table_, kTens); }
  CUserTable table_;
};

TEST_F(TensTableTest, SetUserForPresentIdReplacesRecordInPlace) {
  UserInfo* const firstRecord = table_.GetAt(0)->info;
  UserInfo* const lastRecord = table_.GetAt(2)->info;
  UserInfo* newer = new UserInfo(20, "newer");
  const long before = LiveBlocks();
  CUserTableEditor(&table_).SetUser(newer);
  // The earlier record was released and no entry was added.
  EXPECT_EQ(LiveBlocks(), before - 1);

  EXPECT_EQ(table_.GetCount(), 3);
  EXPECT_EQ(IdsOf(table_), kTens);
  EXPECT_EQ(table_.GetAt(1)->info, newer);
  EXPECT_EQ(std::string(table_.GetAt(1)->info->name), "newer");
  EXPECT_EQ(table_.GetAt(0)->info, firstRecord);
  EXPECT_EQ(table_.GetAt(2)->info, lastRecord);
}

struct RemoveCase {
  const char* name;
  int32_t position;
  std::vector<int32_t> remaining;
};

// Test names show the case, not its bytes.
void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }

class RemoveAtTest : public TensTableTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveAtTest, RemovesOnlyTheEntryAndLeavesItsRecordToTheCaller) {
  const RemoveCase& c = GetParam();
  const bool inRange = c.position >= 0 && c.position < 3;
  UserInfo* record = inRange ? table_.GetAt(c.position)->info : nullptr;

  const long before = LiveBlocks();
  CUserTableEditor(&table_).RemoveAt(c.position);
  const long after = LiveBlocks();

  EXPECT_EQ(before - after, inRange ? 1 : 0);  // the entry, never its record
  EXPECT_EQ(table_.GetCount(), static_cast<int32_t>(c.remaining.size()));
  EXPECT_EQ(IdsOf(table_), c.remaining);
  for (size_t i = 0; i < c.remaining.size(); ++i) {
    int32_t position = -1;
    EXPECT_TRUE(table_.Find(c.remaining[i], &position));
    EXPECT_EQ(position, static_cast<int32_t>(i));
  }
  if (record != nullptr) {
    // Still the caller's to read, then to release.
    EXPECT_EQ(std::string(record->name), NameFor(record->userId));
    EXPECT_FALSE(table_.Find(record->userId, nullptr));
    const long beforeRelease = LiveBlocks();
    delete record;
    EXPECT_EQ(beforeRelease - LiveBlocks(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, RemoveAtTest,
    ::testing::Values(RemoveCase{"First", 0, {20, 30}}, RemoveCase{"Middle", 1, {10, 30}},
                      RemoveCase{"Last", 2, {10, 20}}, RemoveCase{"MinusOne", -1, kTens},
                      RemoveCase{"Count", 3, kTens}, RemoveCase{"Largest", INT32_MAX, kTens},
                      RemoveCase{"Smallest", INT32_MIN, kTens}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return std::string(info.param.name); });

// A fill told to stop (a Logout during a large login reply) keeps nothing:
// the table stays empty and every record is released, at whichever look.
TEST(UserTableTest, FillFromToldToStopReleasesEveryRecord) {
  for (int stopAt = 1; stopAt <= 2; ++stopAt) {
    const long before = LiveBlocks();
    {
      CUserTable table;
      std::vector<UserInfo*> records;
      for (int32_t id = 100; id > 0; --id) records.push_back(new UserInfo(id, "m"));
      int looks = 0;
      EXPECT_FALSE(CUserTableEditor(&table).FillFrom(&records, [&] { return ++looks < stopAt; }))
          << "stopped at look " << stopAt;
      EXPECT_EQ(looks, stopAt);
      EXPECT_EQ(table.GetCount(), 0);
      EXPECT_TRUE(records.empty());
    }
    EXPECT_EQ(LiveBlocks(), before) << "stopped at look " << stopAt;
  }
}

TEST(UserTableTest, RemoveAtOnEmptyTableDoesNothing) {
  CUserTable table;
  const long before = LiveBlocks();
  CUserTableEditor(&table).RemoveAt(0);
  EXPECT_EQ(LiveBlocks(), before);
  EXPECT_EQ(table.GetCount(), 0);
}

// ---- Emptying and destruction --------------------------------------------------

TEST(UserTableTest, RemoveAllReleasesEveryEntryAndRecord) {
  for (int32_t count : {0, 1, 3, 100}) {
    SCOPED_TRACE("entries: " + std::to_string(count));
    CUserTable table;
    for (int32_t id = count; id > 0; --id)
      CUserTableEditor(&table).SetUser(new UserInfo(id * 3 - 150, "m"));

    const long before = LiveBlocks();
    CUserTableEditor(&table).RemoveAll();
    const long released = before - LiveBlocks();

    EXPECT_EQ(released, 2L * count);
    EXPECT_EQ(table.GetCount(), 0);
    int32_t position = -1;
    EXPECT_FALSE(table.Find(0, &position));
    EXPECT_EQ(position, 0);

    // Usable again afterwards.
    CUserTableEditor(&table).SetUser(new UserInfo(9, "again"));
    EXPECT_EQ(IdsOf(table), std::vector<int32_t>{9});
  }
}

TEST(UserTableTest, DestructionReleasesEveryEntryAndRecordStillHeld) {
  const long before = LiveBlocks();
  long held = 0;
  {
    CUserTable table;
    for (int32_t id = 0; id < 50; ++id)
      CUserTableEditor(&table).SetUser(new UserInfo(id * 7 % 50, "m"));
    // One taken out (and released by its caller) before the table goes.
    UserInfo* record = table.GetAt(10)->info;
    CUserTableEditor(&table).RemoveAt(10);
    delete record;
    held = LiveBlocks() - before;
  }
  EXPECT_EQ(held, 2L * 49);
  EXPECT_EQ(LiveBlocks(), before);
}

// ---- A large table -------------------------------------------------------------

TEST(UserTableTest, LargeRandomTableStaysSortedAndFindsEveryId) {
  std::mt19937 random(20240611u);
  std::uniform_int_distribution<int32_t> anyId(INT32_MIN, INT32_MAX);
  std::vector<int32_t> ids = {INT32_MAX, 0, INT32_MIN, -1, 1};
  while (ids.size() < 10000) ids.push_back(anyId(random));
  std::set<int32_t> reference(ids.begin(), ids.end());
  const std::vector<int32_t> sorted(reference.begin(), reference.end());

  std::unique_ptr<CUserTable> table(new CUserTable);
  // Half arrive through SetUser (the login reply), half through InsertAt at
  // the found position (joins); some ids come twice.
  for (size_t i = 0; i < ids.size(); ++i) {
    const int32_t id = ids[i];
    if (i % 2 == 0) {
      CUserTableEditor(table.get()).SetUser(new UserInfo(id, NameFor(id).c_str()));
    } else {
      InsertAtFoundPosition(table.get(), id, NameFor(id));
    }
    if (i % 97 == 0) CUserTableEditor(table.get()).SetUser(new UserInfo(id, NameFor(id).c_str()));
  }

  ASSERT_EQ(table->GetCount(), static_cast<int32_t>(sorted.size()));
  ASSERT_EQ(IdsOf(*table), sorted);
  for (size_t i = 0; i < sorted.size(); ++i) {
    int32_t position = -1;
    ASSERT_TRUE(table->Find(sorted[i], &position)) << sorted[i];
    ASSERT_EQ(position, static_cast<int32_t>(i)) << sorted[i];
    ASSERT_EQ(std::string(table->GetAt(position)->info->name), NameFor(sorted[i]));
  }
  for (int probe = 0; probe < 2000; ++probe) {
    const int32_t id = anyId(random);
    if (reference.count(id) != 0) continue;
    const auto expected = std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin();
    int32_t position = -1;
    ASSERT_FALSE(table->Find(id, &position)) << id;
    ASSERT_EQ(position, expected) << id;
  }

  // Members leave as the control loop removes them: every other one.
  for (size_t i = 0; i < sorted.size(); i += 2) {
    int32_t position = -1;
    ASSERT_TRUE(table->Find(sorted[i], &position));
    UserInfo* record = table->GetAt(position)->info;
    CUserTableEditor(table.get()).RemoveAt(position);
    delete record;
    reference.erase(sorted[i]);
  }
  const std::vector<int32_t> left(reference.begin(), reference.end());
  ASSERT_EQ(IdsOf(*table), left);
  for (size_t i = 0; i < sorted.size(); ++i) {
    int32_t position = -1;
    const bool present = reference.count(sorted[i]) != 0;
    ASSERT_EQ(table->Find(sorted[i], &position) != 0, present) << sorted[i];
    const auto expected = std::lower_bound(left.begin(), left.end(), sorted[i]) - left.begin();
    ASSERT_EQ(position, expected) << sorted[i];
  }

  // The table itself, and an entry and a record for each member left.
  const long beforeDestruction = LiveBlocks();
  table.reset();
  EXPECT_EQ(beforeDestruction - LiveBlocks(), 2L * static_cast<long>(left.size()) + 1);
}

// A host compiled before the inline rows were appended keeps finding the
// members while the table grows through several reallocations, has records
// replaced, loses members from the front, the middle and the back, and is
// emptied.
TEST(UserTableTest, HostBuiltBeforeTheRowsStillReadsEveryChange) {
  std::mt19937 random(20261218u);
  std::uniform_int_distribution<int32_t> anyId(-5000, 5000);
  const std::vector<int32_t> probes = {INT32_MIN, -5001, -1, 0, 1, 5001, INT32_MAX};
  CUserTable table;
  ExpectOldHostAgrees(table, probes);
  for (int i = 0; i < 300; ++i) {
    const int32_t id = anyId(random);
    if (i % 3 == 0) {
      CUserTableEditor(&table).SetUser(new UserInfo(id, NameFor(id).c_str()));
    } else {
      InsertAtFoundPosition(&table, id, NameFor(id));
    }
    if (i % 37 == 0) ExpectOldHostAgrees(table, probes);
  }
  // Replacing a present member's record reaches both views.
  const int32_t replaced = table.GetAt(table.GetCount() / 2)->userId;
  CUserTableEditor(&table).SetUser(new UserInfo(replaced, "replaced"));
  ExpectOldHostAgrees(table, probes);
  int32_t position = -1;
  ASSERT_TRUE(OldHostView(table).Find(replaced, &position));
  EXPECT_EQ(std::string(OldHostView(table).GetAt(position)->info->name), "replaced");

  for (int step = 0; step < 3; ++step) {
    const int32_t at = step == 0 ? 0 : step == 1 ? table.GetCount() - 1 : table.GetCount() / 3;
    UserInfo* record = table.GetAt(at)->info;
    CUserTableEditor(&table).RemoveAt(at);
    delete record;
    ExpectOldHostAgrees(table, probes);
  }
  CUserTableEditor(&table).RemoveAll();
  ExpectOldHostAgrees(table, probes);
  EXPECT_EQ(OldHostView(table).GetCount(), 0);
}

}  // namespace
