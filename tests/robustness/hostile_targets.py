#!/usr/bin/python3
"""Generation into a target that holds symbolic links at the names of the
template's files and directories, pointing outside the target: to an existing
file, to an existing directory, to a missing path. Nothing outside the target
may be created or changed, and the messages and statuses are the documented
ones: a link that leads somewhere counts as an existing entry, a dangling link
at a file's name is replaced by the copied file, and any link at a
directory's name stops the copy.

The race cases hide the entry from the existence check (strace makes that one
newfstatat answer ENOENT), as if it had appeared just after the check: the
final rename must still refuse to replace it, and the entry is reported as
existing.

Usage: hostile_targets.py BINARY
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
from strace_log import parse_trace, when_of  # noqa: E402

TARGET = "gen/app"


def file_exists(name):
    return h.message(h.FILE_EXISTS, [name])


def directory_exists(name):
    return h.message(h.DIRECTORY_EXISTS, [name])


# (case, entry name in the target, link text ({outside} is the absolute path of
# PREFIX/outside, relative texts are relative to the target), status, message
# after the progress line)
CASES = [
    ("file name -> existing file outside", "README.md", "{outside}/file.txt", 1, file_exists(b"README.md")),
    ("dotfile name -> existing file outside (relative)", ".env", "../../../outside/file.txt", 1,
     file_exists(b".env")),
    ("empty file's name -> existing file outside", "empty", "{outside}/file.txt", 1, file_exists(b"empty")),
    ("file name -> existing directory outside", "big.bin", "{outside}/dir", 1, file_exists(b"big.bin")),
    ("file name -> missing file outside", "README.md", "{outside}/missing.txt", 0, b""),
    ("file name -> missing file in a missing directory outside", "run.sh", "../../../outside/nodir/x", 0, b""),
    ("file name -> a missing file inside an existing directory outside", "big.bin", "{outside}/dir/new.bin",
     0, b""),
    ("file name -> itself (a loop)", "README.md", "README.md", 0, b""),
    ("directory name -> existing directory outside", "app", "{outside}/dir", 1, directory_exists(b"app")),
    ("directory name -> existing directory outside (relative)", "app", "../../../outside/dir", 1,
     directory_exists(b"app")),
    ("directory name -> missing directory outside", "app", "{outside}/newdir", 1, directory_exists(b"app")),
    ("directory name -> existing file outside", "app", "{outside}/file.txt", 1, directory_exists(b"app")),
    ("template symlink's name -> existing file outside (the template link is skipped)", "link",
     "{outside}/file.txt", 0, b""),
]

# (case, entry name, link text or None for a regular file of the user's)
RACE_CASES = [
    ("race: file name -> existing file outside appears after the check", "README.md", "{outside}/file.txt"),
    ("race: file name -> existing directory outside appears after the check", "big.bin", "{outside}/dir"),
    ("race: the user's own file appears after the check", "README.md", None),
    ("race: the user's own empty file appears after the check", "empty", None),
]
USER_FILE = b"the user's own words\n"


def plant(sb, name, link_text):
    target = sb.target_path(TARGET)
    os.makedirs(target)
    path = os.path.join(target, name)
    if link_text is None:
        with open(path, "wb") as f:
            f.write(USER_FILE)
    else:
        os.symlink(link_text.format(outside=sb.outside), path)
    return target


def check_position(log, name):
    """Which newfstatat of the trace is the existence check of name."""
    return when_of(parse_trace(log), "newfstatat",
                   lambda c: c.argv[0].isdigit() and c.quoted(1) == name and c.argv[-1] == "0")


def run_race(binary, workdir, number, case, env):
    label, name, link_text = case
    problems = []
    clean = h.Sandbox(os.path.join(workdir, "r%02d-clean" % number), binary)
    plant(clean, name, link_text)
    log = clean.root + ".log"
    h.run(clean.command(TARGET), cwd=clean.work, env=env, wrapper=["strace", "-f", "-o", log, "--"])
    when = check_position(log, name)
    if when is None:
        return label, ["no existence check of the entry in the clean trace"]

    sb = h.Sandbox(os.path.join(workdir, "r%02d" % number), binary)
    target = plant(sb, name, link_text)
    outside_before = h.snapshot(sb.root, skip=[os.path.relpath(target, sb.root)])
    inside_before = h.snapshot(target)
    code, out, err = h.run(sb.command(TARGET), cwd=sb.work, env=env,
                           wrapper=["strace", "-f", "-o", sb.root + ".log",
                                    "-e", f"inject=newfstatat:error=ENOENT:when={when}", "--"])
    if code != 1:
        problems.append(f"{h.describe_status(code)}, want status 1")
    if out:
        problems.append(f"stdout not empty: {out!r}")
    if err != h.progress(b"ref") + file_exists(name.encode()):
        problems.append(f"stderr {err!r}, want the progress line and the file-exists message")
    temps = h.temporary_names(sb.root)
    if temps:
        problems.append(f"temporary names left: {temps}")
    problems += h.compare_snapshots(outside_before, h.snapshot(sb.root, skip=[os.path.relpath(target, sb.root)]))
    problems += h.check_target(target, sb.template, inside_before, complete=False)
    after = h.snapshot(target)
    if after.get(name) != inside_before.get(name):
        problems.append(f"the entry {name!r} that appeared after the check was replaced")
    for s in (clean, sb):
        shutil.rmtree(s.root)
        os.unlink(s.root + ".log")
    return label, problems


def run_case(binary, workdir, number, case):
    label, name, link_text, status, msg = case
    sb = h.Sandbox(os.path.join(workdir, "h%02d" % number), binary)
    target = sb.target_path(TARGET)
    os.makedirs(target)
    os.symlink(link_text.format(outside=sb.outside), os.path.join(target, name))
    outside_before = h.snapshot(sb.root, skip=[os.path.relpath(target, sb.root)])
    inside_before = h.snapshot(target)

    code, out, err = h.run(sb.command(TARGET), cwd=sb.work)
    problems = []
    if code != status:
        problems.append(f"{h.describe_status(code)}, want status {status}")
    if out:
        problems.append(f"stdout not empty: {out!r}")
    want = h.progress(b"ref") + msg
    if err != want:
        problems.append(f"stderr {err!r}, want {want!r}")
    temps = h.temporary_names(sb.root)
    if temps:
        problems.append(f"temporary names left: {temps}")
    outside_after = h.snapshot(sb.root, skip=[os.path.relpath(target, sb.root)])
    problems += h.compare_snapshots(outside_before, outside_after)
    problems += h.check_target(target, sb.template, inside_before, complete=code == 0)
    link = os.path.join(target, name)
    replaced = status == 0 and sb.template.get(name, ("l",))[0] == "f"
    if replaced and (os.path.islink(link) or not os.path.isfile(link)):
        problems.append(f"the dangling link {name!r} was not replaced by the copied file")
    if not replaced and (not os.path.islink(link) or os.readlink(link) != link_text.format(outside=sb.outside)):
        problems.append(f"the link {name!r} was changed")
    shutil.rmtree(sb.root)
    return label, problems


def main():
    binary = os.path.realpath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="tesvo-hostile-")
    env = dict(os.environ)
    # Leak checking of a sanitized build cannot work under ptrace.
    env["ASAN_OPTIONS"] = (env["ASAN_OPTIONS"] + ":" if env.get("ASAN_OPTIONS") else "") + "detect_leaks=0"
    results = []
    try:
        for number, case in enumerate(CASES):
            results.append(run_case(binary, workdir, number, case))
        for number, case in enumerate(RACE_CASES):
            results.append(run_race(binary, workdir, number, case, env))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    failures = 0
    for label, problems in results:
        print(("FAIL " if problems else "ok   ") + label)
        for p in problems:
            print("     " + p)
        failures += bool(problems)
    print(f"hostile targets: {len(results) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
