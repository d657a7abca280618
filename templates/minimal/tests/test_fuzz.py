"""Requests generated from the app's own OpenAPI schema, sent to the app in process.

schemathesis builds valid and invalid requests for every operation (parameters, headers and
bodies) and checks each answer: never a 5xx, only documented status codes, bodies that match
the documented schemas. The default run is small and repeatable (a fixed budget, derandomised,
no example database); FUZZ_EXAMPLES=1000 makes it search harder.
"""

# schemathesis' checks and its parametrize decorator are partly typed (its Case is generic
# in some releases only), so pyright's rules on unknown types are off in this file alone.
# pyright: reportUnknownVariableType=false, reportUnknownMemberType=false
# pyright: reportUnknownParameterType=false, reportUntypedFunctionDecorator=false
# pyright: reportMissingTypeArgument=false

import os
from collections.abc import Iterator

import pytest
import schemathesis
from fastapi.testclient import TestClient
from hypothesis import HealthCheck, settings
from schemathesis.checks import CHECKS as REGISTRY
from schemathesis.checks import CheckFunction, load_all_checks, not_a_server_error

from app.main import create_app
from tests.conftest import IsolatedSettings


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


# The app holds no state, so one app serves every generated request.
fuzz_app = create_app(IsolatedSettings(app_name="Fuzzed API"))
schema = schemathesis.openapi.from_asgi("/openapi.json", fuzz_app)


@pytest.fixture(scope="module")
def service() -> Iterator[TestClient]:
    with TestClient(fuzz_app) as client:
        yield client


@schema.parametrize()
@settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
def test_api_answers_every_generated_request(case: schemathesis.Case, service: TestClient) -> None:
    case.call_and_validate(checks=CHECKS)
    # Whatever was sent, the service still answers.
    assert service.get("/health").status_code == 200
