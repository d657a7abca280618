"""Runs in a generated minimal project on pydantic 2.

app/main.py needs FastAPI, which this interpreter may lack, so this takes from
it only what pydantic and the standard library can run: its imports of those,
its Settings and its pydantic models, and executes them.
"""

import ast
import sys
from pathlib import Path

from pydantic import BaseModel, ValidationError

tree = ast.parse(Path("app/main.py").read_text(encoding="utf-8"))
runnable = ("pydantic", *sys.stdlib_module_names)
kept = []
for node in tree.body:
    if isinstance(node, ast.Import) and all(a.name.split(".")[0] in runnable for a in node.names):
        kept.append(node)
    elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] in runnable:
        kept.append(node)
    elif isinstance(node, ast.ClassDef):
        kept.append(node)
namespace = {}
exec(compile(ast.Module(body=kept, type_ignores=[]), "app/main.py", "exec"), namespace)

models = sorted(name for name, value in namespace.items()
                if isinstance(value, type) and issubclass(value, BaseModel) and value is not BaseModel)
assert {"Greeting", "Health"} <= set(models), models
assert namespace["Greeting"](message="Hello, Ada!").message == "Hello, Ada!"
try:
    namespace["Greeting"]()
except ValidationError:
    pass
else:
    raise AssertionError("Greeting accepted a missing message")
assert namespace["Settings"].from_env({}).app_name == "FastAPI app"
print(f"models {', '.join(models)} and Settings work")
