#!/usr/bin/env bash
# What publish's proof of stored contents costs. A repeat publish of an unchanged build finds
# every content already stored and re-hashes it (a damaged content is replaced), so it reads the
# build and the store once each. Printed against sha256sum over the same files in the same run,
# since absolute times drift on a shared machine. Hot page cache: both just written.
#   bash bench/publish_repeat.sh [MIRASK_RELEASE] [MIB] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/linux/release/mirask-release}
mib=${2:-512}
count=${3:-64}
[ -x "$tool" ] || { echo "no $tool: build the linux preset first"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
per=$((mib / count))
for i in $(seq 1 "$count"); do
  head -c "$((per * 1048576))" /dev/urandom >"$work/build/part$i.bin"
done

seconds() { # runs the command, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

"$tool" publish "$work/build" "$work/store" --version 1 >/dev/null
repeat=$(seconds "$tool" publish "$work/build" "$work/store" --version 2)
build_hash=$(seconds sha256sum "$work"/build/*)
both_hash=$(seconds sha256sum "$work"/build/* "$work"/store/files/*)

printf 'build: %d MiB in %d files, %d cores\n' "$mib" "$count" "$(nproc)"
printf 'repeat publish (hash the build, prove every stored content): %.2f s\n' "$repeat"
printf 'sha256sum of the build alone (the old repeat publish read this): %.2f s\n' "$build_hash"
printf 'sha256sum of the build and the store: %.2f s\n' "$both_hash"
printf 'ratio repeat publish / sha256sum of both: %.2f\n' "$(echo "$repeat / $both_hash" | bc -l)"
