"""A generated project served by uvicorn on a free loopback port, and what is asked of it."""

import contextlib
import ctypes
import http.client
import json
import os
import shlex
import signal
import subprocess
import time
from decimal import Decimal
from pathlib import Path

from .common import fail, note, text
from .pg import free_port

START_TIMEOUT = 60

# Bodies POST /items must refuse with a 4xx, storing nothing: (what, raw body, content type).
BAD_INPUTS = [
    ("a price of 1e400", b'{"name": "huge", "price": 1e400}', "application/json"),
    ("a price of \"1e400\"", b'{"name": "huge", "price": "1e400"}', "application/json"),
    ("a price of NaN as text", b'{"name": "nan", "price": "NaN"}', "application/json"),
    ("a bare NaN", b'{"name": "nan", "price": NaN}', "application/json"),
    ("a price of Infinity as text", b'{"name": "inf", "price": "Infinity"}', "application/json"),
    ("a negative price", b'{"name": "negative", "price": "-0.01"}', "application/json"),
    ("a price of 13 digits", b'{"name": "digits", "price": "12345678901.00"}', "application/json"),
    ("a price with 3 decimal places", b'{"name": "places", "price": "1.001"}', "application/json"),
    ("a name of 101 characters", json.dumps({"name": "n" * 101, "price": "1.00"}).encode(),
     "application/json"),
    ("an empty name", b'{"name": "", "price": "1.00"}', "application/json"),
    ("a NUL in the name", b'{"name": "a\\u0000b", "price": "1.00"}', "application/json"),
    ("a description of 1001 characters",
     json.dumps({"name": "long", "description": "d" * 1001, "price": "1.00"}).encode(),
     "application/json"),
    ("malformed JSON", b'{"name": "broken", "price": ', "application/json"),
    ("a body that is not an object", b'["name", "price"]', "application/json"),
    ("the wrong content type", b'{"name": "plain", "price": "1.00"}', "text/plain"),
    ("a form body", b"name=form&price=1.00", "application/x-www-form-urlencoded"),
    ("no price", b'{"name": "no price"}', "application/json"),
    ("no name", b'{"price": "1.00"}', "application/json"),
    ("an empty object", b"{}", "application/json"),
]
# Queries and paths the item routes must refuse with a 4xx.
BAD_READS = [
    "/items?limit=0", "/items?limit=101", "/items?offset=-1", "/items?offset=2147483648",
    "/items?limit=NaN", "/items/0", "/items/2147483648", "/items/1e400", "/items/abc",
]


def die_with_parent():
    # The server gets SIGKILL if the check dies first, whatever kills it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Server:
    """COMMAND (uvicorn ...) on a free loopback port, stopped with its whole process group."""

    def __init__(self, command, cwd, env, log_path):
        self.command, self.cwd, self.env, self.log_path = command, cwd, env, Path(log_path)
        self.process = None
        self.port = None

    def __enter__(self):
        for _attempt in range(5):
            self.port = free_port()
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [str(word) for word in self.command] + ["--host", "127.0.0.1", "--port", str(self.port)],
                    cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)
            try:
                if self._wait_ready():
                    note(f"{shlex.join(map(str, self.command))} answers on 127.0.0.1:{self.port}")
                    return self
            except BaseException:
                self.stop()  # __exit__ does not run when __enter__ fails
                raise
            output = self.log()
            self.stop()
            if "address already in use" not in output.lower():
                fail(f"the server did not come up:\n{output}")
        fail("no free port after 5 attempts")

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                self.request("GET", "/health")
                return True
            except OSError:
                time.sleep(0.1)
        fail(f"the server did not answer within {START_TIMEOUT} s:\n{self.log()}")

    def log(self):
        return text(self.log_path.read_bytes()) if self.log_path.exists() else ""

    def stop(self):
        if self.process is None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process = None

    def __exit__(self, *exc):
        self.stop()

    def request(self, method, path, body=None, content_type="application/json"):
        """(status, body bytes) of one request; a JSON-able BODY is encoded, bytes sent as given."""
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        headers = {"Content-Type": content_type} if body is not None else {}
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def expect(self, method, path, status, body=None, content_type="application/json"):
        """The decoded JSON answer to a request that must get STATUS."""
        got, data = self.request(method, path, body, content_type)
        if got != status:
            fail(f"{method} {path}: status {got}, expected {status}: {text(data)[:500]}\n"
                 f"server log:\n{self.log()[-3000:]}")
        return json.loads(data) if data else None


def check_service(server, title=None):
    """Health, readiness, documentation and schema; True when the project serves /items."""
    if server.expect("GET", "/health", 200) != {"status": "ok"}:
        fail("GET /health does not answer {\"status\": \"ok\"}")
    openapi = server.expect("GET", "/openapi.json", 200)
    if title is not None and openapi["info"]["title"] != title:
        fail(f"API title {openapi['info']['title']!r}, expected {title!r}")
    status, page = server.request("GET", "/docs")
    if status != 200 or b"swagger" not in page.lower():
        fail(f"GET /docs, which the README points to: status {status}")
    paths = openapi["paths"]
    ready = "/health/ready" in paths or "/items" in paths
    if ready and server.expect("GET", "/health/ready", 200) != {"status": "ok"}:
        fail("GET /health/ready does not answer {\"status\": \"ok\"}")
    note("/health, /health/ready, /docs and /openapi.json answer")
    return "/items" in paths


def check_items(server):
    """An items round trip, then the bad-input table, which must change nothing."""
    name = "  Widget \u00fc\u00df \U0001F600 "
    created = server.expect("POST", "/items", 201, {"name": name, "description": None, "price": "12.50"})
    if created.get("name") != name or not isinstance(created.get("id"), int):
        fail(f"POST /items answered {created}; the name must come back exactly as sent")
    if not isinstance(created.get("price"), str) or Decimal(created["price"]) != Decimal("12.50"):
        fail(f"price {created.get('price')!r}: expected the string \"12.50\"")
    second = server.expect("POST", "/items", 201, {"name": "gadget", "description": "d", "price": 0})
    if server.expect("GET", f"/items/{created['id']}", 200) != created:
        fail(f"GET /items/{created['id']} does not return the created item")
    server.expect("POST", "/items", 409, {"name": name, "price": "1.00"})
    stored = server.expect("GET", "/items", 200)
    if stored != [created, second]:
        fail(f"GET /items lists {stored}, expected the two created items in order")
    server.expect("DELETE", f"/items/{second['id']}", 204)
    server.expect("GET", f"/items/{second['id']}", 404)
    server.expect("DELETE", f"/items/{second['id']}", 404)
    note("items round trip: 201, 200, 409, list in order, 204, 404")
    check_bad_inputs(server, [created])


def check_bad_inputs(server, stored):
    for what, body, content_type in BAD_INPUTS:
        status, data = server.request("POST", "/items", body, content_type)
        if not 400 <= status < 500:
            fail(f"POST /items with {what}: status {status}, expected 4xx: {text(data)[:300]}\n"
                 f"server log:\n{server.log()[-3000:]}")
        json.loads(data)  # every error body encodes
    for path in BAD_READS:
        status, data = server.request("GET", path)
        if not 400 <= status < 500:
            fail(f"GET {path}: status {status}, expected 4xx: {text(data)[:300]}")
    listed = server.expect("GET", "/items", 200)
    if listed != stored:
        fail(f"after the bad inputs GET /items lists {listed}, expected {stored}")
    note(f"{len(BAD_INPUTS)} bad bodies and {len(BAD_READS)} bad reads each got a 4xx; "
         "GET /items still answers 200 with the stored items unchanged")
