"""The README's install routes, run as written from a freshly generated project.

The pip route is the shell block that makes .venv with `python3 -m venv`; the uv route is the
block that runs `uv sync`. Every command line of the block runs in the project directory with
only Debian's python3 (and uv from the current set's venv) on PATH, except the line that serves
the project, which is started as a server and asked the service questions. The pip route's
suite line must be there but runs only in the uv route: pip installs the current set, whose
suite run is a check of its own, while uv installs the versions uv.lock pins.
"""

import importlib.metadata
import re
import shlex

from .common import clean_env, fail, last_line, note, run, text
from .env import canonical, constraints_file, pins
from .server import Server, check_items, check_service

BLOCK = re.compile(r"^```(?:sh|bash|shell|console)\n(.*?)^```", re.M | re.S)
INSTALL_TIMEOUT = 900


def route_block(readme, trigger):
    blocks = [block for block in BLOCK.findall(readme) if trigger in block]
    if not blocks:
        fail(f"README.md has no shell block with `{trigger}`")
    return blocks[0]


def command_lines(block):
    """The block's command lines as written, less prompts, comments and the generating steps."""
    lines = []
    for line in block.splitlines():
        line = line.strip().removeprefix("$ ")
        words = shlex.split(line, comments=True)
        if words and words[0] not in ("cd", "tesvo"):
            lines.append(line)
    return lines


def readme_env(ctx):
    # pip takes the current set from its wheels, without the index (see VersionSet.wheelhouse).
    return clean_env(PATH=f"/usr/bin:/bin:{ctx.venv.bin}", HOME=ctx.ws.path("home"),
                     PIP_CACHE_DIR=ctx.venv.pip_cache, PIP_CONSTRAINT=constraints_file("current"),
                     PIP_NO_INDEX=1, PIP_FIND_LINKS=ctx.venv.wheelhouse,
                     UV_CACHE_DIR=ctx.venv.root / "uv-cache", UV_PYTHON="/usr/bin/python3",
                     UV_PYTHON_DOWNLOADS="never", UV_NO_PROGRESS=1,
                     HYPOTHESIS_STORAGE_DIRECTORY=ctx.venv.home / "hypothesis")


def follow(ctx, project, block, what, run_tests):
    """Runs BLOCK's lines; a line that runs the suite only when RUN_TESTS, else it is only
    required to be there."""
    env = readme_env(ctx)
    ctx.ws.path("home").mkdir(exist_ok=True)
    served = tested = False
    for line in command_lines(block):
        if "uvicorn" in line:
            words = shlex.split(line, comments=True)
            with Server(words, project.root, env, ctx.ws.path("server.log")) as server:
                if check_service(server):
                    check_items(server)
            served = True
            continue
        if "pytest" in line and not (run_tests(project) if callable(run_tests) else run_tests):
            note(f"{what}: `{line}` is there (the suite on these versions is the set's own check)")
            tested = True
            continue
        result = run(["bash", "-c", line], cwd=project.root, env=env, timeout=INSTALL_TIMEOUT)
        output = text(result.stdout + result.stderr)
        if result.returncode != 0:
            fail(f"{what}: `{line}` exited {result.returncode}:\n{output[-6000:]}")
        note(f"{what}: `{line}`" + (f": {last_line(output)}" if "pytest" in line else ""))
        tested |= "pytest" in line
    if not (tested and served):
        fail(f"README's {what} block must both test and serve the project")


def differs_from_current(project):
    """Whether the project's .venv (as uv sync made it) holds any version the current set
    does not pin; the project itself aside."""
    site = sorted((project.root / ".venv").glob("lib/python3*/site-packages"))
    installed = {canonical(dist.metadata["Name"]): dist.version
                 for dist in importlib.metadata.distributions(path=[str(p) for p in site])}
    if not installed:
        fail("uv sync left no packages in .venv to compare with the current set")
    installed.pop(canonical(project.pyproject["project"]["name"]), None)
    wanted = pins("current")
    other = sorted(f"{name} {version}" for name, version in installed.items()
                   if wanted.get(name) != version)
    if other:
        note(f"uv.lock installs versions the current set does not pin: {', '.join(other)}")
    return bool(other)


def check_readme_pip(ctx):
    project = ctx.ws.generate()
    block = route_block((project.root / "README.md").read_text(), "python3 -m venv")
    # pip installs exactly the current set here, on which the suite check runs the suite.
    follow(ctx, project, block, "pip route", run_tests=False)


def check_readme_uv(ctx):
    """uv sync from the committed uv.lock, which it must leave unchanged."""
    project = ctx.ws.generate()
    block = route_block((project.root / "README.md").read_text(), "uv sync")
    lock = (project.root / "uv.lock").read_bytes()
    # uv installs what uv.lock pins, which may differ from both sets: the suite runs on it,
    # unless those are the current set's versions, whose suite is a check of its own.
    follow(ctx, project, block, "uv route", run_tests=differs_from_current)
    if (project.root / "uv.lock").read_bytes() != lock:
        fail("the uv route rewrote uv.lock: the committed lock is not current")
    note("uv.lock unchanged: the committed lock is current")
