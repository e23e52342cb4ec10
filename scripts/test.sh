#!/usr/bin/env bash
# Runs every test: C++ tests (plain and under ASan/UBSan; the frame hand-over
# also under TSan), the C ABI program,
# the Python package tests, the examples against a user's install, and short
# fuzzing runs. Network tests run inside a
# private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
# --stress: also run the (about four-minute) stress command at the end.
stress=0
for arg in "$@"; do
  [ "$arg" = --stress ] && stress=1
done
scripts/setup.sh --tests

echo "== format (.clang-format), Python lint (ruff)"
git ls-files '*.h' '*.cpp' '*.c' | xargs clang-format-14 --dry-run --Werror
.venv/bin/python -m ruff check python tests bench

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_WERROR=ON
echo "== clang-tidy (.clang-tidy) on the layers free of the async runtime"
scripts/tidy.sh build
echo "== C++ tests"
scripts/netns.sh ctest --test-dir build --output-on-failure -j 2 --timeout 300

echo "== C ABI: a C99 program against the installed headers"
rm -rf build/stage
cmake --install build --prefix build/stage >/dev/null
for src in tests/c/*.c; do
  [ -e "$src" ] || continue
  exe="build/stage/$(basename "${src%.c}")"
  cc -std=c99 -Wall -Werror -pedantic "$src" -Ibuild/stage/include -Lbuild/stage/lib -lhalvex -o "$exe"
  LD_LIBRARY_PATH=build/stage/lib scripts/netns.sh "$exe"
done

echo "== Python package"
.venv/bin/python -m pip install -q --no-build-isolation . >/dev/null
scripts/netns.sh .venv/bin/python -m pytest -q tests/python
echo "== halvex package: types (mypy --strict on the package, stubtest of its native module)"
(cd python && ../.venv/bin/python -m mypy --strict -p halvex)
MYPYPATH=python .venv/bin/python -m mypy.stubtest halvex._native --allowlist python/native/stubtest-allowlist.txt  # stubs from python/, module as installed

echo "== as a user: install without pybind11, examples against the install"
scripts/examples.sh

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
scripts/netns.sh ctest --preset asan

echo "== frame hand-overs (slots and queue), runtime and receiver under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target test_pipeline_handover test_frame_queue test_points_assembly test_runtime test_receiver_net -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/pipeline/test_pipeline_handover
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/frame/test_frame_queue
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/points/test_points_assembly --gtest_filter='LatestFrame.*'
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/runtime/test_runtime
TSAN_OPTIONS=halt_on_error=1 scripts/netns.sh build-tsan/tests/receiver/test_receiver_net

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzzing (short runs)"
  scripts/fuzz.sh 20
fi
if [ "$stress" = 1 ]; then
  echo "== stress: hostile streams into the sensor client"
  scripts/stress.sh
fi
echo "== all tests passed"
