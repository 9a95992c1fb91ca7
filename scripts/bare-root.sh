#!/usr/bin/env bash
# A bare Debian 12 root file system in a folder, to run a road (the demo, an
# install of the packages) on a machine that has nothing but Debian's minimal
# base, as a new user's would.
#
#   scripts/bare-root.sh make DIR            a fresh root in DIR
#   scripts/bare-root.sh run DIR COMMAND...  runs COMMAND as root inside DIR
#   scripts/bare-root.sh remove DIR          unmounts what is left, deletes DIR
#
# make unpacks a cached tarball of `debootstrap --variant=minbase bookworm`,
# kept in $DIDIROVU_CACHE_DIR (default /var/cache/didirovu), outside any
# clone, so that a later run on the same machine is quick; it builds the
# tarball once when it is missing. The mirror is the one the machine's own
# apt configuration names, and the root gets what apt needs to work as the
# host's does: its sources (and the keyrings they name), its
# /etc/apt/apt.conf.d settings and resolv.conf; nothing else.
#
# run mounts /proc, /sys, /dev and /dev/pts into the root for the call only
# (unmounted afterwards, also on failure) and runs COMMAND in a clean
# environment: PATH, HOME=/root, LANG=C.UTF-8, DEBIAN_FRONTEND=noninteractive
# and CI when it is set. It exits with COMMAND's status.
#
# All three need root. A wrong call exits 2.
set -euo pipefail

me=${0##*/}
suite=bookworm
cache_dir=${DIDIROVU_CACHE_DIR:-/var/cache/didirovu}
tarball=$cache_dir/$suite-minbase.tar.gz
# Written by make before anything else, so that remove deletes only a folder
# that make created.
marker=.didirovu-bare-root

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

wrong_call() {
  echo "$me: $1 (see $me --help)" >&2
  exit 2
}

die() {
  echo "$me: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (it uses debootstrap, chroot and mount)"
}

# The host's apt source files, in the order apt reads them.
host_source_files() {
  local file
  [ ! -f /etc/apt/sources.list ] || echo /etc/apt/sources.list
  for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ ! -f "$file" ] || echo "$file"
  done
}

# The first mirror the host's apt configuration uses for the suite itself
# (not -updates or -security), in either the one-line or the deb822 form.
host_mirror() {
  local file
  host_source_files | while read -r file; do
    case $file in
      *.sources)
        awk -v suite="$suite" '
          function flush() {
            if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uri != "")
              { print uri; found = 1; exit }
            types = suites = uri = enabled = ""
          }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "types:" { $1 = ""; types = $0 }
          tolower($1) == "suites:" { $1 = ""; suites = $0 }
          tolower($1) == "uris:" { uri = $2 }
          tolower($1) == "enabled:" { enabled = tolower($2) }
          END { if (!found) flush() }
        ' "$file"
        ;;
      *)
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" |
          awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }'
        ;;
    esac
  done | sed -n 1p
}

# Builds the cached tarball when it is missing. A lock keeps two runs from
# building it at once; the tarball appears by a rename, whole or not at all.
ensure_tarball() {
  mkdir -p "$cache_dir"
  exec 9>"$cache_dir/.lock"
  flock 9
  if [ -s "$tarball" ]; then
    exec 9>&-
    return
  fi
  command -v debootstrap >/dev/null 2>&1 ||
    die "the command 'debootstrap' is missing (Debian package debootstrap): run scripts/install-deps.sh as root"
  local mirror
  mirror=$(host_mirror)
  [ -n "$mirror" ] || die "no mirror for $suite in the apt configuration (/etc/apt/sources.list, /etc/apt/sources.list.d)"
  local work
  work=$(mktemp -d "$cache_dir/build.XXXXXX")
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "rm -rf --one-file-system '$work'" EXIT
  echo "$me: building $tarball (debootstrap --variant=minbase $suite, once per machine)" >&2
  if ! debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    die "debootstrap failed (log above)"
  fi
  # What debootstrap fetched is not part of a bare root.
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
  tar -C "$work/root" --numeric-owner -czf "$work/root.tar.gz" .
  mv "$work/root.tar.gz" "$tarball"
  rm -rf --one-file-system "$work"
  trap - EXIT
  exec 9>&-
}

# Gives the root the host's apt sources, the keyrings they name that the root
# lacks, the host's apt.conf.d settings and its resolver.
copy_apt_setup() {
  local dir=$1 file keyring
  rm -f "$dir/etc/apt/sources.list" "$dir/etc/apt/sources.list.d/"*
  while read -r file; do
    cp "$file" "$dir$file"
    while read -r keyring; do
      if [ -f "$keyring" ] && [ ! -e "$dir$keyring" ]; then
        mkdir -p "$dir$(dirname "$keyring")"
        cp "$keyring" "$dir$keyring"
      fi
    done < <(sed -n -e 's/^[Ss]igned-[Bb]y:[ \t]*\(\/[^ \t]*\).*/\1/p' \
      -e 's/.*signed-by=\([^] \t]*\).*/\1/p' "$file")
  done < <(host_source_files)
  for file in /etc/apt/apt.conf.d/*; do
    [ ! -f "$file" ] || cp "$file" "$dir/etc/apt/apt.conf.d/"
  done
  rm -f "$dir/etc/resolv.conf"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
}

cmd_make() {
  local dir=$1
  need_root
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    die "$dir exists and is not empty"
  fi
  ensure_tarball
  mkdir -p "$dir"
  : >"$dir/$marker"
  if ! tar -C "$dir" --numeric-owner -xzpf "$tarball"; then
    die "unpacking $tarball into $dir failed (delete the tarball to build it again)"
  fi
  copy_apt_setup "$dir"
}

# The mount points under DIR, deepest first.
mounts_under() {
  local dir
  dir=$(realpath "$1")
  awk -v dir="$dir" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

unmount_all() {
  local point
  mounts_under "$1" | while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point"
  done
}

is_root_dir() {
  [ -f "$1/$marker" ] && [ -d "$1/etc" ] && [ "$(realpath "$1")" != / ]
}

cmd_run() {
  local dir=$1
  shift
  need_root
  is_root_dir "$dir" || die "$dir is not a root made by '$me make'"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "unmount_all '$dir'" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mount -t proc proc "$dir/proc"
  mount --bind /sys "$dir/sys"
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  local environment=(
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
  )
  [ -z "${CI+set}" ] || environment+=("CI=$CI")
  local status=0
  env -i "${environment[@]}" chroot "$dir" "$@" || status=$?
  exit "$status"
}

cmd_remove() {
  local dir=$1
  need_root
  [ -e "$dir" ] || return 0
  if ! is_root_dir "$dir" && [ -n "$(ls -A "$dir")" ]; then
    die "$dir is not a root made by '$me make'; not deleting it"
  fi
  unmount_all "$dir"
  # --one-file-system: never follow a mount that is somehow still there.
  rm -rf --one-file-system "$dir"
}

case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
  make | remove)
    [ $# -eq 2 ] || wrong_call "$1 takes one folder"
    "cmd_$1" "$2"
    ;;
  run)
    [ $# -ge 3 ] || wrong_call "run takes a folder and a command"
    shift
    cmd_run "$@"
    ;;
  '') wrong_call "no command (make, run, remove)" ;;
  *) wrong_call "unknown command: $1" ;;
esac
