"""pyright, the checker most editors run, on a generated project with the project's own
configuration ([tool.pyright] in pyproject.toml, strict), against a version set's packages.

pyright comes from the npm registry, pinned, installed once into ROOT/pyright (beside the venvs)
by the first check that needs it; the others wait for it.
"""

import fcntl
import json
import shutil

from .common import clean_env, fail, note, run, skip, text

VERSION = "1.1.414"
INSTALL_TIMEOUT = 600


def installed(root):
    """The pyright program under ROOT/pyright, installed with npm unless it is there already."""
    home = root / "pyright"
    home.mkdir(parents=True, exist_ok=True)
    program = home / "node_modules" / ".bin" / "pyright"
    stamp = home / "stamp"
    with open(home / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.is_file() and stamp.read_text() == VERSION and program.exists():
            return program
        npm = shutil.which("npm")
        if npm is None or shutil.which("node") is None:
            skip("node and npm are not installed (Debian: nodejs, npm; scripts/deps.sh --test)")
        stamp.unlink(missing_ok=True)
        result = run([npm, "install", "--no-audit", "--no-fund", "--no-save", "--prefix", home,
                      f"pyright@{VERSION}"], cwd=home, env=clean_env(), timeout=INSTALL_TIMEOUT)
        if result.returncode != 0:
            output = text(result.stdout + result.stderr)
            if "ENOTFOUND" in output or "EAI_AGAIN" in output or "ECONNREFUSED" in output:
                skip(f"cannot reach the npm registry for pyright {VERSION}:\n{output[-2000:]}")
            fail(f"npm install pyright@{VERSION} failed:\n{output[-4000:]}")
        stamp.write_text(VERSION)
        return program


def check_pyright(ctx):
    project = ctx.ws.generate()
    config = project.pyproject.get("tool", {}).get("pyright", {})
    if config.get("typeCheckingMode") != "strict":
        fail("pyproject.toml has no [tool.pyright] with typeCheckingMode = \"strict\", which "
             f"editors would use: {config or 'no [tool.pyright] at all'}")
    program = installed(ctx.venv.root)
    result = run([program, "--outputjson", "--pythonpath", ctx.venv.python], project.root,
                 ctx.venv.env(), timeout=300)
    output = text(result.stdout)
    try:
        report = json.loads(output)
    except ValueError:
        fail(f"pyright exited {result.returncode} without a report:\n{output}{text(result.stderr)}")
    summary = report["summary"]
    problems = [diagnostic for diagnostic in report["generalDiagnostics"]
                if diagnostic["severity"] in ("error", "warning")]
    if problems or summary["errorCount"] or summary["warningCount"]:
        shown = "\n".join(
            f"{item['file'].removeprefix(str(project.root) + '/')}:"
            f"{item['range']['start']['line'] + 1}: {item['severity']}: {item['message']}"
            for item in problems[:40])
        fail(f"pyright {VERSION}: {summary['errorCount']} errors, {summary['warningCount']} "
             f"warnings on the {ctx.venv.name} set:\n{shown}")
    note(f"pyright {VERSION} (strict, the project's configuration): 0 errors, 0 warnings in "
         f"{summary['filesAnalyzed']} files on the {ctx.venv.name} set")
