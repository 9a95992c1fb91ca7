// DIDiroVu: the client side of a room.
//
// A host includes this header, creates room clients with
// CZQ_ManagerCs::IO_CreateInstance, lends each a transport, an event sink and
// a window for notices, and drives it through IUI_RoomCs.
#ifndef DIDIROVU_H_
#define DIDIROVU_H_

#include "DIDiroVu/CString.h"
#include "DIDiroVu/Platform.h"
#include "DIDiroVu/RoomCodes.h"
#include "DIDiroVu/RoomInterfaces.h"
#include "DIDiroVu/UserTable.h"
#include "DIDiroVu/Version.h"

#endif  // DIDIROVU_H_
