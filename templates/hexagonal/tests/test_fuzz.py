"""Requests generated from the app's own OpenAPI schema, valid and invalid, for every
operation, sent to the app in process (no server), on a fresh database per operation.

Schemathesis (on Hypothesis) generates the requests and judges the responses; the test
sends them through FastAPI's own TestClient, so the app starts once per operation,
exactly as it does under a server, whatever schemathesis version is installed.
Every request carries a valid token unless the generated one sends an Authorization header
of its own, so the protected routes are reached past their 401. Every response must be no
5xx, carry a status code the schema documents and a body that matches the documented
schema, and after the run the list of items must still answer 200.
The default run is small and derandomised, so it is quick and repeatable;
FUZZ_EXAMPLES=1000 makes a long run (the CI workflow has a job for it).
"""

import os
from collections.abc import Callable, Iterator
from typing import Any, Protocol, cast

import pytest
import schemathesis
import schemathesis.checks
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, settings

from tests.conftest import build_app, make_settings, register

# schemathesis' check types are generic in some releases and not in others, which leaves
# them partly unknown to a type checker: the test holds the checks as plain callables.
Check = Callable[..., Any]
CHECK_MODULE: Any = schemathesis.checks


def registered_check(name: str) -> Check:
    """An OpenAPI check from schemathesis' registry, by name, on every 4.x release."""
    CHECK_MODULE.load_all_checks()
    for check in CHECK_MODULE.CHECKS.get_by_names([name]):
        if not isinstance(check, type):
            return cast(Check, check)
    raise LookupError(name)


not_a_server_error: Check = CHECK_MODULE.not_a_server_error
status_code_conformance = registered_check("status_code_conformance")
response_schema_conformance = registered_check("response_schema_conformance")

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "10"))
CHECKS: list[Check] = [not_a_server_error, status_code_conformance, response_schema_conformance]


class GeneratedCase(Protocol):
    """What the test uses of a schemathesis case (generic in some versions, not in others)."""

    def as_transport_kwargs(self, base_url: str | None = None) -> dict[str, Any]: ...

    def validate_response(self, response: Any, checks: list[Check] | None = None) -> None: ...


# What /openapi.json serves; building the app opens nothing.
schema = schemathesis.openapi.from_dict(build_app(make_settings(storage="memory")).openapi())


@pytest.fixture
def fuzz_client(database_url: str) -> Iterator[TestClient]:
    """A client on a fresh database for each operation's run, logged in as a user who owns
    item 1; when the run is over, the list of items must still answer, whatever the
    generated requests stored."""
    settings = make_settings(database_url=database_url, auto_migrate=False)
    with TestClient(build_app(settings)) as client:
        client.headers.update(register(client, "fuzz@example.com"))
        created = client.post("/items", json={"name": "fuzzed", "price": "1.00"})
        assert created.status_code == 201, created.text
        yield client
        listed = client.get("/items", params={"limit": 100})
    assert listed.status_code == 200, listed.text


def send(client: TestClient, case: GeneratedCase) -> Any:
    """Sends the generated request through the client; returns the client's response.
    The client's own Authorization header goes along unless the case sends one."""
    request = case.as_transport_kwargs(base_url=str(client.base_url))
    method, url = request["method"], request["url"]
    params, headers = request.get("params"), dict(request.get("headers") or {})
    if "json" in request:
        return client.request(method, url, params=params, headers=headers, json=request["json"])
    data = request.get("data")
    if isinstance(data, dict):
        # A form (the login's): the client encodes it.
        form = cast(dict[str, Any], data)
        return client.request(method, url, params=params, headers=headers, data=form)
    return client.request(method, url, params=params, headers=headers, content=data)


TestFunction = Callable[[TestClient, GeneratedCase], None]
# schemathesis leaves the type of its decorator unannotated; this is what it does.
parametrize = cast(Callable[[TestFunction], TestFunction], cast(Any, schema).parametrize())


@parametrize
@settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    # Every health check that is not deprecated (the type checker sees the metaclass).
    suppress_health_check=cast(list[HealthCheck], list(HealthCheck)),
)
def test_generated_requests_get_documented_answers(
    fuzz_client: TestClient, case: GeneratedCase
) -> None:
    case.validate_response(send(fuzz_client, case), checks=CHECKS)


# What the fuzzing found, each pinned by a plain test.


def test_undecodable_body_is_a_documented_400(fuzz_client: TestClient) -> None:
    """A body that is not UTF-8 got FastAPI's 400, which the schema did not list."""
    response = fuzz_client.post(
        "/items",
        content=b'{"name": "\xff\xfe", "price": 1}',
        headers={"content-type": "application/json"},
    )
    assert response.status_code == 400
    documented = fuzz_client.get("/openapi.json").json()["paths"]["/items"]["post"]["responses"]
    assert "400" in documented
    assert [item["name"] for item in fuzz_client.get("/items").json()["items"]] == ["fuzzed"]
