#!/usr/bin/env bash
# Formats every C++ file of the tree with the repository's .clang-format (Debian 12's
# clang-format 14). With --check it changes nothing and fails when a file differs, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is missing (bash scripts/deps.sh installs it)"
  exit 1
fi
mapfile -t files < <(git ls-files '*.h' '*.cpp')

if [ "${1:-}" != "--check" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
drift=$(clang-format --dry-run "${files[@]}" 2>&1 | grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' |
  cut -d: -f1 | sort -u || true)
if [ -n "$drift" ]; then
  echo "format: these files differ from .clang-format (bash scripts/format.sh fixes them):"
  echo "$drift" | sed 's/^/  /'
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
