# Fails unless MODULE exports exactly the factory's three entry points.
# -DMODULE=path -DTOOL=nm|objdump -DWINDOWS=ON|OFF [-DABI=msvc|msvc-x86]
if(ABI STREQUAL "msvc")
  # The names MSVC gives them: the class-qualified names a MSVC host links to.
  set(expected
    ?IO_CreateInstance@CZQ_ManagerCs@@SAPEAVIUI_RoomCs@@XZ
    ?IO_DestroyInstance@CZQ_ManagerCs@@SAXPEAVIUI_RoomCs@@@Z
    ??4CZQ_ManagerCs@@QEAAAEAV0@AEBV0@@Z)
elseif(ABI STREQUAL "msvc-x86")
  # The same for x86: 32-bit pointers (no E), the static functions __cdecl
  # (A), the copy assignment __thiscall (QAE).
  set(expected
    ?IO_CreateInstance@CZQ_ManagerCs@@SAPAVIUI_RoomCs@@XZ
    ?IO_DestroyInstance@CZQ_ManagerCs@@SAXPAVIUI_RoomCs@@@Z
    ??4CZQ_ManagerCs@@QAEAAV0@ABV0@@Z)
else()
  set(expected
    _ZN13CZQ_ManagerCs17IO_CreateInstanceEv
    _ZN13CZQ_ManagerCs18IO_DestroyInstanceEP10IUI_RoomCs
    _ZN13CZQ_ManagerCsaSERKS_)
endif()

if(WINDOWS)
  execute_process(COMMAND ${TOOL} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${MODULE}")
  endif()
  # The names stand in the export name table, one "[   0] name" a row,
  # which ends at the first empty line.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  set(rows)
  if(start GREATER -1)
    string(SUBSTRING "${dump}" ${start} -1 table)
    string(FIND "${table}" "\n\n" stop)
    if(stop GREATER -1)
      string(SUBSTRING "${table}" 0 ${stop} table)
    endif()
    string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  endif()
  set(exported)
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
    list(APPEND exported "${name}")
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -D --defined-only ${MODULE}
    OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${MODULE}")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  set(exported)
  foreach(line IN LISTS lines)
    # "address type name[@@version]"; the version node itself (type A) is
    # not a symbol a host can bind to.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND exported "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
endif()

list(SORT exported)
set(wanted ${expected})
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  string(REPLACE ";" "\n  " shown "${exported}")
  message(FATAL_ERROR "${MODULE} exports:\n  ${shown}\nexpected exactly the factory's three entry points")
endif()
message(STATUS "exports: ${exported}")
