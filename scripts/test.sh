#!/usr/bin/env bash
# Installs what is missing, checks the tree's format, builds the native, sanitizer and Windows
# trees, runs every test in each (the Windows tests under Wine), then the short fuzz runs, prints
# one summary and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh || { echo "could not install the build dependencies"; exit 1; }

# The tree's format first: a drift fails the run (bash scripts/format.sh fixes it).
echo "=== format"
format_status=0
bash scripts/format.sh --check || format_status=1

presets=(linux linux-asan windows linux-release)
passed=0
failed=0
status=0
# The format check counts as one test.
if [ "$format_status" -eq 0 ]; then passed=1; else failed=1; status=1; fi

for preset in "${presets[@]}"; do
  echo "=== $preset"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
    echo "$preset: build failed"
    status=1
    continue
  fi
  log="build/$preset/ctest.log"
  # Two tests at a time, one per core: every shared service is a fixture, one window at a time
  # holds the `desktop` lock and the load test runs alone.
  ctest --preset "$preset" --timeout 600 -j2 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    status=1
  fi
done

# Each fuzz target runs a fixed number of times from its seed corpus and counts as one test.
echo "=== fuzz"
mkdir -p build/fuzz
bash fuzz/run.sh short 2>&1 | tee build/fuzz/stage.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
fuzz_passed=$(grep -cE '^fuzz [a-z0-9_]+: passed' build/fuzz/stage.log 2>/dev/null)
fuzz_failed=$(grep -cE '^fuzz [a-z0-9_]+: failed' build/fuzz/stage.log 2>/dev/null)
passed=$((passed + ${fuzz_passed:-0}))
failed=$((failed + ${fuzz_failed:-0}))

echo
echo "total: $passed passed, $failed failed"
exit $status
