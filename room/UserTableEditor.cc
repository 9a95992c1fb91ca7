// The member table's changing operations: the room client's alone, always
// under its table lock, or on a table not yet shared with anyone.
#include "room/UserTableEditor.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <utility>

#include "port/debug_assert.h"

// The layout hosts compile (the table's header is part of the module's
// binary interface): a virtual table pointer, the entry array, the count and
// the capacity, in that order, as every host has compiled them; then the
// inline rows, appended for hosts built since. The offsets are read as the
// friend that this editor is.
static_assert(sizeof(CUserTable) == 3 * sizeof(void*) + 2 * sizeof(int32_t),
              "CUserTable's size is part of the host's interface");
static_assert(alignof(CUserTable) == alignof(void*), "CUserTable's alignment is fixed");

#if defined(__GNUC__)
// offsetof on a class with a virtual function is conditionally supported;
// GCC and clang give the layout of the Itanium ABI, which is what is checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
bool CUserTableEditor::Reserve(int32_t needed) {
  static_assert(offsetof(CUserTable, entries_) == sizeof(void*), "entries after the vptr");
  static_assert(offsetof(CUserTable, count_) == 2 * sizeof(void*), "then the count");
  static_assert(offsetof(CUserTable, capacity_) == 2 * sizeof(void*) + sizeof(int32_t),
                "then the capacity");
  static_assert(offsetof(CUserTable, rows_) == 2 * sizeof(void*) + 2 * sizeof(int32_t),
                "the rows come after every field that older hosts read");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  CUserTable& t = *table_;
  if (needed <= t.capacity_) return true;
  if (t.capacity_ > INT32_MAX / 2) return false;
  int32_t grown = t.capacity_ == 0 ? 16 : t.capacity_ * 2;
  if (grown < needed) grown = needed;
  // Both arrays grow to the same capacity; when only the first could, it
  // simply holds more room than the capacity says until the next attempt.
  void* rows = realloc(t.rows_, static_cast<size_t>(grown) * sizeof(UserEntry));
  if (rows == nullptr) return false;
  t.rows_ = static_cast<UserEntry*>(rows);
  void* entries = realloc(t.entries_, static_cast<size_t>(grown) * sizeof(UserEntry*));
  if (entries == nullptr) return false;
  t.entries_ = static_cast<UserEntry**>(entries);
  t.capacity_ = grown;
  return true;
}

bool CUserTableEditor::InsertAt(int32_t position, UserEntry* entry) {
  CUserTable& t = *table_;
  if (position < 0 || position > t.count_ || entry == nullptr) return false;
  if (t.count_ == INT32_MAX || !Reserve(t.count_ + 1)) return false;
  // Only the pointers and rows behind the position move; entries never do.
  const size_t behind = static_cast<size_t>(t.count_ - position);
  memmove(t.entries_ + position + 1, t.entries_ + position, behind * sizeof(UserEntry*));
  memmove(t.rows_ + position + 1, t.rows_ + position, behind * sizeof(UserEntry));
  t.entries_[position] = entry;
  t.rows_[position] = *entry;
  ++t.count_;
  return true;
}

void CUserTableEditor::RemoveAt(int32_t position) {
  CUserTable& t = *table_;
  if (position < 0 || position >= t.count_) return;
  UserEntry* entry = t.entries_[position];
  const size_t behind = static_cast<size_t>(t.count_ - position - 1);
  memmove(t.entries_ + position, t.entries_ + position + 1, behind * sizeof(UserEntry*));
  memmove(t.rows_ + position, t.rows_ + position + 1, behind * sizeof(UserEntry));
  --t.count_;
  delete entry;
}

void CUserTableEditor::SetUser(UserInfo* info) {
  if (info == nullptr) return;
  CUserTable& t = *table_;
  int32_t position = 0;
  if (t.Find(info->userId, &position)) {
    UserEntry* entry = t.entries_[position];
    UserInfo* earlier = entry->info;
    entry->info = info;
    t.rows_[position].info = info;
    delete earlier;
    return;
  }
  UserEntry* entry = new (std::nothrow) UserEntry;
  if (entry != nullptr) {
    entry->userId = info->userId;
    entry->info = info;
    if (InsertAt(position, entry)) return;
    delete entry;
  }
  delete info;  // the table took ownership; it cannot keep it
}

void CUserTableEditor::RemoveAll() {
  CUserTable& t = *table_;
  while (t.count_ > 0) {
    UserInfo* info = t.entries_[t.count_ - 1]->info;
    RemoveAt(t.count_ - 1);
    delete info;
  }
}

bool CUserTableEditor::FillFrom(std::vector<UserInfo*>* records, GoOn goOn) {
  std::vector<UserInfo*>& list = *records;
  auto releaseAll = [&list] {
    for (UserInfo* info : list) delete info;
    list.clear();
  };
  CUserTable& t = *table_;
  DIDIROVU_ASSERT(t.count_ == 0);
  if (!goOn()) {
    releaseAll();
    return false;
  }
  // Signed ids; equal ids keep their document order. A room lists its
  // members in ascending order: one look tells, and spares the sort its
  // buffer and its merges.
  auto byId = [](const UserInfo* a, const UserInfo* b) { return a->userId < b->userId; };
  if (!std::is_sorted(list.begin(), list.end(), byId)) {
    std::stable_sort(list.begin(), list.end(), byId);
  }
  if (!goOn()) {
    releaseAll();
    return false;
  }
  // Of each run of one id, the last record stays.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size() && list[i + 1]->userId == list[i]->userId) {
      delete list[i];
      continue;
    }
    list[kept++] = list[i];
  }
  list.resize(kept);
  if (kept > static_cast<size_t>(INT32_MAX) || !Reserve(static_cast<int32_t>(kept))) {
    releaseAll();  // no room for the table: no members rather than some
    return true;
  }
  for (UserInfo* info : list) {
    UserEntry* entry = new (std::nothrow) UserEntry;
    if (entry == nullptr) {
      delete info;
      continue;
    }
    entry->userId = info->userId;
    entry->info = info;
    t.entries_[t.count_] = entry;
    t.rows_[t.count_] = *entry;
    ++t.count_;
  }
  list.clear();
  return true;
}

void CUserTableEditor::SwapWith(CUserTable* other) {
  CUserTable& t = *table_;
  std::swap(t.entries_, other->entries_);
  std::swap(t.count_, other->count_);
  std::swap(t.capacity_, other->capacity_);
  std::swap(t.rows_, other->rows_);
}
