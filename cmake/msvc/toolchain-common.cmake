# The part of the MSVC-ABI toolchain files that x64 and x86 share: compilers,
# search roots, flags, and the runtime built at configure time. Included by
# cmake/clang-msvc-x86_64.cmake and cmake/clang-msvc-x86.cmake, which set
# first:
#
#   DIDIROVU_MSVC_TRIPLE   the clang target (x86_64-pc-windows-msvc, ...)
#   _mingw_dir             MinGW-w64's sysroot for that target
#   _msvc_arch_flags       compiler flags that only this target needs
#   _msvc_dlltool_args     llvm-dlltool's machine (and naming) arguments
#   _msvc_arch_dir         a folder whose .def files replace the shared ones
#                          of the same name, or empty
#   _msvc_arch_sources     more sources of the runtime's static part
#   _msvc_system_defs      TRUE: make the system DLLs' import libraries from
#                          the functions MinGW-w64's list (x86, where those
#                          libraries carry no SafeSEH marks); FALSE: use
#                          MinGW-w64's libraries as they are
#   _msvc_link_flags       more linker flags
#   _msvc_toolchain_file   the including file (a change rebuilds the runtime)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_AR /usr/bin/llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_MT /usr/bin/llvm-mt-14 CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${_mingw_dir})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (such as an installed DIDiroVu) where CMAKE_PREFIX_PATH says.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(_msvc_dir ${CMAKE_CURRENT_LIST_DIR})
set(_libcxx_include /usr/lib/llvm-14/include/c++/v1)

# -fgnuc-version: MinGW-w64's headers need a GNU compiler's macros.
# libc++ header-only: its own exception and new (not vcruntime's headers,
# which do not exist here), no import annotations, no extern templates (their
# instances live in libc++'s binary), no auto-linking.
# libc++'s headers come before MinGW-w64's: they wrap the C headers with
# #include_next.
set(_msvc_c_flags
  -fgnuc-version=4.2.1
  ${_msvc_arch_flags}
  -include ${_msvc_dir}/prelude.h
  -isystem ${_mingw_dir}/include
  -D_UCRT)
set(_msvc_cxx_flags
  -fgnuc-version=4.2.1
  ${_msvc_arch_flags}
  -include ${_msvc_dir}/prelude.h
  -nostdinc++ -isystem ${_libcxx_include}
  -isystem ${_mingw_dir}/include
  -D_UCRT
  -D_LIBCPP_NO_VCRUNTIME
  -D_LIBCPP_DISABLE_VISIBILITY_ANNOTATIONS
  -D_LIBCPP_DISABLE_EXTERN_TEMPLATE
  -D_LIBCPP_NO_AUTO_LINK)
list(JOIN _msvc_cxx_flags " " CMAKE_CXX_FLAGS_INIT)
list(JOIN _msvc_c_flags " " CMAKE_C_FLAGS_INIT)

# ---- The runtime ---------------------------------------------------------------

if(NOT DIDIROVU_MSVC_RUNTIME_DIR)
  set(DIDIROVU_MSVC_RUNTIME_DIR ${CMAKE_BINARY_DIR}/msvc-runtime)
endif()
# try_compile projects link with the same runtime instead of building their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DIDIROVU_MSVC_RUNTIME_DIR)

# The runtime's DLLs: each shared definition, or this target's replacement.
file(GLOB _msvc_shared_defs ${_msvc_dir}/*.def)
set(_msvc_defs)
foreach(_def IN LISTS _msvc_shared_defs)
  get_filename_component(_file ${_def} NAME)
  if(_msvc_arch_dir AND EXISTS ${_msvc_arch_dir}/${_file})
    list(APPEND _msvc_defs ${_msvc_arch_dir}/${_file})
  else()
    list(APPEND _msvc_defs ${_def})
  endif()
endforeach()
# The system DLLs whose import libraries are here under their MSVC names
# (ws2_32.lib, ...), where every link looks: a target that links `ws2_32`, as
# it would with MSVC, finds it. Every link takes kernel32 and user32.
set(_msvc_system_dlls kernel32 user32 advapi32 ws2_32 secur32 crypt32)
set(_msvc_linked_system_dlls kernel32 user32)

set(_msvc_stamp ${DIDIROVU_MSVC_RUNTIME_DIR}/didirovu_msvcrt.lib)
set(_msvc_runtime_libs ${_msvc_stamp})
foreach(_def IN LISTS _msvc_defs)
  get_filename_component(_name ${_def} NAME_WE)
  list(APPEND _msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib)
endforeach()
foreach(_dll IN LISTS _msvc_linked_system_dlls)
  list(APPEND _msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib)
endforeach()

set(_msvc_inputs ${_msvc_defs} ${_msvc_dir}/runtime_shim.cc ${_msvc_dir}/prelude.h
  ${_msvc_arch_sources} ${_msvc_toolchain_file} ${CMAKE_CURRENT_LIST_FILE})
set(_msvc_stale FALSE)
foreach(_input IN LISTS _msvc_inputs)
  if(NOT EXISTS ${_msvc_stamp} OR ${_input} IS_NEWER_THAN ${_msvc_stamp})
    set(_msvc_stale TRUE)
  endif()
endforeach()

function(_msvc_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the MSVC runtime: failed: ${ARGN}\n${_err}")
  endif()
  set(_msvc_output "${_out}" PARENT_SCOPE)
endfunction()

if(_msvc_stale)
  file(MAKE_DIRECTORY ${DIDIROVU_MSVC_RUNTIME_DIR})
  foreach(_def IN LISTS _msvc_defs)
    get_filename_component(_name ${_def} NAME_WE)
    _msvc_run(llvm-dlltool-14 ${_msvc_dlltool_args} -d ${_def}
      -l ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib)
  endforeach()
  if(_msvc_system_defs)
    # The system DLLs' functions, as MinGW-w64 lists them: each __imp__NAME
    # it has, a function where a thunk _NAME goes with it, else data.
    foreach(_dll IN LISTS _msvc_system_dlls)
      _msvc_run(llvm-nm-14 ${_mingw_dir}/lib/lib${_dll}.a)
      string(REGEX MATCHALL "[\n^][0-9a-f]* *[IT] _[_A-Za-z][^\n]*" _lines "\n${_msvc_output}")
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
      _msvc_run(llvm-dlltool-14 ${_msvc_dlltool_args} -d ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.def
        -l ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib)
    endforeach()
  endif()
  # One section a function, so that a link keeps only what it uses.
  set(_shim_flags --target=${DIDIROVU_MSVC_TRIPLE} ${_msvc_cxx_flags}
    -std=c++17 -O2 -D_DLL -D_MT -Wall -Wextra -Werror -ffunction-sections -fdata-sections)
  set(_shim_objects)
  foreach(_part 1 2 3)
    set(_object ${DIDIROVU_MSVC_RUNTIME_DIR}/runtime_shim_${_part}.obj)
    _msvc_run(clang++-14 ${_shim_flags} -DDIDIROVU_SHIM_PART=${_part}
      -c ${_msvc_dir}/runtime_shim.cc -o ${_object})
    list(APPEND _shim_objects ${_object})
  endforeach()
  foreach(_source IN LISTS _msvc_arch_sources)
    get_filename_component(_name ${_source} NAME_WE)
    set(_object ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.obj)
    _msvc_run(clang++-14 ${_shim_flags} -c ${_source} -o ${_object})
    list(APPEND _shim_objects ${_object})
  endforeach()
  file(REMOVE ${_msvc_stamp})
  _msvc_run(llvm-lib-14 /out:${_msvc_stamp} ${_shim_objects})
endif()

if(NOT _msvc_system_defs)
  foreach(_dll IN LISTS _msvc_system_dlls)
    if(NOT EXISTS ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib)
      file(MAKE_DIRECTORY ${DIDIROVU_MSVC_RUNTIME_DIR})
      file(CREATE_LINK ${_mingw_dir}/lib/lib${_dll}.a ${DIDIROVU_MSVC_RUNTIME_DIR}/${_dll}.lib
        COPY_ON_ERROR SYMBOLIC)
    endif()
  endforeach()
endif()

# Every link takes exactly these libraries and no default library that an
# object names (the compiler asks for msvcrt.lib and oldnames.lib, which do
# not exist here). /OPT:REF also with debug information, so that nothing
# unused reaches the import table.
list(JOIN _msvc_runtime_libs " " _msvc_runtime_libs_string)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
list(JOIN _msvc_link_flags " " _msvc_link_flags_string)
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT
    "-Xlinker /nodefaultlib -Xlinker /opt:ref ${_msvc_link_flags_string} -Xlinker /libpath:${DIDIROVU_MSVC_RUNTIME_DIR} -Wno-unused-command-line-argument")
endforeach()
