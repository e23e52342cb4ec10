#!/usr/bin/env bash
# The main job: builds the project and runs the demo (a built-in sensor
# simulator streaming on loopback, the client turning it into frames, which
# are recorded and summarised).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the demo and what it links: the test command builds everything else.
HALVEX_TARGETS=halvex_demo scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
exec build/tools/halvex_demo "$@"
