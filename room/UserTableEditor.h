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

#include <vector>

#include "DIDiroVu/UserTable.h"

// Asked now and then during a long piece of work: false to stop it. A
// reference to a callable that outlives the call it is passed to (a lambda
// written in the call), without the run-time type information that
// std::function needs and a module built without a C++ runtime lacks.
class GoOn {
 public:
  template <typename Callable>
  GoOn(const Callable& callable)  // NOLINT: implicit, as a lambda is passed
      : ask_(&Ask<Callable>), callable_(&callable) {}
  bool operator()() const { return ask_(callable_); }

 private:
  template <typename Callable>
  static bool Ask(const void* callable) {
    return (*static_cast<const Callable*>(callable))();
  }
  bool (*ask_)(const void*);
  const void* callable_;
};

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

  // Fills the empty table with `records`, in any order: sorted by id (a
  // stable sort, so that of records naming one id the last stays and the
  // earlier ones are released), then laid down in one pass. The table owns
  // every record from now on (one it cannot keep is released), and
  // `records` is left empty. False, with the table left empty and every
  // record released, when `goOn` said stop; it is asked between the steps.
  bool FillFrom(std::vector<UserInfo*>* records, GoOn goOn);

  // Exchanges the whole contents of this table and `other`.
  void SwapWith(CUserTable* other);

 private:
  bool Reserve(int32_t needed);

  CUserTable* table_;
};

#endif  // DIDIROVU_ROOM_USERTABLEEDITOR_H_
