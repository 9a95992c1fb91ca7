// The member table's changing operations: the room client's alone, always
// under its table lock.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "DIDiroVu/UserTable.h"

// Keeps an array of pointers to heap-allocated entries, each tying a user id to its record.
// SetUser looks an id up with Find and either swaps the record or passes a new entry to InsertAt,
// which calls Reserve before shifting pointers. Removal frees the entry but leaves its record to
// the caller.
bool CUserTable::Reserve(int32_t needed) {
  if (needed <= capacity_) return true;
  if (capacity_ > INT32_MAX / 2) return false;
  int32_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
  if (grown < needed) grown = needed;
  void* bigger = realloc(entries_, static_cast<size_t>(grown) * sizeof(UserEntry*));
  if (bigger == nullptr) return false;
  entries_ = static_cast<UserEntry**>(bigger);
  capacity_ = grown;
  return true;
}

bool CUserTable::InsertAt(int32_t position, UserEntry* entry) {
  if (position < 0 || position > count_ || entry == nullptr) return false;
  // Growth comes before any change, so a failure leaves the table intact and the entry still the
  // caller's.
  if (count_ == INT32_MAX || !Reserve(count_ + 1)) return false;
  // Only the pointers behind the position move; entries never do.
  memmove(entries_ + position + 1, entries_ + position,
          static_cast<size_t>(count_ - position) * sizeof(UserEntry*));
  entries_[position] = entry;
  ++count_;
  return true;
}

void CUserTable::RemoveAt(int32_t position) {
  if (position < 0 || position >= count_) return;
  UserEntry* entry = entries_[position];
  // With five entries, removing position 1 moves three pointers down; removing the last moves
  // none.
  memmove(entries_ + position, entries_ + position + 1,
          static_cast<size_t>(count_ - position - 1) * sizeof(UserEntry*));
  --count_;
  delete entry;
}

void CUserTable::SetUser(UserInfo* info) {
  if (info == nullptr) return;
  int32_t position = 0;
  if (Find(info->userId, &position)) {
    UserEntry* entry = entries_[position];
    UserInfo* earlier = entry->info;
    entry->info = info;
    delete earlier;
    return;
  }
  UserEntry* entry = new (std::nothrow) UserEntry;
  if (entry != nullptr) {
    entry->userId = info->userId;
    entry->info = info;
    // The missed Find left in position the place where this id belongs.
    if (InsertAt(position, entry)) return;
    delete entry;
  }
  delete info;  // the table took ownership; it cannot keep it
}

void CUserTable::RemoveAll() {
  while (count_ > 0) {
    // Read the record first, because RemoveAt deletes the entry that points to it.
    UserInfo* info = entries_[count_ - 1]->info;
    RemoveAt(count_ - 1);
    delete info;
  }
}
