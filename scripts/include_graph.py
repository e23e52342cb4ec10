"""Prints which directories the sources of each directory include.

A directory of the library is its layer (peltra's parts are one each); the
tests, tools, benchmarks and fuzz targets count as one node each. Only
includes of the project's own files count, and only across directories.

    python3 scripts/include_graph.py [source root]
"""
import collections
import pathlib
import re
import sys

NESTED = {"peltra"}  # directories whose subdirectories are layers of their own
WHOLE = {"tests", "tools", "bench", "fuzz", "examples"}
SKIP = {"build", ".venv", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def node(path: pathlib.PurePath) -> str:
    parts = path.parts
    if parts[0] == "include":
        return "include"  # the C ABI's public headers
    if parts[0] in NESTED and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def main() -> None:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    edges = collections.defaultdict(set)
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if path.suffix not in {".h", ".cpp", ".c"} or rel.parts[0].startswith(tuple(SKIP)):
            continue
        source = node(rel)
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if target.startswith("halvex/"):
                included = "include"
            elif target.startswith("frame/schema/") or (root / target).is_file():
                included = node(pathlib.PurePath(target))
            else:
                continue  # a system header or one beside the including file
            if included != source:
                edges[source].add(included)
            else:
                edges.setdefault(source, set())
    for source in sorted(edges, key=lambda n: (n in WHOLE, n)):
        print(f"{source} -> {' '.join(sorted(edges[source]))}".rstrip())


if __name__ == "__main__":
    main()
