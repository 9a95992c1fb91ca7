/// \file
/// DIDiroVu: the client side of a room.
///
/// A host includes this header, creates room clients with
/// CZQ_ManagerCs::IO_CreateInstance, lends each a transport, an event sink
/// and a window for notices, and drives it through IUI_RoomCs.

/// \mainpage DIDiroVu
///
/// The client side of a room: a group of users that a server keeps together.
/// A host logs one user into one room, sees members join and leave (a member
/// table sorted by user id, with notices), sends payloads on a control lane
/// and a data lane, receives the room's payloads on two worker threads, and
/// leaves the room in order. The module opens no socket: the host lends it a
/// transport, an event sink and a window for notices.
///
/// Where to start:
/// - CZQ_ManagerCs creates and destroys room clients;
/// - IUI_RoomCs drives one (login, sending, the member table, logout);
/// - IRoomTransport, IRoomEventSink and the window (#RoomWindowHandle, on
///   POSIX an IRoomNoticeReceiver such as CRoomNoticeQueue) are what the host
///   lends it;
/// - CUserTable is the member table, #RoomNotice and #RoomPayloadCode the codes
///   a host sees;
/// - `DIDiroVu/Version.h` gives the version the headers belong to.
#ifndef DIDIROVU_H_
#define DIDIROVU_H_

#include "DIDiroVu/CString.h"
#include "DIDiroVu/Platform.h"
#include "DIDiroVu/RoomCodes.h"
#include "DIDiroVu/RoomInterfaces.h"
#include "DIDiroVu/UserTable.h"
#include "DIDiroVu/Version.h"

#endif  // DIDIROVU_H_
