"""The calls of a `strace -f -o LOG` log, for every check that reads a trace."""

import re

LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(.*)$")


class Call:
    """One finished call: pid, name, the arguments as printed (args, and split
    at the top level: argv) and what strace printed after " = " (ret)."""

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

    def quoted(self, i):
        """Argument i's text between its quotes, escapes as strace prints
        them; None when it is not a string (an address, a flag, missing)."""
        if i >= len(self.argv):
            return None
        m = re.match(r'"((?:[^"\\]|\\.)*)"', self.argv[i])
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
    """The calls of the log at path, in order (exits and signals left out)."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                calls.append(Call(int(m.group(1)), m.group(2), m.group(3), m.group(4)))
    return calls


def when_of(calls, name, test, last=False):
    """What strace's when= counts for the first (or last) call of name for
    which test(call) holds: its place among the calls of that name; None
    when there is none."""
    found, count = None, 0
    for c in calls:
        if c.name != name:
            continue
        count += 1
        if test(c):
            found = count
            if not last:
                break
    return found
