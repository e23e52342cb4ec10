#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
cmake --build build-fuzz -j "$(nproc)"
for exe in build-fuzz/*_fuzz; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue  # not the corpus directories
  name=$(basename "$exe")
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name (${seconds}s)"
  "$exe" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 2
done
