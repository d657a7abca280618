"""Property-based fuzzing of the whole API from its own OpenAPI schema.

schemathesis reads /openapi.json and, for every operation, generates requests that
follow the schema and requests that break it (bodies, parameters, headers); they go to
the app in process, on a fresh database. No answer may be a 5xx, every status code and
body must be one the schema documents, and afterwards GET /items must still answer as
documented. This finds the faults nobody writes a test for, such as a price of 1e400.

The run is repeatable (derandomized, no example database) and short by default; set
FUZZ_EXAMPLES for a longer one: `FUZZ_EXAMPLES=1000 pytest tests/test_fuzz.py`.
Every fault it found has a plain test of its own in test_bad_input.py.
"""

# schemathesis is partly typed (its Case takes a type argument in some releases only), so
# pyright's rules on unknown types are off in this file alone.
# pyright: reportUnknownVariableType=false, reportUnknownMemberType=false
# pyright: reportUnknownParameterType=false, reportUnknownArgumentType=false

import gc
import os
import sys
from collections.abc import Iterator
from typing import Any

import pytest
import schemathesis
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from schemathesis import GenerationMode
from schemathesis.checks import CHECKS as REGISTRY
from schemathesis.checks import CheckFunction, load_all_checks, not_a_server_error
from starlette.types import ASGIApp, Receive, Scope, Send

from tests.conftest import log_in, make_app, make_settings


def registered_check(name: str) -> CheckFunction:
    """An OpenAPI check from schemathesis' registry, by name, on every 4.x release."""
    load_all_checks()
    for check in REGISTRY.get_by_names([name]):
        if not isinstance(check, type):
            return check
    raise LookupError(name)


status_code_conformance = registered_check("status_code_conformance")
response_schema_conformance = registered_check("response_schema_conformance")

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "25"))
CHECKS = [not_a_server_error, status_code_conformance, response_schema_conformance]

# Numbers at the ends of what JSON can carry, which random generation seldom draws: a
# float that overflows when scaled, integers past 64 bits.
EXTREME_NUMBERS = [sys.float_info.max, -sys.float_info.max, 1e308, 2**63, 2**64, -(2**63) - 1]

# Every operation of the app, read from its schema: a new route is fuzzed as soon as it
# exists. Building the app opens nothing, so this costs no database.
OPERATIONS = [
    (method.upper(), path)
    for path, operations in make_app(make_settings("sqlite://")).openapi()["paths"].items()
    for method in operations
]


@pytest.fixture
def collect_garbage_after() -> Iterator[None]:
    # Collected in the test's own teardown, where its warning filter still applies, rather
    # than in whichever test happens to run when the collector next comes round.
    yield
    gc.collect()


def as_started(client: TestClient) -> ASGIApp:
    """The app as the client started it, for schemathesis to call in process.

    Some schemathesis releases start an app afresh for every request, with no room for the
    state its lifespan makes; here lifespan events are answered at once, and each request
    gets the state of the lifespan the client ran.
    """

    async def started(scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            while (await receive())["type"] != "lifespan.shutdown":
                await send({"type": "lifespan.startup.complete"})
            await send({"type": "lifespan.shutdown.complete"})
            return
        await client.app({**scope, "state": dict(client.app_state)}, receive, send)

    return started


def with_an_extreme_number(case: Any) -> st.SearchStrategy[Any]:
    """The case with one number of its JSON body, if it has any, set to an extreme."""
    body = case.body
    if not isinstance(body, dict):
        return st.just(case)
    numbers = [
        key
        for key, value in body.items()
        if isinstance(value, int | float) and not isinstance(value, bool)
    ]
    if not numbers:
        return st.just(case)

    def edited(choice: tuple[str, float]) -> Any:
        key, number = choice
        case.body = {**body, key: number}
        return case

    return st.tuples(st.sampled_from(numbers), st.sampled_from(EXTREME_NUMBERS)).map(edited)


@pytest.mark.parametrize(("method", "path"), OPERATIONS)
# The test client of older schemathesis releases leaves the streams of each lifespan it
# opens to the garbage collector, which complains; the app has nothing to do with it.
@pytest.mark.filterwarnings("ignore:Unclosed <MemoryObject:ResourceWarning")
@pytest.mark.usefixtures("collect_garbage_after")
def test_operation_conforms_to_the_schema(client: TestClient, method: str, path: str) -> None:
    # Every request carries a valid token, so the protected routes are reached beyond
    # their 401; the checks of the token itself are tests of their own (test_auth.py).
    auth = log_in(client, "fuzz@example.com")
    schema = schemathesis.openapi.from_asgi("/openapi.json", as_started(client))
    operation = schema[path][method]
    valid = operation.as_strategy(GenerationMode.POSITIVE)
    cases = st.one_of(
        valid,
        operation.as_strategy(GenerationMode.NEGATIVE),
        valid.flatmap(with_an_extreme_number),
    )

    @given(case=cases)
    @settings(
        max_examples=EXAMPLES,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
    )
    # A schemathesis.Case; Any because Case takes a type argument only in newer releases.
    def conforms(case: Any) -> None:
        case.call_and_validate(checks=CHECKS, headers=auth)

    conforms()
    # Whatever the run stored, the listing still answers, as documented.
    listing = schema["/items"]["GET"].Case(query={"limit": 100}).call_and_validate(checks=CHECKS)
    assert listing.status_code == 200
