#!/usr/bin/python3
"""Memcheck on a successful generation and on every explained failure.

Runs that return from main (a generation, the help screen, the top-level
error line) must be free of invalid accesses and of definite and indirect
leaks. Runs that end at once with status 1 leave their handles and memory to
the kernel by design, so there only invalid accesses count. Each run's status
and stderr are checked too, so that every case really took the path it names.

Usage: valgrind_check.py BINARY
"""

import concurrent.futures
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from strace_log import parse_trace, when_of  # noqa: E402

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
TARGET = "gen/app"

ONLY_A_DIRECTORY = {"sub": ("d", None, 0o755), "sub/x.txt": ("f", b"x\n", 0o644)}
UNREADABLE_FILE = {"secret.txt": ("f", b"secret\n", 0o000)}


def msg(fmt, *args):
    return h.message(fmt, list(args))


def no_templates(sb):
    shutil.rmtree(sb.templates)


def target_is_file(sb):
    pass  # the target is work/keep.txt


def file_in_target(sb):
    os.makedirs(sb.target_path(TARGET))
    with open(os.path.join(sb.target_path(TARGET), "README.md"), "wb") as f:
        f.write(b"mine\n")


def directory_in_target(sb):
    os.makedirs(os.path.join(sb.target_path(TARGET), "app"))


def target_owned_by_root(sb):
    os.makedirs(sb.target_path(TARGET), mode=0o755)


def target_owned_by_nobody(sb):
    os.makedirs(sb.target_path(TARGET), mode=0o755)
    os.chown(sb.target_path(TARGET), 65534, 65534)


# name, template, prepare, words after argv[0], as nobody, returns from main,
# status, stderr (a function of the sandbox)
CASES = [
    ("successful generation", h.REFERENCE_TEMPLATE, None, ["init", "--type", "ref", "--target", TARGET],
     False, True, 0, lambda sb: h.progress(b"ref")),
    ("help screen", h.REFERENCE_TEMPLATE, None, ["help"], False, True, 0, lambda sb: h.help_screen()),
    ("top-level error line (readlink fails)", h.REFERENCE_TEMPLATE, None,
     ["init", "--type", "ref", "--target", TARGET], False, True, 1, lambda sb: h.top_level_error("FileSystem")),
    ("bad command", h.REFERENCE_TEMPLATE, None, ["bogus"], False, False, 1,
     lambda sb: msg(h.BAD_COMMAND, b"bogus") + h.help_screen()),
    ("no templates root", h.REFERENCE_TEMPLATE, no_templates, ["init", "--type", "ref", "--target", TARGET],
     False, False, 1,
     lambda sb: msg(h.NO_TEMPLATES_ROOT, sb.templates.encode(), h.Err("FileNotFound"))),
    ("no such template", h.REFERENCE_TEMPLATE, None, ["init", "--type", "nope", "--target", TARGET],
     False, False, 1, lambda sb: msg(h.NO_SUCH_TEMPLATE, b"nope")),
    ("target not openable", h.REFERENCE_TEMPLATE, target_is_file, ["init", "--type", "ref", "--target", "keep.txt"],
     False, False, 1,
     lambda sb: msg(h.TARGET_NOT_OPENABLE, b"keep.txt", h.Err("NotDir"))),
    ("file exists", h.REFERENCE_TEMPLATE, file_in_target, ["init", "--type", "ref", "--target", TARGET],
     False, False, 1, lambda sb: h.progress(b"ref") + msg(h.FILE_EXISTS, b"README.md")),
    ("directory exists", h.REFERENCE_TEMPLATE, directory_in_target, ["init", "--type", "ref", "--target", TARGET],
     False, False, 1, lambda sb: h.progress(b"ref") + msg(h.DIRECTORY_EXISTS, b"app")),
    ("directory not created", ONLY_A_DIRECTORY, target_owned_by_root, ["init", "--type", "ref", "--target", TARGET],
     True, False, 1,
     lambda sb: h.progress(b"ref") + msg(h.DIRECTORY_NOT_CREATED, b"sub", h.Err("AccessDenied"))),
    ("copy failure without a message", UNREADABLE_FILE, target_owned_by_nobody,
     ["init", "--type", "ref", "--target", TARGET], True, False, 1, lambda sb: h.progress(b"ref")),
]


def client_readlink(log, exe):
    """Which readlink of a traced valgrind run is the program's own readlink
    of /proc/self/exe (valgrind answers it with a readlink of its own, the
    last one that yields the executable's path)."""
    return when_of(parse_trace(log), "readlink", lambda c: c.quoted(1) == exe, last=True)


def run_case(binary, workdir, number, case):
    name, template, prepare, words, as_nobody, returns, status, stderr = case
    sb = h.Sandbox(os.path.join(workdir, "v%02d" % number), binary, template)
    for d in (sb.root, sb.work):
        os.chmod(d, 0o755)
    if prepare:
        prepare(sb)
    logs = os.path.join(workdir, "v%02d-logs" % number)
    os.mkdir(logs)
    os.chmod(logs, 0o777)
    vlog = os.path.join(logs, "memcheck.%p.log")
    leaks = (["--leak-check=full", "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect"]
             if returns else ["--leak-check=no"])
    valgrind = ["valgrind", "-q", "--error-exitcode=99", "--log-file=" + vlog] + leaks
    wrapper = (NOBODY if as_nobody else []) + valgrind
    problems = []
    if name.startswith("top-level error"):
        trace = os.path.join(logs, "clean.trace")
        h.run([sb.exe] + words, cwd=sb.work, wrapper=["strace", "-f", "-s", "4096", "-o", trace] + valgrind)
        when = client_readlink(trace, sb.exe)
        if when is None:
            return name, ["no readlink of the executable's path in the clean trace"], ""
        for f in os.listdir(logs):
            os.unlink(os.path.join(logs, f))
        wrapper = ["strace", "-f", "-o", os.path.join(logs, "fault.trace"),
                   "-e", f"inject=readlink:error=EIO:when={when}", "--"] + valgrind
    code, out, err = h.run([sb.exe] + words, cwd=sb.work, wrapper=wrapper, timeout=120)
    report = ""
    for f in sorted(os.listdir(logs)):
        if f.startswith("memcheck."):
            with open(os.path.join(logs, f), errors="replace") as fh:
                report += fh.read()
    if code == 99 or report.strip():
        problems.append("memcheck found errors")
    elif code != status:
        problems.append(f"{h.describe_status(code)}, want status {status}")
    if out:
        problems.append(f"stdout not empty: {out!r}")
    if err != stderr(sb):
        problems.append(f"stderr {err!r}, want {stderr(sb)!r}")
    if name == "successful generation":
        problems += h.check_target(sb.target_path(TARGET), template, {}, complete=True)
    return name, problems, report


def main():
    binary = os.path.realpath(sys.argv[1])
    if shutil.which("valgrind") is None:
        print("SKIP: valgrind is not installed (Debian package valgrind; scripts/deps.sh --test installs it)")
        return 77
    workdir = tempfile.mkdtemp(prefix="tesvo-memcheck-")
    os.chmod(workdir, 0o755)
    try:
        # The cases as nobody (setpriv, chown) need root; an ordinary user's
        # run leaves them out and ends as skipped when the rest passed.
        root = os.geteuid() == 0
        cases = [c for c in CASES if root or not c[4]]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            results = list(pool.map(lambda n_c: run_case(binary, workdir, *n_c), enumerate(cases)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    failures = 0
    for name, problems, report in results:
        print(("FAIL " if problems else "ok   ") + "memcheck: " + name)
        for p in problems:
            print("     " + p)
        if problems and report:
            print(report)
        failures += bool(problems)
    print(f"memcheck: {len(results) - failures} passed, {failures} failed")
    if failures:
        return 1
    if len(cases) < len(CASES):
        print(f"SKIP: {len(CASES) - len(cases)} cases need root to run tesvo as nobody through setpriv; "
              f"the other {len(cases)} passed")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
