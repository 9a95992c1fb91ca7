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
# linked into every program and DLL (cmake/msvc/toolchain-common.cmake, shared
# with the x64 file). A project that uses this file (such as a
# host of the installed module) needs nothing else.
set(CMAKE_SYSTEM_PROCESSOR X86)
# wine, with one more run when 32-bit Wine crashes on its own (see there).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-run.sh)

set(DIDIROVU_MSVC_TRIPLE i686-pc-windows-msvc)
set(_mingw_dir /usr/i686-w64-mingw32)
# _X86_: MinGW-w64's headers take the target from it, which GCC defines for
# i686 and clang's MSVC mode does not.
set(_msvc_arch_flags -D_X86_=1)
# -k: the names imported from the DLL lose the @N of __stdcall symbols.
set(_msvc_dlltool_args -m i386 -k)
set(_msvc_arch_dir ${CMAKE_CURRENT_LIST_DIR}/msvc/x86)
set(_msvc_arch_sources ${_msvc_arch_dir}/runtime_x86.cc ${_msvc_arch_dir}/int64_division.cc)
set(_msvc_system_defs TRUE)
# /safeseh: an object without SafeSEH information fails the link instead of
# leaving its handlers out.
set(_msvc_link_flags -Xlinker /safeseh)
set(_msvc_toolchain_file ${CMAKE_CURRENT_LIST_FILE})
include(${CMAKE_CURRENT_LIST_DIR}/msvc/toolchain-common.cmake)
