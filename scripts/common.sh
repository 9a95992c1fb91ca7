# Sourced by the scripts: what they share.
#
# require_command COMMAND [PACKAGE]
#   Stops the calling script, naming COMMAND and the Debian package that has
#   it, when COMMAND is not on the PATH. A step never skips silently for want
#   of a tool: it either runs or says what is missing.
#
# configure_preset NAME
#   Configures the build tree of the CMake preset NAME (CMakePresets.json):
#   build/NAME in the checkout, or $DIDIROVU_BUILD_ROOT/NAME when that is set.
#   Its output goes to that tree's configure.log, shown only on failure.
#
# preset_dir NAME
#   Prints where configure_preset puts that tree.
#
# build_jobs
#   Prints how many compile jobs a build runs: $DIDIROVU_BUILD_JOBS when set,
#   otherwise the processor count, lowered so that each job has at least
#   2 GiB of memory (MemAvailable, or MemTotal on a kernel without it). A
#   compile of the tools and tests takes about a gigabyte at its peak.
#
# print_usage
#   Prints the calling script's header comment (the lines after the #! line
#   up to the first line that is not a comment): its --help.
#
# sourced_only ARGUMENT...
#   For a file that the scripts source, run as a command instead: prints its
#   header comment for --help (exit 0), otherwise says what it is (exit 2).
#
# usage_error MESSAGE
#   Stops the calling script with MESSAGE on one line and exit status 2, for
#   an argument it does not take.

didirovu_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

require_command() {
  local command=$1 package=${2:-$1}
  if ! command -v "$command" >/dev/null 2>&1; then
    echo "${0##*/}: the command '$command' is missing (Debian package $package):" \
      "run scripts/install-deps.sh as root" >&2
    exit 1
  fi
}

preset_dir() {
  local base=${DIDIROVU_BUILD_ROOT:-$didirovu_root/build}
  # configure_preset runs cmake from the checkout: anchor a relative root here.
  case $base in
    /*) ;;
    *) base=$PWD/$base ;;
  esac
  echo "$base/$1"
}

configure_preset() {
  local name=$1 dir
  dir=$(preset_dir "$name")
  local where=()
  [ -z "${DIDIROVU_BUILD_ROOT:-}" ] || where=(-B "$dir")
  mkdir -p "$dir"
  if ! (cd "$didirovu_root" && cmake --preset "$name" "${where[@]}") >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "${0##*/}: configuring the preset $name in $dir failed" >&2
    return 1
  fi
}

build_jobs() {
  if [ -n "${DIDIROVU_BUILD_JOBS:-}" ]; then
    case $DIDIROVU_BUILD_JOBS in
      *[!0-9]* | 0*)
        echo "${0##*/}: DIDIROVU_BUILD_JOBS must be a positive number, not '$DIDIROVU_BUILD_JOBS'" >&2
        exit 2
        ;;
    esac
    echo "$DIDIROVU_BUILD_JOBS"
    return
  fi
  local jobs kib fit
  jobs=$(nproc)
  kib=$(awk '/^MemAvailable:/ { available = $2 } /^MemTotal:/ { total = $2 }
    END { print available ? available : total }' /proc/meminfo 2>/dev/null || true)
  if [ -n "$kib" ]; then
    fit=$((kib / (2 * 1024 * 1024)))
    [ "$fit" -ge 1 ] || fit=1
    [ "$fit" -ge "$jobs" ] || jobs=$fit
  fi
  echo "$jobs"
}

print_usage() {
  sed -n '2,/^[^#]/{/^[^#]/d;s/^# \{0,1\}//;p}' "$0"
}

usage_error() {
  echo "${0##*/}: $1 (see ${0##*/} --help)" >&2
  exit 2
}

sourced_only() {
  case ${1:-} in
    -h | --help) sed -n '1,/^[^#]/{/^[^#]/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) usage_error "sourced by the scripts, not a command" ;;
  esac
}

[ "${BASH_SOURCE[0]}" != "$0" ] || sourced_only "$@"
