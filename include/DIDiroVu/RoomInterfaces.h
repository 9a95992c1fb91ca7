/// \file
/// The interfaces between a host and a room client.
///
/// Every interface is an abstract class whose virtual operations stand in a
/// fixed order: a host built against these headers depends on that order, and
/// so does the module on the order of the host's transport and event sink.
/// Never reorder, insert or remove an operation.
///
/// Each interface object holds only its virtual table pointer (4 bytes on
/// 32-bit targets, 8 on 64-bit ones); CZQ_ManagerCs holds nothing (1 byte).
/// On 32-bit Windows the operations are `__thiscall` and the factory's static
/// functions `__cdecl`, as MSVC and MinGW-w64 both make them.
///
/// Results are 32-bit integers, nonzero for success and 0 for failure. No
/// operation of the module throws.
#ifndef DIDIROVU_ROOMINTERFACES_H_
#define DIDIROVU_ROOMINTERFACES_H_

#include <stdint.h>

#include "DIDiroVu/Platform.h"
#include "DIDiroVu/UserTable.h"

/// Implemented by the room client and handed to IRoomTransport::Connect.
///
/// The transport calls these from any of its threads, possibly at the same
/// time, and only while the room client exists. They never block: they route,
/// copy and signal, and return.
class IRoomTransportSink {
 public:
  /// One complete packet of `length` bytes. The bytes stay the transport's;
  /// the room client copies what it keeps before returning. `reserved1` and
  /// `reserved2` are not read.
  virtual void OnReceive(const uint8_t* packet, uint32_t length, int32_t reserved1,
                         int32_t reserved2) = 0;
  /// The link is lost. `reserved` is not read.
  virtual void OnClose(int32_t reserved) = 0;

 protected:
  /// The transport never deletes its sink.
  ~IRoomTransportSink() {}
};

/// Implemented by the host: how the room client reaches the room.
class IRoomTransport {
 public:
  /// Opens the link for one login, to be reported to `sink`. Called once per
  /// login on the control worker. `reserved` is 0. Returns nonzero when the
  /// link is up.
  virtual int32_t Connect(IRoomTransportSink* sink, int32_t linkId, int32_t reserved) = 0;

  /// Sends one packet of `length` bytes (16 + payload length) on link
  /// `linkId`.
  ///
  /// Ownership: `packet` becomes the transport's with this call, whatever it
  /// returns. The room client allocated it with the global
  /// `operator new(size_t)`; the transport releases it, once it is done with
  /// it, with exactly the global `operator delete(packet)`. The room client
  /// never touches it again.
  ///
  /// The heap rule: the module's `operator new` and the host's
  /// `operator delete` are each side's own, both thin layers over the C
  /// runtime's malloc and free, so a packet goes back to the heap it came
  /// from only when the module and the host use the same C runtime. On
  /// Windows: the MSVC-ABI DIDiroVu.dll needs a host on the shared UCRT (/MD;
  /// not /MT, whose runtime is the program's own, nor /MDd, whose debug heap
  /// is another); the MinGW-built DIDiroVu.dll a MinGW host on msvcrt.dll.
  ///
  /// Thread: any host thread (payloads, logout) and the control worker (the
  /// login request), possibly several at once. `reserved` and `flags` are 0.
  /// The result is handed back to the caller unchanged; 0 means failure.
  virtual int32_t Send(uint8_t* packet, uint32_t length, int32_t linkId, int32_t reserved,
                       int32_t flags) = 0;

  /// Holds the third place in the order; the room client never calls it.
  virtual int32_t Reserved() { return 0; }

  /// Closes the link. May come on a link that is already lost, and twice for
  /// one login. After Close returns the transport must call neither OnReceive
  /// nor OnClose for that link.
  virtual void Close() = 0;

 protected:
  /// The room client never deletes its transport.
  ~IRoomTransport() {}
};

/// Implemented by the host: receives the room's payloads.
class IRoomEventSink {
 public:
  /// One payload of `length` bytes from member `userId` of room `roomId`
  /// (the room client's room).
  ///
  /// `code` is EVT_CTRL_PAYLOAD (on the control worker) or EVT_DATA_PAYLOAD
  /// (on the data worker); the two lanes may call at the same moment. `payload`
  /// is valid only during the call. `roomId` is the room client's room,
  /// `userId` the sender's. The result is not used.
  ///
  /// Each lane holds at most 32 MiB of packets that wait for this call: a
  /// room that sends faster than the host takes them in past that ends the
  /// login as a lost link (NOTIFY_DISCONNECTED, once; the link is closed).
  ///
  /// Inside this call a host may send payloads, read the table and call
  /// Logout, and after Logout call Login (refused on the control lane, see
  /// IUI_RoomCs::Login); it must not destroy the room client.
  virtual int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                            int32_t userId) = 0;

 protected:
  /// The room client never deletes its event sink.
  ~IRoomEventSink() {}
};

/// The host-facing interface of one room client: one user in one room.
///
/// Calling order: Initialize; Login; after NOTIFY_LOGGED_IN any number of
/// sends and table reads; Logout; then Login again or destroy.
///
/// Thread: Initialize, Login, Logout and destruction come one at a time for
/// one room client, from host threads. The sends and the table lock may come
/// from any host thread at any time, and from inside OnPayload.
class IUI_RoomCs {
 public:
  /// Destroy through CZQ_ManagerCs::IO_DestroyInstance, never from inside
  /// OnPayload: destruction waits for the workers.
  virtual ~IUI_RoomCs() {}

  /// Lends the room client its collaborators: the `transport`, the event
  /// `sink`, and the `window` that receives its notices as `message`. It
  /// never deletes them and uses them until it is destroyed. A later call
  /// replaces all four.
  virtual void Initialize(IRoomTransport* transport, IRoomEventSink* sink, RoomWindowHandle window,
                          uint32_t message) = 0;

  /// Starts logging `identity` (copied) into room `roomId` over link `linkId`.
  /// Returns 1 when the login was started, 0 when it was refused, changing
  /// nothing: no transport; a login already running; or called on the room
  /// client's control worker (inside a control-lane OnPayload, or a notice
  /// receiver called from there on POSIX), which would have to start the next
  /// login while it still finishes the last one. Log in again from any other
  /// thread, a data-lane OnPayload or a receiver of a notice posted from
  /// OnClose included. The outcome arrives later as NOTIFY_LOGGED_IN or
  /// NOTIFY_DISCONNECTED. Never waits for the room.
  ///
  /// From a closed room client (a failed login, a lost link) Login first
  /// logs out, which waits for the workers but never for its caller.
  virtual int32_t Login(int32_t roomId, int32_t linkId, const UserInfo* identity) = 0;

  /// Leaves the room and returns to idle, ready for the next Login. Blocks:
  /// online, up to about 3.1 s for the room's acknowledgement (the whole of it
  /// on the control worker, which would handle the acknowledgement), then
  /// while each lane delivers what it took in before the logout began (at
  /// most 5 s); while logging in, until the handshake's wait of up to 8 s has
  /// ended. It never waits for the call it runs inside (an OnPayload, or a
  /// notice receiver called from OnClose).
  virtual void Logout() = 0;

  /// Sends one payload of `length` bytes of `data` on the control lane with
  /// `param` in its header. Returns the transport's result, or 0 without a
  /// transport or with no data but a nonzero length.
  virtual int32_t SendCtrlPayload(const void* data, uint32_t length, int32_t param) = 0;
  /// The same as SendCtrlPayload, on the data lane.
  virtual int32_t SendDataPayload(const void* data, uint32_t length, int32_t param) = 0;

  /// Takes the table's lock, waiting without a limit, and returns the table.
  /// Re-entrant for the thread that holds it. While the host holds it, the
  /// control lane waits at its next membership change; hold it briefly.
  virtual CUserTable* LockUserTable() = 0;
  /// Releases the lock once. Returns 0, changing nothing, when the calling
  /// thread does not hold it.
  virtual int32_t UnlockUserTable() = 0;
};

/// The module's exported factory.
class DIDIROVU_API CZQ_ManagerCs {
 public:
  /// Creates a room client; null when memory runs out.
  static IUI_RoomCs* IO_CreateInstance();
  /// Destroys a room client; null does nothing. Log out first. A room client
  /// destroyed while logging in or online ends that login itself: it posts
  /// nothing, and closes the link before it releases anything, so that the
  /// transport calls nothing of it afterwards.
  static void IO_DestroyInstance(IUI_RoomCs* room);

  /// Copies nothing from `other`; returns `*this`.
  CZQ_ManagerCs& operator=(const CZQ_ManagerCs& other);
};

#endif  // DIDIROVU_ROOMINTERFACES_H_
