#!/usr/bin/env bash
# The sensor client under hostile streams, about four minutes: 3 minutes of
# the simulated sensor at 1x with loss, duplicates, garbage and noise, then a
# flood at the highest rate loopback carries and the normal stream again.
# Checks flat memory, exact counters and the frame rate (tools/peltra_stress.cpp).
# Runs inside a private network namespace. Options are passed through, e.g.
#   scripts/stress.sh --duration 60 --flood 10
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target peltra_stress
exec scripts/netns.sh build/tools/peltra_stress "$@"
