"""The README's install routes, and its authentication example, run as written from a freshly
generated project.

The pip route is the shell block that makes .venv with `python3 -m venv`; the uv route is the
block that runs `uv sync`. Every command line of the block runs in the project directory with
only Debian's python3 (and uv from the current set's venv) on PATH, except the line that serves
the project, which is started as a server and asked the service questions. The pip route's
suite line must be there but runs only in the uv route: pip installs the current set, whose
suite run is a check of its own, while uv installs the versions uv.lock pins.

The curl route is the first shell block of the README's "## Authentication" section: with the
project served as its README says (uvicorn on 127.0.0.1:8000, no configuration), the block runs
with bash, as a whole, from an empty directory. That happens in a network namespace of its own
(unshare --net, only loopback), so port 8000 is free and nothing else is reached. Its output
must show the sign-up, /users/me answering the same user, and the item made with the token.
"""

import importlib.metadata
import json
import re
import shlex
import shutil

from .common import clean_env, fail, last_line, note, run, skip, text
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
                     UV_CACHE_DIR=ctx.venv.uv_cache, UV_PYTHON="/usr/bin/python3",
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


AUTH_SECTION = re.compile(r"^## Authentication\n(.*?)(?=^## |\Z)", re.M | re.S)
SH_BLOCK = re.compile(r"^```sh\n(.*?)^```", re.M | re.S)
CURL_TIMEOUT = 180
# Runs inside the namespace: loopback up, the project served on port 8000 in its directory, the
# README's block run from an empty one; the block's status goes to the file named last.
CURL_DRIVER = r"""
set -u
project=$1 fresh=$2 block=$3 log=$4 status=$5
ip link set lo up || exit 90
cd "$project" || exit 91
uvicorn app.main:app --host 127.0.0.1 --port 8000 >"$log" 2>&1 </dev/null &
server=$!
up=
for _ in $(seq 600); do
  curl -s -o /dev/null http://127.0.0.1:8000/health && { up=1; break; }
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$up" ]; then
  cd "$fresh" && bash "$block" </dev/null 2>&1
  echo $? >"$status"
fi
kill "$server" 2>/dev/null
wait "$server"
[ -n "$up" ] || exit 92
"""


def has_auth_section(readme):
    return AUTH_SECTION.search(readme) is not None


def auth_block(readme):
    section = AUTH_SECTION.search(readme)
    if section is None:
        fail("README.md has no \"## Authentication\" section")
    block = SH_BLOCK.search(section.group(1))
    if block is None:
        fail("the README's \"## Authentication\" section has no ```sh block")
    return block.group(1)


def json_values(output):
    """The JSON values OUTPUT holds one after another (curl -s ends none with a newline); None
    when anything else is in it."""
    decoder = json.JSONDecoder()
    values, at = [], 0
    while True:
        while at < len(output) and output[at].isspace():
            at += 1
        if at == len(output):
            return values
        try:
            value, at = decoder.raw_decode(output, at)
        except ValueError:
            return None
        values.append(value)


def check_readme_curl(ctx):
    for program in ("unshare", "curl", "ip"):
        if shutil.which(program) is None:
            skip(f"{program} is not installed (Debian: util-linux, curl, iproute2, which "
                 "scripts/deps.sh --test installs)")
    project = ctx.ws.generate()
    block = auth_block((project.root / "README.md").read_text())
    script = ctx.ws.path("readme-auth.sh")
    script.write_text(block)
    driver = ctx.ws.path("curl-driver.sh")
    driver.write_text(CURL_DRIVER)
    fresh = ctx.ws.path("fresh")
    fresh.mkdir()
    log, status_file = ctx.ws.path("readme-server.log"), ctx.ws.path("readme-status")
    result = run(["unshare", "--net", "--", "bash", driver, project.root, fresh, script, log,
                  status_file], ctx.ws.root, ctx.venv.env(), timeout=CURL_TIMEOUT)
    output = text(result.stdout + result.stderr)
    server_log = log.read_text(errors="replace") if log.exists() else ""
    if result.returncode != 0 and "unshare" in text(result.stderr):
        skip(f"cannot make a network namespace here: {text(result.stderr).strip()}")
    if result.returncode == 92 or not status_file.exists():
        fail(f"the project did not serve on 127.0.0.1:8000 (exit {result.returncode}):\n"
             f"{output}\nserver log:\n{server_log[-3000:]}")
    shown = f"the README's authentication block printed:\n{output}\nserver log:\n{server_log[-3000:]}"
    status = status_file.read_text().strip()
    if status != "0":
        fail(f"the README's authentication block exited {status}; {shown}")
    values = json_values(output)
    if values is None or len(values) != 3 or not all(isinstance(v, dict) for v in values):
        fail(f"expected three JSON objects (the sign-up, /users/me, the item); {shown}")
    user, me, item = values
    if user.get("email") != "ada@example.com" or not isinstance(user.get("id"), int) or me != user:
        fail(f"the sign-up and /users/me must both answer ada@example.com with one id; {shown}")
    wanted = {"name": "Lamp", "price": "12.50", "owner_id": user["id"]}
    if {key: item.get(key) for key in wanted} != wanted:
        fail(f"the item must be {wanted}; {shown}")
    note(f"the README's authentication block, run as written against the served project: "
         f"signed up ada@example.com (id {user['id']}), /users/me the same, Lamp at 12.50 owned "
         "by that id")
