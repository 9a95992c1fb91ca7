# Compares the virtual tables of the public interfaces, as clang lays them
# out for the MSVC ABI (-Xclang -fdump-vtable-layouts), with the slots the
# interface fixes. A host depends on exactly these slots: one for
# IUI_RoomCs's virtual destructor, first (MSVC's scalar deleting destructor;
# GCC's ABI would give it two), and no destructor slot in the host's
# interfaces.
# -DCXX=compiler -DFLAGS="compile flags" -DSOURCE=probe.cc -DOBJECT=out.obj
cmake_policy(VERSION 3.16)
set(expected_IUI_RoomCs
  "0 | IUI_RoomCs::~IUI_RoomCs() [scalar deleting]"
  "1 | void IUI_RoomCs::Initialize(IRoomTransport *, IRoomEventSink *, RoomWindowHandle, uint32_t)"
  "2 | int32_t IUI_RoomCs::Login(int32_t, int32_t, const UserInfo *)"
  "3 | void IUI_RoomCs::Logout()"
  "4 | int32_t IUI_RoomCs::SendCtrlPayload(const void *, uint32_t, int32_t)"
  "5 | int32_t IUI_RoomCs::SendDataPayload(const void *, uint32_t, int32_t)"
  "6 | CUserTable *IUI_RoomCs::LockUserTable()"
  "7 | int32_t IUI_RoomCs::UnlockUserTable()")
set(expected_IRoomTransport
  "0 | int32_t IRoomTransport::Connect(IRoomTransportSink *, int32_t, int32_t)"
  "1 | int32_t IRoomTransport::Send(uint8_t *, uint32_t, int32_t, int32_t, int32_t)"
  "2 | int32_t IRoomTransport::Reserved()"
  "3 | void IRoomTransport::Close()")
set(expected_IRoomTransportSink
  "0 | void IRoomTransportSink::OnReceive(const uint8_t *, uint32_t, int32_t, int32_t)"
  "1 | void IRoomTransportSink::OnClose(int32_t)")
set(expected_IRoomEventSink
  "0 | int32_t IRoomEventSink::OnPayload(int32_t, const uint8_t *, uint32_t, int32_t, int32_t)")
set(interfaces IUI_RoomCs IRoomTransport IRoomTransportSink IRoomEventSink)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${CXX} ${flags} -Xclang -fdump-vtable-layouts -c ${SOURCE} -o ${OBJECT}
  OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXX} failed on ${SOURCE}:\n${err}")
endif()

# "VFTable indices for 'X' (N entries)." starts X's own slot list, one
# "   slot | signature" a line, up to the next empty line.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^VFTable indices for '([A-Za-z_0-9]+)' \\(")
    set(current ${CMAKE_MATCH_1})
    set(found_${current} TRUE)
    set(slots_${current})
  elseif(line STREQUAL "")
    set(current "")
  elseif(current AND line MATCHES "^ *([0-9]+ \\| .*)$")
    list(APPEND slots_${current} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failures "")
foreach(interface IN LISTS interfaces)
  if(NOT found_${interface})
    string(APPEND failures "no table dumped for ${interface}\n")
  elseif(NOT "${slots_${interface}}" STREQUAL "${expected_${interface}}")
    string(REPLACE ";" "\n    " got "${slots_${interface}}")
    string(REPLACE ";" "\n    " want "${expected_${interface}}")
    string(APPEND failures "${interface}:\n  dumped:\n    ${got}\n  expected:\n    ${want}\n")
  else()
    list(LENGTH slots_${interface} count)
    message(STATUS "${interface}: ${count} slots as fixed")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "virtual tables differ from the interface:\n${failures}")
endif()
