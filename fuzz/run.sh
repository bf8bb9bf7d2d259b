#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, each on its checked-in corpus.
set -euo pipefail
build=${1:-build-test}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
ran=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$here/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== $name ($seconds s)"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 "$work"; then
    status=1
  fi
  rm -rf "$work"
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi
exit $status
