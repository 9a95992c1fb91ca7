# Cross-build for 64-bit Windows with the MSVC C++ ABI, from Debian packages
# only: the DLL that MSVC and clang-cl hosts load. Tests run under Wine.
#
#   compiler   clang++ for x86_64-pc-windows-msvc (GNU-style driver)
#   headers    MinGW-w64's Windows and C headers in their UCRT mode, and
#              libc++'s headers, used header-only (no libc++ binary)
#   linker     lld-link
#   runtime    import libraries of vcruntime140.dll and the UCRT's
#              api-ms-win-crt-*.dll made from cmake/msvc/*.def, MinGW-w64's
#              import libraries of the system DLLs, and the static part of
#              the /MD runtime from cmake/msvc/runtime_shim.cc
#
# The runtime is built here, at configure time, into
# DIDIROVU_MSVC_RUNTIME_DIR (default: msvc-runtime in the build tree), and
# linked into every program and DLL, as an MSVC toolchain links its own
# (cmake/msvc/toolchain-common.cmake, shared with the x86 file). A project
# that uses this file (such as a host of the installed module) needs nothing
# else.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(DIDIROVU_MSVC_TRIPLE x86_64-pc-windows-msvc)
set(_mingw_dir /usr/x86_64-w64-mingw32)
set(_msvc_arch_flags)
set(_msvc_dlltool_args -m i386:x86-64)
set(_msvc_arch_dir)
set(_msvc_arch_sources)
set(_msvc_system_defs FALSE)
set(_msvc_link_flags)
set(_msvc_toolchain_file ${CMAKE_CURRENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/msvc/toolchain-common.cmake)
