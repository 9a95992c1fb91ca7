# Sourced by the scripts that run Windows builds under Wine.
#
# Makes Wine hermetic and fast: a prefix inside the build tree, no debug
# output, and one persistent wineserver whose input and output are detached
# (so that it never holds a caller's pipe open). What Wine itself says goes
# to PREFIX.log beside the prefix and is shown when a step fails. wine_start
# returns nonzero, saying why, when Wine is missing or the prefix cannot be
# set up; wine_stop ends the server, and callers arrange for it on every exit
# path.

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ "${BASH_SOURCE[0]}" != "$0" ] || sourced_only "$@"

wine_start() {
  local prefix=$1
  require_command wine wine
  require_command wineserver wine
  require_command wineboot wine
  export WINEPREFIX=$prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  local log=$WINEPREFIX.log
  : >"$log"
  # -p: stay up between runs, so each wine start takes milliseconds.
  setsid wineserver -p </dev/null >>"$log" 2>&1 &
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    if ! wineboot -i </dev/null >>"$log" 2>&1; then
      echo "wine: wineboot -i could not set up the prefix $WINEPREFIX; Wine said:" >&2
      cat "$log" >&2
      return 1
    fi
  fi
  # The first programs after a fresh server set the prefix up; let that
  # happen here rather than inside a timed test. The first may stumble
  # while it does; the second must run.
  timeout 120 wine cmd.exe /c exit 0 </dev/null >>"$log" 2>&1 || echo "(first start failed)" >>"$log"
  if ! timeout 120 wine cmd.exe /c exit 0 </dev/null >>"$log" 2>&1; then
    echo "wine: cannot run a program in $WINEPREFIX; Wine said:" >&2
    cat "$log" >&2
    return 1
  fi
}

wine_stop() {
  if [ -n "${WINEPREFIX:-}" ] && command -v wineserver >/dev/null 2>&1; then
    # -k fails when no server is running, which is what stopping wants.
    wineserver -k </dev/null >>"$WINEPREFIX.log" 2>&1 || true
    # winedevice.exe and friends go with the server; wait for it to be gone.
    wineserver -w </dev/null >>"$WINEPREFIX.log" 2>&1
  fi
}
