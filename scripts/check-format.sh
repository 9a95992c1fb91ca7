#!/usr/bin/env bash
# Checks that every git-tracked C++ file matches .clang-format, with the
# clang-format of Debian 12 (version 14): other versions break lines
# differently. Prints each file that differs and how to fix it.
#
#   scripts/check-format.sh          check (exit 1 when a file differs)
#   scripts/check-format.sh --fix    reformat those files in place
#
# CLANG_FORMAT names another binary of version 14 (default: clang-format).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

fix=0
[ $# -le 1 ] || usage_error "too many arguments"
case ${1:-} in
  '') ;;
  --fix) fix=1 ;;
  -h | --help) print_usage; exit 0 ;;
  *) usage_error "unknown argument: $1" ;;
esac

tool=${CLANG_FORMAT:-clang-format}
require_command "$tool" clang-format
require_command git
version=$("$tool" --version)
if ! [[ $version =~ version\ 14\. ]]; then
  echo "check-format: needs clang-format 14 (Debian 12's), found: $version" >&2
  exit 1
fi

cd "$root"
mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h' '*.cpp' '*.hpp' '*.inc')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no tracked C++ files found in $root" >&2
  exit 1
fi

if [ $fix -eq 1 ]; then
  "$tool" -i --style=file "${files[@]}"
  echo "check-format: reformatted ${#files[@]} files"
  exit 0
fi

differ=()
for file in "${files[@]}"; do
  "$tool" --style=file --dry-run -Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:" >&2
  for file in "${differ[@]}"; do
    "$tool" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - >&2 || true
  done
  echo "check-format: fix with scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format"
