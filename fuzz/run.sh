#!/usr/bin/env bash
# Builds the fuzz tree and runs every fuzz target, two at a time (one per core).
#   bash fuzz/run.sh short     each target for a fixed number of runs from its seed corpus alone
#                              (what scripts/test.sh runs)
#   bash fuzz/run.sh SECONDS   each target for SECONDS, growing build/fuzz/corpus/<target>
# Target names after the mode run only those (manifest, safe_path, config, http, signature,
# chunks, patch, s3_xml).
# Prints one line per target, "fuzz <target>: passed|failed (N runs in S s)", and exits non-zero
# when any target found something; the input that broke it is kept in build/fuzz/findings/.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
if [[ "$mode" != short && ! "$mode" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash fuzz/run.sh short|SECONDS [target...]" >&2
  exit 2
fi
shift
targets=(manifest safe_path config http signature chunks patch s3_xml)
if (($#)); then targets=("$@"); fi
declare -A shortRuns=([manifest]=100000 [safe_path]=100000 [config]=100000 [http]=20000
  [signature]=20000 [chunks]=20000 [patch]=20000 [s3_xml]=20000)

if ! cmake --preset fuzz >/dev/null || ! cmake --build --preset fuzz --parallel 2; then
  echo "fuzz: build failed"
  exit 1
fi

out=build/fuzz/run
rm -rf "$out"
mkdir -p "$out"

# One target; its log and exit code land in $out.
runTarget() {
  local target=$1 corpus findings=build/fuzz/findings/$1/
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "no such fuzz target: $target" >"$out/$target.log"
    echo 2 >"$out/$target.rc"
    return
  fi
  local args=(-timeout=120 -print_final_stats=1 "-dict=fuzz/$target.dict" "-artifact_prefix=$findings")
  if [ "$mode" = short ]; then
    corpus=$out/corpus-$target  # new inputs stay out of the seed folder
    args+=(-seed=1 "-runs=${shortRuns[$target]}")
  else
    corpus=build/fuzz/corpus/$target
    args+=("-max_total_time=$mode")
  fi
  mkdir -p "$corpus" "$findings"
  build/fuzz/fuzz/fuzz_"$target" "${args[@]}" "$corpus" "fuzz/corpus/$target" \
    >"$out/$target.log" 2>&1
  echo $? >"$out/$target.rc"
}

running=0
for target in "${targets[@]}"; do
  if ((running == 2)); then
    wait -n
    running=$((running - 1))
  fi
  runTarget "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  log=$out/$target.log
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
  seconds=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+ second' | grep -oE '[0-9]+')
  if [ "$(cat "$out/$target.rc")" = 0 ] && grep -q '^Done ' "$log"; then
    echo "fuzz $target: passed (${runs:-?} runs in ${seconds:-?} s)"
    grep '^outcomes:' "$log" | sed 's/^/  /'
  else
    echo "fuzz $target: failed (${runs:-?} runs; log $log)"
    grep -m1 -E 'property broken|ERROR: [A-Za-z]+Sanitizer|runtime error|ERROR: libFuzzer' "$log" |
      sed 's/^/  /' || tail -n1 "$log" | sed 's/^/  /'
    grep -m1 -E 'Test unit written to' "$log" | sed 's/^/  /'
    status=1
  fi
done
exit $status
