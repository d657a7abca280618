"""Shared pieces of the robustness checks: sandboxes that look like an
installed prefix, the message catalogue and error tables, snapshots of a
directory tree and the invariants a run must keep."""

import errno
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess

# --- Palette and message catalogue -------------------------------------------
# The tests' one table of what the program prints: tests/support/messages.txt,
# which the C++ tests read too.

MESSAGES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support", "messages.txt")
SLOT = re.compile(rb"\{([a-z_]*)\}")


def _unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1:i + 2] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text[i] == "\\":
            out += {"n": b"\n", "\\": b"\\"}[text[i + 1]]
            i += 2
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def load_messages(path=MESSAGES_FILE):
    """{section: {name: text}} of the table, escapes decoded, slots as written."""
    sections, section, name = {}, None, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("    ") and name is not None:
                sections[section][name] += _unescape(line[4:])
                continue
            name = None
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                sections[section] = {}
                continue
            key, equals, text = line.partition(" =")
            if not equals or section is None or (text and not text.startswith(" ")):
                raise ValueError(f"{path}: cannot read the line {line!r}")
            name = key
            sections[section][name] = _unescape(text[1:])
    return sections


_TABLE = load_messages()
PALETTE = _TABLE["palette"]
MESSAGES = _TABLE["messages"]

RESET = PALETTE["reset"]
BOLD = PALETTE["bold"]
GREEN = PALETTE["green"]
YELLOW = PALETTE["yellow"]
CYAN = PALETTE["cyan"]
RED = PALETTE["red"]

HELP_SCREEN = MESSAGES["help_screen"]
BAD_COMMAND = MESSAGES["bad_command"]
NO_TEMPLATES_ROOT = MESSAGES["no_templates_root"]
NO_SUCH_TEMPLATE = MESSAGES["no_such_template"]
TARGET_NOT_OPENABLE = MESSAGES["target_not_openable"]
PROGRESS = MESSAGES["progress"]
FILE_EXISTS = MESSAGES["file_exists"]
DIRECTORY_EXISTS = MESSAGES["directory_exists"]
DIRECTORY_NOT_CREATED = MESSAGES["directory_not_created"]
TOP_LEVEL_ERROR = MESSAGES["top_level_error"]


class Err:
    """An error name for an {error} slot: rendered as "error." and the name."""

    def __init__(self, name):
        self.name = name


def pieces(fmt, args):
    """The writes one message makes: each non-empty literal run, palette entry
    and text in order; an {error} is two writes ("error." and the name).
    args fill the {} and {error} slots in order, one each."""
    out = []
    texts = list(args)

    def add(piece):
        if piece:
            out.append(piece)

    def text():
        if not texts:
            raise ValueError(f"too few texts for {fmt!r}")
        arg = texts.pop(0)
        return arg.name.encode() if isinstance(arg, Err) else arg

    pos = 0
    for m in SLOT.finditer(fmt):
        add(fmt[pos:m.start()])
        slot = m.group(1)
        if slot == b"error":
            add(b"error.")
            add(text())
        elif slot == b"":
            add(text())
        else:
            add(PALETTE[slot.decode()])
        pos = m.end()
    add(fmt[pos:])
    if texts:
        raise ValueError(f"too many texts for {fmt!r}")
    return out


def message(fmt, args=()):
    return b"".join(pieces(fmt, args))


def top_level_error(name):
    return message(TOP_LEVEL_ERROR, [name.encode()])


def progress(template):
    return message(PROGRESS, [template])


def help_screen():
    return message(HELP_SCREEN)


# --- Error tables (errno to error name) ---------------------------------------

def _table(pairs):
    return {getattr(errno, k): v for k, v in pairs.items()}


OPEN_TABLE = _table({
    "EPERM": "AccessDenied", "ENOENT": "FileNotFound", "EAGAIN": "WouldBlock",
    "ENOMEM": "SystemResources", "EACCES": "AccessDenied", "EBUSY": "DeviceBusy",
    "EEXIST": "PathAlreadyExists", "ENODEV": "NoDevice", "ENOTDIR": "NotDir", "EISDIR": "IsDir",
    "ENFILE": "SystemFdQuotaExceeded", "EMFILE": "ProcessFdQuotaExceeded", "ETXTBSY": "FileBusy",
    "EFBIG": "FileTooBig", "ENOSPC": "NoSpaceLeft", "ENAMETOOLONG": "NameTooLong",
    "ELOOP": "SymLinkLoop", "EOVERFLOW": "FileTooBig", "EOPNOTSUPP": "FileLocksNotSupported"})
MKDIR_TABLE = _table({
    "EPERM": "AccessDenied", "ENOENT": "FileNotFound", "ENOMEM": "SystemResources",
    "EACCES": "AccessDenied", "EEXIST": "PathAlreadyExists", "ENOTDIR": "NotDir",
    "ENOSPC": "NoSpaceLeft", "EROFS": "ReadOnlyFileSystem", "EMLINK": "LinkQuotaExceeded",
    "ENAMETOOLONG": "NameTooLong", "ELOOP": "SymLinkLoop", "ENOTCONN": "FileNotFound",
    "EDQUOT": "DiskQuota"})
READLINK_TABLE = _table({
    "EACCES": "AccessDenied", "EINVAL": "NotLink", "EIO": "FileSystem", "ELOOP": "SymLinkLoop",
    "ENAMETOOLONG": "NameTooLong", "ENOENT": "FileNotFound", "ENOMEM": "SystemResources",
    "ENOTDIR": "NotDir"})


def errname(table, number):
    return table.get(number, "Unexpected")


ERROR_NAMES = sorted(set(OPEN_TABLE.values()) | set(MKDIR_TABLE.values())
                     | set(READLINK_TABLE.values()) | {"Unexpected", "OutOfMemory"})


# --- Shape of standard error ----------------------------------------------------

def _message_regex(fmt, text, err):
    """A regex for one catalogue message: text for each {}, err for each {error}."""
    out = []
    pos = 0
    for m in SLOT.finditer(fmt):
        out.append(re.escape(fmt[pos:m.start()]))
        slot = m.group(1)
        out.append(text if slot == b"" else err if slot == b"error" else re.escape(PALETTE[slot.decode()]))
        pos = m.end()
    out.append(re.escape(fmt[pos:]))
    return b"".join(out)


def catalogue_regex(allow_panic=False):
    """Standard error as a sequence of whole catalogue messages (names of entries
    and paths hold no newline here)."""
    names = rb"(?:" + b"|".join(n.encode() for n in ERROR_NAMES) + rb")"
    alternatives = [_message_regex(fmt, names if fmt is TOP_LEVEL_ERROR else rb"[^\n]*", rb"error\." + names)
                    for fmt in MESSAGES.values()]
    if allow_panic:
        alternatives.append(rb"thread [0-9]+ panic: [^\n]*\n")
    return re.compile(rb"(?:" + b"|".join(b"(?:" + a + b")" for a in alternatives) + rb")*\Z")


CATALOGUE = catalogue_regex()
CATALOGUE_OR_PANIC = catalogue_regex(allow_panic=True)

TEMP_NAME = re.compile(r"^[A-Za-z0-9_-]{16}$")

# --- The reference template and sandboxes ----------------------------------------

UMASK = 0o022


def pattern(size, seed):
    """Deterministic bytes that differ at every offset of a 32768-byte block."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


# path -> (kind, content or link text, mode)
REFERENCE_TEMPLATE = {
    "README.md": ("f", b"# reference\n", 0o644),
    ".env": ("f", b"SECRET=1\n", 0o600),
    "empty": ("f", b"", 0o644),
    "big.bin": ("f", pattern(40000, 1), 0o644),
    "run.sh": ("f", b"#!/bin/sh\necho run\n", 0o755),
    "link": ("l", b"big.bin", None),
    "app": ("d", None, 0o755),
    "app/main.py": ("f", b"print('main')\n", 0o644),
    "app/core": ("d", None, 0o700),
    "app/core/model.py": ("f", pattern(5000, 2), 0o644),
    "app/core/.keep": ("f", b"", 0o644),
    "app/empty_dir": ("d", None, 0o755),
    "app/dangling": ("l", b"../nowhere", None),
    # Names long enough that the directory takes more than one listing read.
    "app/long": ("d", None, 0o755),
}
for _i in range(6):
    REFERENCE_TEMPLATE["app/long/%d%s" % (_i, "n" * 199)] = ("f", b"%d\n" % _i, 0o644)


def write_tree(root, tree):
    os.makedirs(root, exist_ok=True)
    for rel in sorted(tree):
        kind, content, mode = tree[rel]
        path = os.path.join(root, rel)
        if kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind == "f":
            with open(path, "wb") as f:
                f.write(content)
        elif kind == "l":
            os.symlink(content, path)
    # Modes last: a directory without write permission still gets its entries.
    for rel in sorted(tree, reverse=True):
        kind, _, mode = tree[rel]
        if kind != "l":
            os.chmod(os.path.join(root, rel), mode)


class Sandbox:
    """PREFIX/bin/tesvo beside PREFIX/templates/{ref,other}, a working
    directory PREFIX/work with a file of its own, and PREFIX/outside with a
    file, a directory and a name that must stay missing."""

    def __init__(self, root, binary, template=REFERENCE_TEMPLATE):
        self.root = os.path.realpath(root)
        self.template = template
        os.makedirs(os.path.join(self.root, "bin"))
        exe = os.path.join(self.root, "bin", "tesvo")
        try:
            os.link(binary, exe)
        except OSError:
            shutil.copy2(binary, exe)
        self.templates = os.path.join(self.root, "templates")
        write_tree(os.path.join(self.templates, "ref"), template)
        write_tree(os.path.join(self.templates, "other"), {"x.txt": ("f", b"other\n", 0o644)})
        self.work = os.path.join(self.root, "work")
        write_tree(self.work, {"keep.txt": ("f", b"keep\n", 0o644)})
        self.outside = os.path.join(self.root, "outside")
        write_tree(self.outside, {
            "file.txt": ("f", b"outside file\n", 0o644),
            "dir": ("d", None, 0o755),
            "dir/inner.txt": ("f", b"inner\n", 0o644),
        })
        self.exe = exe

    def target_path(self, target):
        return os.path.join(self.work, target)

    def command(self, target="gen/app", template="ref"):
        return [self.exe, "init", "--type", template, "--target", target]


MAX_DEPTH = 64


def walk(root, skip=()):
    """(relative path, lstat) of root ("") and every entry below it, parents
    before children, without recursion. A runaway copy can nest thousands of
    levels: below MAX_DEPTH levels nothing more is listed, and the directory
    there is reported as kind "deep"."""
    skip = {os.path.normpath(s) for s in skip}
    stack = [""]
    while stack:
        rel = stack.pop()
        if rel in skip:
            continue
        path = os.path.join(root, rel) if rel else root
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode) and rel.count(os.sep) + 1 >= MAX_DEPTH:
            yield rel, None
            continue
        yield rel, st
        if stat.S_ISDIR(st.st_mode):
            for name in sorted(os.listdir(path), reverse=True):
                stack.append(os.path.join(rel, name) if rel else name)


def snapshot(root, skip=()):
    """Every entry below root (root itself included as ""): kind, mode,
    content digest or link text, and the modification time of non-directories."""
    entries = {}
    for rel, st in walk(root, skip):
        path = os.path.join(root, rel) if rel else root
        if st is None:
            entries[rel] = ("deep", None, None, None)
        elif stat.S_ISDIR(st.st_mode):
            entries[rel] = ("d", stat.S_IMODE(st.st_mode), None, None)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            entries[rel] = ("f", stat.S_IMODE(st.st_mode), digest, st.st_mtime_ns)
        elif stat.S_ISLNK(st.st_mode):
            entries[rel] = ("l", None, os.readlink(path), st.st_mtime_ns)
        else:
            entries[rel] = ("o", stat.S_IMODE(st.st_mode), None, st.st_mtime_ns)
    return entries


def temporary_names(root):
    return [rel for rel, _ in walk(root) if TEMP_NAME.match(os.path.basename(rel))]


def remove_tree(root):
    """Removes a tree however deep it is (rm copes where recursion does not)."""
    if os.path.lexists(root):
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)


def check_target(target, template, before, complete):
    """Violations in the target directory after a run. before: snapshot of the
    target taken before the run (empty when it did not exist). Every entry is
    either unchanged from before, or a directory or regular file of the
    template, a file byte-identical and with the template's permission bits
    less the umask. complete: every template directory and file must be there."""
    problems = []
    if not os.path.lexists(target):
        if complete:
            problems.append("target directory missing")
        return problems
    after = snapshot(target)
    for rel, entry in after.items():
        if rel == "":
            continue
        if before.get(rel) == entry:
            continue
        want = template.get(rel)
        kind = entry[0]
        if want is None or want[0] == "l":
            problems.append(f"unexpected entry {rel!r} ({kind})")
        elif kind != want[0]:
            problems.append(f"{rel!r} is {kind}, template has {want[0]}")
        elif kind == "d":
            if entry[1] != 0o755 & ~UMASK:
                problems.append(f"directory {rel!r} has mode {entry[1]:o}")
        elif kind == "f":
            if entry[2] != hashlib.sha256(want[1]).hexdigest():
                problems.append(f"file {rel!r} differs from its template")
            if entry[1] != want[2] & ~UMASK:
                problems.append(f"file {rel!r} has mode {entry[1]:o}, want {want[2] & ~UMASK:o}")
    for rel in before:
        if rel not in after:
            problems.append(f"pre-existing entry {rel!r} vanished")
    if complete:
        for rel, (kind, _, _) in template.items():
            if kind in "df" and (rel not in after or after[rel][0] != kind):
                problems.append(f"template entry {rel!r} not copied")
    return problems


def compare_snapshots(before, after, ignore_dir_mtime=()):
    problems = []
    for rel in sorted(set(before) | set(after)):
        if rel not in after:
            problems.append(f"outside the target: {rel!r} vanished")
        elif rel not in before:
            problems.append(f"outside the target: {rel!r} appeared")
        elif before[rel] != after[rel]:
            problems.append(f"outside the target: {rel!r} changed {before[rel]} -> {after[rel]}")
    return problems


# Descriptors a run may hold: plenty for the reference template (a handful per
# level), and few enough that a copy which recursed into its own output ends
# at once, whatever the machine's limit is.
FD_LIMIT = 64


def run(argv, cwd, env=None, timeout=60, wrapper=()):
    """Runs argv (under wrapper) with umask 022, no core dumps, at most
    FD_LIMIT descriptors and stdin from /dev/null, in a process group of its
    own that is killed whole on a timeout (a tracer killed alone would leave its
    tracee running). Returns (returncode, stdout, stderr); a negative
    returncode is the signal that ended the process, None a timeout."""
    def prepare():
        import resource
        os.umask(UMASK)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))

    proc = subprocess.Popen(list(wrapper) + list(argv), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=prepare,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err + b"\n[killed after %d s]" % timeout


def describe_status(code):
    if code is None:
        return "timeout"
    if code < 0:
        return f"signal {-code}"
    return f"status {code}"
