#!/usr/bin/env bash
# The one command: installs what is missing, then runs every step in order.
#
#   format  every tracked C++ file matches .clang-format (scripts/check-format.sh)
#   docs    the reference from the public headers, Doxygen warnings as errors
#   linux   Release with debug info, the shipped library, every tool, benchmarks
#   packages  the Debian packages (cpack, a Release tree of its own), checked
#           with lintian and systemd-analyze, installed with apt into a bare
#           Debian 12 root (scripts/bare-root.sh), where roomd and roomcs run
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   mingw   the Windows module for MinGW hosts, cross-built, tests under Wine
#   msvc    the Windows module for MSVC hosts (MSVC ABI: clang, lld-link),
#           its checks and host suite under Wine
#   mingw32 the 32-bit (x86) Windows module for MinGW hosts, tests under
#           32-bit Wine
#   msvc32  the 32-bit (x86) Windows module for MSVC hosts, its checks
#           (SafeSEH among them) and host suite under 32-bit Wine
# and then the runs that need those trees:
#   soak    100 clients in 10 rooms against roomd, 60 s under TSan and ASan
#   leaks   valgrind memcheck, and handle/thread counts under Wine
#   fuzz    each libFuzzer target from its corpus: a fixed seed and number of runs
# and, needing no tree:
#   bare    the README's first command, scripts/demo.sh, as written, as root on
#           a bare Debian 12 (debootstrap's minbase; scripts/bare-root.sh),
#           from a clean export of the commit; then the roomd and roomcs it built
#           (that roomd, without libnats, refuses --cluster)
#
# Usage: scripts/test-all.sh [step...]    (default: all of them, in order)
# Each build tree is that of the CMake preset of the step's name, under
# $DIDIROVU_BUILD_ROOT (default: build/ in the checkout). Builds run
# $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when memory is
# short); tests run at least 4 at once.
#
# A step is a function step_NAME and its name in `steps` below.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
# Many tests mostly sleep through fixed time limits: run more of them than
# there are cores.
cores=$(nproc)
test_jobs=$((cores < 4 ? 4 : cores))

steps=(format docs linux packages asan tsan mingw msvc mingw32 msvc32 soak leaks fuzz bare)

# build_tree NAME: configures the preset NAME and builds everything in it.
build_tree() {
  echo "=== $1: configure and build"
  configure_preset "$1"
  cmake --build "$(preset_dir "$1")" -j"$jobs"
}

# test_tree NAME [VARIABLE=VALUE...]: runs the tests of that tree with the
# given environment.
test_tree() {
  local name=$1
  shift
  echo "=== $name: test"
  local retry=()
  # A Wine process very rarely stays up after its last output; a test that
  # timed out there gets one more run. A real hang times out twice.
  case $name in mingw | msvc | mingw32 | msvc32) retry=(--repeat after-timeout:2) ;; esac
  env "$@" ctest --test-dir "$(preset_dir "$name")" -j"$test_jobs" --output-on-failure \
    --no-tests=error "${retry[@]}"
}

step_format() {
  echo "=== format"
  "$root/scripts/check-format.sh"
}

step_docs() {
  echo "=== docs"
  configure_preset docs
  cmake --build "$(preset_dir docs)" --target docs
}

step_linux() {
  build_tree linux
  test_tree linux
}

# The packages as an administrator gets them. The tree has Debian's build
# flags (hardening), as a Debian build would; CMake takes them from the
# environment when it first configures it.
step_packages() {
  echo "=== packages: configure and build"
  require_command cpack cmake
  require_command dpkg-buildflags dpkg-dev
  require_command dpkg-shlibdeps dpkg-dev
  require_command file
  require_command help2man
  require_command doxygen
  require_command lintian
  local dir version
  dir=$(preset_dir packages)
  (
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    eval "$(dpkg-buildflags --export=sh)"
    export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    configure_preset packages
  )
  cmake --build "$dir" -j"$jobs"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  rm -rf "$dir/debs"
  if ! (cd "$dir" && cpack -G DEB) >"$dir/cpack.log" 2>&1; then
    cat "$dir/cpack.log"
    echo "=== packages: cpack failed (its output above)" >&2
    return 1
  fi
  local debs=() name
  for name in libdidirovu1 libdidirovu-dev roomd roomcs; do
    debs+=("$dir/debs/${name}_${version}-1_$(dpkg --print-architecture).deb")
  done
  ls -l "${debs[@]}"
  [ "$(find "$dir/debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#debs[@]} ] ||
    { echo "=== packages: other packages than ${debs[*]##*/}" >&2; return 1; }

  # Each override (packaging/debian/*/lintian-overrides) says why; any other
  # warning or error fails.
  echo "=== packages: lintian"
  lintian --fail-on error,warning --display-info "${debs[@]}"

  # The development package serves a host from where dpkg would put it: its
  # CMake package and pkg-config files find the prefix from where they lie.
  echo "=== packages: a host of the development package"
  local unpacked=$dir/unpacked
  rm -rf "$unpacked"
  dpkg-deb -x "${debs[0]}" "$unpacked"
  dpkg-deb -x "${debs[1]}" "$unpacked"
  cmake -S "$root/tests/module/install_host" -B "$unpacked/host" -DCMAKE_PREFIX_PATH="$unpacked/usr" \
    "-DHOST_COMPONENTS=TcpTransport" >"$unpacked/host.log" 2>&1 ||
    { cat "$unpacked/host.log"; return 1; }
  cmake --build "$unpacked/host" >>"$unpacked/host.log" 2>&1 || { cat "$unpacked/host.log"; return 1; }
  local libdir
  libdir=$(dirname "$(find "$unpacked/usr/lib" -name 'libDIDiroVu.so.1')")
  LD_LIBRARY_PATH=$libdir "$unpacked/host/host"
  LD_LIBRARY_PATH=$libdir "$unpacked/host/transport_host"
  local flags
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs didirovu-tcptransport)
  # shellcheck disable=SC2086 # the flags are words
  g++ -std=c++11 -Wall -Wextra -Werror "$root/tests/module/install_host/transport_host.cc" $flags \
    -o "$unpacked/pc-host"
  LD_LIBRARY_PATH=$libdir "$unpacked/pc-host"
  [ -f "$unpacked/usr/share/doc/libdidirovu-dev/html/index.html" ] ||
    { echo "=== packages: libdidirovu-dev lacks the reference" >&2; return 1; }

  echo "=== packages: apt-get install ./*.deb on a bare Debian 12 root"
  local bare=$dir/bare-root
  "$root/scripts/bare-root.sh" remove "$bare"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "'$root/scripts/bare-root.sh' remove '$bare'" EXIT
  "$root/scripts/bare-root.sh" make "$bare"
  mkdir "$bare/root/debs"
  cp "${debs[@]}" "$bare/root/debs/"
  local in_root=("$root/scripts/bare-root.sh" run "$bare")
  "${in_root[@]}" sh -c 'cd /root/debs && apt-get update -qq && apt-get install -y -qq ./*.deb' \
    >"$dir/apt.log" 2>&1 || { cat "$dir/apt.log"; return 1; }
  # What the packages promise: the tools run, the service is in place and
  # enabled, and its system user exists without a home or a shell.
  "${in_root[@]}" sh -c '
    set -e
    fail() { echo "=== packages: $*" >&2; exit 1; }
    [ "$(roomd --version)" = "roomd $1" ] || fail "roomd --version: $(roomd --version)"
    roomcs demo >/tmp/demo.log 2>&1 || { cat /tmp/demo.log; fail "roomcs demo failed"; }
    grep "^roomcs demo: everything arrived" /tmp/demo.log
    [ -f /lib/systemd/system/roomd.service ] || fail "no unit file"
    [ -L /etc/systemd/system/multi-user.target.wants/roomd.service ] || fail "the unit is not enabled"
    [ -f /etc/default/roomd ] || fail "no /etc/default/roomd"
    grep -qx /etc/default/roomd /var/lib/dpkg/info/roomd.conffiles || fail "/etc/default/roomd is no conffile"
    user=$(getent passwd roomd) || fail "no user roomd"
    case $user in
      roomd:x:*:*:*:/nonexistent:/usr/sbin/nologin) ;;
      *) fail "user roomd: $user" ;;
    esac
    [ "$(id -u roomd)" -lt 1000 ] || fail "roomd is no system user"
    echo "roomd --version: $(roomd --version); unit enabled; user: $user"
  ' sh "$version"

  # systemd-analyze verify loads the unit as systemd would (its binary, its
  # man page, every setting), on the Debian it was installed on.
  echo "=== packages: systemd-analyze verify roomd.service"
  "${in_root[@]}" sh -c 'apt-get install -y -qq --no-install-recommends systemd man-db' \
    >>"$dir/apt.log" 2>&1 || { cat "$dir/apt.log"; return 1; }
  # It reports a misspelt or unknown setting only as a message, with status 0:
  # any output fails.
  local verdict
  if ! verdict=$("${in_root[@]}" systemd-analyze verify roomd.service 2>&1) || [ -n "$verdict" ]; then
    echo "$verdict"
    echo "=== packages: systemd-analyze verify found fault with roomd.service (above)" >&2
    return 1
  fi
  echo "systemd-analyze verify roomd.service: no findings"

  # The service as systemd runs it: the root booted in a container whose
  # network is a namespace of its own (loopback only).
  echo "=== packages: roomd.service under systemd (the root booted by systemd-nspawn)"
  require_command systemd-nspawn systemd-container
  require_command nsenter util-linux
  require_command ps procps
  systemd-nspawn -q -D "$bare" --register=no --keep-unit --private-network --boot \
    >"$dir/boot.log" 2>&1 </dev/null &
  container=$!
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "stop_container; '$root/scripts/bare-root.sh' remove '$bare'" EXIT
  if ! check_service; then
    tail -n 30 "$dir/boot.log"
    return 1
  fi
  stop_container
  "$root/scripts/bare-root.sh" remove "$bare"
  trap - EXIT
  echo "=== packages: passed"
}

# The container of step_packages: its systemd-nspawn ($container) and its
# init, which in_container's commands share every namespace with.
container=""
container_init=""

in_container() {
  nsenter -t "$container_init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Asks the container to shut down (systemd-nspawn passes SIGTERM on as an
# orderly shutdown), and kills it if it has not within 30 s.
stop_container() {
  [ -n "$container" ] || return 0
  kill -TERM "$container" 2>/dev/null || true
  local i
  for i in $(seq 300); do
    kill -0 "$container" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  container=""
}

# roomd.service in the booted root: up, running as roomd with the sandbox its
# unit asks for, serving a login, and started again after a SIGKILL.
check_service() {
  local i pid=$container child
  # systemd-nspawn's child, or that child's, is the container's systemd.
  for i in $(seq 100); do
    for child in $(ps -o pid= --ppid "$pid") $(ps -o pid= --ppid "$(ps -o pid= --ppid "$pid" | head -n1)" 2>/dev/null); do
      if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
        container_init=$child
        break 2
      fi
    done
    sleep 0.1
  done
  [ -n "$container_init" ] || { echo "=== packages: the container's systemd did not start" >&2; return 1; }
  local state=""
  for i in $(seq 300); do
    state=$(in_container systemctl is-active roomd.service 2>/dev/null) || true
    [ "$state" != active ] || break
    sleep 0.1
  done
  [ "$state" = active ] || { in_container systemctl status roomd.service --no-pager || true; return 1; }

  # What the kernel says of the main process, not what the unit says.
  local main status uid
  main=$(in_container systemctl show roomd.service -p MainPID --value)
  status=$(in_container cat "/proc/$main/status")
  uid=$(in_container id -u roomd)
  local want
  for want in "Uid:	$uid	$uid	$uid	$uid" "NoNewPrivs:	1" "Seccomp:	2" "CapEff:	0000000000000000"; do
    grep -qx "$want" <<<"$status" || { echo "=== packages: roomd's status lacks '$want':" >&2; echo "$status" >&2; return 1; }
  done
  echo "roomd.service: active, main process $main as user roomd ($uid), no new privileges, seccomp, no capabilities"
  # The unit's LimitNOFILE, as the process holds it (soft and hard): 65536,
  # or the hard limit the container was started with where that is lower
  # (the container's systemd cannot raise its own).
  local files limit=65536 hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] || [ "$hard" -ge "$limit" ] || limit=$hard
  files=$(in_container cat "/proc/$main/limits" | grep '^Max open files')
  grep -Eq "^Max open files +$limit +$limit " <<<"$files" || { echo "=== packages: roomd's descriptor limit is not the unit's $limit: $files" >&2; return 1; }
  echo "roomd.service: descriptor limit $limit (LimitNOFILE=65536, the container's hard limit $hard)"

  # A reload (SIGHUP) keeps the process and says so in the journal.
  in_container systemctl reload roomd.service || { echo "=== packages: systemctl reload roomd failed" >&2; return 1; }
  local after
  after=$(in_container systemctl show roomd.service -p MainPID --value)
  [ "$after" = "$main" ] || { echo "=== packages: a reload replaced roomd's process ($main, then $after)" >&2; return 1; }
  for i in $(seq 50); do
    in_container journalctl -u roomd.service --no-pager -q 2>/dev/null | grep -q 'SIGHUP' && break
    sleep 0.1
  done
  in_container journalctl -u roomd.service --no-pager -q 2>/dev/null | grep -q 'SIGHUP' ||
    { echo "=== packages: roomd logged nothing for the reload" >&2; return 1; }
  echo "roomd.service: reloaded by SIGHUP, same process"

  # A login through the sandbox, as a user would make one.
  local chat
  if ! chat=$(printf '/who\n/quit\n' | in_container roomcs chat --server 127.0.0.1:4000 --room 1 --user 5 --name eve 2>&1) ||
    ! grep -q "logged in to room 1" <<<"$chat"; then
    echo "$chat"
    echo "=== packages: roomcs chat could not log in to the service" >&2
    return 1
  fi
  echo "roomcs chat: logged in to the service and out again"

  # Restart=on-failure: a killed server comes back (after RestartSec, 2 s).
  in_container sh -c "kill -KILL $main"
  local restarts="" now=""
  for i in $(seq 100); do
    restarts=$(in_container systemctl show roomd.service -p NRestarts --value)
    now=$(in_container systemctl show roomd.service -p MainPID --value)
    state=$(in_container systemctl is-active roomd.service 2>/dev/null) || true
    [ "$restarts" != 1 ] || [ "$state" != active ] || [ "$now" = 0 ] || [ "$now" = "$main" ] || break
    sleep 0.1
  done
  if [ "$restarts" != 1 ] || [ "$state" != active ] || [ "$now" = "$main" ]; then
    in_container systemctl status roomd.service --no-pager || true
    echo "=== packages: roomd.service did not come back after SIGKILL" >&2
    return 1
  fi
  echo "roomd.service: killed with SIGKILL, started again (main process $now)"
}

step_asan() {
  build_tree asan
  test_tree asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
}

step_tsan() {
  build_tree tsan
  test_tree tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
}

step_mingw() {
  require_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  require_command wine
  build_tree mingw
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir mingw)/wineprefix"
  test_tree mingw
  wine_stop
  trap - EXIT
}

step_msvc() {
  require_command clang++ clang
  require_command lld-link lld
  require_command llvm-dlltool-14 llvm-14
  require_command llvm-lib-14 llvm-14
  require_command wine
  build_tree msvc
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir msvc)/wineprefix"
  test_tree msvc
  wine_stop
  trap - EXIT
}

# The 32-bit trees run under the same Wine: its wine32 part loads 32-bit
# programs.
step_mingw32() {
  require_command i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
  require_command wine
  build_tree mingw32
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir mingw32)/wineprefix"
  test_tree mingw32
  wine_stop
  trap - EXIT
}

step_msvc32() {
  require_command clang++ clang
  require_command lld-link lld
  require_command llvm-dlltool-14 llvm-14
  require_command llvm-lib-14 llvm-14
  require_command llvm-nm-14 llvm-14
  require_command wine
  build_tree msvc32
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir msvc32)/wineprefix"
  test_tree msvc32
  wine_stop
  trap - EXIT
}

step_soak() {
  echo "=== soak"
  "$root/scripts/soak.sh"
}

step_leaks() {
  echo "=== leaks"
  "$root/scripts/leakcheck.sh"
}

step_fuzz() {
  echo "=== fuzz"
  "$root/scripts/fuzz.sh"
}

# The demo's road on a machine with nothing but Debian's minimal base, which
# proves that the demo's package list is whole. HEAD, not the work tree, is
# what goes in: from CI's fresh clone, that is the commit.
step_bare() {
  echo "=== bare: scripts/demo.sh on a bare Debian 12 root"
  require_command git
  local started=$SECONDS dir version
  version=$(sed -n 's/^project(DIDiroVu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  dir=$(preset_dir bare)/root
  "$root/scripts/bare-root.sh" remove "$dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "'$root/scripts/bare-root.sh' remove '$dir'" EXIT
  "$root/scripts/bare-root.sh" make "$dir"
  mkdir "$dir/root/didirovu"
  git -C "$root" archive HEAD | tar -x -C "$dir/root/didirovu"
  local bare=("$root/scripts/bare-root.sh" run "$dir")
  local log=$dir.demo.log
  # The root's environment is clean but for the build jobs of this run.
  if ! "${bare[@]}" env DIDIROVU_BUILD_JOBS="$jobs" bash -c 'cd /root/didirovu && scripts/demo.sh' \
    >"$log" 2>&1 ||
    ! grep -q '^roomcs demo: everything arrived' "$log"; then
    cat "$log"
    echo "=== bare: scripts/demo.sh failed on the bare root (its output above)" >&2
    return 1
  fi
  tail -n 1 "$log"
  local bin=/root/didirovu/build/demo/bin
  if ! "${bare[@]}" "$bin/roomd" --version >"$log" 2>&1 || [ "$(cat "$log")" != "roomd $version" ]; then
    cat "$log"
    echo "=== bare: roomd --version did not print 'roomd $version'" >&2
    return 1
  fi
  cat "$log"
  if ! "${bare[@]}" "$bin/roomcs" demo >"$log" 2>&1 ||
    ! grep -q '^roomcs demo: everything arrived' "$log"; then
    cat "$log"
    echo "=== bare: roomcs demo failed on the bare root (its output above)" >&2
    return 1
  fi
  tail -n 1 "$log"
  # The root has no libnats: this roomd was built without the cluster and
  # must say so, with status 2, when asked for it.
  local refused=0
  "${bare[@]}" "$bin/roomd" --cluster nats://127.0.0.1:4222 >"$log" 2>&1 || refused=$?
  if [ "$refused" != 2 ] || ! grep -q "built without the cluster" "$log"; then
    cat "$log"
    echo "=== bare: roomd without libnats did not refuse --cluster (status $refused)" >&2
    return 1
  fi
  cat "$log"
  "$root/scripts/bare-root.sh" remove "$dir"
  rm -f "$log"
  trap - EXIT
  echo "=== bare: passed in $((SECONDS - started)) s"
}

chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${steps[@]}")
for name in "${chosen[@]}"; do
  case $name in -h | --help) print_usage; exit 0 ;; esac
  declare -F "step_$name" >/dev/null || usage_error "unknown step: $name (steps: ${steps[*]})"
done
jobs=$(build_jobs)

"$root/scripts/install-deps.sh"
require_command cmake
require_command ctest cmake

# Compiles go through ccache, its cache outside the checkout
# ($DIDIROVU_CACHE_DIR/ccache, default /var/cache/didirovu/ccache): the next
# run on the same machine, from any clone, compiles only what changed.
# Paths are taken relative to the checkout so that clones share entries.
# DIDIROVU_CCACHE=0 turns it off.
if [ "${DIDIROVU_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  cache=${DIDIROVU_CACHE_DIR:-/var/cache/didirovu}/ccache
  if mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
    export CCACHE_DIR=$cache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
fi

timings=()
for name in "${chosen[@]}"; do
  started_step=$SECONDS
  "step_$name"
  timings+=("$name $((SECONDS - started_step)) s")
done
echo "=== all steps passed: ${chosen[*]}"
echo "=== time per step: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
