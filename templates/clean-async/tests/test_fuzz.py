"""Requests generated from the app's own OpenAPI schema, valid and invalid, for every operation.

Schemathesis (on Hypothesis) builds the requests; they are sent in process to the app,
whose lifespan runs on the test's event loop, against the test's fresh database. No
answer may be a server error, every status code and body must be one the schema
documents, and the item list must still be served afterwards. Requests carry a valid token
(unless the case makes its own Authorization header), so that the protected routes are
reached beyond their 401.

The default budget keeps the run to a few seconds and is derandomised, so a failure
repeats; FUZZ_EXAMPLES=1000 (say) runs a longer search.
"""

# schemathesis' checks are typed with its Case, which is generic in some releases only: what
# the test takes from its registry is partly unknown to pyright, in this file alone.
# pyright: reportUnknownVariableType=false, reportUnknownParameterType=false
# pyright: reportUnknownArgumentType=false

import os
from collections.abc import Callable
from typing import Any, Protocol, cast

import anyio
import anyio.from_thread
import anyio.to_thread
import httpx
import pytest
import schemathesis
from fastapi import FastAPI
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from schemathesis import GenerationMode
from schemathesis.checks import CHECKS as REGISTRY
from schemathesis.checks import CheckFunction, load_all_checks, not_a_server_error


def registered_check(name: str) -> CheckFunction:
    """An OpenAPI check from schemathesis' registry, by name, on every 4.x release."""
    load_all_checks()
    for check in REGISTRY.get_by_names([name]):
        if not isinstance(check, type):
            return check
    raise LookupError(name)


status_code_conformance = registered_check("status_code_conformance")
response_schema_conformance = registered_check("response_schema_conformance")

pytestmark = pytest.mark.anyio

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "10"))
CHECKS = [not_a_server_error, status_code_conformance, response_schema_conformance]
BASE_URL = "http://test"


class Case(Protocol):
    """What the test uses of a generated case (schemathesis's own class is generic only lately)."""

    def as_transport_kwargs(self, base_url: str | None = None) -> dict[str, Any]: ...

    def validate_response(
        self, response: httpx.Response, checks: list[Any] | None = None
    ) -> None: ...


Send = Callable[[Case], httpx.Response]

# Numbers at the edges of what JSON, floats and database integers hold. Generated requests
# rarely reach them by chance; a number in a request is swapped for one of them half the time.
EXTREMES: list[int | float] = [
    1.7976931348623157e308,
    1e300,
    -1e300,
    5e-324,
    2**63,
    -(2**63) - 1,
    2**31,
    2**53 + 1,
]


def is_number(value: object) -> bool:
    return isinstance(value, int | float) and not isinstance(value, bool)


@st.composite
def with_extremes(draw: st.DrawFn, cases: st.SearchStrategy[Any]) -> Any:
    case = draw(cases)
    for part in (case.body, case.query, case.path_parameters):
        if isinstance(part, dict):
            fields = cast(dict[str, Any], part)
            for key, value in fields.items():
                if is_number(value) and draw(st.booleans()):
                    fields[key] = draw(st.sampled_from(EXTREMES))
    return case


def fuzz(schema: Any, send: Send) -> None:
    """Runs in a worker thread: Hypothesis drives a synchronous test function."""
    for result in schema.get_all_operations():
        operation = result.ok()
        has_input = any(
            len(part) for part in (operation.path_parameters, operation.query, operation.body)
        )
        # An operation that takes nothing has no invalid request to make.
        modes = [GenerationMode.POSITIVE, GenerationMode.NEGATIVE][: 2 if has_input else 1]
        for mode in modes:

            @given(case=with_extremes(operation.as_strategy(generation_mode=mode)))
            @settings(
                max_examples=EXAMPLES,
                derandomize=True,
                database=None,
                deadline=None,
                # Hypothesis leaves out its deprecated checks here; its stubs do not say so.
                suppress_health_check=cast(list[HealthCheck], list(HealthCheck)),
            )
            def check(case: Case) -> None:
                case.validate_response(send(case), checks=CHECKS)

            check()


def to_httpx(kwargs: dict[str, Any], auth: dict[str, str]) -> dict[str, Any]:
    """The request as httpx takes it, with the token unless the case sends its own."""
    request: dict[str, Any] = {
        key: kwargs[key] for key in ("method", "url", "params") if key in kwargs
    }
    headers = dict(kwargs.get("headers") or {})
    if not any(name.lower() == "authorization" for name in headers):
        headers.update(auth)
    request["headers"] = headers
    if "json" in kwargs:
        request["json"] = kwargs["json"]
    elif isinstance(kwargs.get("data"), dict):
        # A form (the login's): httpx encodes it.
        request["data"] = kwargs["data"]
    elif kwargs.get("data") is not None:
        request["content"] = kwargs["data"]
    return request


# Tracing every call Hypothesis makes would triple the run's time and cover nothing new.
@pytest.mark.no_cover
async def test_api_survives_generated_requests(
    app: FastAPI, client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    schema = schemathesis.openapi.from_dict(app.openapi())
    # Something for the routes on one item to find: the fuzzer's ids are often small.
    await client.post("/items", json={"name": "fuzzed", "price": "1.00"}, headers=auth)

    async def request(case: Case) -> httpx.Response:
        kwargs = case.as_transport_kwargs(base_url=BASE_URL)
        return await client.request(**to_httpx(kwargs, auth))

    def send(case: Case) -> httpx.Response:
        return anyio.from_thread.run(request, case)

    try:
        await anyio.to_thread.run_sync(fuzz, schema, send)
    except BaseExceptionGroup as failures:
        # Schemathesis reports its findings as an exception group, which would also end the
        # test runner's task and break the teardown of the fixtures: report it plainly.
        raise AssertionError(str(failures)) from failures

    response = await client.get("/items")
    assert response.status_code == 200


async def test_body_that_is_not_utf8_is_400(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    # Found by the fuzz run: the status was missing from the schema.
    response = await client.post(
        "/items",
        content=b'{"name": "\xff", "price": 1}',
        headers={"content-type": "application/json", **auth},
    )
    assert response.status_code == 400
    documented = (await client.get("/openapi.json")).json()["paths"]["/items"]["post"]
    assert "400" in documented["responses"]
    assert (await client.get("/items")).json()["total"] == 0
