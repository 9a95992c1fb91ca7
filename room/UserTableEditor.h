// CUserTableEditor: the member table's changing operations, the room
// client's alone. A host sees CUserTable (include/DIDiroVu/UserTable.h) with
// its inline reads only; this editor is a friend of it and works on its
// members directly, so the class a host compiles keeps its layout, its one
// virtual function and its inline reads.
//
// Thread-safety: none of its own. The room client edits its table only
// while it holds the table lock (CRoomCs::TableEditor).
#ifndef DIDIROVU_ROOM_USERTABLEEDITOR_H_
#define DIDIROVU_ROOM_USERTABLEEDITOR_H_

#include <stdint.h>

#include "DIDiroVu/UserTable.h"

class CUserTableEditor {
 public:
  explicit CUserTableEditor(CUserTable* table) : table_(table) {}

  // Inserts `entry` at `position` (0..GetCount()); the table owns it from now
  // on. Returns false, keeping nothing, when the array cannot grow; the caller
  // still owns `entry` then.
  bool InsertAt(int32_t position, UserEntry* entry);

  // Takes the entry at `position` out and releases it; its record stays the
  // caller's. A position outside the table does nothing.
  void RemoveAt(int32_t position);

  // Inserts `info` under its id, or replaces (and releases) the record of an
  // id already present. The table owns `info` from now on, even when it could
  // not be inserted (it is then released).
  void SetUser(UserInfo* info);

  // Empties the table from the last entry to the first, releasing every entry
  // and every record.
  void RemoveAll();

 private:
  bool Reserve(int32_t needed);

  CUserTable* table_;
};

#endif  // DIDIROVU_ROOM_USERTABLEEDITOR_H_
