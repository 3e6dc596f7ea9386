#!/usr/bin/env bash
# Measures how long the generated sources of a schema take to generate and
# compile, with the flags of a configured build tree.
#   tools/sdkgen/measure_build.sh <build-dir> <schema> [chunks] [jobs]
set -euo pipefail
build=$1 schema=$2 chunks=${3:-4} jobs=${4:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=$(python3 - "$build/compile_commands.json" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("cloudsdk/common/binding.cc"):
        args = shlex.split(e["command"])[1:]
        keep, skip = [], False
        for a in args:
            if skip: skip = False; continue
            if a in ("-o", "-c", "-MF", "-MT"): skip = True; continue
            if a.endswith(".cc") or a in ("-MD",) or "ccache" in a: continue
            keep.append(a)
        print(" ".join(shlex.quote(a) for a in keep))
        break
PY
)
start=$(date +%s.%N)
python3 "$root/tools/sdkgen/sdkgen.py" --schema "$schema" --out-dir "$out/gen/x" \
  --include-dir x --chunks "$chunks"
gen=$(date +%s.%N)
ls "$out"/gen/x/*.cc | xargs -P "$jobs" -I{} sh -c \
  "c++ $flags -I$out/gen -c {} -o {}.o"
end=$(date +%s.%N)
records=$(grep -c '^struct .* {$' "$out/gen/x/"*.h)
lines=$(cat "$out"/gen/x/*.h "$out"/gen/x/*.cc | wc -l)
printf 'records %s, generated lines %s, generate %.2f s, compile %.2f s (%s jobs, %s chunks)\n' \
  "$records" "$lines" "$(echo "$gen - $start" | bc)" "$(echo "$end - $gen" | bc)" "$jobs" "$chunks"
