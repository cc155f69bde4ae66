#!/usr/bin/env bash
# Compiles every C++ block of README.md against the public headers alone, and
# runs each block that is a whole program (one with a main):
#   readme_test.sh <README.md> <public include dir> <libvantor> <c++ compiler>
# A block without a main is a snippet: it is compiled as the body of a
# function in which `broker` (the result of NewVantor), `orders` (a topic),
# `o` (the Options of an option function) and the caller's own `fail`,
# `handle` and `audit` are defined, as the README says; its #include lines go
# to the top of the file. A program is linked with libvantor and run in a
# directory of its own; it must exit 0. Errors point at README.md's lines.
set -euo pipefail
readme=$1 include=$2 lib=$3 cxx=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Snippets show values they leave unused.
flags=(-std=c++20 -Wall -Wextra -Werror -Wno-unused-variable -Wno-unused-but-set-variable -Wno-unused-parameter
       -I "$include")

# Each block into block<N>.txt, its first line's number into block<N>.line.
awk -v dir="$work" '
  /^```cpp[[:space:]]*$/ { n++; inblock = 1; print NR + 1 > (dir "/block" n ".line"); next }
  /^```/ { inblock = 0; next }
  inblock { print > (dir "/block" n ".txt") }
' "$readme"

blocks=$(ls "$work"/block*.txt 2>/dev/null | wc -l)
[ "$blocks" -gt 0 ] || { echo "FAIL: no C++ block found in $readme" >&2; exit 1; }

failed=0 programs=0
for txt in $(ls "$work"/block*.txt | sort -V); do
  base=${txt%.txt}
  line=$(cat "$base.line")
  name="README.md:$line"
  if grep -qE '^int main\(' "$txt"; then
    programs=$((programs + 1))
    { echo "#line $line \"README.md\""; cat "$txt"; } > "$base.cc"
    if ! "$cxx" "${flags[@]}" "$base.cc" "$lib" -pthread -o "$base.bin"; then
      echo "FAIL: the program at $name does not build" >&2; failed=1; continue
    fi
    mkdir "$base.run"
    if ! out=$(cd "$base.run" && "$base.bin" 2>&1); then
      echo "FAIL: the program at $name failed: $out" >&2; failed=1; continue
    fi
    echo "ran the program at $name: $out"
  else
    {
      cat <<'PRELUDE'
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantor/vantor.h"
PRELUDE
      grep -E '^#include' "$txt" || true
      cat <<'PRELUDE'
int fail(const vantor::Error& err);
void handle(const vantor::Message& m);
void audit(const vantor::Message& m);
int Snippet(vantor::Result<std::unique_ptr<vantor::Vantor>>& broker, const vantor::TopicPtr& orders,
            vantor::Options& o) {
  {
PRELUDE
      echo "#line $line \"README.md\""
      sed -E 's/^#include.*$//' "$txt"
      printf '  }\n  return 0;\n}\n'
    } > "$base.cc"
    if ! "$cxx" "${flags[@]}" -c "$base.cc" -o "$base.o"; then
      echo "FAIL: the snippet at $name does not compile" >&2; failed=1; continue
    fi
    echo "compiled the snippet at $name"
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "$blocks blocks, $programs of them programs"
