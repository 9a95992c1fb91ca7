// The binary layout of every type a host shares with the module: compiled in
// every build (the MinGW and MSVC-ABI Windows builds, x86 and x64, and the
// POSIX ones), each checked against one table, so a 32-bit MinGW host and a
// 32-bit MSVC host see the module's types exactly as the module does, and as
// the headers document them. A build whose compiler lays a type out
// differently fails here.
//
// Not here: TcpRoomTransport, a class of the transport library whose layout
// is that of the C++ library it is built with (it is no part of the
// module's own interface); CUserTable's private fields, which
// room/UserTableEditor.cc checks as the friend it is.
#include <stddef.h>

#include <type_traits>

#include "DIDiroVu.h"
#include "DIDiroVu/NoticeQueue.h"

namespace {

// A size or offset: the first with 4-byte pointers, the second with 8-byte
// ones. No other pointer size is a target.
constexpr size_t ByWidth(size_t with4, size_t with8) { return sizeof(void*) == 4 ? with4 : with8; }
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a 32-bit or a 64-bit target");

// CString: the text pointer, then the length; standard layout, so the first
// field is at 0 and, both being pointer-sized, the second right after it.
static_assert(std::is_standard_layout<CString>::value, "CString's fields in order");
static_assert(sizeof(CString) == ByWidth(8, 16), "CString's size");
static_assert(alignof(CString) == ByWidth(4, 8), "CString's alignment");

// UserInfo: the user id, then the name.
static_assert(std::is_standard_layout<UserInfo>::value, "UserInfo's fields in order");
static_assert(offsetof(UserInfo, userId) == 0, "UserInfo::userId");
static_assert(offsetof(UserInfo, name) == ByWidth(4, 8), "UserInfo::name");
static_assert(sizeof(UserInfo) == ByWidth(12, 24), "UserInfo's size");
static_assert(alignof(UserInfo) == ByWidth(4, 8), "UserInfo's alignment");

// UserEntry: the user id, then the record.
static_assert(std::is_standard_layout<UserEntry>::value, "UserEntry's fields in order");
static_assert(offsetof(UserEntry, userId) == 0, "UserEntry::userId");
static_assert(offsetof(UserEntry, info) == ByWidth(4, 8), "UserEntry::info");
static_assert(sizeof(UserEntry) == ByWidth(8, 16), "UserEntry's size");
static_assert(alignof(UserEntry) == ByWidth(4, 8), "UserEntry's alignment");

// CUserTable: the virtual table pointer, the entry array, the count, the
// capacity and the rows.
static_assert(sizeof(CUserTable) == ByWidth(20, 32), "CUserTable's size");
static_assert(alignof(CUserTable) == ByWidth(4, 8), "CUserTable's alignment");

// The interfaces: a virtual table pointer each, nothing else.
static_assert(sizeof(IRoomTransportSink) == ByWidth(4, 8), "IRoomTransportSink's size");
static_assert(sizeof(IRoomTransport) == ByWidth(4, 8), "IRoomTransport's size");
static_assert(sizeof(IRoomEventSink) == ByWidth(4, 8), "IRoomEventSink's size");
static_assert(sizeof(IUI_RoomCs) == ByWidth(4, 8), "IUI_RoomCs's size");
static_assert(alignof(IUI_RoomCs) == ByWidth(4, 8), "IUI_RoomCs's alignment");

// The factory's class holds nothing; a host never makes one, but may copy.
static_assert(std::is_empty<CZQ_ManagerCs>::value, "CZQ_ManagerCs holds no data");
static_assert(sizeof(CZQ_ManagerCs) == 1, "CZQ_ManagerCs's size");

// The codes travel as 32-bit integers.
static_assert(sizeof(RoomNotice) == 4 && sizeof(RoomPayloadCode) == 4, "the codes' size");
static_assert(sizeof(RoomWindowHandle) == ByWidth(4, 8), "a window is a pointer");

#if !defined(_WIN32)
static_assert(sizeof(IRoomNoticeReceiver) == ByWidth(4, 8), "IRoomNoticeReceiver's size");
// The POSIX notice record: the message number, the code, the value.
static_assert(std::is_standard_layout<RoomNotice_>::value, "RoomNotice_'s fields in order");
static_assert(offsetof(RoomNotice_, message) == 0, "RoomNotice_::message");
static_assert(offsetof(RoomNotice_, code) == ByWidth(4, 8), "RoomNotice_::code");
static_assert(offsetof(RoomNotice_, value) == ByWidth(8, 16), "RoomNotice_::value");
static_assert(sizeof(RoomNotice_) == ByWidth(12, 24), "RoomNotice_'s size");
#endif

}  // namespace
