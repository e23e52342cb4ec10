#!/usr/bin/env bash
# Prints the architecture twice, as text: the include graph (each directory
# and the directories its sources include) read from the sources, and the
# target graph (each target and the targets it links) read from the build
# with cmake --graphviz. The build makes the second enforce the first: a
# layer sees only the headers of the layers it links.
#
#   scripts/graph.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

echo "== include graph (directory -> directories it includes)"
python3 scripts/include_graph.py .

echo
echo "== target graph (target -> targets it links; private: for its own sources only)"
[ -f "$build/CMakeCache.txt" ] || { echo "no configured build in $build (scripts/build.sh $build first)" >&2; exit 1; }
out="$build/graph"
mkdir -p "$out"
cat > "$build/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^test_;_bench$;_fuzz$;^gmock;^gtest")
OPTIONS
cmake -B "$build" --graphviz="$out/targets.dot" >/dev/null
python3 - "$out/targets.dot" <<'PY'
import re, sys, collections
names, edges = {}, collections.defaultdict(lambda: ([], []))
for line in open(sys.argv[1]):
    if m := re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"\\]+)', line):
        names[m[1]] = m[2]
    elif m := re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"(.*)', line):
        edges[m[1]][1 if 'dotted' in m[3] else 0].append(m[2])  # dotted: PRIVATE
for node in sorted(names, key=names.get):
    public, private = edges.get(node, ([], []))
    text = ' '.join(sorted(names[n] for n in public))
    if private:
        text += ' (private: ' + ' '.join(sorted(names[n] for n in private)) + ')'
    print(f'{names[node]} -> {text}'.rstrip())
PY
