"""The API documentation as a person sees it: /docs of the served project opened in headless
Chromium with no network but loopback (a network namespace of its own, see browse.py). Every
operation of the API must be on the rendered page, which needs Swagger UI's scripts served by
the app itself; /redoc must load nothing from elsewhere either. A screenshot of each template's
page is kept in SCRATCH/screenshots/ for a person to look at.
"""

import json
import re
import shutil
from pathlib import Path

from .common import fail, note, run, skip, text

DRIVER = Path(__file__).resolve().parent / "browse.py"
TIMEOUT = 300
# Where a page may load its scripts and styles from: the app itself.
EXTERNAL = re.compile(r"""(?:src|href)\s*=\s*["']((?:https?:)?//(?!127\.0\.0\.1|localhost)[^"']+)""")


def rendered_operations(dom):
    """(method, operation id) of every operation block Swagger UI rendered."""
    return set(re.findall(r'class="opblock opblock-([a-z]+)[^"]*" id="operations-[^"]*?-([^"-]+)"',
                          dom))


def check_docs(ctx):
    for program in ("chromium", "unshare"):
        if shutil.which(program) is None:
            skip(f"{program} is not installed (Debian: {'chromium' if program == 'chromium' else 'util-linux'}, "
                 "which scripts/deps.sh --test installs)")
    project = ctx.ws.generate()
    shots = ctx.ws.root.parent / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    screenshot = shots / f"{ctx.ws.template}-docs.png"
    screenshot.unlink(missing_ok=True)
    log = ctx.ws.path("docs-server.log")
    result = run(["unshare", "--net", "--", "/usr/bin/python3", DRIVER, project.root, log, screenshot],
                 project.root, ctx.venv.env(), timeout=TIMEOUT)
    output = text(result.stdout)
    if result.returncode != 0 and "unshare" in text(result.stderr):
        skip(f"cannot make a network namespace here: {text(result.stderr).strip()}")
    try:
        report = json.loads(output.strip().splitlines()[-1])
    except (ValueError, IndexError):
        fail(f"the browser run exited {result.returncode}:\n{output}{text(result.stderr)}")
    server_log = log.read_text(errors="replace") if log.exists() else ""
    if "error" in report:
        fail(f"{report['error']}:\n{server_log}")
    wanted = {(operation["method"], operation["operation_id"]) for operation in report["operations"]}
    shown = rendered_operations(report["dom"])
    missing = sorted(wanted - shown)
    external = sorted(set(EXTERNAL.findall(report["dom"])) | set(EXTERNAL.findall(report["redoc"])))
    if missing or report["status"] != 0:
        fail(f"/docs in Chromium with no network but loopback lists {len(wanted & shown)} of the "
             f"API's {len(wanted)} operations; missing {missing}; the page loads from elsewhere: "
             f"{external or 'nothing'} (Chromium exited {report['status']}; screenshot {screenshot})"
             f"\nrendered page:\n{report['dom'][:3000]}")
    if external:
        fail(f"/docs or /redoc loads from other hosts, which an offline network lacks: {external}")
    if not screenshot.is_file():
        fail(f"Chromium wrote no screenshot to {screenshot}:\n{report['browser'][-3000:]}")
    note(f"/docs in Chromium with no network but loopback lists all {len(wanted)} operations; "
         f"/redoc loads nothing from elsewhere; screenshot: {screenshot}")
