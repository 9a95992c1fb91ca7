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
