#!/usr/bin/env bash
# Checks how an agent binary is bound to the native monitor library: the stub
# is a needed library, found through a search path anchored at the
# executable, bound lazily, and the agent exports the two log callbacks.
set -euo pipefail
# Matches read here-strings rather than pipes: "grep -q" stops at the first
# match, and under pipefail the writer's broken pipe would fail the check.
bin=$(readlink -f "$1")
fail() { echo "FAIL: $*"; exit 1; }

dyn=$(readelf -d "$bin")
needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
printf 'needed:\n%s\n' "$needed"
grep -qx 'libdummypvxmonitor.so' <<<"$needed" || fail "libdummypvxmonitor.so is not NEEDED"

rpath=$(printf '%s\n' "$dyn" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
runpath=$(printf '%s\n' "$dyn" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
echo "rpath: $rpath runpath: $runpath"
[ -z "$runpath" ] || fail "unexpected RUNPATH $runpath"
[ -n "$rpath" ] || fail "no RPATH"
IFS=: read -ra entries <<<"$rpath"
for e in "${entries[@]}"; do
  case "$e" in
    '$ORIGIN' | '$ORIGIN/'*) ;;
    *) fail "search path entry $e is not anchored at the executable" ;;
  esac
done
if grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dyn"; then
  fail "immediate binding requested"
fi

syms=$(nm -D "$bin")
for s in PvxLogCallbackExport PvxLogCallbackSink; do
  grep -Eq "^[0-9a-f]+ T $s$" <<<"$syms" || fail "$s is not exported"
done
for s in Run RunWithLog Stop GetData; do
  grep -Eq "^ +U $s$" <<<"$syms" || fail "$s is not an unversioned undefined symbol"
done

# The stub sits beside the binary and the program starts with it.
[ -f "$(dirname "$bin")/libdummypvxmonitor.so" ] || fail "stub not beside the binary"
soname=$(readelf -d "$(dirname "$bin")/libdummypvxmonitor.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libdummypvxmonitor.so" ] || fail "stub soname is $soname"
stub="$(dirname "$bin")/libdummypvxmonitor.so"
others=$(readelf -d "$stub" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^lib(asan|ubsan|tsan)\.so' | grep -vx 'libc.so.6' || true)
[ -z "$others" ] || fail "the stub needs more than the C library: $others"
exports=$(nm -D --defined-only "$stub" | awk '{print $3}' | grep -v '^__odr_asan' | sort | tr '\n' ' ')
[ "$exports" = "Cleanup GetData InitData Run RunWithLog Stop Test counter dataSize events g_data " ] ||
  fail "stub exports $exports"
(cd / && env -u LD_LIBRARY_PATH "$bin" --version) || fail "the binary does not start from another directory"
echo "OK"
