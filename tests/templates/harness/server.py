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
import urllib.parse
import uuid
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
# Bodies PATCH /items/{id} must refuse with a 4xx, changing nothing: (what, raw JSON body).
BAD_PATCHES = [
    ("a null name", b'{"name": null}'),
    ("a null price", b'{"price": null}'),
    ("a negative price", b'{"price": "-0.01"}'),
    ("a price with 3 decimal places", b'{"price": "1.001"}'),
    ("a price of NaN as text", b'{"price": "NaN"}'),
    ("an empty name", b'{"name": ""}'),
    ("a description of 1001 characters", json.dumps({"description": "d" * 1001}).encode()),
    ("malformed JSON", b'{"price": '),
    ("a body that is not an object", b'["price"]'),
]
# Bodies POST /users must refuse with a 4xx, making no user: (what, raw JSON body).
BAD_SIGN_UPS = [
    ("an email without @", b'{"email": "nobody.example.com", "password": "long enough"}'),
    ("an email of 255 characters",
     json.dumps({"email": f"{'a' * 64}@{'b' * 63}.{'c' * 63}.{'d' * 58}.com",
                 "password": "long enough"}).encode()),
    ("a password of 7 characters", b'{"email": "short@example.com", "password": "1234567"}'),
    ("a password of 129 characters",
     json.dumps({"email": "long@example.com", "password": "p" * 129}).encode()),
    ("no password", b'{"email": "none@example.com"}'),
    ("no email", b'{"password": "long enough"}'),
    ("a NUL in the email", b'{"email": "a\\u0000b@example.com", "password": "long enough"}'),
]
# The password of the user every served check signs up (with an email of its own per start).
PASSWORD = "correct-horse-battery"
NOT_AUTHENTICATED = {"detail": "Not authenticated"}
BAD_TOKEN = {"detail": "Could not validate credentials"}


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
        # Set by log_in(): sent as a Bearer token on every request from then on.
        self.token = None
        self.user = None
        self.last_headers = None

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

    def auth_headers(self, token=None):
        token = token or self.token
        return {"Authorization": f"Bearer {token}"} if token else {}

    def request(self, method, path, body=None, content_type="application/json", token=None,
                headers=None):
        """(status, body bytes) of one request; a JSON-able BODY is encoded, bytes sent as given.
        The token of log_in() goes with it, or TOKEN; HEADERS replace both when given."""
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        sent = dict(self.auth_headers(token) if headers is None else headers)
        if body is not None:
            sent["Content-Type"] = content_type
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            self.last_headers = response.headers
            return response.status, response.read()
        finally:
            connection.close()

    def expect(self, method, path, status, body=None, content_type="application/json",
               token=None, headers=None):
        """The decoded JSON answer to a request that must get STATUS."""
        got, data = self.request(method, path, body, content_type, token, headers)
        if got != status:
            fail(f"{method} {path}: status {got}, expected {status}: {text(data)[:500]}\n"
                 f"server log:\n{self.log()[-3000:]}")
        return json.loads(data) if data else None

    def has_auth(self):
        return "/auth/token" in self.expect("GET", "/openapi.json", 200)["paths"]

    def log_in(self):
        """Where the project has users: signs up a user of its own for this start and logs in,
        so that every later request carries its token. True when it did."""
        if self.token is not None:
            return True
        if not self.has_auth():
            return False
        email = f"served-{uuid.uuid4().hex[:12]}@example.com"
        self.user = self.expect("POST", "/users", 201, {"email": email, "password": PASSWORD})
        form = urllib.parse.urlencode({"username": email, "password": PASSWORD}).encode()
        login = self.expect("POST", "/auth/token", 200, form, "application/x-www-form-urlencoded")
        if login.get("token_type") != "bearer" or not login.get("access_token"):
            fail(f"POST /auth/token answered {login}, expected an access_token and "
                 "token_type \"bearer\"")
        self.token = login["access_token"]
        return True


def decoded(data):
    """A body as JSON, or as text when it is not JSON."""
    try:
        return json.loads(data) if data else None
    except ValueError:
        return text(data)


def listed_items(listing):
    """The items of a GET /items answer: a page {"items", "total", ...} or a bare list."""
    return listing["items"] if isinstance(listing, dict) else listing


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
    """An items round trip, then the bad-input table, which must change nothing. Where the
    project has users, the round trip runs as a signed-up user, and owners and tokens are
    checked too."""
    authenticated = server.log_in()
    if authenticated:
        check_protected(server)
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
    listing = server.expect("GET", "/items", 200)
    stored = listed_items(listing)
    if stored != [created, second]:
        fail(f"GET /items lists {stored}, expected the two created items in order")
    if isinstance(listing, dict) and (listing.get("total"), listing.get("offset")) != (2, 0):
        fail(f"GET /items answered {listing}: expected total 2, offset 0")
    if authenticated:
        if {created.get("owner_id"), second.get("owner_id")} != {server.user["id"]}:
            fail(f"items created by user {server.user['id']} name other owners: {created}, {second}")
        created = check_updates(server, created)
        second = server.expect("GET", f"/items/{second['id']}", 200)
    server.expect("DELETE", f"/items/{second['id']}", 204)
    server.expect("GET", f"/items/{second['id']}", 404)
    server.expect("DELETE", f"/items/{second['id']}", 404)
    note("items round trip: 201, 200, 409, list in order, 204, 404")
    check_bad_inputs(server, [created])


def check_protected(server):
    """/users/me with the login's token; without one, or with a bad one, every protected route
    answers 401 with WWW-Authenticate: Bearer."""
    if server.expect("GET", "/users/me", 200) != server.user:
        fail(f"GET /users/me does not answer the signed-up user {server.user}")
    forged = server.token.rpartition(".")[0] + ".c2lnbmF0dXJl"
    for method, path, body in (("GET", "/users/me", None), ("POST", "/items", {"name": "x", "price": 1}),
                               ("PATCH", "/items/1", {"price": 1}), ("DELETE", "/items/1", None)):
        for headers, expected in (({}, NOT_AUTHENTICATED),
                                  ({"Authorization": f"Bearer {forged}"}, BAD_TOKEN)):
            status, data = server.request(method, path, body, headers=headers)
            challenge = server.last_headers.get("www-authenticate")
            if (status, decoded(data), challenge) != (401, expected, "Bearer"):
                fail(f"{method} {path} with {'a forged token' if headers else 'no token'}: "
                     f"{status} {text(data)[:300]} (WWW-Authenticate: {challenge}), expected 401 "
                     f"{json.dumps(expected)} with WWW-Authenticate: Bearer")
    refused = {"detail": "Incorrect email or password"}
    for email, password in ((server.user["email"], PASSWORD + "!"), ("nobody@example.com", PASSWORD)):
        form = urllib.parse.urlencode({"username": email, "password": password}).encode()
        status, data = server.request("POST", "/auth/token", form, "application/x-www-form-urlencoded")
        challenge = server.last_headers.get("www-authenticate")
        if (status, decoded(data), challenge) != (401, refused, "Bearer"):
            fail(f"POST /auth/token as {email} with a wrong password: {status} {text(data)[:300]} "
                 f"(WWW-Authenticate: {challenge}), expected 401 {json.dumps(refused)} with "
                 "WWW-Authenticate: Bearer")
    note("GET /users/me answers the user; without a token or with a forged one every protected "
         "route answers 401 with WWW-Authenticate: Bearer; a wrong password and an unknown "
         "email the same 401")


def check_updates(server, item):
    """PATCH round trip on ITEM: what is sent changes, the rest stays; another user's PATCH and
    DELETE find nothing. Returns the item as it is afterwards."""
    patched = server.expect("PATCH", f"/items/{item['id']}", 200, {"price": "0.10"})
    if {**patched, "price": None} != {**item, "price": None} or Decimal(patched["price"]) != Decimal("0.10"):
        fail(f"PATCH /items/{item['id']} with a price answered {patched}, expected {item} "
             "with the price \"0.10\" and nothing else changed")
    cleared = server.expect("PATCH", f"/items/{item['id']}", 200, {"description": None})
    if cleared != {**patched, "description": None}:
        fail(f"PATCH with a null description answered {cleared}")
    if server.expect("PATCH", f"/items/{item['id']}", 200, {}) != cleared:
        fail("PATCH /items/{id} with {} changed the item")
    email = f"other-{uuid.uuid4().hex[:12]}@example.com"
    server.expect("POST", "/users", 201, {"email": email, "password": PASSWORD})
    form = urllib.parse.urlencode({"username": email, "password": PASSWORD}).encode()
    other = server.expect("POST", "/auth/token", 200, form, "application/x-www-form-urlencoded")
    for method, body in (("PATCH", {"name": "stolen"}), ("DELETE", None)):
        server.expect(method, f"/items/{item['id']}", 404, body, token=other["access_token"])
    if server.expect("GET", f"/items/{item['id']}", 200) != cleared:
        fail("another user's PATCH or DELETE changed the item")
    note("PATCH changes what is sent only (0.10 exact, null description clears, {} changes "
         "nothing); another user's PATCH and DELETE answer 404 and change nothing")
    return cleared


def check_bad_inputs(server, stored):
    bad = [("POST", "/items", what, body, content_type) for what, body, content_type in BAD_INPUTS]
    if server.token is not None:
        bad += [("PATCH", f"/items/{stored[0]['id']}", what, body, "application/json")
                for what, body in BAD_PATCHES]
        bad += [("POST", "/users", what, body, "application/json") for what, body in BAD_SIGN_UPS]
    for method, path, what, body, content_type in bad:
        status, data = server.request(method, path, body, content_type)
        if not 400 <= status < 500:
            fail(f"{method} {path} with {what}: status {status}, expected 4xx: {text(data)[:300]}\n"
                 f"server log:\n{server.log()[-3000:]}")
        json.loads(data)  # every error body encodes
    for path in BAD_READS:
        status, data = server.request("GET", path)
        if not 400 <= status < 500:
            fail(f"GET {path}: status {status}, expected 4xx: {text(data)[:300]}")
    listed = listed_items(server.expect("GET", "/items", 200))
    if listed != stored:
        fail(f"after the bad inputs GET /items lists {listed}, expected {stored}")
    note(f"{len(bad)} bad bodies and {len(BAD_READS)} bad reads each got a 4xx; "
         "GET /items still answers 200 with the stored items unchanged")
