# Cross-build for 64-bit Windows with the MSVC C++ ABI, from Debian packages
# only: the DLL that MSVC and clang-cl hosts load. Tests run under Wine.
#
#   compiler   clang++ for x86_64-pc-windows-msvc (GNU-style driver)
#   headers    MinGW-w64's Windows and C headers in their UCRT mode, and
#              libc++'s headers, used header-only (no libc++ binary)
#   linker     lld-link
#   runtime    import libraries of vcruntime140.dll and the UCRT's
#              api-ms-win-crt-*.dll made from cmake/msvc/*.def, MinGW-w64's
#              import libraries of KERNEL32 and USER32, and the static part of
#              the /MD runtime from cmake/msvc/runtime_shim.cc
#
# The runtime is built here, at configure time, into
# DIDIROVU_MSVC_RUNTIME_DIR (default: msvc-runtime in the build tree), and
# linked into every program and DLL, as an MSVC toolchain links its own. A
# project that uses this file (such as a host of the installed module) needs
# nothing else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(DIDIROVU_MSVC_TRIPLE x86_64-pc-windows-msvc)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_COMPILER_TARGET ${DIDIROVU_MSVC_TRIPLE})
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_AR /usr/bin/llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_MT /usr/bin/llvm-mt-14 CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (such as an installed DIDiroVu) where CMAKE_PREFIX_PATH says.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(_msvc_dir ${CMAKE_CURRENT_LIST_DIR}/msvc)
set(_mingw_dir /usr/x86_64-w64-mingw32)
set(_libcxx_include /usr/lib/llvm-14/include/c++/v1)

# -fgnuc-version: MinGW-w64's headers need a GNU compiler's macros.
# libc++ header-only: its own exception and new (not vcruntime's headers,
# which do not exist here), no import annotations, no extern templates (their
# instances live in libc++'s binary), no auto-linking.
set(_msvc_cxx_flags
  -fgnuc-version=4.2.1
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
set(CMAKE_C_FLAGS_INIT "-fgnuc-version=4.2.1 -include ${_msvc_dir}/prelude.h -isystem ${_mingw_dir}/include -D_UCRT")

# ---- The runtime ---------------------------------------------------------------

if(NOT DIDIROVU_MSVC_RUNTIME_DIR)
  set(DIDIROVU_MSVC_RUNTIME_DIR ${CMAKE_BINARY_DIR}/msvc-runtime)
endif()
# try_compile projects link with the same runtime instead of building their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DIDIROVU_MSVC_RUNTIME_DIR)

file(GLOB _msvc_defs ${_msvc_dir}/*.def)
set(_msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/didirovu_msvcrt.lib)
foreach(_def IN LISTS _msvc_defs)
  get_filename_component(_name ${_def} NAME_WE)
  list(APPEND _msvc_runtime_libs ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib)
endforeach()

set(_msvc_stamp ${DIDIROVU_MSVC_RUNTIME_DIR}/didirovu_msvcrt.lib)
set(_msvc_inputs ${_msvc_defs} ${_msvc_dir}/runtime_shim.cc ${_msvc_dir}/prelude.h
  ${CMAKE_CURRENT_LIST_FILE})
set(_msvc_stale FALSE)
foreach(_input IN LISTS _msvc_inputs)
  if(NOT EXISTS ${_msvc_stamp} OR ${_input} IS_NEWER_THAN ${_msvc_stamp})
    set(_msvc_stale TRUE)
  endif()
endforeach()

if(_msvc_stale)
  file(MAKE_DIRECTORY ${DIDIROVU_MSVC_RUNTIME_DIR})
  foreach(_def IN LISTS _msvc_defs)
    get_filename_component(_name ${_def} NAME_WE)
    execute_process(COMMAND llvm-dlltool-14 -m i386:x86-64 -d ${_def}
        -l ${DIDIROVU_MSVC_RUNTIME_DIR}/${_name}.lib
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "llvm-dlltool failed on ${_def}: ${_err}")
    endif()
  endforeach()
  # One section a function, so that a link keeps only what it uses.
  set(_shim_objects)
  foreach(_part 1 2 3)
    set(_object ${DIDIROVU_MSVC_RUNTIME_DIR}/runtime_shim_${_part}.obj)
    execute_process(COMMAND clang++-14 --target=${DIDIROVU_MSVC_TRIPLE} ${_msvc_cxx_flags}
        -std=c++17 -O2 -D_DLL -D_MT -Wall -Wextra -Werror -ffunction-sections -fdata-sections
        -DDIDIROVU_SHIM_PART=${_part}
        -c ${_msvc_dir}/runtime_shim.cc -o ${_object}
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "the runtime shim does not compile: ${_err}")
    endif()
    list(APPEND _shim_objects ${_object})
  endforeach()
  file(REMOVE ${_msvc_stamp})
  execute_process(COMMAND llvm-lib-14 /out:${_msvc_stamp} ${_shim_objects}
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "llvm-lib failed: ${_err}")
  endif()
endif()

# The system's import libraries under their MSVC names (ws2_32.lib, ...),
# made from MinGW-w64's, where every link looks: a target that links
# `ws2_32`, as it would with MSVC, finds it.
set(_msvc_system_libs kernel32 user32 advapi32 ws2_32 secur32 crypt32)
foreach(_lib IN LISTS _msvc_system_libs)
  if(NOT EXISTS ${DIDIROVU_MSVC_RUNTIME_DIR}/${_lib}.lib)
    file(MAKE_DIRECTORY ${DIDIROVU_MSVC_RUNTIME_DIR})
    file(CREATE_LINK ${_mingw_dir}/lib/lib${_lib}.a ${DIDIROVU_MSVC_RUNTIME_DIR}/${_lib}.lib
      COPY_ON_ERROR SYMBOLIC)
  endif()
endforeach()

# Every link takes exactly these libraries and no default library that an
# object names (the compiler asks for msvcrt.lib and oldnames.lib, which do
# not exist here). /OPT:REF also with debug information, so that nothing
# unused reaches the import table.
list(APPEND _msvc_runtime_libs ${_mingw_dir}/lib/libkernel32.a ${_mingw_dir}/lib/libuser32.a)
list(JOIN _msvc_runtime_libs " " _msvc_runtime_libs_string)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "${_msvc_runtime_libs_string}" CACHE STRING
  "The MSVC-ABI runtime of this toolchain" FORCE)
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT
    "-Xlinker /nodefaultlib -Xlinker /opt:ref -Xlinker /libpath:${DIDIROVU_MSVC_RUNTIME_DIR} -Wno-unused-command-line-argument")
endforeach()
