#!/usr/bin/python3
"""Times commands interleaved: every iteration runs each command once, in a
fresh random order, so that drift of a shared machine weighs on every command
alike (running one command's samples after another's does not).

  interleave.py --runs N [--warmup W] --export-json FILE
                [--prepare PREP] -n NAME COMMAND [[--prepare PREP] -n NAME COMMAND ...]

Each COMMAND (and its PREP, run untimed just before it) is split into words
as a shell would and run without a shell, its output to /dev/null; the wall
time from spawn to exit is one sample. A command that fails stops the run.
FILE gets {"results": [{"command": NAME, "times": [seconds...]}, ...],
"load": [one-minute load average at the start, at the end]} and the medians
go to stderr.
"""
import argparse
import json
import os
import random
import shlex
import statistics
import sys
import time


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def spawn(words):
    """Runs words to the end with its output discarded; returns (seconds, status)."""
    actions = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_RDWR, 0) for fd in (0, 1, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(words[0], words, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return (time.perf_counter_ns() - start) / 1e9, os.waitstatus_to_exitcode(status)


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=0)
    parser.add_argument("--export-json", required=True)
    parser.add_argument("--seed", default="tesvo")
    options, rest = parser.parse_known_args(argv)
    commands, prepare = [], None
    while rest:
        word = rest.pop(0)
        if word == "--prepare" and rest:
            prepare = rest.pop(0)
        elif word == "-n" and len(rest) >= 2:
            name, command = rest.pop(0), rest.pop(0)
            commands.append({"name": name, "command": shlex.split(command),
                             "prepare": shlex.split(prepare) if prepare else None})
            prepare = None
        else:
            parser.error(f"cannot read {word!r} (want [--prepare PREP] -n NAME COMMAND)")
    if not commands:
        parser.error("no command to time")
    return options, commands


def run_once(command):
    if command["prepare"]:
        _, status = spawn(command["prepare"])
        if status != 0:
            sys.exit(f"interleave: preparing {command['name']!r} failed with status {status}")
    seconds, status = spawn(command["command"])
    if status != 0:
        sys.exit(f"interleave: {command['name']!r} failed with status {status}")
    return seconds


def main():
    options, commands = parse(sys.argv[1:])
    rnd = random.Random(options.seed)
    times = {c["name"]: [] for c in commands}
    load_start = load_average()
    for iteration in range(options.warmup + options.runs):
        order = commands[:]
        rnd.shuffle(order)
        for command in order:
            seconds = run_once(command)
            if iteration >= options.warmup:
                times[command["name"]].append(seconds)
    load_end = load_average()
    with open(options.export_json, "w") as f:
        json.dump({"results": [{"command": name, "times": t} for name, t in times.items()],
                   "load": [load_start, load_end]}, f)
    print("  " + ", ".join(f"{name} {statistics.median(t) * 1e3:.2f} ms" for name, t in times.items())
          + f" (median of {options.runs}; load {load_start:.2f} -> {load_end:.2f})", file=sys.stderr)


if __name__ == "__main__":
    main()
