#!/usr/bin/env bash
# Builds the embedder's project tests/embed/consumer outside the source tree,
# consuming vantor in one way, and runs its programs:
#   consume.sh <mode> <vantor source dir> <vantor build dir> <libdir> <c++ compiler> <generator>
# mode: find_package (install <build dir> into a temporary prefix, every
# component), pkg-config (the same, through the .pc files), build-tree
# (find_package of <build dir> itself, without installing), subdirectory
# (add_subdirectory of the sources), shared (configure, build and install a
# shared libvantor from the sources with every other part off and no package
# but the library's own to be found, then find_package).
set -euo pipefail
mode=$1 src=$2 build=$3 libdir=$4 cxx=$5 generator=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$src/tests/embed/consumer" "$work/src"
fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

# The symbols an installed static library defines for the linker must be
# vantor's own (or the standard library's and tl::expected's template
# instantiations, and for the HTTP library Boost.Asio's inline ones): none
# in the global namespace or another of ours that could clash with an
# embedder's. Checked on the mangled names, whose first component is the
# outermost namespace.
exports_outside() {
  local lib=$1 allowed="6vantor|2tl|St|Sa|Ss|9__gnu_cxx${2:+|$2}" s t
  nm -P --defined-only --extern-only "$lib" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | while read -r s; do
    case $s in DW.ref.*) continue ;; esac
    t=${s#_Z}
    if [ "$t" = "$s" ]; then
      # Unmangled (extern "C"): only a dependency's own prefix is allowed.
      [ -n "${2:-}" ] && printf '%s' "$s" | grep -qE "^($2)" || echo "$s"
      continue
    fi
    # Special names (vtable, typeinfo, guard variable, thunks), a local
    # entity's enclosing functions (a lambda's local is local twice), then
    # the nested name's qualifiers.
    t=$(printf '%s' "$t" | sed -E 's/^(T[VIS]|GV|TT|Th[n0-9]+_|Tv[n0-9]+_[n0-9]+_|Tc[^_]*_[^_]*_)//; s/^Z+//; s/^N[rVK]*//; s/^L//')
    printf '%s' "$t" | grep -qE "^($allowed)" || echo "$s"
  done | c++filt | sort -u | head -n 20
}

check_installed() {
  local prefix=$1 lib bad
  # The installed API is include/vantor/ alone; its headers include the
  # standard library, tl/expected.hpp and each other, and their annotation
  # macros are all VANTOR_-prefixed.
  [ "$(ls "$prefix/include")" = vantor ] || fail "installed headers beyond vantor/: $(ls "$prefix/include")"
  bad=$(grep -rhE '^#include' "$prefix/include" | grep -vE '^#include (<[a-z_]+>|<tl/expected\.hpp>|"vantor/[a-z_/]+\.h")$' || true)
  [ -z "$bad" ] || fail "public headers include: $bad"
  bad=$(grep -rnE '(^|[^A-Z_])(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|EXCLUDES|ACQUIRE|RELEASE|CAPABILITY|SCOPED_CAPABILITY)\(' \
        "$prefix/include" | grep -vE ':[0-9]+:[[:space:]]*(//|#define)' || true)
  [ -z "$bad" ] || fail "unprefixed annotations in public headers: $bad"
  for lib in libvantor libvantor_http libvantor_jetstream; do
    [ -f "$prefix/$libdir/$lib.a" ] || fail "$lib.a is not installed"
  done
  [ -x "$prefix/bin/vantor" ] || fail "the vantor tool is not installed"
  bad=$(exports_outside "$prefix/$libdir/libvantor.a")
  [ -z "$bad" ] || fail "libvantor.a defines symbols outside vantor::: $bad"
  bad=$(exports_outside "$prefix/$libdir/libvantor_jetstream.a")
  [ -z "$bad" ] || fail "libvantor_jetstream.a defines symbols outside vantor::: $bad"
  bad=$(exports_outside "$prefix/$libdir/libvantor_http.a" '5boost|boost_asio_')
  [ -z "$bad" ] || fail "libvantor_http.a defines symbols outside vantor::: $bad"
}

components="http;jetstream"
configure=(cmake -S "$work/src" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx"
           -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case $mode in
  find_package)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    check_installed "$work/prefix"
    "${configure[@]}" -DVANTOR_CONSUME=find_package -DVANTOR_COMPONENTS="$components" \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    ;;
  pkg-config)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" \
      "${configure[@]}" -DVANTOR_CONSUME=pkg-config -DVANTOR_COMPONENTS="$components" >/dev/null
    # The plain command line works too.
    for pc in vantor vantor-http vantor-jetstream; do
      PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" pkg-config --exists --print-errors "$pc" ||
        fail "pkg-config does not find $pc"
    done
    ;;
  build-tree)
    "${configure[@]}" -DVANTOR_CONSUME=find_package -DVANTOR_COMPONENTS="$components" \
      -Dvantor_DIR="$build" >/dev/null
    ;;
  subdirectory)
    components=""
    "${configure[@]}" -DVANTOR_CONSUME=subdirectory -DVANTOR_SOURCE_DIR="$src" >/dev/null
    ;;
  shared)
    components=""
    # Nothing but tl-expected and threads may be needed: every finder of an
    # optional part's package is disabled, so asking for one fails.
    no_packages=()
    for p in GTest benchmark PkgConfig RocksDB cnats msgpack-cxx msgpack pybind11 Python Python3; do
      no_packages+=(-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON)
    done
    cmake -S "$src" -B "$work/vantor-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DVANTOR_WERROR=ON \
      -DVANTOR_BUILD_PROGRAMS=OFF -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF \
      -DVANTOR_BUILD_HTTP=OFF -DVANTOR_BUILD_JETSTREAM=OFF -DVANTOR_BUILD_PYTHON=OFF "${no_packages[@]}" >/dev/null
    cmake --build "$work/vantor-build" -j 2 --target vantor >/dev/null
    cmake --install "$work/vantor-build" --prefix "$work/prefix" --component library >/dev/null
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

# The programs' own flags, and none of vantor's (its frame-pointer flag
# stands for all of them).
programs=(examples)
case $components in *http*) programs+=(serve) ;; esac
case $components in *jetstream*) programs+=(replicate) ;; esac
for p in "${programs[@]}"; do
  cmds=$(grep '"command"' "$work/build/compile_commands.json" | grep "/$( [ "$p" = examples ] && echo main || echo "$p")\.cc" || true)
  [ -n "$cmds" ] || fail "no compile command for $p"
  case $cmds in *-Werror*-Wconversion*) ;; *) fail "$p is built without its own -Werror -Wconversion: $cmds" ;; esac
  case $cmds in *-fno-omit-frame-pointer*) fail "vantor's flags reach the embedder: $cmds" ;; esac
done

report=()
for p in "${programs[@]}"; do
  rm -rf "$work/logs" && mkdir "$work/logs"
  out=$("$work/build/$p" "$work/logs") || fail "$p failed: $out"
  case $p in
    examples) [ "$out" = "put 1, got 1, restored 1" ] || fail "examples printed: $out" ;;
    serve) [ "$out" = "healthz 200" ] || fail "serve printed: $out" ;;
    replicate) [ "$out" = "forwarding 0, refused: JetStream replication: no NATS URL" ] || fail "replicate printed: $out" ;;
  esac
  report+=("$p: $out")
done
echo "$mode: $(IFS=';'; echo "${report[*]}")"
