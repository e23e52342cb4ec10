#!/usr/bin/env bash
# The main job: installs what it needs and the halvex package (which builds
# only the library and its Python modules), streams the sensor simulator on
# loopback, records a few seconds of it with `halvex record` (frames) and a raw
# capture (the datagrams), then runs `halvex info` and `halvex view` on the
# results and prints where they are. Multicast is pinned to 127.0.0.1 on both
# sides, so nothing leaves the machine.
#
#   scripts/run.sh [--duration SECONDS] [--speed FACTOR] [--port PORT] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/run.sh [--duration SECONDS] [--speed FACTOR] [--port PORT] [--out DIR]"
duration=5 speed=1 port=47700 out=out group=239.255.77.1 ramps=6144
while [ $# -gt 0 ]; do
  case "$1" in
    --duration|--speed|--port|--out)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; echo "$usage" >&2; exit 2; }
      case "$1" in
        --duration) duration=$2 ;; --speed) speed=$2 ;; --port) port=$2 ;; --out) out=$2 ;;
      esac
      shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
number='^[0-9]+([.][0-9]+)?$'
[[ $duration =~ $number ]] && awk "BEGIN { exit !($duration > 0) }" \
  || { echo "run.sh: --duration must be a number of seconds above 0, not '$duration'" >&2; exit 2; }
[[ $speed =~ $number ]] && awk "BEGIN { exit !($speed > 0) }" \
  || { echo "run.sh: --speed must be a factor above 0, not '$speed'" >&2; exit 2; }
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] \
  || { echo "run.sh: --port must be 1 to 65535, not '$port'" >&2; exit 2; }

scripts/setup.sh
echo "== installing the halvex package into .venv"
.venv/bin/python -m pip install -q --no-build-isolation .
halvex=.venv/bin/halvex

run_dir="$out/$(date +%Y%m%d-%H%M%S)"
suffix=1
while [ -e "$run_dir" ]; do run_dir="$out/$(date +%Y%m%d-%H%M%S)-$suffix"; suffix=$((suffix + 1)); done
mkdir -p "$run_dir"
frames="$run_dir/frames.hlvx" capture="$run_dir/stream.pcap" picture="$run_dir/frame.png"
config="$run_dir/sensor.json"
# What the capture is processed with: the stream's group, port and ramps per frame.
cat > "$config" <<EOF
{"receiver": {"multicast": {"bind_addr": "0.0.0.0:$port", "group_addr": "$group", "interface_addr": "127.0.0.1"},
              "peaks_per_frame": $ramps},
 "dsp": {"peaks_per_frame": $ramps}}
EOF

pids=()
stop_background() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_background EXIT

echo "== streaming the simulator on loopback ($group:$port via 127.0.0.1)"
# Outlasts the recording by a little, so the last recorded frame is complete.
"$halvex" simulate -q --group "$group" --port "$port" --interface 127.0.0.1 --speed "$speed" \
  --ramps-per-frame "$ramps" --duration "$(awk "BEGIN { print $duration + 3 }")" &
pids+=($!)

echo "== recording $duration s: frames and the raw stream"
"$halvex" record -q --group "$group" --port "$port" --interface 127.0.0.1 --ramps-per-frame "$ramps" \
  --duration "$duration" -o "$frames" --capture "$capture"
stop_background  # the simulator: its last seconds are no longer needed

echo "== halvex info"
"$halvex" info "$frames"
"$halvex" info "$capture" --config "$config"
echo "== halvex view"
"$halvex" view -q "$frames" -o "$picture"

echo
echo "output in $run_dir:"
echo "  frames:      $frames"
echo "  raw capture: $capture"
echo "  picture:     $picture"
echo "  config:      $config (the capture's sensor configuration)"
