"""Property-based test of the whole API, generated from the app's own OpenAPI schema.

schemathesis builds valid and invalid requests for every operation (bodies, path and query
parameters) and sends them to the app in process. Every answer must be documented, match its
schema and never be a server error; the list of items must still answer afterwards. Every
request carries a valid token, so the protected routes are fuzzed beyond their 401.

The default run is small and derandomized, so it is quick and repeatable; set FUZZ_EXAMPLES
(e.g. FUZZ_EXAMPLES=1000) for a longer search.
"""

# schemathesis' checks and its parametrize decorator are partly typed (its Case is generic
# in some releases only), so pyright's rules on unknown types are off in this file alone.
# pyright: reportUnknownVariableType=false, reportUnknownMemberType=false
# pyright: reportUnknownParameterType=false, reportUntypedFunctionDecorator=false
# pyright: reportMissingTypeArgument=false

import os
from collections.abc import Callable, Iterator
from typing import Any, Protocol, TypeVar, cast

import pytest
import schemathesis
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, Phase, settings
from schemathesis.checks import CHECKS as REGISTRY
from schemathesis.checks import CheckFunction, load_all_checks, not_a_server_error
from starlette.types import ASGIApp, Receive, Scope, Send

from tests.conftest import fresh_database, log_in, make_app, make_settings, sign_up


def registered_check(name: str) -> CheckFunction:
    """An OpenAPI check from schemathesis' registry, by name, on every 4.x release."""
    load_all_checks()
    for check in REGISTRY.get_by_names([name]):
        if not isinstance(check, type):
            return check
    raise LookupError(name)


status_code_conformance = registered_check("status_code_conformance")
response_schema_conformance = registered_check("response_schema_conformance")

# FUZZ_EXAMPLES asks for a long run, which also walks schemathesis' coverage phase (boundary
# values of every constraint); the default run is the quick fuzzing phase alone.
LONG_RUN = "FUZZ_EXAMPLES" in os.environ
EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "20"))
# The quick run reports a failing case as found; the long run also shrinks it to a minimal one.
PHASES = list(Phase) if LONG_RUN else [phase for phase in Phase if phase is not Phase.shrink]
CHECKS: list[Callable[..., Any]] = [
    not_a_server_error,
    status_code_conformance,
    response_schema_conformance,
]

Test = TypeVar("Test", bound=Callable[..., None])


class GeneratedCase(Protocol):
    """What this test uses of schemathesis' Case (generic in newer releases, plain in older)."""

    def call_and_validate(
        self, *, headers: dict[str, str], checks: list[Callable[..., Any]]
    ) -> object: ...


def without_lifespan(app: ASGIApp) -> ASGIApp:
    """The app with its lifespan answered and skipped: the TestClient below runs it once."""

    async def wrapped(scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await app(scope, receive, send)
            return
        while True:
            message = await receive()
            await send({"type": f"{message['type']}.complete"})
            if message["type"] == "lifespan.shutdown":
                return

    return wrapped


# schemathesis reads the schema when the tests are collected, so the app is built at import
# (which opens nothing); the fixture gives it a fresh database before starting it.
app = make_app(make_settings("sqlite://"))
schema = schemathesis.openapi.from_asgi("/openapi.json", without_lifespan(app))
schema.config.phases.coverage.enabled = LONG_RUN


def parametrize(test: Test) -> Test:
    """schema.parametrize(), typed for mypy: the test keeps its signature."""
    return cast(Test, schema.parametrize()(test))


@pytest.fixture(scope="module")
def fuzz_client(tmp_path_factory: pytest.TempPathFactory) -> Iterator[TestClient]:
    with fresh_database(tmp_path_factory.mktemp("fuzz")) as url:
        app.state.settings = make_settings(url, auto_migrate=True)
        with TestClient(app) as client:
            yield client


@pytest.fixture(scope="module")
def token(fuzz_client: TestClient) -> dict[str, str]:
    """A user's token, so that the protected routes are reached past their 401."""
    sign_up(fuzz_client, "fuzz@example.com")
    return log_in(fuzz_client, "fuzz@example.com")


@parametrize
@settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    phases=PHASES,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
def test_api_answers_as_documented(
    case: GeneratedCase, fuzz_client: TestClient, token: dict[str, str]
) -> None:
    case.call_and_validate(headers=token, checks=CHECKS)


def test_items_still_list_after_the_run(fuzz_client: TestClient) -> None:
    # Runs after the fuzz test (same module, same database): nothing stored may poison the list.
    assert fuzz_client.get("/items").status_code == 200
