#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources of the layers
# free of the async runtime, as compiled in a configured build directory.
# Clang 14 cannot parse the runtime's coroutines with libstdc++ 12, so the
# layers on the runtime are left out; every finding is an error.
#
#   scripts/tidy.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build (scripts/build.sh $build first)" >&2; exit 1; }
targets="halvex_base halvex_log halvex_files halvex_udp halvex_frame halvex_recording halvex_peltra_contract
         halvex_peltra_dsp halvex_points halvex_capture halvex_rig_file"
mapfile -t files < <(python3 - "$build/compile_commands.json" "$PWD" $targets <<'PY'
import json, os, sys
commands, root, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    output = entry.get("output") or entry.get("command", "")
    # Sources of the tree only: the Cap'n Proto code generated into the build is not ours to tidy.
    if path.startswith(root + "/") and not path.startswith(os.path.realpath(os.path.dirname(commands)) + "/") \
            and any(f"CMakeFiles/{t}.dir/" in output for t in targets):
        print(path)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "no sources of the runtime-free layers in $build" >&2; exit 1; }
echo "clang-tidy on ${#files[@]} files"
# The build's flags are g++'s: clang is told to pass over the warnings it does not know.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' \
  --extra-arg=-Wno-unknown-warning-option
