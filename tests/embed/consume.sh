#!/usr/bin/env bash
# Builds the embedder's project tests/embed/consumer outside the source tree,
# consuming vantor in one way, and runs its program `examples`:
#   consume.sh <mode> <vantor source dir> <vantor build dir> <libdir> <c++ compiler> <generator>
# mode: find_package (install <build dir> into a temporary prefix), pkg-config
# (the same, through vantor.pc), subdirectory (add_subdirectory of the
# sources), shared (configure, build and install a shared libvantor from the
# sources, then find_package).
set -euo pipefail
mode=$1 src=$2 build=$3 libdir=$4 cxx=$5 generator=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$src/tests/embed/consumer" "$work/src"
mkdir "$work/logs"
fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

configure=(cmake -S "$work/src" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
           -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case $mode in
  find_package)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    # The installed API is include/vantor/ alone; its headers include the
    # standard library, tl/expected.hpp and each other, and their annotation
    # macros are all VANTOR_-prefixed.
    [ "$(ls "$work/prefix/include")" = vantor ] || fail "installed headers beyond vantor/: $(ls "$work/prefix/include")"
    bad=$(grep -rhE '^#include' "$work/prefix/include" | grep -vE '^#include (<[a-z_]+>|<tl/expected\.hpp>|"vantor/[a-z_/]+\.h")$' || true)
    [ -z "$bad" ] || fail "public headers include: $bad"
    bad=$(grep -rnE '(^|[^A-Z_])(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|EXCLUDES|ACQUIRE|RELEASE|CAPABILITY|SCOPED_CAPABILITY)\(' \
          "$work/prefix/include" | grep -vE ':[0-9]+:[[:space:]]*(//|#define)' || true)
    [ -z "$bad" ] || fail "unprefixed annotations in public headers: $bad"
    "${configure[@]}" -DVANTOR_CONSUME=find_package -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    ;;
  pkg-config)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" \
      "${configure[@]}" -DVANTOR_CONSUME=pkg-config >/dev/null
    # The plain command line works too.
    PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" pkg-config --exists --print-errors vantor ||
      fail "pkg-config does not find vantor"
    ;;
  subdirectory)
    "${configure[@]}" -DVANTOR_CONSUME=subdirectory -DVANTOR_SOURCE_DIR="$src" >/dev/null
    ;;
  shared)
    cmake -S "$src" -B "$work/vantor-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DVANTOR_WERROR=ON \
      -DVANTOR_BUILD_PROGRAMS=OFF -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BENCH=OFF >/dev/null
    cmake --build "$work/vantor-build" -j 2 --target vantor >/dev/null
    cmake --install "$work/vantor-build" --prefix "$work/prefix" >/dev/null
    lib=$(ls "$work/prefix/$libdir"/libvantor.so.*.*.* 2>/dev/null | head -n 1)
    [ -n "$lib" ] || fail "no versioned libvantor.so installed"
    readelf -d "$lib" | grep -q 'SONAME.*libvantor\.so\.' || fail "libvantor.so has no SONAME"
    # Hidden by default: the segmented log's writer is not part of what the
    # library exports.
    if nm -DC --defined-only "$lib" | grep -q 'seglog::Log::Write'; then
      fail "libvantor.so exports internal symbols"
    fi
    "${configure[@]}" -DVANTOR_CONSUME=find_package -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_BUILD_RPATH="$work/prefix/$libdir" >/dev/null
    ;;
  *) fail "unknown mode" ;;
esac
cmake --build "$work/build" -j 2 >/dev/null || cmake --build "$work/build" -j 1

# The program's own flags, and none of vantor's (its frame-pointer flag stands
# for all of them).
cmds=$(grep '"command"' "$work/build/compile_commands.json" | grep 'main\.cc' || true)
[ -n "$cmds" ] || fail "no compile command for main.cc"
case $cmds in *-Werror*) ;; *) fail "examples is built without its own -Werror: $cmds" ;; esac
case $cmds in *-fno-omit-frame-pointer*) fail "vantor's flags reach the embedder: $cmds" ;; esac

out=$("$work/build/examples" "$work/logs") || fail "examples failed: $out"
[ "$out" = "put 1, got 1, restored 1" ] || fail "examples printed: $out"
echo "$mode: $out"
