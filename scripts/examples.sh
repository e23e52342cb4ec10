#!/usr/bin/env bash
# Uses halvex as a new user would: a plain configure, build and install with
# no pybind11 to be found, then the examples built against the install (a
# find_package consumer project and a pkg-config Makefile) and run: the C
# live client against the sensor simulator inside a private network
# namespace, the C++ and Python programs on a recording.
# Needs the main build (build/tools) and, for the Python example, halvex_api
# installed in .venv (scripts/test.sh does both first).
set -euo pipefail
cd "$(dirname "$0")/.."
# The library's build tree sits beside build/, at the same depth, so that
# the compiler cache serves it from the main build's objects.
out="$PWD/build-user"
prefix="$out/prefix"
rm -rf "$out"
mkdir -p "$out"

echo "-- configure without pybind11"
cmake -S . -B "$out" -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" > "$out/configure.log"
grep -F "halvex: pybind11 not found" "$out/configure.log"
cmake --build "$out" --target halvex
cmake --install "$out" > /dev/null
test -f "$prefix/share/halvex/schema/halvex_frame.capnp"

echo "-- examples with find_package(halvex)"
cmake -S examples -B "$out/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$out/examples"
echo "-- examples with pkg-config"
pkgconfig_dir=$(dirname "$(find "$prefix" -name halvex.pc)")
mkdir -p "$out/pkgconfig"
PKG_CONFIG_PATH="$pkgconfig_dir" make -s -C "$out/pkgconfig" -f "$PWD/examples/Makefile" VPATH="$PWD/examples"

echo "-- C live client (CMake build, then pkg-config build) against the simulator"
libdir=$(dirname "$pkgconfig_dir")
for client in "$out/examples/live_client" "$out/pkgconfig/live_client"; do
  LD_LIBRARY_PATH="$libdir" scripts/netns.sh bash -c '
    build/tools/peltra_simulator --group 224.0.0.0:5678 --duration 20 > /dev/null 2>&1 &
    sim=$!
    "$1" 224.0.0.0 5678 127.0.0.1 3 15
    status=$?
    kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
    exit $status' bash "$client"
done

echo "-- C++ and Python programs on a recording"
build/tools/halvex_demo --duration 1.5 --record 3 --output "$out/recording" > /dev/null
recording=$(ls "$out"/recording/*.hlvx | head -n 1)
"$out/examples/playback_stats" "$recording"
.venv/bin/python examples/playback_numpy.py "$recording"
