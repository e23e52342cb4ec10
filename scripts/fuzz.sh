#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
# A build directory configured from another source directory cannot be reused.
if [ -f build-fuzz/CMakeCache.txt ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_BUILD_TYPE=Debug -DHALVEX_BUILD_FUZZ=ON -DHALVEX_BUILD_TESTS=OFF -DHALVEX_BUILD_BENCH=OFF \
  -DHALVEX_BUILD_TOOLS=OFF -DHALVEX_BUILD_PYTHON=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target halvex_fuzz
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
