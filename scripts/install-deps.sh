#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing.
# Run as root (it calls apt-get); as another user it only says what to run.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64
  clang libclang-rt-14-dev lld llvm-14 libc++-14-dev clang-format doxygen
  libxml2-dev libasio-dev libpugixml-dev libtinyxml2-dev libconcurrentqueue-dev
  libssl-dev openssl libjemalloc-dev
  tmux valgrind python3
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: missing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
