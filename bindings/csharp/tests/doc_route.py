"""Runs the command lines of docs/csharp.md exactly as the page writes them, read from
the page, so that the page and the packages cannot drift apart.

A block of commands is the fenced block right after a line
`<!-- csharp-route: NAME -->`; each of its lines runs with bash, in order, in a fresh
folder that holds the package in `feed/` (where the page tells the reader to put it)
and every `X.cs` the commands name, taken from the page's C# block that begins with
`// X.cs`. With --expect, the last command's output must be the block marked
`<!-- csharp-route: NAME -->` for that name, line for line.

Usage: doc_route.py <doc> <route> <work folder> <package.nupkg>
                    [--expect <route of the output>] [--installed <path>...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

MARKER = re.compile(r"^<!-- csharp-route: (.+) -->$")
FENCE = re.compile(r"^```(\S*)$")


def fenced_blocks(doc: Path) -> List[tuple[str, str, List[str]]]:
    """(route name or "", language, lines) of every fenced block of the page."""
    blocks = []
    lines = doc.read_text(encoding="utf-8").splitlines()
    route = ""
    index = 0
    while index < len(lines):
        marker = MARKER.match(lines[index])
        opening = FENCE.match(lines[index])
        if marker:
            route = marker.group(1)
        elif opening:
            body = []
            index += 1
            while index < len(lines) and lines[index] != "```":
                body.append(lines[index])
                index += 1
            blocks.append((route, opening.group(1), body))
            route = ""
        elif lines[index].strip():
            route = ""
        index += 1
    return blocks


def route_block(blocks: List[tuple[str, str, List[str]]], name: str) -> List[str]:
    found = [body for route, _, body in blocks if route == name]
    if len(found) != 1:
        raise SystemExit(f"the page has {len(found)} blocks marked csharp-route: {name}")
    return found[0]


def sources(blocks: List[tuple[str, str, List[str]]], commands: List[str]) -> Dict[str, str]:
    """The C# files the commands name, from the page's blocks that say their name."""
    wanted = set(re.findall(r"\b(\w+\.cs)\b", "\n".join(commands)))
    files = {}
    for _, language, body in blocks:
        if language == "csharp" and body and body[0].startswith("// "):
            name = body[0][3:].split(":")[0]
            if name in wanted:
                files[name] = "\n".join(body) + "\n"
    missing = wanted - set(files)
    if missing:
        raise SystemExit(f"the page has no C# block for {sorted(missing)}")
    return files


def run(doc: Path, route: str, work: Path, package: Path, expect: str = "",
        installed: List[str] = []) -> None:
    blocks = fenced_blocks(doc)
    commands = route_block(blocks, route)
    shutil.rmtree(work, ignore_errors=True)
    (work / "feed").mkdir(parents=True)
    shutil.copy(package, work / "feed")
    for name, text in sources(blocks, commands).items():
        (work / name).write_text(text, encoding="utf-8")
    # The reader's own environment, but nuget's cache and settings in the folder and
    # no simulator chosen outside the page.
    env = {key: value for key, value in os.environ.items() if key != "MERLOX_SIMULATOR"}
    env["HOME"] = str(work)
    output = ""
    for command in commands:
        print("$ " + command, flush=True)
        result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + command], cwd=work,
                                env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=120)
        sys.stdout.write(result.stdout + result.stderr)
        if result.returncode != 0:
            raise SystemExit(f"exit status {result.returncode}: {command}")
        output = result.stdout
    if expect:
        wanted = route_block(blocks, expect)
        if output.splitlines() != wanted:
            raise SystemExit("the last command printed\n" + output + "instead of\n" +
                             "\n".join(wanted))
    for path in installed:
        if not (work / path).is_file():
            raise SystemExit(f"{path} was not installed")
    print(f"{doc.name}, {route}: ok")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("doc", type=Path)
    parser.add_argument("route")
    parser.add_argument("work", type=Path)
    parser.add_argument("package", type=Path)
    parser.add_argument("--expect", default="")
    parser.add_argument("--installed", nargs="*", default=[])
    args = parser.parse_args()
    run(args.doc, args.route, args.work.resolve(), args.package.resolve(), args.expect,
        args.installed)


if __name__ == "__main__":
    main()
