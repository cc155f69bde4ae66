#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test, benchmark and
# fuzz. Checks first, so a machine that has them all needs no network.
set -euo pipefail

packages=(
  make cmake g++ clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libexpected-dev libmsgpack-cxx-dev pkg-config
  librocksdb-dev
  libcpp-httplib-dev curl prometheus chromium
  libnats-dev nats-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# prometheus pulls in a service we never start; keep it from starting one.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
