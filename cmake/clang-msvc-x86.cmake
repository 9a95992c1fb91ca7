# Cross-build for 32-bit Windows (x86) with the MSVC C++ ABI, from Debian
# packages only: the DLL that 32-bit MSVC and clang-cl hosts load. Tests run
# under 32-bit Wine. The same approach as cmake/clang-msvc-x86_64.cmake:
#
#   compiler   clang++ for i686-pc-windows-msvc (GNU-style driver)
#   headers    MinGW-w64's i686 Windows and C headers in their UCRT mode, and
#              libc++'s headers, used header-only (no libc++ binary)
#   linker     lld-link with /safeseh: every object's exception handlers are
#              listed in the image's SafeSEH table, which the load
#              configuration points at (cmake/msvc/x86/runtime_x86.cc)
#   runtime    import libraries of vcruntime140.dll and the UCRT's
#              api-ms-win-crt-*.dll made from cmake/msvc/*.def, where
#              cmake/msvc/x86/ has a file of the same name the x86 one; of
#              the system DLLs made from the functions MinGW-w64's i686
#              import libraries list (those libraries themselves carry no
#              SafeSEH marks, so lld refuses them under /safeseh); and the
#              static part of the /MD runtime from cmake/msvc/runtime_shim.cc,
#              cmake/msvc/x86/runtime_x86.cc (the load configuration) and
#              cmake/msvc/x86/int64_division.cc (the division helpers)
#
# As for x64, there is no over-aligned operator new (the std::align_val_t
# forms; x86's default new alignment is 8, so a type aligned to 16 would need
# it). 64-bit integer division calls helpers on x86 (__alldiv, __aulldiv,
# __allrem, __aullrem) that the MSVC CRT's static part supplies: here
# cmake/msvc/x86/int64_division.cc. (clang inlines 64-bit multiplication and
# shifts, where MSVC's own compiler calls __allmul, __allshl and others.)
#
# The runtime is built here, at configure time, into
# DIDIROVU_MSVC_RUNTIME_DIR (default: msvc-runtime in the build tree), and
# linked into every program and DLL. A project that uses this file (such as a
# host of the installed module) needs nothing else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(DIDIROVU_MSVC_TRIPLE i686-pc-windows-msvc)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_AR /usr/bin/llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_MT /usr/bin/llvm-mt-14 CACHE FILEPATH "")
# wine, with one more run when 32-bit Wine crashes on its own (see there).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-run.sh)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (such as an installed DIDiroVu) where CMAKE_PREFIX_PATH says.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(_msvc_dir ${CMAKE_CURRENT_LIST_DIR}/msvc)
set(_msvc_x86_dir ${_msvc_dir}/x86)
set(_mingw_dir /usr/i686-w64-mingw32)
set(_libcxx_include /usr/lib/llvm-14/include/c++/v1)

# As for x64 (see there), and _X86_: MinGW-w64's headers take the target
# from it, which GCC defines for i686 and clang's MSVC mode does not.
set(_msvc_cxx_flags
  -fgnuc-version=4.2.1
  -D_X86_=1
  -include ${_msvc_dir}/prelude.h
  -nostdinc++ -isystem ${_libcxx_include}
  -isystem ${_mingw_dir}/include
  -D_UCRT
  -D_LIBCPP_NO_VCRUNTIME
  -D_LIBCPP_DISABLE_VISIBILITY_ANNOTATIONS
  -D_LIBCPP_DISABLE_EXTERN_TEMPLATE
  -D_LIBCPP_NO_AUTO_LINK)
list(JOIN _msvc_cxx_flags " " _msvc_cxx_flags_string)
set(CMAKE_CXX_FLAGS_INIT "${_msvc_cxx_flags_string}")
set(CMAKE_C_FLAGS_INIT
  "-fgnuc-version=4.2.1 -D_X86_=1 -include ${_msvc_dir}/prelude.h -isystem ${_mingw_dir}/include -D_UCRT")

# ---- The runtime ---------------------------------------------------------------

if(NOT DIDIROVU_MSVC_RUNTIME_DIR)
  set(DIDIROVU_MSVC_RUNTIME_DIR ${CMAKE_BINARY_DIR}/msvc-runtime)
endif()
# try_compile projects link with the same runtime instead of building their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DIDIROVU_MSVC_RUNTIME_DIR)

# The runtime's DLLs: each x64 definition, or its x86 replacement.
file(GLOB _msvc_defs ${_msvc_dir}/*.def)
set(_msvc_x86_defs)
foreach(_def IN LISTS _msvc_defs)
  get_filename_component(_file ${_def} NAME)
  if(EXISTS ${_msvc_x86_dir}/${_file})
    list(APPEND _msvc_x86_defs ${_msvc_x86_dir}/${_file})
  else()
    list(APPEND _msvc_x86_defs ${_def})
  endif()
endforeach()
# The system DLLs whose import libraries are made here under their MSVC
# names (ws2_32.lib, ...), where every link looks: a target that links
# `ws2_32`, as it would with MSVC, finds it. Every link takes kernel32 and
# user32.
set(_msvc_system_dlls kernel32 user32 advapi32 ws2_32 secur32 crypt32)
set(_msvc_linked_system_dlls kernel32 user32)

set(_msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/didirovu_msvcrt.lib)
foreach(_def IN LISTS _msvc_x86_defs)
  get_filename_component(_name ${_def} NAME_WE)
  list(APPEND _msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib)
endforeach()
foreach(_dll IN LISTS _msvc_linked_system_dlls)
  list(APPEND _msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib)
endforeach()

set(_msvc_stamp ${DIDIROVU_MSVC_RUNTIME_DIR}/didirovu_msvcrt.lib)
set(_msvc_inputs ${_msvc_x86_defs} ${_msvc_dir}/runtime_shim.cc ${_msvc_dir}/prelude.h
  ${_msvc_x86_dir}/runtime_x86.cc ${_msvc_x86_dir}/int64_division.cc ${CMAKE_CURRENT_LIST_FILE})
set(_msvc_stale FALSE)
foreach(_input IN LISTS _msvc_inputs)
  if(NOT EXISTS ${_msvc_stamp} OR ${_input} IS_NEWER_THAN ${_msvc_stamp})
    set(_msvc_stale TRUE)
  endif()
endforeach()

function(_msvc_x86_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the x86 MSVC runtime: failed: ${ARGN}\n${_err}")
  endif()
  set(_msvc_x86_output "${_out}" PARENT_SCOPE)
endfunction()

if(_msvc_stale)
  file(MAKE_DIRECTORY ${DIDIROVU_MSVC_RUNTIME_DIR})
  # -k: the names imported from the DLL lose the @N of __stdcall symbols.
  foreach(_def IN LISTS _msvc_x86_defs)
    get_filename_component(_name ${_def} NAME_WE)
    _msvc_x86_run(llvm-dlltool-14 -m i386 -k -d ${_def}
      -l ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib)
  endforeach()
  # The system DLLs' functions, as MinGW-w64 lists them: each __imp__NAME
  # it has, a function where a thunk _NAME goes with it, else data.
  foreach(_dll IN LISTS _msvc_system_dlls)
    _msvc_x86_run(llvm-nm-14 ${_mingw_dir}/lib/lib${_dll}.a)
    string(REGEX MATCHALL "[\n^][0-9a-f]* *[IT] _[_A-Za-z][^\n]*" _lines "\n${_msvc_x86_output}")
    set(_thunks)
    set(_imports)
    foreach(_line IN LISTS _lines)
      if(_line MATCHES " I __imp__([A-Za-z_][A-Za-z0-9_@]*)$")
        list(APPEND _imports ${CMAKE_MATCH_1})
      elseif(_line MATCHES " T _([A-Za-z_][A-Za-z0-9_@]*)$")
        list(APPEND _thunks ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT _imports)
      message(FATAL_ERROR "no functions found in ${_mingw_dir}/lib/lib${_dll}.a")
    endif()
    list(REMOVE_DUPLICATES _imports)
    set(_text "LIBRARY ${_dll}.dll\nEXPORTS\n")
    foreach(_import IN LISTS _imports)
      if(_import IN_LIST _thunks OR _import MATCHES "@")
        string(APPEND _text "  ${_import}\n")
      else()
        string(APPEND _text "  ${_import} DATA\n")
      endif()
    endforeach()
    file(WRITE ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.def "${_text}")
    _msvc_x86_run(llvm-dlltool-14 -m i386 -k -d ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.def
      -l ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib)
  endforeach()
  # One section a function, so that a link keeps only what it uses.
  set(_shim_flags --target=${DIDIROVU_MSVC_TRIPLE} ${_msvc_cxx_flags}
    -std=c++17 -O2 -D_DLL -D_MT -Wall -Wextra -Werror -ffunction-sections -fdata-sections)
  set(_shim_objects)
  foreach(_part 1 2 3)
    set(_object ${DIDIROVU_MSVC_RUNTIME_DIR}/runtime_shim_${_part}.obj)
    _msvc_x86_run(clang++-14 ${_shim_flags} -DDIDIROVU_SHIM_PART=${_part}
      -c ${_msvc_dir}/runtime_shim.cc -o ${_object})
    list(APPEND _shim_objects ${_object})
  endforeach()
  foreach(_part runtime_x86 int64_division)
    set(_object ${DIDIROVU_MSVC_RUNTIME_DIR}/${_part}.obj)
    _msvc_x86_run(clang++-14 ${_shim_flags} -c ${_msvc_x86_dir}/${_part}.cc -o ${_object})
    list(APPEND _shim_objects ${_object})
  endforeach()
  file(REMOVE ${_msvc_stamp})
  _msvc_x86_run(llvm-lib-14 /out:${_msvc_stamp} ${_shim_objects})
endif()

# Every link takes exactly these libraries and no default library that an
# object names. /OPT:REF also with debug information, so that nothing
# unused reaches the import table; /safeseh, so that an object without
# SafeSEH information fails the link instead of leaving its handlers out.
list(JOIN _msvc_runtime_libs " " _msvc_runtime_libs_string)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT
    "-Xlinker /nodefaultlib -Xlinker /opt:ref -Xlinker /safeseh -Xlinker /libpath:${DIDIROVU_MSVC_RUNTIME_DIR} -Wno-unused-command-line-argument")
endforeach()
