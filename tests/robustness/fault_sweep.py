#!/usr/bin/python3
"""Fails every system call of a reference generation in turn.

A clean run of `tesvo init` is traced under strace; every call the program
makes from its SIGPIPE handler on (the loader and the C library's start-up
come before it; exit_group is left out) is a position. For each position the
same generation is run again in a fresh sandbox with that one call failed by
strace, once for each errno of the call's table and once with EINTR, and the
outcome is checked against what the program promises: the exit status (or
SIGABRT for the two panics), empty stdout, stderr exactly the documented
messages, no temporary name left anywhere, every file under its final name
byte-identical to its template, and nothing outside the target changed.

Usage: fault_sweep.py BINARY [--jobs N] [--sanitized] [--summary FILE] [--keep DIR] [--only CALLS]
"""

import argparse
import concurrent.futures
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

TEMPLATE = b"ref"

# Memory management of a sanitizer runtime: not the program's own calls, and
# failing them only tests the runtime.
RUNTIME_CALLS = {"mmap", "munmap", "mprotect", "madvise", "mremap", "sched_yield", "prctl"}

LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(.*)$")


class Call:
    def __init__(self, pid, name, args, ret):
        self.pid, self.name, self.args, self.ret = pid, name, args, ret
        self.argv = split_args(args)

    def result(self):
        m = re.match(r"(-?\d+|0x[0-9a-f]+)", self.ret)
        if not m:
            return None
        return int(m.group(1), 0)

    def errno_name(self):
        m = re.match(r"-1 (E[A-Z0-9]+)", self.ret)
        return m.group(1) if m else None


def split_args(text):
    """Top-level comma-separated arguments of a decoded strace call."""
    out, depth, cur, quote, i = [], 0, [], False, 0
    while i < len(text):
        c = text[i]
        if quote:
            cur.append(c)
            if c == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                quote = False
        elif c == '"':
            quote = True
            cur.append(c)
        elif c in "{[(":
            depth += 1
            cur.append(c)
        elif c in "}])":
            depth -= 1
            cur.append(c)
        elif c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur or out:
        out.append("".join(cur).strip())
    return out


def parse_trace(path):
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3), m.group(4)))
    return calls


# Arguments that the kernel fills in: strace shows them decoded on success and
# as a bare address on failure, so they are left out of the comparison.
OUTPUT_ARGS = {"pread64": {1}, "read": {1}, "getdents64": {1}, "readlink": {1}, "newfstatat": {2},
               "fstat": {1}, "getrandom": {0}, "rt_sigaction": {2}}


def signature(call, root):
    keep = [a for i, a in enumerate(call.argv) if i not in OUTPUT_ARGS.get(call.name, ())]
    text = (call.name + "(" + ", ".join(keep) + ")").replace(root, "<prefix>")
    text = re.sub(r'"[A-Za-z0-9_-]{16}"', '"<temp>"', text)
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


def short(text, limit=110):
    return text if len(text) <= limit else text[:limit] + "..."


# --- Positions and their roles -------------------------------------------------------

class Position:
    def __init__(self, index, call, when, role, **detail):
        self.index, self.call, self.when, self.role, self.detail = index, call, when, role, detail


def classify(calls, sandbox, target, sanitized):
    """The positions of a reference trace, each with the role its arguments
    give it in the program. Returns (positions, excluded runtime calls)."""
    start = next(i for i, c in enumerate(calls) if c.name == "rt_sigaction" and c.argv[:1] == ["SIGPIPE"])
    counts = {}
    current_break = None
    for c in calls[:start]:
        counts[c.name] = counts.get(c.name, 0) + 1
        if c.name == "brk":
            current_break = c.ret.split()[0]
    fds = {}  # descriptor -> what it is
    positions, excluded = [], 0
    walk_mkdir = walk_stat = writes = 0
    previous = None
    for i in range(start, len(calls)):
        c = calls[i]
        counts[c.name] = counts.get(c.name, 0) + 1
        when = counts[c.name]
        if c.name == "exit_group":
            continue
        if sanitized and c.name in RUNTIME_CALLS:
            excluded += 1
            continue
        a = c.argv
        role, detail = None, {}
        base = fds.get(a[0]) if a else None
        if c.name == "rt_sigaction" and a[0] == "SIGPIPE":
            role = "sigpipe"
        elif c.name == "readlink" and a[0] == '"/proc/self/exe"':
            role = "exe_link"
        elif c.name == "getrandom":
            role = "libc_random" if "GRND_NONBLOCK" in a[2] else "seed"
        elif c.name == "brk":
            # A query (brk(NULL)) answers with the break; a request that the
            # kernel refuses answers with the break as it was before.
            role = "heap"
            detail["break"] = c.ret.split()[0] if a[0] == "NULL" or current_break is None else current_break
            current_break = c.ret.split()[0]
        elif c.name == "openat":
            flags = a[2]
            path = a[1].strip('"')
            if "O_CREAT" in flags:
                role = "temp_create"
            elif a[0] == "AT_FDCWD" and path == sandbox.templates:
                role = "templates_root"
            elif a[0] == "AT_FDCWD" and path == target:
                role = "target_open"
            elif base == "templates":
                role = "template"
            elif base == "listing" and "O_DIRECTORY" in flags:
                role = "sub_src_open"
            elif base == "listing" and "O_NOCTTY" in flags:
                role = "source_open"
            elif base == "dest" and "O_PATH" in flags:
                role = "sub_dest_open"
            fd = c.result()
            if fd is not None and fd >= 0:
                kind = {"templates_root": "templates", "target_open": "dest", "sub_dest_open": "dest",
                        "template": "listing", "sub_src_open": "listing", "source_open": "file",
                        "temp_create": "temp"}.get(role)
                fds[str(fd)] = kind
        elif c.name == "mkdirat":
            if a[0] == "AT_FDCWD":
                walk_mkdir += 1
                role, detail = "target_path", {"walk_mkdir": walk_mkdir}
            elif base == "dest":
                role, detail = "make_dir", {"entry": a[1].strip('"')}
        elif c.name == "newfstatat":
            flags = a[3]
            if a[0] == "AT_FDCWD":
                walk_stat += 1
                role, detail = "target_path_stat", {"walk_stat": walk_stat}
            elif "AT_EMPTY_PATH" in flags and base == "dest":
                role = "dest_identity"
            elif "AT_SYMLINK_NOFOLLOW" in flags and base == "listing":
                role = "root_check"
            elif "AT_SYMLINK_NOFOLLOW" in flags and base == "dest":
                role = "dangling_check_link"
            elif base == "dest" and previous is not None and previous.role == "dangling_check_link":
                role = "dangling_check_target"
            elif base == "dest":
                role = "exists_check"
        elif c.name == "fstat" and base == "file":
            role = "source_stat"
        elif c.name == "open" and a[0] == '"/dev/urandom"':
            role = "device_open"
            fd = c.result()
            if fd is not None and fd >= 0:
                fds[str(fd)] = "device"
        elif c.name == "fstat" and base == "device":
            role = "device_stat"
        elif c.name == "read" and base == "device":
            role = "device_read"
        elif c.name == "pread64" and base == "file":
            role = "read"
        elif c.name == "pwrite64" and base == "temp":
            role = "write_file"
        elif c.name == "write" and a[0] == "2":
            writes += 1
            role, detail = "stderr", {"piece": writes - 1}
        elif c.name == "lseek" and base == "listing":
            role = "rewind"
        elif c.name == "getdents64" and base == "listing":
            role = "listing"
        elif c.name == "close":
            role = "close"
            fds.pop(a[0], None)
        elif c.name == "renameat2" and base == "dest":
            role = "commit"
            detail["real"] = c.errno_name()
        elif c.name == "renameat" and base == "dest":
            role = "commit_fallback"
        pos = Position(i, c, when, role or "unclassified", **detail)
        positions.append(pos)
        previous = pos
    return positions, excluded


# Errnos tried at each role, besides EINTR (tried everywhere it can happen).
ERRNOS = {
    "sigpipe": ["EINVAL"],
    "exe_link": ["EIO", "ENOENT", "EACCES"],
    "seed": ["ENOSPC", "EPERM", "ENOSYS"],
    "libc_random": ["EPERM", "ENOSYS"],
    "templates_root": ["EMFILE", "EACCES", "ENOENT"],
    "template": ["EMFILE", "EACCES"],
    "target_path": ["EIO", "ENOSPC", "EEXIST"],
    "target_path_stat": ["EIO", "EACCES"],
    "target_open": ["EMFILE", "EACCES"],
    "stderr": ["EIO", "EPIPE"],
    "dest_identity": ["EIO", "EACCES"],
    "rewind": ["EIO"],
    "listing": ["EACCES", "EIO", "ENOENT"],
    "root_check": ["EIO", "EACCES"],
    "exists_check": ["EIO", "EACCES"],
    "source_open": ["EMFILE", "EACCES"],
    "source_stat": ["EIO", "EACCES"],
    "temp_create": ["EMFILE", "EACCES", "ENOSPC", "EEXIST"],
    "read": ["EIO"],
    "write_file": ["ENOSPC", "EIO"],
    "close": ["EIO"],
    "commit": ["EXDEV", "ENOSPC", "EINVAL", "EEXIST"],
    "commit_fallback": ["EXDEV", "ENOSPC"],
    "dangling_check_link": ["EIO", "EACCES"],
    "dangling_check_target": ["EIO", "EACCES"],
    "make_dir": ["EIO", "ENOSPC", "EEXIST"],
    "sub_src_open": ["EMFILE", "EACCES"],
    "sub_dest_open": ["EMFILE", "EACCES"],
    "device_open": ["EMFILE", "EACCES"],
    "device_stat": ["EIO"],
    "device_read": ["EIO"],
    "unclassified": ["EIO"],
}


def faults_for(pos):
    if pos.role == "heap":
        # The kernel's brk never returns an errno: it refuses by leaving the
        # break where it was. That is the failure injected here.
        return [("retval", pos.detail["break"])]
    faults = [("error", e) for e in ERRNOS[pos.role]] + [("error", "EINTR")]
    if pos.role == "write_file":
        faults.append(("retval", "0"))  # nothing accepted of a non-empty write
    if pos.role == "device_read":
        faults.append(("retval", "0"))  # the device ends early
    return faults


# --- What each fault must lead to ----------------------------------------------------

class Expect:
    """statuses: the acceptable outcomes (an exit status, or "abort" for
    SIGABRT). complete: a status 0 needs the whole template copied."""

    def __init__(self, statuses, stderr, complete=False, nothing_made=False):
        self.statuses = statuses if isinstance(statuses, tuple) else (statuses,)
        self.stderr, self.complete, self.nothing_made = stderr, complete, nothing_made


def prefixes_of(target):
    parts = target.split("/")
    return ["/".join(parts[:i + 1]) for i in range(len(parts))]


def walk_outcome(target, existing, fault_mkdir=None, fault_stat=None, injected=None):
    """Whether the target exists after the walk that makes it and its parents,
    with the fault_mkdir-th mkdirat (or the fault_stat-th stat) failed."""
    prefixes = prefixes_of(target)
    existing = set(existing)
    i, mk, st = len(prefixes) - 1, 0, 0
    while True:
        p = prefixes[i]
        mk += 1
        if mk == fault_mkdir:
            result = injected
        elif p in existing:
            result = errno.EEXIST
        elif i == 0 or prefixes[i - 1] in existing:
            result = 0
            existing.add(p)
        else:
            result = errno.ENOENT
        if result == 0:
            i += 1
        elif result == errno.EEXIST:
            st += 1
            if st == fault_stat or p not in existing:
                break
            i += 1
        elif result == errno.ENOENT:
            i -= 1
            if i < 0:
                break
        else:
            break
        if i == len(prefixes):
            break
    return target in existing


def expect(pos, fault, scenario, sandbox, pid):
    kind, value = fault
    e = getattr(errno, value) if kind == "error" else None
    intr = e == errno.EINTR
    prog = h.progress(TEMPLATE)
    done = Expect(0, prog, complete=True)
    silent_failure = Expect(1, prog)
    role = pos.role

    if role == "sigpipe":
        return Expect("abort", b"thread %d panic: failed to set noop SIGPIPE handler: OperationNotSupported\n"
                      % pid, nothing_made=True)
    if role == "exe_link":
        return Expect(1, h.top_level_error(h.errname(h.READLINK_TABLE, e)), nothing_made=True)
    no_entropy = Expect("abort", prog + b"thread %d panic: getrandom() failed to provide entropy\n" % pid)
    if role == "seed":
        if intr or e == errno.ENOSYS:  # repeated; without getrandom the device is read
            return done
        return no_entropy
    if role in ("device_open", "device_read"):
        return done if intr else no_entropy
    if role == "device_stat":
        return no_entropy
    if role in ("libc_random", "heap", "rewind", "exists_check", "close", "dangling_check_target"):
        return done  # outcome ignored, or any failure means what the real result meant
    if role in ("dest_identity", "root_check"):
        # Telling the destination root among the template's directories: when
        # that cannot be done, completing or failing silently are both sound.
        return Expect((0, 1), prog, complete=True)
    if role == "templates_root":
        if intr:
            return done
        return Expect(1, h.message(h.NO_TEMPLATES_ROOT, [h.RED, sandbox.templates.encode(),
                                                        h.Err(h.errname(h.OPEN_TABLE, e)), h.RESET]),
                      nothing_made=True)
    if role == "template":
        if intr:
            return done
        return Expect(1, h.message(h.NO_SUCH_TEMPLATE, [h.RED, TEMPLATE, h.RESET]), nothing_made=True)
    if role in ("target_path", "target_path_stat"):
        made = walk_outcome(scenario.target, scenario.existing_prefixes, fault_mkdir=pos.detail.get("walk_mkdir"),
                            fault_stat=pos.detail.get("walk_stat"), injected=e)
        if made:
            return done
        return Expect(1, h.message(h.TARGET_NOT_OPENABLE, [h.RED, scenario.target.encode(),
                                                          h.Err("FileNotFound"), h.RESET]))
    if role == "target_open":
        if intr:
            return done
        return Expect(1, h.message(h.TARGET_NOT_OPENABLE, [h.RED, scenario.target.encode(),
                                                          h.Err(h.errname(h.OPEN_TABLE, e)), h.RESET]))
    if role == "stderr":
        if intr:
            return done
        parts = h.pieces(h.PROGRESS, [h.CYAN, TEMPLATE, h.RESET])
        return Expect(0, b"".join(parts[:pos.detail["piece"]]), complete=True)
    if role == "listing":
        if e == errno.ENOENT:  # the directory counts as fully listed
            return Expect(0, prog)
        return silent_failure
    if role in ("source_open", "sub_src_open", "sub_dest_open", "read", "write_file"):
        return done if intr else silent_failure
    if role == "temp_create":
        return done if intr or e == errno.EEXIST else silent_failure  # a taken name is drawn again
    if role == "source_stat":
        return silent_failure
    if role == "commit":
        if e == errno.EINVAL:  # no RENAME_NOREPLACE here: the ordinary rename
            return done
        if e == errno.EEXIST and pos.detail.get("real") == "EEXIST":
            return done  # the name is the dangling link it really is
        return silent_failure
    if role in ("commit_fallback", "dangling_check_link"):
        return silent_failure
    if role == "make_dir":
        entry = pos.detail["entry"].encode()
        if e == errno.EEXIST:
            return Expect(1, prog + h.message(h.DIRECTORY_EXISTS, [h.RED, entry, h.RESET]))
        return Expect(1, prog + h.message(h.DIRECTORY_NOT_CREATED,
                                          [h.RED, entry, h.Err(h.errname(h.MKDIR_TABLE, e)), h.RESET]))
    return None  # unclassified: invariants only


# --- Scenarios -----------------------------------------------------------------------

class Scenario:
    """A reference generation. base: faults present in every run of it (a
    kernel without a feature); the positions of those calls are not swept."""

    def __init__(self, slug, name, prepare, target="gen/app", base=()):
        self.slug, self.name, self.prepare, self.target = slug, name, prepare, target
        self.base = list(base)
        self.base_calls = {injection.split(":")[0] for injection in base}
        self.existing_prefixes = set()  # those of the target's prefixes that exist before a run


def prepare_fresh(sandbox):
    pass


def prepare_existing(sandbox):
    """The target exists with a file of the user's and a dangling link, at the
    name of a template file, pointing outside the target to a missing path."""
    target = sandbox.target_path("gen/app")
    os.makedirs(target)
    with open(os.path.join(target, "mine.txt"), "wb") as f:
        f.write(b"the user's own file\n")
    os.symlink("../../../outside/missing.txt", os.path.join(target, "big.bin"))


SCENARIOS = [
    Scenario("fresh", "fresh target", prepare_fresh),
    Scenario("existing", "existing target with a dangling link at a file's name", prepare_existing),
    Scenario("norename2", "file system without RENAME_NOREPLACE", prepare_fresh, base=["renameat2:error=EINVAL"]),
    Scenario("nogetrandom", "kernel without getrandom", prepare_fresh, base=["getrandom:error=ENOSYS"]),
    # The copy lists the template while it writes into it: the target's own
    # directory must never be copied into itself.
    Scenario("inside", "target inside the template", prepare_fresh, target="../templates/ref/out"),
]


# --- Running ---------------------------------------------------------------------------

class Runner:
    def __init__(self, binary, workdir, sanitized):
        self.binary, self.workdir, self.sanitized = binary, workdir, sanitized
        self.env = dict(os.environ)
        if sanitized:
            # Leak checking cannot work under ptrace.
            opts = self.env.get("ASAN_OPTIONS", "")
            self.env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "detect_leaks=0"

    def sandbox(self, scenario, number):
        root = os.path.join(self.workdir, scenario.slug, "s%05d" % number)
        sb = h.Sandbox(root, self.binary)
        scenario.prepare(sb)
        return sb

    def traced(self, scenario, sandbox, log, injects=()):
        wrapper = ["setarch", "-R", "strace", "-f", "-s", "256", "-o", log]
        for injection in injects:
            wrapper += ["-e", "inject=" + injection]
        wrapper.append("--")
        return h.run(sandbox.command(scenario.target, TEMPLATE.decode()), cwd=sandbox.work, env=self.env,
                     timeout=60, wrapper=wrapper)


def snapshots(scenario, sandbox):
    target = os.path.normpath(sandbox.target_path(scenario.target))
    outside = h.snapshot(sandbox.root, skip=[os.path.relpath(target, sandbox.root)])
    inside = h.snapshot(target) if os.path.isdir(target) else {}
    return outside, inside


def check_run(pos, fault, scenario, sandbox, result, log, before, ref_root):
    code, out, err = result
    # strace warns about a 64-bit return value it injects; the tracee is native.
    err = re.sub(rb"^strace: Injected return value \d+ will be clipped to \d+ in compat personality\n", b"", err)
    problems = []
    calls = parse_trace(log) if os.path.exists(log) else []
    pid = calls[0].pid if calls else 0
    injected = [c for c in calls if "(INJECTED)" in c.ret and c.name not in scenario.base_calls]
    if len(injected) != 1:
        problems.append(f"{len(injected)} calls injected, want 1")
    elif signature(injected[0], sandbox.root) != signature(pos.call, ref_root):
        problems.append(f"injected {signature(injected[0], sandbox.root)}, want {signature(pos.call, ref_root)}")
    want = expect(pos, fault, scenario, sandbox, pid)
    status = "abort" if code == -6 else code
    if want is not None and status not in want.statuses:
        problems.append(f"{h.describe_status(code)}, want {' or '.join(map(str, want.statuses))}")
    if want is None and status not in (0, 1):
        problems.append(h.describe_status(code))
    if out:
        problems.append(f"stdout not empty: {out[:200]!r}")
    if want is not None and err != want.stderr:
        problems.append(f"stderr {err[:600]!r}, want {want.stderr!r}")
    if not (pos.role == "stderr" and fault[1] != "EINTR"):
        shape = h.CATALOGUE_OR_PANIC if status == "abort" else h.CATALOGUE
        if not shape.match(err):
            problems.append("stderr is not a sequence of catalogue messages")
    temps = h.temporary_names(sandbox.root)
    if temps:
        problems.append(f"temporary names left: {temps}")
    outside_before, inside_before = before
    outside_after, _ = snapshots(scenario, sandbox)
    target = os.path.normpath(sandbox.target_path(scenario.target))
    for prefix in prefixes_of(scenario.target)[:-1]:
        # Missing parents of the target may be made, as plain directories.
        rel = os.path.relpath(os.path.normpath(sandbox.target_path(prefix)), sandbox.root)
        if prefix in scenario.existing_prefixes or rel not in outside_after:
            continue
        if want is not None and want.nothing_made:
            problems.append(f"{prefix!r} was made although the run ended before making the target")
        if outside_after[rel][:2] != ("d", 0o755 & ~h.UMASK):
            problems.append(f"parent directory {prefix!r} made wrongly")
        del outside_after[rel]
    problems += h.compare_snapshots(outside_before, outside_after)
    complete = status == 0 and (want is None or want.complete)
    problems += h.check_target(target, sandbox.template, inside_before, complete)
    if want is not None and want.nothing_made and not inside_before and os.path.lexists(target):
        problems.append("the target was made although the run ended before making it")
    return problems


def reference(runner, scenario, only):
    """Traces the clean generation of a scenario; returns (positions, excluded,
    problems, root of the reference sandbox)."""
    ref = runner.sandbox(scenario, 0)
    log = ref.root + ".log"
    scenario.existing_prefixes = {p for p in prefixes_of(scenario.target) if os.path.isdir(ref.target_path(p))}
    before = snapshots(scenario, ref)
    code, out, err = runner.traced(scenario, ref, log, scenario.base)
    problems = []
    if code != 0 or out or err != h.progress(TEMPLATE):
        problems.append(f"reference run: {h.describe_status(code)}, stdout {out!r}, stderr {err!r}")
    problems += h.check_target(ref.target_path(scenario.target), ref.template, before[1], True)
    if problems:
        return [], 0, ["reference: " + p for p in problems], ref.root
    positions, excluded = classify(parse_trace(log), ref, scenario.target, runner.sanitized)
    positions = [p for p in positions if p.call.name not in scenario.base_calls]
    if only:
        positions = [p for p in positions if p.call.name in only]
    h.remove_tree(ref.root)
    os.unlink(log)
    return positions, excluded, problems, ref.root


def run_case(runner, scenario, number, pos, fault, ref_root, keep):
    """One faulted run in a sandbox of its own: (injection, violations, outcome)."""
    sb = runner.sandbox(scenario, number)
    injection = f"{pos.call.name}:{fault[0]}={fault[1]}:when={pos.when}"
    flog = sb.root + ".log"
    snap = snapshots(scenario, sb)
    result = runner.traced(scenario, sb, flog, scenario.base + [injection])
    found = check_run(pos, fault, scenario, sb, result, flog, snap, ref_root)
    if len(found) > 8:
        found = found[:8] + [f"... and {len(found) - 8} more"]
    status = "abort" if result[0] == -6 else result[0]
    if found and keep:
        os.makedirs(os.path.join(keep, scenario.slug), exist_ok=True)
        subprocess.run(["cp", "-a", sb.root, flog, os.path.join(keep, scenario.slug)], check=False)
    h.remove_tree(sb.root)
    if os.path.exists(flog):
        os.unlink(flog)
    return injection, found, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--keep", help="copy the sandbox and trace of every violating run here")
    parser.add_argument("--summary", help="also write the figures to this file")
    parser.add_argument("--only", help="comma-separated call names: sweep just their positions")
    parser.add_argument("--workdir", help="where the sandboxes go (default: a new temporary directory)")
    args = parser.parse_args()
    if shutil.which("strace") is None or shutil.which("setarch") is None:
        print("fault sweep: strace and setarch are required", file=sys.stderr)
        return 1
    only = set(args.only.split(",")) if args.only else None

    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="tesvo-sweep-", dir=args.workdir)
    runner = Runner(os.path.realpath(args.binary), workdir, args.sanitized)
    violations = []
    try:
        plans = []
        for scenario in SCENARIOS:
            positions, excluded, problems, ref_root = reference(runner, scenario, only)
            violations += [f"[{scenario.name}] {p}" for p in problems]
            cases = [(pos, fault) for pos in positions for fault in faults_for(pos)]
            plans.append((scenario, positions, excluded, cases, ref_root))
            violations += [f"[{scenario.name}] a call the sweep cannot place: {signature(p.call, ref_root)}"
                           for p in positions if p.role == "unclassified"]

        outcomes = {scenario.slug: {} for scenario in SCENARIOS}
        found_by = {scenario.slug: 0 for scenario in SCENARIOS}
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = []
            for scenario, positions, excluded, cases, ref_root in plans:
                for number, (pos, fault) in enumerate(cases, 1):
                    futures.append((scenario, pos, pool.submit(run_case, runner, scenario, number, pos, fault,
                                                               ref_root, args.keep), ref_root))
            for scenario, pos, future, ref_root in futures:
                injection, found, status = future.result()
                counts = outcomes[scenario.slug]
                counts[status] = counts.get(status, 0) + 1
                found_by[scenario.slug] += len(found)
                violations += [f"[{scenario.name}] {injection} ({pos.role}: {short(signature(pos.call, ref_root))}): {p}"
                               for p in found]
    finally:
        h.remove_tree(workdir)

    lines = []
    total_positions = total_faults = 0
    for scenario, positions, excluded, cases, _ in plans:
        total_positions += len(positions)
        total_faults += len(cases)
        lines.append(f"fault sweep, {scenario.name}: {len(positions)} positions, {len(cases)} faults injected, "
                     f"{found_by[scenario.slug]} violations")
        print(lines[-1])
        by_call = {}
        for pos in positions:
            n = by_call.setdefault(pos.call.name, [0, 0])
            n[0] += 1
            n[1] += len(faults_for(pos))
        print("  " + ", ".join(f"{name} {n}/{f}" for name, (n, f) in sorted(by_call.items()))
              + " (positions/faults)")
        counts = outcomes[scenario.slug]
        print("  outcomes: " + ", ".join(f"{'SIGABRT' if k == 'abort' else 'status %s' % k} x{v}"
                                        for k, v in sorted(counts.items(), key=str)))
        if excluded:
            print(f"  left out: {excluded} memory-management calls of the sanitizer runtime")
    for v in violations:
        print("VIOLATION " + v)
    lines.append(f"fault sweep{' (sanitized build)' if args.sanitized else ''}: {total_positions} positions "
                 f"swept, {total_faults} faults injected, {len(violations)} violations "
                 f"({time.monotonic() - started:.1f} s)")
    print(lines[-1])
    if args.summary:
        with open(args.summary, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
