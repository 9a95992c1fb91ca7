/// \file
/// The member table: the room's members, sorted by user id.
///
/// A host obtains the table from IUI_RoomCs::LockUserTable and reads it with
/// GetCount, GetAt and Find until the matching UnlockUserTable. Every pointer
/// it obtains (entries, records, names) is valid only until that unlock: the
/// control worker may remove and release entries at any moment after it.
///
/// The read operations are inline so that a host can use them without linking
/// to the module. The changing operations belong to the room client alone (its
/// table editor, a friend of this class), which calls them while it holds the
/// table's lock; they are neither declared here nor exported.
///
/// Thread-safety: none of its own. Every read and every change happens while
/// the reading or changing thread holds the room client's table lock.
#ifndef DIDIROVU_USERTABLE_H_
#define DIDIROVU_USERTABLE_H_

#include <stdint.h>
#include <stdlib.h>

#include "DIDiroVu/CString.h"

/// One member's record. The same shape carries the identity a host hands to
/// Login, which copies it.
struct UserInfo {
  // Binary interface: userId at 0, name at 4 (8 on 64-bit targets); 12
  // bytes (24).
  int32_t userId;  ///< the member's user id
  CString name;    ///< the member's name as the others see it

  /// User id 0 with an empty name.
  UserInfo() : userId(0) {}
  /// User `id` named `memberName` (copied).
  UserInfo(int32_t id, const CString& memberName) : userId(id), name(memberName) {}
};

/// One entry of the table. `userId` always equals `info->userId`.
struct UserEntry {
  // Binary interface: userId at 0, info at 4 (8 on 64-bit targets); 8 bytes
  // (16).
  int32_t userId;  ///< the member's user id, the table's sort key
  UserInfo* info;  ///< the member's record, owned by the table
};

/// The member table: the room's members, sorted by user id.
///
/// A host obtains the table from IUI_RoomCs::LockUserTable and reads it with
/// GetCount, GetAt and Find until the matching UnlockUserTable. Every pointer
/// it obtains (entries, records, names) is valid only until that unlock: the
/// control worker may remove and release entries at any moment after it.
///
/// The read operations are inline so that a host can use them without
/// linking to the module. The changing operations belong to the room client
/// alone, which calls them while it holds the table's lock; they are not
/// exported.
///
/// Thread-safety: none of its own. Every read and every change happens while
/// the reading or changing thread holds the room client's table lock.
class CUserTable {
 public:
  /// An empty table.
  CUserTable() : entries_(nullptr), count_(0), capacity_(0), rows_(nullptr) {}
  /// Releases every entry still in the table, first to last, with its
  /// record.
  // Inline on purpose: with no out-of-line virtual function the class's type
  // information is available to a host too (sanitizers' type checks need
  // it), while the module still exports nothing but its factory.
  virtual ~CUserTable() {
    for (int32_t i = 0; i < count_; ++i) {
      delete entries_[i]->info;
      delete entries_[i];
    }
    free(entries_);
    free(rows_);
  }

  CUserTable(const CUserTable&) = delete;
  CUserTable& operator=(const CUserTable&) = delete;

  /// Number of entries.
  int32_t GetCount() const { return count_; }

  /// The entry at `position`. REQUIRES: 0 <= position < GetCount().
  UserEntry* GetAt(int32_t position) const { return &rows_[position]; }

  /// Looks `userId` up. Returns nonzero when present, with `*position` its
  /// place; 0 when absent, with `*position` the place at which an entry for
  /// it belongs (that of the first greater id, or GetCount()). Ids compare as
  /// signed 32-bit values. `position` may be null.
  int32_t Find(int32_t userId, int32_t* position) const {
    // Bisects the inline rows: the ids and records side by side, so a lookup
    // follows no pointer until it has found its member.
    int32_t first = 0;
    int32_t left = count_;
    while (left > 0) {
      const int32_t half = left / 2;
      if (rows_[first + half].userId < userId) {
        first += half + 1;
        left -= half + 1;
      } else {
        left = half;
      }
    }
    if (position != nullptr) *position = first;
    return first < count_ && rows_[first].userId == userId ? 1 : 0;
  }

 private:
  // The room client's editor: the only code that changes a table.
  friend class CUserTableEditor;

  // Binary interface: the virtual table pointer at 0, then entries_ at 4,
  // count_ at 8, capacity_ at 12, rows_ at 16, 20 bytes, on 32-bit targets;
  // on 64-bit ones entries_ at 8, count_ at 16, capacity_ at 20, rows_ at 24,
  // 32 bytes.
  //
  // The entries, each allocated on its own, in the table's order. Hosts
  // built before rows_ existed read the table through this array with their
  // own inline copies of GetAt and Find, so it stays exactly as it was.
  UserEntry** entries_;
  int32_t count_;
  int32_t capacity_;  // of both arrays
  // Appended: rows_[i] is a copy of *entries_[i], kept in step by the editor.
  // The reads above use it.
  UserEntry* rows_;
};

#endif  // DIDIROVU_USERTABLE_H_
