#!/usr/bin/python3
"""Checks the template family on the source tree: what family.toml says the templates share.

usage:
  family.py consistency [--templates DIR]     shared files, shared decisions, dependency ranges
  family.py readme-names [--templates DIR]    every code name a README shows exists in its project

Every difference is named with both sides. Exit status: 0 passed, 1 failed.
"""

import argparse
import ast
import re
import sys
import tomllib
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

HERE = Path(__file__).resolve().parent
TABLE = HERE / "family.toml"


def load(templates):
    table = tomllib.loads(TABLE.read_text())
    groups = table["groups"]
    missing = sorted({t for members in groups.values() for t in members} -
                     {p.name for p in templates.iterdir() if p.is_dir()})
    if missing:
        sys.exit(f"family.toml names templates that {templates} lacks: {', '.join(missing)}")
    return table, groups


def read(path):
    return path.read_bytes() if path.is_file() else None


def first_difference(a, b):
    for number, (left, right) in enumerate(zip(a.splitlines(), b.splitlines(), strict=False), 1):
        if left != right:
            return f"line {number}"
    return f"line {min(len(a.splitlines()), len(b.splitlines())) + 1}"


def compare_contents(what, contents):
    """Problems where the (template, path, bytes) triples do not all hold the same bytes."""
    present = [(t, p, c) for t, p, c in contents if c is not None]
    problems = [f"{what}: {t} has no {p}" for t, p, c in contents if c is None]
    if present:
        reference_template, reference_path, reference = present[0]
        for template, path, content in present[1:]:
            if content != reference:
                problems.append(f"{what}: {reference_template}/{reference_path} and "
                                f"{template}/{path} differ (first at "
                                f"{first_difference(reference, content)})")
    return problems


def check_identical(templates, table, groups):
    problems = []
    for rule in table.get("identical", []):
        for name in rule["files"]:
            contents = [(t, name, read(templates / t / name)) for t in groups[rule["group"]]]
            problems += compare_contents(name, contents)
    for rule in table.get("same-content", []):
        contents = [(t, p, read(templates / t / p)) for t, p in rule["paths"].items()]
        problems += compare_contents(rule["what"], contents)
    return problems


def matches(root, file_pattern, pattern):
    regex = re.compile(pattern, re.M)
    paths = sorted(root.glob(file_pattern)) if "*" in file_pattern else [root / file_pattern]
    found = []
    for path in paths:
        if path.is_file():
            found += [m.group(1) for m in regex.finditer(path.read_text())]
    return found


def decision_files(rule, members):
    """template -> the file (or glob) the rule reads there: one for all, or one per template."""
    files = rule["file"]
    if isinstance(files, str):
        return {t: files for t in members}, []
    problems = [f"{rule['what']}: family.toml names no file for {t}" for t in members if t not in files]
    problems += [f"{rule['what']}: family.toml names a file for {t}, outside {rule['group']}"
                 for t in files if t not in members]
    return {t: files[t] for t in members if t in files}, problems


def check_decisions(templates, table, groups):
    problems = []
    for rule in table.get("decision", []):
        files, unnamed = decision_files(rule, groups[rule["group"]])
        problems += unnamed
        seen = {t: matches(templates / t, f, rule["pattern"]) for t, f in files.items()}
        for template, found in seen.items():
            where = f"{rule['what']} ({template}/{files[template]})"
            if "expect" in rule and found != rule["expect"]:
                problems.append(f"{where}: {found} where family.toml says {rule['expect']}")
            if "allowed" in rule and (not found or set(found) - set(rule["allowed"])):
                problems.append(f"{where}: {found}, outside {rule['allowed']}")
            if rule.get("present") and not found:
                problems.append(f"{where}: not there")
        # Where `present` already names a template without a match, the others are compared.
        compared = [(t, found) for t, found in seen.items() if found or not rule.get("present")]
        if rule.get("same") and compared:
            (first, reference), *rest = compared
            problems += [same_problem(rule["what"], first, reference, template, found)
                         for template, found in rest if found != reference]
    return problems


def same_problem(what, first, reference, template, found):
    """One line naming a difference; a block of text by its first differing line."""
    if len(reference) == len(found) == 1 and "\n" in reference[0] + found[0]:
        return (f"{what}: {first} and {template} differ "
                f"(first at {first_difference(reference[0], found[0])} of the block)")
    return f"{what}: {first} has {reference}, {template} has {found}"


def dependency_ranges(root):
    meta = tomllib.loads((root / "pyproject.toml").read_text())
    declared = meta["project"]["dependencies"] + meta.get("dependency-groups", {}).get("dev", [])
    ranges = {}
    for line in declared:
        requirement = Requirement(line)
        ranges[canonicalize_name(requirement.name)] = str(requirement.specifier)
    return ranges


def check_dependency_ranges(templates, table, groups):
    members = groups[table["dependency-ranges"]["group"]]
    seen = {t: dependency_ranges(templates / t) for t in members}
    problems = []
    for package in sorted({p for ranges in seen.values() for p in ranges}):
        holders = [(t, ranges[package]) for t, ranges in seen.items() if package in ranges]
        first, reference = holders[0]
        problems += [f"the range of {package}: {first} has {reference!r}, {t} has {r!r}"
                     for t, r in holders[1:] if r != reference]
    return problems


def check_consistency(templates):
    table, groups = load(templates)
    problems = (check_identical(templates, table, groups) + check_decisions(templates, table, groups)
                + check_dependency_ranges(templates, table, groups))
    checked = (sum(len(r["files"]) for r in table.get("identical", []))
               + len(table.get("same-content", [])) + len(table.get("decision", [])))
    return problems, f"{checked} shared files and decisions, and every shared dependency range"


# README names ----------------------------------------------------------------------------

INLINE = re.compile(r"`([^`\n]+)`")
FENCED = re.compile(r"^```([\w-]*)\n(.*?)^```", re.M | re.S)
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
CAMEL = re.compile(r"\b[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*\b")
PYTHON_PATH = re.compile(r"\b[\w./-]*\w\.py\b")
# `type X = ...` (Python 3.12 and later; the checks may run on 3.11).
TYPE_ALIAS = getattr(ast, "TypeAlias", ())


def project_names(root):
    """Every name the project's Python defines or imports, and its files (relative paths)."""
    names = set()
    files = []
    for path in sorted(root.rglob("*.py")):
        if ".venv" in path.parts:
            continue
        files.append(path.relative_to(root).as_posix())
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
                names.add(node.name)
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                names.add(node.id)
            elif isinstance(node, ast.Attribute):
                # A library's class used as httpx.AsyncClient counts as the project's own use.
                names.add(node.attr)
            elif isinstance(node, TYPE_ALIAS):
                names.add(node.name.id)
            elif isinstance(node, ast.Import | ast.ImportFrom):
                names.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    return names, files


def readme_code(readme):
    """(text, inline) pieces of README code: inline spans, and fenced blocks that are not
    shell sessions (layouts and the like)."""
    pieces = [(span, True) for span in INLINE.findall(FENCED.sub("", readme))]
    pieces += [(body, False) for language, body in FENCED.findall(readme)
               if language not in ("sh", "bash", "shell", "console", "toml", "yaml", "json", "python")]
    return pieces


def claimed_names(readme, rules):
    """The (kind, name) pairs the README's code shows as part of the project."""
    skip = set(rules["words"]) | set(rules["not-modules"]) | set(rules.get("not-the-project", []))
    claims = set()
    for piece, inline in readme_code(readme):
        claims.update(("file", path) for path in PYTHON_PATH.findall(piece))
        claims.update(("name", name) for name in CAMEL.findall(piece))
        stripped = piece.strip()
        # A capitalised identifier with a lower-case letter: a class or alias (ALL_CAPS are the
        # settings' environment variables, which the settings check covers).
        if inline and re.fullmatch(r"[A-Z]\w*[a-z]\w*(\.\w+)?", stripped):
            claims.add(("name", stripped.split(".")[0]))
        if inline and re.fullmatch(r"[a-z_]\w*\(\)", stripped):
            claims.add(("name", stripped[:-2]))
        if inline and re.fullmatch(r"app(\.\w+)+", stripped) and stripped not in skip:
            claims.add(("module", stripped))
    return {(kind, name) for kind, name in claims
            if name not in skip and not any(word in name for word in rules["walkthrough"])}


def missing_names(root, rules):
    names, files = project_names(root)
    missing = []
    for kind, name in sorted(claimed_names((root / "README.md").read_text(), rules)):
        if kind == "file":
            exists = any(f == name or f.endswith("/" + name.lstrip("./")) for f in files)
        elif kind == "module":
            module = name.replace(".", "/")
            exists = f"{module}.py" in files or f"{module}/__init__.py" in files
        else:
            exists = name in names
        if not exists:
            missing.append(f"{kind} {name}")
    return missing


def check_readme_names(templates):
    table, groups = load(templates)
    problems = []
    for template in groups["all"]:
        problems += [f"{template}/README.md shows {missing}, which {template} does not have"
                     for missing in missing_names(templates / template, table["readme-names"])]
    return problems, f"the READMEs of {', '.join(groups['all'])}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=["consistency", "readme-names"])
    parser.add_argument("--templates", type=Path, default=HERE.parents[1] / "templates")
    args = parser.parse_args(argv)
    check = check_consistency if args.check == "consistency" else check_readme_names
    problems, what = check(args.templates)
    for problem in problems:
        print(f"FAIL {problem}")
    if problems:
        sys.exit(1)
    print(f"ok: {what}")


if __name__ == "__main__":
    main(sys.argv[1:])
