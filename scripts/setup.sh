#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine: missing Debian
# packages with apt-get, Python packages into .venv. With --tests, also what
# the tests need (test frameworks, sanitizer and fuzzer runtimes, independent
# readers, type checker, linters). Idempotent.
#
#   scripts/setup.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
[ "${1:-}" = --tests ] && tests=1

# The library, its tools and the Python modules; libsleef: vector logarithms.
packages=(build-essential cmake ninja-build pkg-config git capnproto libcapnp-dev libasio-dev libfmt-dev
          nlohmann-json3-dev libpcap-dev libsleef-dev python3 python3-venv python3-dev)
python_packages=(numpy pybind11 scikit-build-core matplotlib)
python_modules="numpy, pybind11, scikit_build_core, matplotlib"
if [ "$tests" = 1 ]; then
  # libusb: loaded by open3d, the independent reader of exported point clouds.
  # clang-format-14, clang-tidy-14: the test command checks the code's format and runs the checks.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
             iproute2 util-linux tcpdump libusb-1.0-0)
  # chromium: the browser that opens Rerun's web viewer in the tests.
  packages+=(chromium)
  # distributed: the Dask example; laspy: LAS/LAZ export; mypy: type checks; ruff: the Python linter; the
  # ros, foxglove and rerun extras (rerun-sdk pinned as in pyproject.toml), and websockets and protobuf for
  # the independent Foxglove client; kiss-icp: the map extra's registration engine.
  python_packages+=(pytest distributed "laspy[lazrs]" mypy open3d ruff mcap mcap-ros2-support rosbags
                    foxglove-sdk "rerun-sdk==0.41.0" websockets protobuf
                    "kiss-icp==1.3.0")
  python_modules+=", pytest, distributed, laspy, lazrs, mypy, open3d, ruff, mcap, mcap_ros2, rosbags, foxglove"
  python_modules+=", rerun, websockets, google.protobuf, kiss_icp"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv"
  "$python" -m venv .venv
fi
if ! .venv/bin/python -c "import $python_modules" 2>/dev/null; then
  echo "== installing Python packages into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${python_packages[@]}"
fi
