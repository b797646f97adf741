#!/usr/bin/env python3
"""Writes every ":/..." resource path that the client's sources name.

usage: collect_resource_paths.py <client folder> <output file>

Test folders are skipped (they name missing pictures on purpose), and so
are comment lines; paths with a placeholder such as %1 are skipped, their
callers fill them in.
"""
import pathlib
import re
import sys

PATH = re.compile(r'":/([^"%\\]+)"')


def main():
    root = pathlib.Path(sys.argv[1])
    found = set()
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".cpp", ".h") or "tests" in source.parts:
            continue
        for line in source.read_text(encoding="utf-8", errors="replace").splitlines():
            if line.lstrip().startswith(("//", "*", "/*")):
                continue
            for match in PATH.finditer(line):
                if not match.group(1).endswith("/"):
                    found.add(":/" + match.group(1))
    pathlib.Path(sys.argv[2]).write_text("".join(p + "\n" for p in sorted(found)), encoding="utf-8")


if __name__ == "__main__":
    main()
