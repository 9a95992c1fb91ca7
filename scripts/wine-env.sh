# Sourced by the scripts that run Windows builds under Wine.
#
# Makes Wine hermetic and fast: a prefix inside the build tree, no debug
# output, and one persistent wineserver whose input and output are detached
# (so that it never holds a caller's pipe open). wine_stop ends it; callers
# arrange for it on every exit path.

wine_start() {
  local prefix=$1
  export WINEPREFIX=$prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  # -p: stay up between runs, so each wine start takes milliseconds.
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 || true
  fi
  # The first programs after a fresh server set the prefix up; let that
  # happen here rather than inside a timed test.
  local attempt
  for attempt in 1 2; do
    timeout 120 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
  done
}

wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # winedevice.exe and friends go with the server; wait for it to be gone.
    wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
}
