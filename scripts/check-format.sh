#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the tree differs from what the
# root .clang-format makes of it. Mend with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null 2>&1 || bash scripts/install-deps.sh test
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if git ls-files -z '*.cpp' '*.hpp' |
    xargs -0 -r -P "$(nproc)" -n 32 clang-format --dry-run -Werror 2>"$out"; then
  echo "format: every C++ file as .clang-format says"
  exit 0
fi
echo "not formatted as .clang-format says (clang-format -i them):" >&2
sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' "$out" | sort -u >&2
exit 1
