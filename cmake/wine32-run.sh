#!/usr/bin/env bash
# The emulator of the 32-bit Windows trees (cmake/mingw-w64-i686.cmake,
# cmake/clang-msvc-x86.cmake): runs the program under wine, and once more
# when Wine itself died of SIGSEGV.
#
# 32-bit Wine (8.0) very rarely crashes in its own exit path once the
# program has finished (about one process in two thousand in the full
# suite): the wine process dies of SIGSEGV, with no exception report, after
# the program's last output. A fault of the program never ends that way:
# Wine reports it and exits with the exception's code. So only a death by
# SIGSEGV gets the second run; a second such death fails.
wine "$@"
status=$?
if [ $status -eq 139 ]; then
  echo "wine32-run: wine itself died of SIGSEGV (no fault of the program's); once more" >&2
  wine "$@"
  status=$?
fi
exit $status
