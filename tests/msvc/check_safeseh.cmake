# Fails unless the x86 IMAGE lists its exception handlers in a SafeSEH table
# that Windows will use. Windows runs an x86 image's handler only if the
# image's load configuration points at a table that names it; an image
# marked NO_SEH, or one without the table, has every handler refused, so its
# first C++ exception ends the process. Wine does not enforce this, so a run
# under Wine cannot show it: this reads the image instead.
#   - a 32-bit x86 image, not marked IMAGE_DLL_CHARACTERISTICS_NO_SEH;
#   - a load configuration that reaches its SEHandlerCount field (0x48
#     bytes), with a table and as many entries listed as it counts;
#   - every entry inside an executable section;
#   - at least one entry when the image uses C++ exception frames (it
#     imports __CxxFrameHandler3), whose handlers must all be listed.
# -DIMAGE=path -DREADOBJ=llvm-readobj
cmake_policy(VERSION 3.16)
execute_process(COMMAND ${READOBJ} --file-headers --sections --coff-load-config --coff-imports
  ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READOBJ} failed on ${IMAGE}")
endif()

if(NOT dump MATCHES "Machine: IMAGE_FILE_MACHINE_I386")
  message(FATAL_ERROR "${IMAGE} is not an x86 image")
endif()
if(dump MATCHES "IMAGE_DLL_CHARACTERISTICS_NO_SEH")
  message(FATAL_ERROR "${IMAGE} is marked NO_SEH: Windows refuses every exception handler in it")
endif()
if(NOT dump MATCHES "LoadConfig \\[\n *Size: (0x[0-9A-F]+)\n")
  message(FATAL_ERROR "${IMAGE} has no load configuration, so no SafeSEH table")
endif()
math(EXPR size "${CMAKE_MATCH_1}")
if(size LESS 72)
  message(FATAL_ERROR "${IMAGE}'s load configuration is ${size} bytes; the SafeSEH fields need 72")
endif()
if(NOT dump MATCHES "\n *SEHandlerTable: (0x[0-9A-F]+)\n *SEHandlerCount: ([0-9]+)\n")
  message(FATAL_ERROR "${IMAGE}'s load configuration names no SafeSEH table")
endif()
set(table ${CMAKE_MATCH_1})
set(count ${CMAKE_MATCH_2})
if(table STREQUAL "0x0")
  message(FATAL_ERROR "${IMAGE}'s load configuration has no SafeSEH table (address 0)")
endif()

# The executable sections, as [base + address, base + address + size).
string(REGEX MATCH "ImageBase: (0x[0-9A-F]+)" _ "${dump}")
math(EXPR base "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "Section {[^}]*}" sections "${dump}")
set(code_ranges)
foreach(section IN LISTS sections)
  if(section MATCHES "IMAGE_SCN_MEM_EXECUTE" AND
     section MATCHES "VirtualSize: (0x[0-9A-F]+)\n *VirtualAddress: (0x[0-9A-F]+)")
    math(EXPR first "${base} + ${CMAKE_MATCH_2}")
    math(EXPR end "${first} + ${CMAKE_MATCH_1}")
    list(APPEND code_ranges "${first}:${end}")
  endif()
endforeach()
if(NOT code_ranges)
  message(FATAL_ERROR "no executable section found in ${IMAGE}")
endif()

set(entries)
if(dump MATCHES "SEHTable \\[([^]]*)\\]")
  string(REGEX MATCHALL "0x[0-9A-F]+" entries "${CMAKE_MATCH_1}")
endif()
list(LENGTH entries listed)
if(NOT listed EQUAL count)
  message(FATAL_ERROR "${IMAGE}: SEHandlerCount is ${count}, but ${listed} handlers are listed")
endif()
foreach(entry IN LISTS entries)
  math(EXPR address "${entry}")
  set(inside FALSE)
  foreach(range IN LISTS code_ranges)
    string(REPLACE ":" ";" bounds "${range}")
    list(GET bounds 0 first)
    list(GET bounds 1 end)
    if(address GREATER_EQUAL first AND address LESS end)
      set(inside TRUE)
    endif()
  endforeach()
  if(NOT inside)
    message(FATAL_ERROR "${IMAGE}: SafeSEH entry ${entry} lies outside every executable section")
  endif()
endforeach()

if(dump MATCHES "Symbol: __CxxFrameHandler3 " AND count EQUAL 0)
  message(FATAL_ERROR "${IMAGE} uses C++ exception frames but its SafeSEH table is empty")
endif()
message(STATUS "${IMAGE}: SafeSEH table at ${table}, ${count} handlers, all in code")
