#!/usr/bin/env python3
"""Prints "<key>  <source>" for each product source named on the command line.

The key is what clang-tidy's findings on that source can depend on: the source's text,
the text of every header of the tree that it includes (directly or through other
headers; includes are written from the top of the tree, "core/...", "ui/..."), the
checks (.clang-tidy), the build files that give the compile flags, and clang-tidy's own
version. scripts/tidy.sh skips a source whose key it recorded as clean.
"""
import hashlib
import pathlib
import re
import subprocess
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)


def read(path):
    return path.read_bytes() if path.is_file() else b""


def common_part():
    h = hashlib.sha1()
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=False).stdout
    h.update(version)
    h.update(read(TOP / ".clang-tidy"))
    build_files = subprocess.run(["git", "-C", str(TOP), "ls-files", "CMakeLists.txt", "*/CMakeLists.txt", "cmake/"],
                                 capture_output=True, check=True, text=True).stdout.split()
    # The list of timing-sensitive tests only labels tests: no compile flag comes from it.
    for rel in sorted(f for f in build_files if f != "cmake/TimingSensitive.cmake"):
        h.update(rel.encode() + b"\0")
        h.update(read(TOP / rel))
    return h.hexdigest()


includes_of = {}


def tree_includes(rel):
    """The tree's headers that `rel` includes, directly or not (itself excluded)."""
    seen = set()
    todo = [rel]
    while todo:
        f = todo.pop()
        if f not in includes_of:
            includes_of[f] = [m.decode() for m in INCLUDE.findall(read(TOP / f)) if (TOP / m.decode()).is_file()]
        for inc in includes_of[f]:
            if inc not in seen and inc != rel:
                seen.add(inc)
                todo.append(inc)
    return sorted(seen)


def main():
    common = common_part()
    for rel in sys.argv[1:]:
        h = hashlib.sha1(common.encode())
        for f in [rel] + tree_includes(rel):
            h.update(f.encode() + b"\0")
            h.update(read(TOP / f))
        print(f"{h.hexdigest()}  {rel}")


if __name__ == "__main__":
    main()
