#!/usr/bin/python3
"""Rewrites a pinned version set from what the templates ask for.

usage: refresh.py [current|floor]   (default: current)

Collects every runtime dependency and the dev group of templates/*/pyproject.toml plus tools.in, resolves
them with pip in a throwaway venv (no install), and writes <set>.txt with every package of the
result pinned. `current` takes today's newest releases; `floor` resolves under floor.in, the
versions Debian 13 ships. Run it, then the templates label, and commit the new file.
"""

import json
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEMPLATES = HERE.parents[2] / "templates"


def wanted():
    names = set()
    for pyproject in sorted(TEMPLATES.glob("*/pyproject.toml")):
        metadata = tomllib.loads(pyproject.read_text())
        names.update(metadata["project"]["dependencies"])
        names.update(metadata.get("dependency-groups", {}).get("dev", []))
    names.update(line.split("#", 1)[0].strip() for line in (HERE / "tools.in").read_text().splitlines())
    return sorted(name for name in names if name)


def resolve(set_name, requirements, scratch):
    venv = Path(scratch) / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)
    subprocess.run([venv / "bin/pip", "install", "-q", "--upgrade", "pip"], check=True)
    report = Path(scratch) / "report.json"
    command = [venv / "bin/pip", "install", "-q", "--dry-run", "--ignore-installed",
               "--report", report, *requirements]
    if set_name == "floor":
        command += ["-c", HERE / "floor.in"]
    subprocess.run(command, check=True)
    installed = json.loads(report.read_text())["install"]
    return sorted(((item["metadata"]["name"], item["metadata"]["version"]) for item in installed),
                  key=lambda pin: pin[0].lower())


def main(argv):
    set_name = argv[0] if argv else "current"
    if set_name not in ("current", "floor"):
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as scratch:
        pinned = resolve(set_name, wanted(), scratch)
    lines = [f"# The {set_name} version set of the template checks, written by refresh.py."]
    lines += [f"{name}=={version}" for name, version in pinned]
    (HERE / f"{set_name}.txt").write_text("\n".join(lines) + "\n")
    print(f"{set_name}.txt: {len(pinned)} packages")


if __name__ == "__main__":
    main(sys.argv[1:])
