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
///
/// \section installed What is installed
///
/// - **The module**: `libDIDiroVu.so.1` (`DIDiroVu.dll` on Windows) and the
///   headers `DIDiroVu.h` and `DIDiroVu/`. A CMake host finds it with
///   `find_package(DIDiroVu 1 REQUIRED)` and links `DIDiroVu::DIDiroVu`;
///   pkg-config knows it as `didirovu`. Debian packages: `libdidirovu1` (the
///   library), `libdidirovu-dev` (the rest).
/// - **The TCP transport**: TcpRoomTransport, the IRoomTransport a host
///   lends its room clients, a static library with its own header
///   `DIDiroVu/TcpRoomTransport.h`. CMake: the component `TcpTransport`
///   (`find_package(DIDiroVu 1 REQUIRED COMPONENTS TcpTransport)`, target
///   `DIDiroVu::TcpTransport`); pkg-config: `didirovu-tcptransport`. It links
///   OpenSSL for its TLS mode. In `libdidirovu-dev`.
/// - **The examples**: \ref posix/main.cc "a POSIX host" and
///   \ref windows/main.cc "a Windows host", whole programs with their
///   CMakeLists.txt, installed under `share/doc/didirovu/examples`.
/// - **roomd**: \ref roomd "the reference room server"; Debian package
///   `roomd`, with a systemd unit.
/// - **roomcs**: \ref roomcs "the host command" (`roomcs demo`, `roomcs
///   chat`); Debian package `roomcs`.
/// - **This reference**: installed under `share/doc/didirovu/html`
///   (`/usr/share/doc/libdidirovu-dev/html` from the Debian package).
#ifndef DIDIROVU_H_
#define DIDIROVU_H_

#include "DIDiroVu/CString.h"
#include "DIDiroVu/Platform.h"
#include "DIDiroVu/RoomCodes.h"
#include "DIDiroVu/RoomInterfaces.h"
#include "DIDiroVu/UserTable.h"
#include "DIDiroVu/Version.h"

#endif  // DIDIROVU_H_
