#!/usr/bin/python3
"""Fails every system call of a reference generation in turn.

A clean run of `tesvo init` is traced under strace; every call the program
makes from its SIGPIPE handler on (the loader and the C library's start-up
come before it; exit_group is left out) is a position. For each position the
same generation is run again in a fresh sandbox with that one call failed by
strace, once for each fault that its role (the ROLES table) lists, EINTR
included, and the outcome is checked against what the role promises: the exit
status (or SIGABRT for the two panics), empty stdout, stderr exactly the
documented messages, no temporary name left anywhere, every file under its
final name byte-identical to its template, and nothing outside the target
changed.

Usage: fault_sweep.py BINARY [--jobs N] [--sanitized] [--summary FILE] [--keep DIR] [--only CALLS]
                      [--scenarios SLUGS]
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
from strace_log import parse_trace  # noqa: E402

TEMPLATE = b"ref"

# Memory management of a sanitizer runtime: not the program's own calls, and
# failing them only tests the runtime.
RUNTIME_CALLS = {"mmap", "munmap", "mprotect", "madvise", "mremap", "sched_yield", "prctl"}

# Arguments that the kernel fills in: strace shows them decoded on success and
# as a bare address on failure, so they are left out of the comparison.
OUTPUT_ARGS = {"pread64": {1}, "read": {1}, "getdents64": {1}, "readlink": {1}, "newfstatat": {2},
               "fstat": {1}, "getrandom": {0}, "rt_sigaction": {2}, "rt_sigprocmask": {2}}


def signature(call, root):
    keep = [a for i, a in enumerate(call.argv) if i not in OUTPUT_ARGS.get(call.name, ())]
    text = (call.name + "(" + ", ".join(keep) + ")").replace(root, "<prefix>")
    text = re.sub(r'"[A-Za-z0-9_-]{16}"', '"<temp>"', text)
    return re.sub(r"0x[0-9a-f]+", "0x?", text)


def short(text, limit=110):
    return text if len(text) <= limit else text[:limit] + "..."


# --- Roles: how each call is recognised, what is injected there, what must follow -----

class Position:
    def __init__(self, index, call, when, role, **detail):
        self.index, self.call, self.when, self.role, self.detail = index, call, when, role, detail


class Context:
    """What the calls before the current one tell about it: what each
    descriptor stands for, how far the target's walk and the writes to
    standard error have got, the role of the previous call, the heap's break."""

    def __init__(self, sandbox, target, current_break):
        self.sandbox, self.target, self.current_break = sandbox, target, current_break
        self.fds = {}  # descriptor -> the kind of thing it is
        self.walk_mkdir = self.walk_stat = self.writes = 0
        self.previous = None

    def base(self, call):
        return self.fds.get(call.argv[0]) if call.argv else None


class Fault:
    """One injection at one position, with what its outcome depends on."""

    def __init__(self, pos, fault, scenario, sandbox, pid):
        self.pos, self.scenario, self.sandbox, self.pid = pos, scenario, sandbox, pid
        self.kind, self.value = fault
        self.e = getattr(errno, self.value) if self.kind == "error" else None
        self.intr = self.e == errno.EINTR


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


# Outcomes shared by many roles.
PROG = h.progress(TEMPLATE)
DONE = Expect(0, PROG, complete=True)
SILENT_FAILURE = Expect(1, PROG)


def done(f):
    return DONE


def silent(f):
    return SILENT_FAILURE


def done_if_repeated(f):
    return DONE if f.intr else SILENT_FAILURE


def no_entropy(f):
    return Expect("abort", PROG + b"thread %d panic: getrandom() failed to provide entropy\n" % f.pid)


def name_taken(f):
    """The final name counts as taken: the file-exists message."""
    return Expect(1, PROG + h.message(h.FILE_EXISTS, [f.pos.detail["entry"].encode()]))


def sigpipe_outcome(f):
    return Expect("abort", b"thread %d panic: failed to set noop SIGPIPE handler: OperationNotSupported\n"
                  % f.pid, nothing_made=True)


def exe_link_outcome(f):
    return Expect(1, h.top_level_error(h.errname(h.READLINK_TABLE, f.e)), nothing_made=True)


def seed_outcome(f):
    # Repeated when interrupted; without getrandom the device is read.
    return DONE if f.intr or f.e == errno.ENOSYS else no_entropy(f)


def device_outcome(f):
    return DONE if f.intr else no_entropy(f)


def identity_outcome(f):
    # Telling the destination root among the template's directories: when that
    # cannot be done, completing or failing silently are both sound.
    return Expect((0, 1), PROG, complete=True)


def templates_root_outcome(f):
    if f.intr:
        return DONE
    return Expect(1, h.message(h.NO_TEMPLATES_ROOT, [f.sandbox.templates.encode(),
                                                    h.Err(h.errname(h.OPEN_TABLE, f.e))]),
                  nothing_made=True)


def template_outcome(f):
    if f.intr:
        return DONE
    return Expect(1, h.message(h.NO_SUCH_TEMPLATE, [TEMPLATE]), nothing_made=True)


def target_path_outcome(f):
    made = walk_outcome(f.scenario.target, f.scenario.existing_prefixes,
                        fault_mkdir=f.pos.detail.get("walk_mkdir"), fault_stat=f.pos.detail.get("walk_stat"),
                        injected=f.e)
    if made:
        return DONE
    return Expect(1, h.message(h.TARGET_NOT_OPENABLE, [f.scenario.target.encode(),
                                                      h.Err("FileNotFound")]))


def target_open_outcome(f):
    if f.intr:
        return DONE
    return Expect(1, h.message(h.TARGET_NOT_OPENABLE, [f.scenario.target.encode(),
                                                      h.Err(h.errname(h.OPEN_TABLE, f.e))]))


def stderr_outcome(f):
    if f.intr:
        return DONE
    # A failed write, or one that takes nothing, drops the rest of its message.
    parts = h.pieces(h.PROGRESS, [TEMPLATE])
    return Expect(0, b"".join(parts[:f.pos.detail["piece"] - 1]), complete=True)


def listing_outcome(f):
    if f.e == errno.ENOENT:  # the directory counts as fully listed
        return Expect(0, PROG)
    return SILENT_FAILURE


def temp_create_outcome(f):
    return DONE if f.intr or f.e == errno.EEXIST else SILENT_FAILURE  # a taken name is drawn again


def commit_outcome(f):
    if f.e == errno.EINVAL:  # no RENAME_NOREPLACE here: the ordinary rename
        return DONE
    if f.e == errno.EEXIST:
        # The same as the real answer where the name is a dangling link; else
        # the name is looked at, found to be no link, and counts as taken.
        return DONE if f.pos.detail.get("real") == "EEXIST" else name_taken(f)
    return SILENT_FAILURE


def dangling_target_outcome(f):
    # Only a missing target, a loop or a path through a non-directory mean
    # that the link leads nowhere.
    return DONE if f.e in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR) else name_taken(f)


def exchange_outcome(f):
    if f.e == errno.EINVAL:  # no exchange here: the ordinary rename
        return DONE
    if f.e == errno.EEXIST:
        return name_taken(f)
    return SILENT_FAILURE


def link_commit_outcome(f):
    # Without rename flags the copy takes its name by a hard link; where those
    # are refused too, by the ordinary rename.
    if f.e in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS):
        return DONE
    if f.e == errno.EEXIST:
        # The same as the real answer where the name is a dangling link.
        return DONE if f.pos.detail.get("real") == "EEXIST" else name_taken(f)
    return SILENT_FAILURE


def make_dir_outcome(f):
    entry = f.pos.detail["entry"].encode()
    if f.e == errno.EEXIST:
        return Expect(1, PROG + h.message(h.DIRECTORY_EXISTS, [entry]))
    return Expect(1, PROG + h.message(h.DIRECTORY_NOT_CREATED,
                                      [entry, h.Err(h.errname(h.MKDIR_TABLE, f.e))]))


def unclassified_outcome(f):
    return None  # invariants only


def mode_kind(call):
    """The type named by a decoded status record ("S_IFREG", ...), or None."""
    m = re.search(r"st_mode=(S_IF[A-Z]+)", call.args)
    return m.group(1) if m else None


def path_of(call, i=1):
    return call.argv[i].strip('"') if len(call.argv) > i else None


def is_temp_name(text):
    return text is not None and h.TEMP_NAME.match(text) is not None


STOP_SIGNALS = ("SIGXFSZ", "SIGHUP", "SIGINT", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGVTALRM",
                "SIGPROF", "SIGXCPU")


class Role:
    """One part a system call plays in the program. match(call, ctx) gives the
    position's details (a dict) when the call plays this part, else None;
    errnos are injected there besides EINTR (and `extra` faults of other kinds);
    outcome(fault) is what the program promises then (None: invariants only).
    opens: the kind of descriptor a successful call gives."""

    def __init__(self, name, match, errnos, outcome, opens=None, extra=()):
        self.name, self.match, self.errnos, self.outcome = name, match, errnos, outcome
        self.opens, self.extra = opens, list(extra)

    def __reduce__(self):
        # Runs in other processes get the role by its name.
        return role_named, (self.name,)

    def faults(self, pos):
        if self.name == "heap":
            # The kernel's brk never returns an errno: it refuses by leaving the
            # break where it was. That is the failure injected here.
            return [("retval", pos.detail["break"])]
        return [("error", e) for e in self.errnos] + [("error", "EINTR")] + self.extra


def when(test):
    """A match from a plain test of the call and the context: no details."""
    return lambda c, ctx: {} if test(c, ctx) else None


def heap_match(c, ctx):
    if c.name != "brk":
        return None
    # A query (brk(NULL)) answers with the break; a request that the kernel
    # refuses answers with the break as it was before.
    brk = c.ret.split()[0] if c.argv[0] == "NULL" or ctx.current_break is None else ctx.current_break
    ctx.current_break = c.ret.split()[0]
    return {"break": brk}


def counted(name, counter, test):
    def match(c, ctx):
        if not test(c, ctx):
            return None
        setattr(ctx, counter, getattr(ctx, counter) + 1)
        return {name: getattr(ctx, counter)}
    return match


def entry_match(test):
    return lambda c, ctx: {"entry": path_of(c)} if test(c, ctx) else None


def openat(test):
    return when(lambda c, ctx: c.name == "openat" and test(c, ctx, c.argv[2], path_of(c)))


def stat_of(test):
    return lambda c, ctx: c.name == "newfstatat" and test(c, ctx, c.argv[3], ctx.base(c))


def after(role):
    """Whether the previous call played that role."""
    return lambda ctx: ctx.previous is not None and ctx.previous.role.name == role


ROLES = [
    # Start-up.
    Role("sigpipe", when(lambda c, ctx: c.name == "rt_sigaction" and c.argv[0] == "SIGPIPE"), ["EINVAL"],
         sigpipe_outcome),
    # The file-size signal ignored, the stopping signals' clean-up installed:
    # without them the run goes on as before.
    Role("signal_setup", when(lambda c, ctx: c.name == "rt_sigaction" and c.argv[0] in STOP_SIGNALS), ["EINVAL"],
         done),
    Role("exe_link", when(lambda c, ctx: c.name == "readlink" and c.argv[0] == '"/proc/self/exe"'),
         ["EIO", "ENOENT", "EACCES"], exe_link_outcome),
    Role("libc_random", when(lambda c, ctx: c.name == "getrandom" and "GRND_NONBLOCK" in c.argv[2]),
         ["EPERM", "ENOSYS"], done),
    Role("seed", when(lambda c, ctx: c.name == "getrandom"), ["ENOSPC", "EPERM", "ENOSYS"], seed_outcome),
    Role("heap", heap_match, [], done),
    # Opens.
    Role("temp_create", openat(lambda c, ctx, flags, path: "O_CREAT" in flags),
         ["EMFILE", "EACCES", "ENOSPC", "EEXIST"], temp_create_outcome, opens="temp"),
    Role("templates_root", openat(lambda c, ctx, flags, path: c.argv[0] == "AT_FDCWD"
                                  and path == ctx.sandbox.templates),
         ["EMFILE", "EACCES", "ENOENT"], templates_root_outcome, opens="templates"),
    Role("target_open", openat(lambda c, ctx, flags, path: c.argv[0] == "AT_FDCWD" and path == ctx.target),
         ["EMFILE", "EACCES"], target_open_outcome, opens="dest"),
    Role("template", openat(lambda c, ctx, flags, path: ctx.base(c) == "templates"), ["EMFILE", "EACCES"],
         template_outcome, opens="listing"),
    Role("sub_src_open", openat(lambda c, ctx, flags, path: ctx.base(c) == "listing" and "O_DIRECTORY" in flags),
         ["EMFILE", "EACCES"], done_if_repeated, opens="listing"),
    Role("source_open", openat(lambda c, ctx, flags, path: ctx.base(c) == "listing" and "O_NOCTTY" in flags),
         ["EMFILE", "EACCES"], done_if_repeated, opens="file"),
    Role("sub_dest_open", openat(lambda c, ctx, flags, path: ctx.base(c) == "dest" and "O_PATH" in flags),
         ["EMFILE", "EACCES"], done_if_repeated, opens="dest"),
    Role("device_open", when(lambda c, ctx: c.name == "open" and c.argv[0] == '"/dev/urandom"'),
         ["EMFILE", "EACCES"], device_outcome, opens="device"),
    # The walk that makes the target, and the directories of the copy.
    Role("target_path", counted("walk_mkdir", "walk_mkdir", lambda c, ctx: c.name == "mkdirat"
                                and c.argv[0] == "AT_FDCWD"),
         ["EIO", "ENOSPC", "EEXIST"], target_path_outcome),
    Role("make_dir", entry_match(lambda c, ctx: c.name == "mkdirat" and ctx.base(c) == "dest"),
         ["EIO", "ENOSPC", "EEXIST"], make_dir_outcome),
    # Stats.
    Role("target_path_stat", counted("walk_stat", "walk_stat", lambda c, ctx: c.name == "newfstatat"
                                     and c.argv[0] == "AT_FDCWD"),
         ["EIO", "EACCES"], target_path_outcome),
    Role("dest_identity", when(stat_of(lambda c, ctx, flags, base: "AT_EMPTY_PATH" in flags and base == "dest")),
         ["EIO", "EACCES"], identity_outcome),
    # The template entry's own status: for a directory it tells whether it is
    # the target; for an entry the listing gave no type, also what it is.
    Role("root_check", when(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags and base == "listing"
                                    and mode_kind(c) == "S_IFDIR")),
         ["EIO", "EACCES"], identity_outcome),
    Role("untyped_stat", when(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags
                                      and base == "listing")),
         ["EIO", "EACCES"], silent),
    # What came out of the exchange: unless it is the link seen before, it
    # goes back and the name counts as taken.
    # Without the exchange, the link is looked at again before it goes; when
    # that fails, the rename is tried again from the start.
    Role("same_link_check", when(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags
                                         and base == "dest" and after("exchange")(ctx)
                                         and not is_temp_name(path_of(c)))),
         ["EIO", "EACCES"], done),
    Role("exchange_check", when(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags
                                        and base == "dest" and after("exchange")(ctx))),
         ["EIO", "EACCES"], name_taken),
    # Before the commit in the target directory: the temporary name must still
    # hold the file written. A failed look fails the copy.
    Role("substitution_check", when(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags
                                            and base == "dest" and is_temp_name(path_of(c)))),
         ["EIO", "EACCES", "ENOENT"], silent),
    Role("dangling_check_link", entry_match(stat_of(lambda c, ctx, flags, base: "AT_SYMLINK_NOFOLLOW" in flags
                                                    and base == "dest")),
         ["EIO", "EACCES"], name_taken),
    Role("dangling_check_target", entry_match(stat_of(lambda c, ctx, flags, base: base == "dest"
                                                      and after("dangling_check_link")(ctx))),
         ["EIO", "EACCES", "ENOENT", "ELOOP"], dangling_target_outcome),
    Role("exists_check", when(stat_of(lambda c, ctx, flags, base: base == "dest")), ["EIO", "EACCES"], done),
    Role("source_stat", when(lambda c, ctx: c.name == "fstat" and ctx.base(c) == "file"), ["EIO", "EACCES"], silent),
    # The copy's own status: for set-id bits, and the identity the commit checks.
    Role("setid_stat", when(lambda c, ctx: c.name == "fstat" and ctx.base(c) == "temp"), ["EIO", "EACCES"], silent),
    Role("device_stat", when(lambda c, ctx: c.name == "fstat" and ctx.base(c) == "device"), ["EIO"], no_entropy),
    # Data.
    Role("device_read", when(lambda c, ctx: c.name == "read" and ctx.base(c) == "device"), ["EIO"], device_outcome,
         extra=[("retval", "0")]),  # the device ends early
    Role("read", when(lambda c, ctx: c.name == "pread64" and ctx.base(c) == "file"), ["EIO"], done_if_repeated),
    Role("write_file", when(lambda c, ctx: c.name == "pwrite64" and ctx.base(c) == "temp"), ["ENOSPC", "EIO"],
         done_if_repeated, extra=[("retval", "0")]),  # nothing accepted of a non-empty write
    Role("set_mode", when(lambda c, ctx: c.name == "fchmod" and ctx.base(c) == "temp"), ["EIO", "EPERM"], silent),
    Role("stderr", counted("piece", "writes", lambda c, ctx: c.name == "write" and c.argv[0] == "2"),
         ["EIO", "EPIPE"], stderr_outcome, extra=[("retval", "0")]),
    # Listing.
    Role("rewind", when(lambda c, ctx: c.name == "lseek" and ctx.base(c) == "listing"), ["EIO"], done),
    Role("listing", when(lambda c, ctx: c.name == "getdents64" and ctx.base(c) == "listing"),
         ["EACCES", "EIO", "ENOENT"], listing_outcome),
    # The copy's own close is where some file systems store the data: its
    # failure, EINTR included, fails the copy.
    Role("temp_close", when(lambda c, ctx: c.name == "close" and ctx.base(c) == "temp"), ["EIO", "ENOSPC"],
         silent),
    Role("close", when(lambda c, ctx: c.name == "close"), ["EIO"], done),
    # The commit and its way past a dangling link.
    Role("exchange", lambda c, ctx: ({"entry": path_of(c, 3), "real": c.errno_name()}
                                     if c.name == "renameat2" and ctx.base(c) == "dest"
                                     and "RENAME_EXCHANGE" in c.argv[4] else None),
         ["EXDEV", "ENOSPC", "EINVAL", "EEXIST"], exchange_outcome),
    Role("commit", lambda c, ctx: ({"entry": path_of(c, 3), "real": c.errno_name()}
                                   if c.name == "renameat2" and ctx.base(c) == "dest" else None),
         ["EXDEV", "ENOSPC", "EINVAL", "EEXIST"], commit_outcome),
    Role("commit_link", lambda c, ctx: ({"entry": path_of(c, 3), "real": c.errno_name()}
                                        if c.name == "linkat" and ctx.base(c) == "dest" else None),
         ["ENOSPC", "EMLINK", "EPERM", "EEXIST"], link_commit_outcome),
    Role("commit_fallback", when(lambda c, ctx: c.name == "renameat" and ctx.base(c) == "dest"), ["EXDEV", "ENOSPC"],
         silent),
    # Signals held while the names are exchanged, and let through again: a
    # failure of either leaves the copy to go on as before.
    Role("signals_held", when(lambda c, ctx: c.name == "rt_sigprocmask"), ["EINVAL"], done),
    # The dangling link, swapped out, is removed; when it cannot be, it goes
    # back, and the copy under the temporary name is removed instead.
    Role("remove_swapped", when(lambda c, ctx: c.name == "unlinkat" and ctx.base(c) == "dest"), ["EIO", "EACCES"],
         silent),
]
UNCLASSIFIED = Role("unclassified", lambda c, ctx: {}, ["EIO"], unclassified_outcome)


def role_named(name):
    return next((role for role in ROLES if role.name == name), UNCLASSIFIED)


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
    ctx = Context(sandbox, target, current_break)
    positions, excluded = [], 0
    for i in range(start, len(calls)):
        c = calls[i]
        counts[c.name] = counts.get(c.name, 0) + 1
        if c.name == "exit_group":
            continue
        if sanitized and c.name in RUNTIME_CALLS:
            excluded += 1
            continue
        role, detail = UNCLASSIFIED, {}
        for candidate in ROLES:
            found = candidate.match(c, ctx)
            if found is not None:
                role, detail = candidate, found
                break
        if role.name == "exchange_check":
            detail["entry"] = ctx.previous.detail["entry"]  # the final name, not the temporary one
        pos = Position(i, c, counts[c.name], role, **detail)
        fd = c.result()
        if role.opens and fd is not None and fd >= 0:
            ctx.fds[str(fd)] = role.opens
        if c.name == "close":
            ctx.fds.pop(c.argv[0], None)
        positions.append(pos)
        ctx.previous = pos
    return positions, excluded


# --- Scenarios -----------------------------------------------------------------------

class Scenario:
    """A reference generation. base: faults present in every run of it (a
    kernel without a feature); the positions of those calls are not swept.
    setup, when given, runs once before the scenario's runs and returns either
    a clean-up to run after them or, as a string, why the scenario is left out
    on this machine."""

    def __init__(self, slug, name, prepare, target="gen/app", base=(), template=h.REFERENCE_TEMPLATE, setup=None):
        self.slug, self.name, self.prepare, self.target = slug, name, prepare, target
        self.base = list(base)
        self.base_calls = {injection.split(":")[0] for injection in base}
        self.template, self.setup = template, setup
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


# Files that keep their set-user-ID and set-group-ID bits: set again after the data.
SETID_TEMPLATE = dict(h.REFERENCE_TEMPLATE)
SETID_TEMPLATE["tool"] = ("f", b"#!/bin/sh\necho tool\n", 0o4755)
SETID_TEMPLATE["app/group_tool"] = ("f", h.pattern(40000, 3), 0o2755)


class UntypedTemplate:
    """The reference template on an ext2 file system without the filetype
    feature, whose listings give no entry types, mounted read-only through a
    loop device once for all runs; each sandbox's template is a link to it."""

    def __init__(self):
        self.dir = None

    def setup(self, workdir):
        if not os.path.exists("/dev/loop-control"):
            return "no loop devices here"
        if shutil.which("mkfs.ext2") is None:
            return "mkfs.ext2 is not installed"
        self.dir = os.path.join(workdir, "untyped")
        source, image, self.point = (os.path.join(self.dir, n) for n in ("source", "image", "mnt"))
        h.write_tree(source, h.REFERENCE_TEMPLATE)
        os.makedirs(self.point)
        steps = [["mkfs.ext2", "-q", "-F", "-O", "^filetype", "-d", source, image, "8M"],
                 ["mount", "-o", "loop", image, self.point],
                 ["rmdir", os.path.join(self.point, "lost+found")],
                 ["mount", "-o", "remount,ro", self.point]]
        for number, step in enumerate(steps):
            done = subprocess.run(step, capture_output=True)
            if done.returncode != 0:
                if number > 1:
                    subprocess.run(["umount", self.point], check=False)
                return f"{step[0]} failed: {done.stderr.decode(errors='replace').strip()}"
        return lambda: subprocess.run(["umount", self.point], check=False)

    def prepare(self, sandbox):
        ref = os.path.join(sandbox.templates, "ref")
        h.remove_tree(ref)
        os.symlink(self.point, ref)


UNTYPED = UntypedTemplate()

SCENARIOS = [
    Scenario("fresh", "fresh target", prepare_fresh),
    Scenario("existing", "existing target with a dangling link at a file's name", prepare_existing),
    Scenario("norename2", "file system without RENAME_NOREPLACE", prepare_fresh, base=["renameat2:error=EINVAL"]),
    Scenario("norename2link", "file system without rename flags, a dangling link at a file's name", prepare_existing,
             base=["renameat2:error=EINVAL"]),
    Scenario("nogetrandom", "kernel without getrandom", prepare_fresh, base=["getrandom:error=ENOSYS"]),
    # The copy lists the template while it writes into it: the target's own
    # directory must never be copied into itself.
    Scenario("inside", "target inside the template", prepare_fresh, target="../templates/ref/out"),
    Scenario("setid", "template files with set-user-ID and set-group-ID bits", prepare_fresh,
             template=SETID_TEMPLATE),
    Scenario("untyped", "template on a file system whose listings give no entry types", UNTYPED.prepare,
             setup=UNTYPED.setup),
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
        sb = h.Sandbox(root, self.binary, scenario.template)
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
    want = pos.role.outcome(Fault(pos, fault, scenario, sandbox, pid))
    status = "abort" if code == -6 else code
    if want is not None and status not in want.statuses:
        problems.append(f"{h.describe_status(code)}, want {' or '.join(map(str, want.statuses))}")
    if want is None and status not in (0, 1):
        problems.append(h.describe_status(code))
    if out:
        problems.append(f"stdout not empty: {out[:200]!r}")
    if want is not None and err != want.stderr:
        problems.append(f"stderr {err[:600]!r}, want {want.stderr!r}")
    if not (pos.role.name == "stderr" and fault[1] != "EINTR"):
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


def plan(runner, only, scenarios=SCENARIOS):
    """Sets up the scenarios and traces their reference runs: (plans, scenarios
    left out with the reason, clean-ups, violations found so far)."""
    plans, left_out, cleanups, violations = [], [], [], []
    for scenario in scenarios:
        if scenario.setup is not None:
            ready = scenario.setup(runner.workdir)
            if isinstance(ready, str):
                left_out.append((scenario, ready))
                continue
            cleanups.append(ready)
        positions, excluded, problems, ref_root = reference(runner, scenario, only)
        violations += [f"[{scenario.name}] {p}" for p in problems]
        cases = [(pos, fault) for pos in positions for fault in pos.role.faults(pos)]
        plans.append((scenario, positions, excluded, cases, ref_root))
        violations += [f"[{scenario.name}] a call the sweep cannot place: {signature(p.call, ref_root)}"
                       for p in positions if p.role is UNCLASSIFIED]
    return plans, left_out, cleanups, violations


def run(runner, plans, jobs, keep):
    """Every faulted run of every plan: (outcomes by scenario, violation counts
    by scenario, violations)."""
    outcomes = {scenario.slug: {} for scenario, *_ in plans}
    found_by = {scenario.slug: 0 for scenario, *_ in plans}
    violations = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = []
        for scenario, positions, excluded, cases, ref_root in plans:
            for number, (pos, fault) in enumerate(cases, 1):
                futures.append((scenario, pos, pool.submit(run_case, runner, scenario, number, pos, fault,
                                                           ref_root, keep), ref_root))
        for scenario, pos, future, ref_root in futures:
            injection, found, status = future.result()
            counts = outcomes[scenario.slug]
            counts[status] = counts.get(status, 0) + 1
            found_by[scenario.slug] += len(found)
            violations += [f"[{scenario.name}] {injection} ({pos.role.name}: {short(signature(pos.call, ref_root))}):"
                           f" {p}" for p in found]
    return outcomes, found_by, violations


def report(plans, left_out, outcomes, found_by, violations, sanitized, seconds):
    """Prints the figures; returns the summary lines."""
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
            n[1] += len(pos.role.faults(pos))
        print("  " + ", ".join(f"{name} {n}/{f}" for name, (n, f) in sorted(by_call.items()))
              + " (positions/faults)")
        counts = outcomes[scenario.slug]
        print("  outcomes: " + ", ".join(f"{'SIGABRT' if k == 'abort' else 'status %s' % k} x{v}"
                                        for k, v in sorted(counts.items(), key=str)))
        if excluded:
            print(f"  left out: {excluded} memory-management calls of the sanitizer runtime")
    for scenario, reason in left_out:
        lines.append(f"fault sweep, {scenario.name}: left out, {reason}")
        print(lines[-1])
    for v in violations:
        print("VIOLATION " + v)
    lines.append(f"fault sweep{' (sanitized build)' if sanitized else ''}: {total_positions} positions "
                 f"swept, {total_faults} faults injected, {len(violations)} violations ({seconds:.1f} s)")
    print(lines[-1])
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--keep", help="copy the sandbox and trace of every violating run here")
    parser.add_argument("--summary", help="also write the figures to this file")
    parser.add_argument("--only", help="comma-separated call names: sweep just their positions")
    parser.add_argument("--workdir", help="where the sandboxes go (default: a new temporary directory)")
    parser.add_argument("--scenarios", help="comma-separated scenario slugs: sweep just these "
                        f"(of {', '.join(s.slug for s in SCENARIOS)})")
    args = parser.parse_args()
    scenarios = SCENARIOS
    if args.scenarios:
        wanted = args.scenarios.split(",")
        scenarios = [s for s in SCENARIOS if s.slug in wanted]
        unknown = sorted(set(wanted) - {s.slug for s in scenarios})
        if unknown:
            print(f"fault sweep: no scenario {', '.join(unknown)}", file=sys.stderr)
            return 2
    if shutil.which("strace") is None or shutil.which("setarch") is None:
        print("fault sweep: strace and setarch are required", file=sys.stderr)
        return 1
    only = set(args.only.split(",")) if args.only else None

    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="tesvo-sweep-", dir=args.workdir)
    runner = Runner(os.path.realpath(args.binary), workdir, args.sanitized)
    cleanups = []
    try:
        plans, left_out, cleanups, violations = plan(runner, only, scenarios)
        outcomes, found_by, found = run(runner, plans, args.jobs, args.keep)
        violations += found
    finally:
        for cleanup in cleanups:
            cleanup()
        h.remove_tree(workdir)
    lines = report(plans, left_out, outcomes, found_by, violations, args.sanitized, time.monotonic() - started)
    if args.summary:
        with open(args.summary, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
