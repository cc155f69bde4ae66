#!/usr/bin/env bash
# Installs the Debian packages a part of the build needs, by group:
#   install-deps.sh [group ...]      (no group: every group)
#   run        the library and the demonstration programs
#   http       the HTTP library and the vantor tool
#   jetstream  the JetStream replication library
#   python     the Python module
#   test       the tests of every part, the servers and browser they start
#   bench      the benchmarks and their baselines
#   fuzz       the libFuzzer builds
#   lint       make lint
# A group includes what it builds on (test: run, http, jetstream and python). Checks
# first, so a machine that has them all needs no network.
set -euo pipefail

group_packages() {
  case $1 in
    run) echo make cmake g++ pkg-config libexpected-dev ;;
    http) group_packages run; echo libboost-dev libjs-chart.js ;;
    jetstream) group_packages run; echo libnats-dev ;;
    python) group_packages http; echo pybind11-dev python3-pybind11 python3-dev ;;
    test)
      group_packages http; group_packages jetstream; group_packages python
      # clang and its runtimes: the sanitizer builds; msgpack: the record's
      # reference decoder; the rest: what the HTTP, metrics and replication
      # tests run against; libfuse3 and fuse3: the power-cut file system.
      echo clang libclang-rt-14-dev libgtest-dev libgmock-dev libmsgpack-cxx-dev \
        curl prometheus chromium nats-server python3-pytest mypy libfuse3-dev fuse3 ;;
    bench)
      group_packages test
      echo libbenchmark-dev librocksdb-dev libcpp-httplib-dev python3-redis redis-server libhiredis-dev libsqlite3-dev liblmdb-dev ;;
    fuzz) group_packages test; echo clang libclang-rt-14-dev ;;
    lint) group_packages test; group_packages bench; echo clang clang-format clang-tidy ;;
    *) echo "install-deps.sh: unknown group '$1' (run, http, jetstream, python, test, bench, fuzz, lint)" >&2; return 1 ;;
  esac
}

groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  groups=(run http jetstream python test bench fuzz lint)
fi
packages=()
for g in "${groups[@]}"; do
  list=$(group_packages "$g")
  # shellcheck disable=SC2206
  packages+=($list)
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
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
