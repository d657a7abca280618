#!/usr/bin/python3
"""Writes lowest.txt: the templates' dependencies as a user's resolver picks them with
`--resolution lowest-direct` on Python 3.11, every declared floor with today's releases of what
the floors pull in. The checks' own tools (tools.in) keep the current set's versions.

usage: lowest.py [UV]   (default: the uv of the current set's venv, else uv on PATH)

Run it after refresh.py current, then the templates label, and commit the new file.
"""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import refresh

HERE = Path(__file__).resolve().parent
VENV_UV = HERE.parents[2] / "build" / "template-env" / "current" / "venv" / "bin" / "uv"


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def main(argv):
    uv = argv[0] if argv else (str(VENV_UV) if VENV_UV.exists() else shutil.which("uv"))
    if not uv:
        sys.exit("no uv: pass its path, or build the current set's venv first")
    current = {}
    for line in (HERE / "current.txt").read_text().splitlines():
        name, _, version = line.split("#", 1)[0].strip().partition("==")
        if name:
            current[canonical(name)] = version
    tools = [line.split("#", 1)[0].strip() for line in (HERE / "tools.in").read_text().splitlines()]
    with tempfile.TemporaryDirectory() as scratch:
        requirements = Path(scratch) / "requirements.in"
        requirements.write_text("\n".join(refresh.wanted()) + "\n")
        pinned_tools = Path(scratch) / "tools.txt"
        pinned_tools.write_text("".join(f"{tool}=={current[canonical(tool)]}\n"
                                        for tool in tools if tool))
        result = subprocess.run(
            [uv, "pip", "compile", "--quiet", "--no-header", "--no-annotate", "--no-config",
             "--resolution", "lowest-direct", "--python-version", "3.11",
             "--python-platform", "x86_64-unknown-linux-gnu", "-c", pinned_tools, requirements],
            check=True, capture_output=True, text=True)
    pins = [line for line in result.stdout.splitlines() if line and not line.startswith("#")]
    lines = ["# The lowest version set of the template checks (every declared floor, as",
             "# --resolution lowest-direct on Python 3.11 picks it), written by lowest.py."]
    (HERE / "lowest.txt").write_text("\n".join(lines + pins) + "\n")
    print(f"lowest.txt: {len(pins)} packages")


if __name__ == "__main__":
    main(sys.argv[1:])
