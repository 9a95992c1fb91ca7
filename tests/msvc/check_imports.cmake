# Fails unless MODULE imports from nothing but the system (KERNEL32, USER32)
# and the shared MSVC runtime (vcruntime140, api-ms-win-crt-*): what an
# ordinary /MD build imports. No libstdc++, libgcc, winpthread or msvcrt.
# -DMODULE=path -DREADOBJ=llvm-readobj
cmake_policy(VERSION 3.16)
execute_process(COMMAND ${READOBJ} --coff-imports ${MODULE} OUTPUT_VARIABLE dump
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READOBJ} failed on ${MODULE}")
endif()
# Each import block names its DLL on a "Name: x.dll" line; the symbols follow
# on "Symbol:" lines.
string(REGEX MATCHALL "\n *Name: [^\n]+" lines "${dump}")
set(imported)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n *Name: " "" name "${line}")
  string(TOLOWER "${name}" name)
  list(APPEND imported "${name}")
endforeach()
list(REMOVE_DUPLICATES imported)

set(allowed "^(kernel32|user32|vcruntime140|api-ms-win-crt-[a-z]+-l1-1-0)\\.dll$")
set(foreign)
foreach(name IN LISTS imported)
  if(NOT name MATCHES "${allowed}")
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(NOT "kernel32.dll" IN_LIST imported OR NOT "vcruntime140.dll" IN_LIST imported)
  message(FATAL_ERROR "no KERNEL32 or vcruntime140 import found in ${MODULE}:\n${dump}")
endif()
if(foreign)
  message(FATAL_ERROR "${MODULE} imports from ${foreign}; allowed: KERNEL32, USER32, "
    "vcruntime140, api-ms-win-crt-*")
endif()
message(STATUS "imports: ${imported}")
