#!/usr/bin/env python3
"""The bindings give every status the text MERLOX_StatusText in merlox.h gives it.

Each side is asked, not read: the header's inline function compiled into a small
C program, the C# binding's StatusText.Of compiled into another, and the Python
package's status_text imported. All three answer for every status up to 20000 (every
Windows error number a driver passes on in practice) and a few wider ones, and must
answer alike: the same texts for the same statuses, "Windows error N" for the rest.

Usage: check_status_texts.py C_PROGRAM CSHARP_PROGRAM MONO PYTHON_PACKAGE_DIR
(CSHARP_PROGRAM "none" where Mono is missing: C# is then not asked.)
"""

from __future__ import annotations

import subprocess
import sys

STATUSES = list(range(20001)) + [0x12345, 0x7FFFFFFF, 0xFFFFFFFF]
# The header has its own text for at least its sixteen MERLOX_STATUS_* values: a
# header whose texts were all lost would otherwise agree with bindings that lost theirs.
OWN_TEXTS_AT_LEAST = 16


def answers(command: list[str]) -> dict[int, str]:
    stdin = "".join(f"{status}\n" for status in STATUSES)
    output = subprocess.run(command, input=stdin, capture_output=True, text=True, check=True).stdout
    result = {}
    for line in output.splitlines():
        status, text = line.split("\t", 1)
        result[int(status)] = text
    return result


def main() -> int:
    c_program, csharp_program, mono, package_dir = sys.argv[1:5]
    sys.path.insert(0, package_dir)
    from merlox._status import Status, status_text  # type: ignore

    header = answers([c_program])
    sides = {"Python": {status: status_text(status) for status in STATUSES}}
    if csharp_program != "none":
        sides["C#"] = answers([mono, csharp_program])
    errors = []
    own = [status for status, text in header.items() if text != f"Windows error {status}"]
    if len(own) < OWN_TEXTS_AT_LEAST:
        errors.append(f"merlox.h gives only {len(own)} statuses a text of their own")
    for side, texts in sides.items():
        for status in STATUSES:
            # The Python package's own timeout status is no status of the library.
            if side == "Python" and status == Status.TIMEOUT:
                continue
            if texts.get(status) != header.get(status):
                errors.append(f"{side}: {status} is \"{texts.get(status)}\", "
                              f"merlox.h says \"{header.get(status)}\"")
    if errors:
        print("The bindings' status texts differ from merlox.h's:\n  " + "\n  ".join(errors[:40]),
              file=sys.stderr)
        return 1
    print(f"status texts: {len(own)} texts of their own and \"Windows error N\" agree "
          f"for {len(STATUSES)} statuses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
