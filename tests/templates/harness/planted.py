"""The planted-fault check: the old binary-float price, put back into a generated project, must
make the project's own fuzz test fail within its default budget.

The plant turns the API's price into a float and stores price * 100 as it comes, as the
templates once did: a price of 1e300 becomes inf cents, which the database keeps and the
list route can no longer encode. Each substitution must match exactly once, so a template
that moves its code on makes this check fail loudly rather than plant nothing.
"""

import re
import time

from .common import fail, note, run, text

# template -> [(file, pattern, replacement)], applied with re.M | re.S.
PLANTS = {
    "clean": [
        ("app/api/schemas.py", r"^Price = Annotated\[Decimal, [^\n]*$",
         "Price = Annotated[float, Field(ge=0)]"),
        ("app/api/schemas.py", r"^(    )price: Decimal$", r"\1price: float"),
        ("app/domain/money.py", r"^def to_cents\(.*?(?=^def |\Z)",
         "def to_cents(amount: float) -> float:\n    return amount * 100\n\n\n"),
        ("app/domain/money.py", r"^def from_cents\(.*?(?=^def |\Z)",
         "def from_cents(cents: float) -> float:\n    return cents / 100\n"),
    ],
}


def plant(project, template):
    for rel, pattern, replacement in PLANTS[template]:
        path = project.root / rel
        source = path.read_text()
        planted, count = re.subn(pattern, replacement, source, flags=re.M | re.S)
        if count != 1:
            fail(f"the float-price plant no longer fits {rel}: /{pattern}/ matched {count} times")
        path.write_text(planted)
    note(f"planted the float price into {', '.join(sorted({rel for rel, _, _ in PLANTS[template]}))}")


def fuzz_run(ctx, project):
    command = ["python", "-m", "pytest", "-p", "no:cacheprovider", "--no-cov", "-q",
               "tests/test_fuzz.py"]
    started = time.monotonic()
    result = run(command, cwd=project.root, env=ctx.venv.env())
    return result.returncode, text(result.stdout + result.stderr), time.monotonic() - started


def check_planted(ctx):
    if ctx.ws.template not in PLANTS:
        fail(f"no float-price plant for {ctx.ws.template}")
    # That the fuzz test passes unplanted is the suite check's to show.
    project = ctx.ws.generate()
    plant(project, ctx.ws.template)
    status, output, seconds = fuzz_run(ctx, project)
    if status != 1 or not re.search(r"^FAILED \S+\[POST[- ]/items\]", output, re.M):
        fail(f"with the float price planted the fuzz test of POST /items should fail, got exit {status}:\n"
             f"{output[-4000:]}")
    reproduce = re.findall(r"^[\s|]*(curl -X [^\n]*)", output, re.M)
    errors = re.findall(r"^[\s|E]*(?:- )?((?:ST\d+ |[A-Z]\w*(?:Error|Exception): )[^\n]*)", output, re.M)
    note(f"planted: tests/test_fuzz.py fails in {seconds:.1f} s with its default budget "
         f"({last_summary(output)})")
    for line in sorted(set(errors))[:5] + sorted(set(reproduce))[:5]:
        print(f"    {line}")


def last_summary(output):
    lines = [line for line in output.splitlines() if re.search(r"\d+ (failed|passed)", line)]
    return lines[-1].strip("= ") if lines else "no summary"
