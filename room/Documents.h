// The room protocol's documents, as the room client builds and reads them:
// the login request (out, MSG_JOIN), the login reply (in, MSG_JOIN_REPLY)
// and the join notice (in, MSG_JOIN). A document payload is the document's
// text and one NUL; CRoomCs::LoadReplyDocument is the one loader.
//
// Thread: the control worker's, which alone builds and reads documents.
#ifndef DIDIROVU_ROOM_DOCUMENTS_H_
#define DIDIROVU_ROOM_DOCUMENTS_H_

#include <stddef.h>
#include <stdint.h>

#include "DIDiroVu/CString.h"
#include "DIDiroVu/UserTable.h"
#include "room/UserTableEditor.h"
#include "xml/Markup.h"

namespace room {

// Names are any bytes up to the first NUL, and come back as they went: the
// request writes each byte that XML text cannot carry (one that is not part
// of a UTF-8 XML character) as the private-use character U+EF00 + the byte,
// and likewise each byte of a character of U+EF00..U+EFFF the name holds
// itself; the readers below make U+EF01..U+EFFF single bytes again. The
// documents stay plain XML that any server reads and relays.

// The login request: "root" holding one "user" whose "name" is `userName`
// (an empty name gives an empty value), written as above.
CString BuildLoginRequest(const CString& userName);

// Reads the member list of a login reply that LoadReplyDocument positioned
// into the empty `table`: every "user" of every "server" directly inside
// "root" ("name" with its byte characters made bytes, and "userid" read by
// ParseDecimalId), of two that name one id the later in document order.
// Takes time linear-logarithmic in the members whatever their order: the
// records are collected, sorted and then laid down once. A record that
// cannot be allocated is skipped. False, the table left empty, when `goOn`
// said stop.
// The table is the caller's own, not yet the room client's: no lock.
bool ReadListedMembers(CMarkup* reply, CUserTable* table, GoOn goOn);

// The name of the member a join notice announces: "name" of the "user"
// inside "root", its byte characters made bytes; empty when the document
// does not hold it there.
CString ReadJoinedName(const uint8_t* payload, int32_t length);

// Reads a decimal id as the login reply's "userid" is read: leading white
// space, one optional sign, then digits up to the first non-digit. No digit
// gives 0; digits beyond the signed 32-bit range saturate.
int32_t ParseDecimalId(const char* text);
// The same for text[0, length), which need not be NUL-terminated.
int32_t ParseDecimalId(const char* text, size_t length);

}  // namespace room

#endif  // DIDIROVU_ROOM_DOCUMENTS_H_
