#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine:
# missing Debian packages with apt-get, Python packages into .venv. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config git capnproto libcapnp-dev libasio-dev libfmt-dev
          nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
          iproute2 util-linux python3 python3-venv python3-dev libpcap-dev tcpdump libsleef-dev
          libusb-1.0-0)  # libusb: loaded by open3d, the independent reader of exported point clouds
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
if ! .venv/bin/python -c "import numpy, pybind11, pytest, scikit_build_core, distributed" 2>/dev/null; then
  echo "== installing Python packages into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q numpy pybind11 scikit-build-core pytest distributed  # distributed: the Dask example
fi
# The halvex package: pictures (matplotlib), LAS/LAZ export (laspy), type checks (mypy), and an
# independent reader of its PLY/PCD exports (open3d).
if ! .venv/bin/python -c "import matplotlib, laspy, lazrs, mypy, open3d" 2>/dev/null; then
  echo "== installing the halvex package's Python packages into .venv"
  .venv/bin/python -m pip install -q matplotlib "laspy[lazrs]" mypy open3d
fi
