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
              with each fsync slowed down so that the workers' start-ups overlap

The routes come from the project's own OpenAPI schema: every GET without parameters in its
path, and, where the project has them, the item routes (create, read, list, delete).
"""

import contextlib
import http.client
import json
import re
import shutil
import socket
import threading
import time
from pathlib import Path

from .common import fail, note, run, skip, text
from .pg import Cluster, free_port
from .server import Server

HERE = Path(__file__).resolve().parent
WRK_SCRIPT = HERE / "load.lua"
CONNECTIONS = 64
WRK_THREADS = 2
SECONDS = 2
# A request unanswered this long counts as a stall: well below the pools' 30 s timeout, and
# long enough for a machine busy with other checks (the load checks take turns, see
# tests/templates.cmake, but the rest of the label runs beside them).
WRK_TIMEOUT = "15s"
UNAVAILABLE = {"detail": "Database unavailable"}
TOO_LARGE = {"detail": "Request body too large"}
DEFAULT_LIMIT = 1_048_576
BIG_BODY = 64 * 1024 * 1024
# What three refused 64 MiB bodies may add to the server's resident memory.
MEMORY_SLACK = 32 * 1024 * 1024
WORKERS = 4
WORKER_STARTS = 6
# Each fsync of the starting workers waits this long (strace's fault injection), so that their
# start-ups overlap as they do on a busy machine: migrations that do not wait for each other
# then collide in about half the starts, where on an idle machine they collide in one of ten.
FSYNC_DELAY_US = 100_000
START_TIMEOUT = 60
RECOVERY_TIMEOUT = 30


def wrk_binary():
    path = shutil.which("wrk")
    if path is None:
        skip("wrk is not installed (Debian: wrk, which scripts/deps.sh --test installs)")
    return path


def drive(server, path, mode="get", expected=(200,), seconds=SECONDS, what=None):
    """wrk on PATH with CONNECTIONS connections for SECONDS: the statuses must all be among
    EXPECTED, no socket may fail or time out, and at least one request per connection must
    complete (a server that stalls completes a handful). Returns wrk's figures."""
    what = what or f"{mode.upper() if mode != 'get' else 'GET'} {path}"
    command = [wrk_binary(), f"-t{WRK_THREADS}", f"-c{CONNECTIONS}", f"-d{seconds}s",
               "--timeout", WRK_TIMEOUT, "-s", WRK_SCRIPT, f"http://127.0.0.1:{server.port}{path}",
               "--", mode]
    result = run(command, cwd=WRK_SCRIPT.parent, timeout=seconds + 60)
    output = text(result.stdout + result.stderr)
    found = re.search(r"^RESULT (\{.*\})$", output, re.MULTILINE)
    if result.returncode != 0 or not found:
        fail(f"wrk on {what} exited {result.returncode}:\n{output}")
    figures = json.loads(found.group(1))
    statuses = {int(status): count for status, count in figures["statuses"].items()}
    figures["statuses"] = statuses
    errors = {kind: figures[kind] for kind in ("connect", "read", "write", "timeout") if figures[kind]}
    rate = figures["requests"] / (figures["duration_us"] / 1e6)
    summary = (f"{what}: {figures['requests']} requests, {rate:.0f}/s, "
               f"p99 {figures['p99_us'] / 1000:.1f} ms, statuses {dict(sorted(statuses.items()))}")
    if set(statuses) - set(expected) or errors or figures["requests"] < CONNECTIONS:
        fail(f"under {CONNECTIONS} connections, {summary}; socket errors {errors or 'none'} "
             f"(expected only {list(expected)}, no socket errors, at least {CONNECTIONS} "
             f"requests)\nserver log:\n{server.log()[-4000:]}")
    note(summary)
    return figures


def plain_get_paths(openapi):
    """The GET routes that need nothing in their path, and not the documentation."""
    return [path for path, operations in openapi["paths"].items()
            if "get" in operations and "{" not in path]


def all_items(server):
    items = []
    while True:
        page = server.expect("GET", f"/items?offset={len(items)}&limit=100", 200)
        items += page
        if len(page) < 100:
            return items


def check_routes(server, where):
    """Every route under load; for the item routes, the stored items must add up afterwards."""
    openapi = server.expect("GET", "/openapi.json", 200)
    has_items = "/items" in openapi["paths"]
    if has_items:
        figures = drive(server, "/items", mode="create", expected=(201,), what="POST /items")
        created = figures["created"]
        drive(server, f"/items/{created[0]}", what="GET /items/{id}")
        drive(server, "/items?limit=100", what="GET /items?limit=100")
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
        if project.uses_database and server.expect("GET", "/items", 200) != []:
            fail("a fresh database with four workers lists items")
        time.sleep(0.5)  # a worker that fails late stops the parent
        if server.process.poll() is not None or "failed" in server.log().lower():
            fail(f"uvicorn --workers {WORKERS} did not keep running:\n{server.log()}")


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
        for leftover in project.root.glob("app.db*"):
            leftover.unlink()
        start_workers(ctx, project, f"workers-{attempt}.log", slow_fsync=True)
    note(f"uvicorn --workers {WORKERS} started every worker {WORKER_STARTS} times out of "
         f"{WORKER_STARTS} on a fresh ./app.db")


# --- outage ----------------------------------------------------------------

def expect_unavailable(server, method, path, body=None):
    status, data, content_type = raw_request(server.port, method, path, body)
    try:
        decoded = json.loads(data)
    except ValueError:
        decoded = text(data)
    if (status, decoded) != (503, UNAVAILABLE) or content_type != "application/json":
        fail(f"{method} {path} with the database down: {status} {content_type} {text(data)[:300]!r}, "
             f"expected 503 application/json {json.dumps(UNAVAILABLE)}\n"
             f"server log:\n{server.log()[-3000:]}")


def raw_request(port, method, path, body=None):
    payload = json.dumps(body).encode() if body is not None else None
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        connection.request(method, path, body=payload,
                           headers={"Content-Type": "application/json"} if payload else {})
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
            item = server.expect("POST", "/items", 201, {"name": "kept", "price": "2.50"})
            cluster.halt()
            note("stopped PostgreSQL while serving")
            for method, path, body in (("GET", "/items", None), ("GET", f"/items/{item['id']}", None),
                                       ("POST", "/items", {"name": "new", "price": "1.00"}),
                                       ("DELETE", f"/items/{item['id']}", None),
                                       ("GET", "/health/ready", None)):
                expect_unavailable(server, method, path, body)
            if server.expect("GET", "/health", 200) != {"status": "ok"}:
                fail("GET /health with the database down does not answer {\"status\": \"ok\"}")
            note("with the database down: every database route and /health/ready answer 503 "
                 f"{json.dumps(UNAVAILABLE)}, /health 200")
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

def send_body(port, path, size, chunked, results, index=0):
    """POSTs SIZE bytes to PATH, with a Content-Length or chunked, reading the answer while it
    sends (a server may answer and close before the body is all sent). Stores (status, body)."""
    head = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/json"]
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
    """Default settings; the body route is the one operation with a request body (POST
    /items), else any path (the limit comes before routing)."""
    project = ctx.ws.generate()
    with serve(ctx, project, "body.log") as server:
        openapi = server.expect("GET", "/openapi.json", 200)
        bodied = [path for path, operations in openapi["paths"].items()
                  if any("requestBody" in operation for operation in operations.values())]
        path = bodied[0] if bodied else "/health"
        modes = [False, True] if bodied else [False]
        for chunked in modes:
            how = "chunked" if chunked else "with a Content-Length"
            for size, refused in ((DEFAULT_LIMIT, False), (DEFAULT_LIMIT + 1, True)):
                results = [None]
                send_body(server.port, path, size, chunked, results)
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
                                                            modes[-1], results, index))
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
