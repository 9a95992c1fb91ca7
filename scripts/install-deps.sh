#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing.
#
#   scripts/install-deps.sh          everything any script, build or test uses
#   scripts/install-deps.sh demo     only what scripts/demo.sh needs
#
# Run as root (it calls apt-get); as another user it succeeds when nothing is
# missing and otherwise says what to run.
set -euo pipefail
. "$(dirname "$0")/common.sh"

packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64
  g++-mingw-w64-i686-posix wine32
  clang libclang-rt-14-dev lld llvm-14 libc++-14-dev clang-format doxygen
  libxml2-dev libasio-dev libpugixml-dev libtinyxml2-dev libconcurrentqueue-dev
  libssl-dev openssl libjemalloc-dev
  tmux valgrind python3 debootstrap ccache
  dpkg-dev file help2man lintian systemd-container procps
  nats-server libnats-dev iproute2 nftables
  libcpp-httplib-dev prometheus chromium curl
)

# The library, roomd and roomcs without tests: a subset of the list above.
# scripts/test-all.sh bare proves it whole on a bare Debian 12.
demo_packages=(
  cmake g++ make libasio-dev libssl-dev libxml2-dev libcpp-httplib-dev pkg-config
)

[ $# -le 1 ] || usage_error "too many arguments"
case ${1:-all} in
  all) wanted=("${packages[@]}") ;;
  demo) wanted=("${demo_packages[@]}") ;;
  -h | --help) print_usage; exit 0 ;;
  *) usage_error "unknown argument: $1" ;;
esac

# 32-bit Wine is an i386 package: the architecture must be known to dpkg
# before apt can find it.
needs_i386=(wine32)

# Every package is in the full list, which is what a fresh machine's full
# install gets.
for package in "${wanted[@]}"; do
  case " ${packages[*]} " in
    *" $package "*) ;;
    *) echo "install-deps: $package is missing from the full packages list" >&2; exit 1 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: missing: ${missing[*]}"
add_i386=no
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  for package in "${missing[@]}"; do
    case " ${needs_i386[*]} " in
      *" $package "*) add_i386=yes ;;
    esac
  done
fi
if [ "$(id -u)" -ne 0 ]; then
  first=""
  [ $add_i386 = no ] || first="dpkg --add-architecture i386 && "
  echo "install-deps: run as root: ${first}apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ $add_i386 = yes ]; then
  echo "install-deps: adding the i386 architecture for ${needs_i386[*]}"
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
