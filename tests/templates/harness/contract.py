"""The served contract: a generated project under uvicorn, as users serve it, held to the same
rules in every template.

  load        on SQLite with no configuration: every route under wrk, 64 keep-alive
              connections for a few seconds each: no 5xx, no socket error or timeout, every
              connection answered; the listing afterwards holds every created item
  pg-load     the same on PostgreSQL, then four workers starting on a fresh database
  outage      a PostgreSQL cluster of the check's own, stopped while serving: 503 with one JSON
              body on every database route (also under load), /health 200; start-up in the
              outage exits with one line, password masked; after a restart service resumes
  body-limit  bodies over the default limit (1 MiB), by Content-Length and chunked: 413 with a
              JSON body; three 64 MiB bodies at once leave the server's memory as it was
  workers     `uvicorn --workers 4` on a fresh ./app.db starts every worker, several times over,
              with each fsync slowed down so that the workers' start-ups overlap; where the
              project has users, a token one worker issued is accepted on many fresh
              connections (every worker signs with the one key file they made, mode 0600)

The routes come from the project's own OpenAPI schema: every GET without parameters in its
path, and, where the project has them, the item routes (create, read, list, update, delete).
Where the project has users (/auth/token in its schema), each server start signs up a user of
its own and logs in, and every request carries its token (Authorization: Bearer).
"""

import contextlib
import http.client
import json
import re
import shutil
import socket
import stat
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .common import fail, note, run, skip, text
from .pg import Cluster, free_port
from .server import PASSWORD, Server, decoded, listed_items

HERE = Path(__file__).resolve().parent
WRK_SCRIPT = HERE / "load.lua"
CONNECTIONS = 64
WRK_THREADS = 2
SECONDS = 2
SLOW_FACTOR = 4
# A request unanswered this long counts as a stall: well below the pools' 30 s timeout, and
# long enough for a machine busy with other checks (the load checks take turns, see
# tests/templates.cmake, but the rest of the label runs beside them).
WRK_TIMEOUT_S = 15
WRK_TIMEOUT = f"{WRK_TIMEOUT_S}s"
UNAVAILABLE = {"detail": "Database unavailable"}
TOO_LARGE = {"detail": "Request body too large"}
DEFAULT_LIMIT = 1_048_576
BIG_BODY = 64 * 1024 * 1024
# What three refused 64 MiB bodies may add to the server's resident memory.
MEMORY_SLACK = 32 * 1024 * 1024
WORKERS = 4
WORKER_STARTS = 4
# Each fsync of the starting workers waits this long (strace's fault injection), so that their
# start-ups overlap as they do on a busy machine: migrations that do not wait for each other
# then collide in about half the starts, where on an idle machine they collide in one of ten.
FSYNC_DELAY_US = 100_000
START_TIMEOUT = 60
RECOVERY_TIMEOUT = 30
# Requests on a connection each, sent together to four workers: every worker takes some.
FRESH_CONNECTIONS = 32
# Where the project keeps its generated signing key with no configuration.
KEY_FILE = ".secret_key"


def wrk_binary():
    path = shutil.which("wrk")
    if path is None:
        skip("wrk is not installed (Debian: wrk, which scripts/deps.sh --test installs)")
    return path


def drive(server, path, mode="get", expected=(200,), seconds=SECONDS, what=None, extra=()):
    """wrk on PATH with CONNECTIONS connections for SECONDS: the statuses must all be among
    EXPECTED, no socket may fail or time out, and at least one request per connection must
    complete (a server that stalls completes a handful). A run that is only short of that
    count, on a machine busy with other work, is run once more for SLOW_FACTOR times as long,
    which a stalled server fails again. Returns wrk's figures."""
    what = what or f"{mode.upper() if mode != 'get' else 'GET'} {path}"
    figures, summary = wrk_run(server, path, mode, seconds, what, extra)
    bad = set(figures["statuses"]) - set(expected) or socket_errors(figures)
    if not bad and figures["requests"] < CONNECTIONS:
        note(f"{summary}: fewer than {CONNECTIONS}, again for {seconds * SLOW_FACTOR} s")
        settle(server)
        figures, summary = wrk_run(server, path, mode, seconds * SLOW_FACTOR, what, extra)
    errors = socket_errors(figures)
    if set(figures["statuses"]) - set(expected) or errors or figures["requests"] < CONNECTIONS:
        fail(f"under {CONNECTIONS} connections, {summary}; socket errors {errors or 'none'} "
             f"(expected only {list(expected)}, no socket errors, at least {CONNECTIONS} "
             f"requests)\nserver log:\n{server.log()[-4000:]}")
    note(summary)
    settle(server)
    return figures


def socket_errors(figures):
    return {kind: figures[kind] for kind in ("connect", "read", "write", "timeout") if figures[kind]}


def wrk_run(server, path, mode, seconds, what, extra):
    """One wrk run; its figures, and a line that sums them up."""
    command = [wrk_binary(), f"-t{WRK_THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s",
               "--timeout", WRK_TIMEOUT, "-s", WRK_SCRIPT]
    if server.token:
        command += ["-H", f"Authorization: Bearer {server.token}"]
    command += [f"http://127.0.0.1:{server.port}{path}", "--", mode, *extra]
    result = run(command, cwd=WRK_SCRIPT.parent, timeout=seconds + 60)
    output = text(result.stdout + result.stderr)
    found = re.search(r"^RESULT (\{.*\})$", output, re.MULTILINE)
    if result.returncode != 0 or not found:
        fail(f"wrk on {what} exited {result.returncode}:\n{output}")
    figures = json.loads(found.group(1))
    statuses = {int(status): count for status, count in figures["statuses"].items()}
    figures["statuses"] = statuses
    rate = figures["requests"] / (figures["duration_us"] / 1e6)
    summary = (f"{what}: {figures['requests']} requests, {rate:.0f}/s, "
               f"p99 {figures['p99_us'] / 1000:.1f} ms, statuses {dict(sorted(statuses.items()))}")
    return figures, summary


def settle(server, quiet=0.5, longest=WRK_TIMEOUT_S):
    """Waits until the server has answered what wrk left in flight: when wrk stops, up to a
    request per connection is still queued in the server, and on a busy machine the next
    run's first answers would wait behind them. Quiet means no new access-log line for
    QUIET seconds."""
    deadline = time.monotonic() + longest
    seen, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        answered = server.log().count(" HTTP/1.1\" ")
        if answered != seen:
            seen, since = answered, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)


def plain_get_paths(openapi):
    """The GET routes that need nothing in their path, and not the documentation."""
    return [path for path, operations in openapi["paths"].items()
            if "get" in operations and "{" not in path]


def all_items(server):
    items = []
    while True:
        page = listed_items(server.expect("GET", f"/items?offset={len(items)}&limit=100", 200))
        items += page
        if len(page) < 100:
            return items


def item_path(openapi, method):
    """The schema's /items/{...} path when it has METHOD, else None."""
    for path, operations in openapi["paths"].items():
        if re.fullmatch(r"/items/\{[^/}]+\}", path) and method in operations:
            return path
    return None


def check_routes(server, where):
    """Every route under load; for the item routes, the stored items must add up afterwards."""
    openapi = server.expect("GET", "/openapi.json", 200)
    if server.log_in():
        note(f"signed up and logged in as {server.user['email']}: every request carries the token")
    has_items = "/items" in openapi["paths"]
    if has_items:
        figures = drive(server, "/items", mode="create", expected=(201,), what="POST /items")
        created = figures["created"]
        drive(server, f"/items/{created[0]}", what="GET /items/{id}")
        drive(server, "/items?limit=100", what="GET /items?limit=100")
        if item_path(openapi, "patch"):
            targets = created[:CONNECTIONS]
            drive(server, f"/items/{targets[0]}", mode="update", what="PATCH /items/{id}",
                  extra=("", ",".join(map(str, targets)), str(WRK_THREADS)))
            updated = server.expect("GET", f"/items/{targets[0]}", 200)
            if not str(updated.get("description")).startswith("load update"):
                fail(f"after the PATCH load GET /items/{targets[0]} answers {updated}, which "
                     "no PATCH sent")
    for path in plain_get_paths(openapi):
        drive(server, path)
    if has_items:
        drive(server, "/items", mode="churn", expected=(201, 204),
              what="POST /items + DELETE /items/{id}")
        listed = [item["id"] for item in all_items(server)]
        missing = sorted(set(created) - set(listed))
        if missing or len(set(listed)) != len(listed):
            fail(f"after the load on {where} the listing ({len(listed)} items) lacks "
                 f"{len(missing)} of the {len(created)} items created under load: {missing[:20]}")
        note(f"the listing holds every one of the {len(created)} items created under load")
    return has_items


def serve(ctx, project, log_name, *options, **env):
    return Server(["uvicorn", "app.main:app", *options], project.root, ctx.venv.env(**env),
                  ctx.ws.path(log_name))


def check_load(ctx):
    project = ctx.ws.generate()
    with serve(ctx, project, "load.log") as server:
        check_routes(server, "SQLite")


def wait_started(server, count):
    """Waits until COUNT workers have started; fails when the server exits first."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if server.process.poll() is not None:
            fail(f"uvicorn --workers {count} exited {server.process.returncode}:\n{server.log()}")
        if server.log().count("Application startup complete") >= count:
            return
        time.sleep(0.1)
    fail(f"{count} workers did not start within {START_TIMEOUT} s:\n{server.log()}")


def start_workers(ctx, project, log_name, slow_fsync=False, **env):
    command = ["uvicorn", "app.main:app", "--workers", str(WORKERS)]
    if slow_fsync:
        strace = shutil.which("strace")
        if strace is None:
            skip("strace is not installed (Debian: strace, which scripts/deps.sh --test installs)")
        command = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                   "-e", f"inject=fsync,fdatasync:delay_enter={FSYNC_DELAY_US}", *command]
    with Server(command, project.root, ctx.venv.env(**env), ctx.ws.path(log_name)) as server:
        wait_started(server, WORKERS)
        if project.uses_database and listed_items(server.expect("GET", "/items", 200)) != []:
            fail("a fresh database with four workers lists items")
        if server.log_in():
            check_token_on_every_worker(server)
        time.sleep(0.5)  # a worker that fails late stops the parent
        if server.process.poll() is not None or "failed" in server.log().lower():
            fail(f"uvicorn --workers {WORKERS} did not keep running:\n{server.log()}")


def check_token_on_every_worker(server):
    """The login's token on FRESH_CONNECTIONS connections at once, which the workers share out:
    every one must accept it, so every worker signs with the same key."""
    with ThreadPoolExecutor(FRESH_CONNECTIONS) as pool:
        answers = list(pool.map(lambda _: server.request("GET", "/users/me"),
                                range(FRESH_CONNECTIONS)))
    refused = [(status, decoded(data)) for status, data in answers
               if (status, decoded(data)) != (200, server.user)]
    if refused:
        fail(f"{len(refused)} of {FRESH_CONNECTIONS} fresh connections to {WORKERS} workers refused "
             f"the token one of them issued: {refused[:3]}\nserver log:\n{server.log()[-3000:]}")


def check_key_file(project):
    """The key the workers made: one file, mode 0600, no temporary file left beside it."""
    key_file = project.root / KEY_FILE
    found = sorted(path.name for path in project.root.glob(f"{KEY_FILE}*"))
    if found != [KEY_FILE]:
        fail(f"the workers left {found} in the project, expected {KEY_FILE} alone")
    mode = stat.S_IMODE(key_file.stat().st_mode)
    if mode != 0o600:
        fail(f"{KEY_FILE} has mode {mode:04o}, expected 0600")


def check_pg_load(ctx):
    cluster = Cluster(ctx.pg_state).load()
    project = ctx.ws.generate()
    name = f"{ctx.ws.template}_{ctx.venv.name}_load"
    with cluster.database(name) as database, \
         serve(ctx, project, "load.log", DATABASE_URL=cluster.url(database)) as server:
        check_routes(server, "PostgreSQL")
    with cluster.database(f"{name}_workers") as database:
        start_workers(ctx, project, "workers.log", DATABASE_URL=cluster.url(database))
    note(f"{WORKERS} workers started on a fresh PostgreSQL database")


def check_workers(ctx):
    project = ctx.ws.generate()
    for attempt in range(1, WORKER_STARTS + 1):
        # A fresh database and, where the project makes one, a fresh key file: the workers
        # race to create both.
        for leftover in [*project.root.glob("app.db*"), *project.root.glob(f"{KEY_FILE}*")]:
            leftover.unlink()
        start_workers(ctx, project, f"workers-{attempt}.log", slow_fsync=True)
        if (project.root / KEY_FILE).exists():
            check_key_file(project)
    note(f"uvicorn --workers {WORKERS} started every worker {WORKER_STARTS} times out of "
         f"{WORKER_STARTS} on a fresh ./app.db")
    if (project.root / KEY_FILE).exists():
        note(f"each time a token from one worker was accepted on {FRESH_CONNECTIONS} fresh "
             f"connections, and the workers made one {KEY_FILE} of mode 0600")


# --- outage ----------------------------------------------------------------

def expect_unavailable(server, method, path, body=None, form=False):
    headers = server.auth_headers()
    status, data, content_type = raw_request(server.port, method, path, body, headers, form)
    if (status, decoded(data)) != (503, UNAVAILABLE) or content_type != "application/json":
        fail(f"{method} {path} with the database down: {status} {content_type} {text(data)[:300]!r}, "
             f"expected 503 application/json {json.dumps(UNAVAILABLE)}\n"
             f"server log:\n{server.log()[-3000:]}")


def raw_request(port, method, path, body=None, headers=None, form=False):
    """One request with BODY as JSON (as a form when FORM); status, body and content type."""
    headers = dict(headers or {})
    payload = None
    if body is not None and form:
        payload = urllib.parse.urlencode(body).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    elif body is not None:
        payload = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        connection.request(method, path, body=payload, headers=headers)
        response = connection.getresponse()
        return response.status, response.read(), response.getheader("content-type")
    finally:
        connection.close()


def check_start_in_outage(ctx, project, cluster):
    password = "s3cret-outage"
    url = f"postgresql+psycopg://app:{password}@127.0.0.1:{cluster.port}/outage"
    port = free_port()
    result = run(["uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", port], project.root,
                 ctx.venv.env(DATABASE_URL=url, AUTO_MIGRATE="true"), timeout=START_TIMEOUT)
    output = text(result.stdout + result.stderr)
    lines = [line for line in output.splitlines() if "Database unreachable: " in line]
    if (result.returncode == 0 or len(lines) != 1 or f"app:***@127.0.0.1:{cluster.port}" not in lines[0]
            or password in output or "Traceback" in output):
        fail(f"start-up with the database down: exit {result.returncode}, expected non-zero and "
             f"one line 'Database unreachable: <url, password masked>', no traceback:\n{output[-4000:]}")
    note(f"start-up with the database down: exit {result.returncode}, one line: {lines[0].strip()}")


def check_outage(ctx):
    project = ctx.ws.generate()
    cluster = Cluster(ctx.ws.path("pg-state"))
    cluster.start()
    cluster.load()
    try:
        with cluster.database("outage") as database, \
             serve(ctx, project, "outage.log", DATABASE_URL=cluster.url(database)) as server:
            # Logged in before the outage: with the token, the lookup of its user meets it too.
            users = server.log_in()
            item = server.expect("POST", "/items", 201, {"name": "kept", "price": "2.50"})
            cluster.halt()
            note("stopped PostgreSQL while serving")
            routes = [("GET", "/items", None), ("GET", f"/items/{item['id']}", None),
                      ("POST", "/items", {"name": "new", "price": "1.00"}),
                      ("DELETE", f"/items/{item['id']}", None), ("GET", "/health/ready", None)]
            if users:
                account = {"email": "down@example.com", "password": PASSWORD}
                routes += [("PATCH", f"/items/{item['id']}", {"price": "3.00"}),
                           ("GET", "/users/me", None), ("POST", "/users", account)]
            for method, path, body in routes:
                expect_unavailable(server, method, path, body)
            if users:
                expect_unavailable(server, "POST", "/auth/token",
                                   {"username": server.user["email"], "password": PASSWORD},
                                   form=True)
            if server.expect("GET", "/health", 200) != {"status": "ok"}:
                fail("GET /health with the database down does not answer {\"status\": \"ok\"}")
            note("with the database down: every database route and /health/ready answer 503 "
                 f"{json.dumps(UNAVAILABLE)}, /health 200"
                 + (" (sign-up, login and the token's user lookup included)" if users else ""))
            drive(server, "/items", expected=(503,), seconds=1, what="GET /items, database down")
            drive(server, "/health/ready", expected=(503,), seconds=1,
                  what="GET /health/ready, database down")
            check_start_in_outage(ctx, project, cluster)
            cluster.resume()
            deadline = time.monotonic() + RECOVERY_TIMEOUT
            while server.request("GET", "/health/ready")[0] != 200:
                if time.monotonic() > deadline:
                    fail(f"/health/ready not 200 within {RECOVERY_TIMEOUT} s of the database's "
                         f"return:\n{server.log()[-3000:]}")
                time.sleep(0.2)
            if server.expect("GET", f"/items/{item['id']}", 200) != item:
                fail("after the database came back the stored item differs")
            server.expect("POST", "/items", 201, {"name": "after", "price": "1.00"})
            note("PostgreSQL restarted: readiness 200 again, the item is there, writes work, "
                 "with no restart of the server")
    finally:
        cluster.stop(quiet=True)


# --- body limit ------------------------------------------------------------

def send_body(port, path, size, chunked, results, index=0, token=None):
    """POSTs SIZE bytes to PATH, with a Content-Length or chunked, reading the answer while it
    sends (a server may answer and close before the body is all sent). Stores (status, body)."""
    head = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/json"]
    if token:
        head.append(f"Authorization: Bearer {token}")
    head.append("Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}")
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def sender():
        piece = b"x" * 65536
        with contextlib.suppress(OSError):
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
            left = size
            while left:
                part = piece[:min(left, len(piece))]
                sock.sendall(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                left -= len(part)
            if chunked:
                sock.sendall(b"0\r\n\r\n")

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            got = sock.recv(65536)
            if not got:
                break
            data += got
        header, _, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^content-length:\s*(\d+)", header)
        while length and len(body) < int(length.group(1)):
            got = sock.recv(65536)
            if not got:
                break
            body += got
        status = int(header.split(b" ", 2)[1]) if header.startswith(b"HTTP/") else None
        results[index] = (status, body)
    except OSError as error:
        results[index] = (None, str(error).encode())
    finally:
        sock.close()
        thread.join(timeout=30)


def rss(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024


def check_body_limit(ctx):
    """Default settings; the body route is POST /items, else another POST with a request body,
    else any path (the limit comes before routing). Sent with the login's token, where the
    project has users, so that a body within the limit reaches the route's validation."""
    project = ctx.ws.generate()
    with serve(ctx, project, "body.log") as server:
        server.log_in()
        openapi = server.expect("GET", "/openapi.json", 200)
        bodied = [path for path, operations in openapi["paths"].items()
                  if "requestBody" in operations.get("post", {})]
        path = "/items" if "/items" in bodied else bodied[0] if bodied else "/health"
        modes = [False, True] if bodied else [False]
        for chunked in modes:
            how = "chunked" if chunked else "with a Content-Length"
            for size, refused in ((DEFAULT_LIMIT, False), (DEFAULT_LIMIT + 1, True)):
                results = [None]
                send_body(server.port, path, size, chunked, results, token=server.token)
                status, body = results[0]
                with contextlib.suppress(ValueError):
                    body = json.loads(body)
                if refused and (status, body) != (413, TOO_LARGE):
                    fail(f"POST {path}, {size} bytes {how}: {status} {body!r}, expected 413 "
                         f"{json.dumps(TOO_LARGE)}\nserver log:\n{server.log()[-3000:]}")
                if (not refused and status in (413, None)) or (status or 500) >= 500:
                    fail(f"POST {path}, {size} bytes {how} (the limit exactly): {status} {body!r}")
            note(f"POST {path} {how}: {DEFAULT_LIMIT} bytes not refused, one more byte: 413 "
                 f"{json.dumps(TOO_LARGE)}")
        before = rss(server.process.pid)
        results = [None] * 3
        senders = [threading.Thread(target=send_body, args=(server.port, path, BIG_BODY,
                                                            modes[-1], results, index, server.token))
                   for index in range(3)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(timeout=120)
        grown = rss(server.process.pid) - before
        if [status for status, _ in results] != [413] * 3 or grown > MEMORY_SLACK:
            fail(f"three {BIG_BODY >> 20} MiB bodies at once: statuses {[s for s, _ in results]}, "
                 f"the server grew by {grown >> 20} MiB (expected 413 each, at most "
                 f"{MEMORY_SLACK >> 20} MiB)")
        note(f"three {BIG_BODY >> 20} MiB bodies at once: 413 each, the server grew by "
             f"{grown / 2**20:.1f} MiB")
        server.expect("GET", "/health", 200)
