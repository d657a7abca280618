#!/usr/bin/python3
"""Turns the results that bench/run.sh collected into one markdown report.

  report.py RESULTS_DIR TEMPLATES_DIR "TREE..." "SWEEP_COUNT..."
"""
import json
import os
import statistics
import sys

res, templates, trees, sweep = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
TOOLS = [("tesvo", "tesvo"), ("cp", "cp -rn"), ("rsync", "rsync -a --ignore-existing"),
         ("cookiecutter", "cookiecutter")]


SAMPLES = {}
LOADS = []


def load(name):
    """Median per command of one interleaved measurement."""
    with open(os.path.join(res, name + ".json")) as f:
        data = json.load(f)
    LOADS.extend(data.get("load", []))
    pooled = {r["command"]: r["times"] for r in data["results"]}
    SAMPLES[name] = min(len(v) for v in pooled.values())
    return {k: statistics.median(v) for k, v in pooled.items()}


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 0.01:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e3:.2f} ms"


def tree_stats(tree):
    files = dirs = size = 0
    for top, ds, fs in os.walk(os.path.join(templates, tree)):
        dirs += len(ds)
        for f in fs:
            p = os.path.join(top, f)
            if os.path.isfile(p) and not os.path.islink(p):
                files += 1
                size += os.path.getsize(p)
    return files, dirs, size


def size_fmt(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def strace_counts(name):
    """Returns (total calls, {syscall: calls}) from an `strace -c` summary."""
    total, per = 0, {}
    with open(os.path.join(res, name)) as f:
        for line in f:
            tok = line.split()
            if len(tok) < 5 or not tok[0][0].isdigit():
                continue
            calls = int(tok[3])
            if tok[-1] == "total":
                total = calls
            else:
                per[tok[-1]] = calls
    return total, per


def read_int(name):
    with open(os.path.join(res, name)) as f:
        return int(f.read().split()[-1])


(cpu, cores, kernel, fstype, workdir, mode, load_start, load_end, date, commit, memory,
 cookiecutter_version, cp_version, rsync_version) = open(os.path.join(res, "machine.txt")).read().split("\n")[:14]
stats = {t: tree_stats(t) for t in trees}
times = {}
for t in trees:
    times[t] = load(f"time-{t}")
    times[t].update(load(f"time-{t}-cookiecutter"))
start = load("startup")
lin = load("linear") if sweep else {}

out = []
w = out.append
w("# Benchmark results")
w("")
if mode == "smoke":
    w("**Smoke run on tiny trees: the figures mean nothing.**")
    w("")
busiest = max([float(load_start), float(load_end)] + LOADS)
w(f"Made by `bench/run.sh{' --full' if mode == 'full' else ''}` ({mode} run) on {date}, program at commit {commit}. "
  f"Machine: {cpu}, {cores} cores, {memory} GiB, Linux {kernel}; trees and outputs on {fstype} ({workdir}), "
  f"page cache warm. cp {cp_version}, rsync {rsync_version}, cookiecutter {cookiecutter_version}.")
w("")
w(f"Load: the one-minute load average was {float(load_start):.2f} at the start and {float(load_end):.2f} at the end, "
  f"{busiest:.2f} at the most between measurements, on {cores} cores.")
if busiest > 0.5 * int(cores):
    w("")
    w("**The machine was busy with other work during this run: absolute times are inflated and ratios "
      "less reliable than on an idle machine.**")
w("")
w("Every figure is a median wall time of interleaved rounds: each round runs every tool once, in a "
  "fresh random order, so that drift of the machine weighs on every tool alike. Before each run "
  "(untimed) the previous output is removed; for all but the clean template then `sync` and a 0.3 s pause.")
w("")
w("## Generation")
w("")
w("Rounds: tesvo, cp and rsync "
  + ", ".join(f"{t} {SAMPLES['time-' + t]}" for t in trees)
  + "; cookiecutter "
  + ", ".join(f"{t} {SAMPLES['time-' + t + '-cookiecutter']}" for t in trees)
  + " (files holding Jinja syntax are listed in `_copy_without_render` so that it copies them as is). "
  "In brackets each tool's time over tesvo's (above 1: tesvo is faster).")
w("")
w("| tree | regular files | dirs | bytes | " + " | ".join(n for _, n in TOOLS) + " |")
w("|---|---:|---:|---:|" + "---:|" * len(TOOLS))
for t in trees:
    files, dirs, size = stats[t]
    base = times[t]["tesvo"]
    cells = [fmt(base)] + [f"{fmt(times[t][k])} ({times[t][k] / base:.2f}×)" for k, _ in TOOLS[1:]]
    w(f"| {t} | {files} | {dirs} | {size_fmt(size)} | " + " | ".join(cells) + " |")
w("")

# System calls.
w("## System calls and memory")
w("")
w("System calls (`strace -f -c`, whole process including start-up):")
w("")
w("| tree | regular files | tesvo calls | tesvo per file | cp -rn calls | cp -rn per file |")
w("|---|---:|---:|---:|---:|---:|")
calls = {}
for t in trees:
    files = stats[t][0]
    tv, tv_per = strace_counts(f"strace-tesvo-{t}.txt")
    cv, cv_per = strace_counts(f"strace-cp-{t}.txt")
    calls[t] = (tv, tv_per, cv, cv_per)
    w(f"| {t} | {files} | {tv} | {tv / files:.2f} | {cv} | {cv / files:.2f} |")
w("")
if "small" in trees:
    tv, tv_per, cv, _ = calls["small"]
    files = stats["small"][0]
    w("tesvo's calls per small file by system call (the whole run over the small tree's files): " +
      ", ".join(f"{k} {v / files:.2f}" for k, v in sorted(tv_per.items(), key=lambda kv: -kv[1])
                if v / files >= 0.005) + ".")
    w("")
lo_name = f"small-{sweep[0]}" if sweep else None
if lo_name and "small" in trees and os.path.exists(os.path.join(res, f"strace-tesvo-{lo_name}.txt")):
    f_hi = stats["small"][0]
    f_lo = tree_stats(lo_name)[0]
    tv_lo, _ = strace_counts(f"strace-tesvo-{lo_name}.txt")
    cv_lo, _ = strace_counts(f"strace-cp-{lo_name}.txt")
    tv, _, cv, _ = calls["small"]
    df = f_hi - f_lo
    w(f"Per extra small file ({f_lo} → {f_hi} files): tesvo {(tv - tv_lo) / df:.2f} calls, "
      f"cp -rn {(cv - cv_lo) / df:.2f} calls.")
    w("")

# Peak memory.
w("Peak resident set (`/usr/bin/time -f %M`):")
w("")
w("| tree | tesvo | cp -rn |")
w("|---|---:|---:|")
rss = {}
for t in trees:
    rss[t] = read_int(f"rss-tesvo-{t}.txt")
    w(f"| {t} | {rss[t]} KiB | {read_int(f'rss-cp-{t}.txt')} KiB |")
w("")

# Start-up.
w("## Start-up")
w("")
w(f"{SAMPLES['startup']} interleaved rounds:")
w("")
w("| command | median | over /bin/true |")
w("|---|---:|---:|")
for k, v in start.items():
    w(f"| `{'/bin/true' if k == 'true' else k}` | {v * 1e6:.0f} µs | {v / start['true']:.2f}× |")
w("")

# File-count sweep.
marginal = {}
if sweep:
    w("## Time per file")
    w("")
    w(f"The small-files tree at three sizes, same density ({SAMPLES['linear']} rounds); the marginal column "
      "is the time each file adds over the previous size, start-up excluded:")
    w("")
    w("| files | tesvo | tesvo per file | tesvo marginal per file | cp -rn | cp -rn per file | cp -rn marginal per file |")
    w("|---:|---:|---:|---:|---:|---:|---:|")
    prev = None
    for n in sweep:
        a, b = lin[f"tesvo {n}"], lin[f"cp {n}"]
        if prev:
            pn, pa, pb = prev
            marginal[n] = ((a - pa) / (int(n) - pn), (b - pb) / (int(n) - pn))
        ma, mb = (f"{m * 1e6:.1f} µs" for m in marginal[n]) if n in marginal else ("", "")
        w(f"| {n} | {fmt(a)} | {a / int(n) * 1e6:.1f} µs | {ma} | {fmt(b)} | {b / int(n) * 1e6:.1f} µs | {mb} |")
        prev = (int(n), a, b)
    w("")

# Targets.
def verdict(ok):
    return "met" if ok else "**missed**"


rows = []
if "small" in trees:
    r = times["small"]["tesvo"] / times["small"]["cp"]
    rows.append(("small files: tesvo / cp -rn", "≤ 1.00", f"{r:.2f}", r <= 1.0))
if "big" in trees:
    r = times["big"]["tesvo"] / times["big"]["cp"]
    rows.append(("big files: tesvo / cp -rn", "≤ 1.30", f"{r:.2f}", r <= 1.3))
if "clean" in trees:
    r = times["clean"]["cookiecutter"] / times["clean"]["tesvo"]
    rows.append(("clean template: cookiecutter / tesvo", "≥ 30", f"{r:.1f}", r >= 30))
r = start["tesvo help"] / start["true"]
rows.append(("`tesvo help` / `/bin/true`", "≤ 1.00", f"{r:.2f}", r <= 1.0))
if "small" in trees:
    per = calls["small"][0] / stats["small"][0]
    rows.append(("system calls per small file (whole run)", "≤ 10", f"{per:.2f}", per <= 10))
    rows.append(("peak RSS, small files", "≤ 1536 KiB", f"{rss['small']} KiB", rss["small"] <= 1536))
if len(marginal) == 2:
    lo, hi = (marginal[n][0] for n in sweep[1:])
    r = hi / lo
    rows.append((f"linearity: tesvo marginal time per file, {sweep[1]}→{sweep[2]} over "
                 f"{sweep[0]}→{sweep[1]} files", "≈ 1 (0.90–1.10)", f"{r:.2f}", lo > 0 and 0.90 <= r <= 1.10))
w("## Targets")
w("")
w("| target | wanted | measured | |")
w("|---|---|---:|---|")
for name, want, got, ok in rows:
    w(f"| {name} | {want} | {got} | {verdict(ok)} |")
w("")

with open(os.path.join(res, "check.txt")) as f:
    diffs = [l.split()[:2] for l in f if "DIFFERENT" in l]
if diffs:
    w("Outputs that differ from their source tree: " + ", ".join(f"{t} by {k}" for t, k in diffs) + ".")
else:
    w("Every tool's output was checked byte for byte against its source tree (`diff -r`): all the same.")
w("")
w("## Where the time goes")
w("")
w("- Small files: besides the copy itself, every file costs tesvo an existence check of its final name, a "
  "temporary file beside it and the step that puts that file under its final name (the calls per small file "
  "above). They keep a half-written file from ever standing under its final name, and a file that appears "
  "during the run from being replaced; `cp -rn` writes each file in place, and that is most of the gap "
  "between the two on small files.")
w("- Big files: tesvo copies through user space in 32 KiB positional reads and writes, where cp copies "
  "inside the kernel (copy_file_range).")
w("- Start-up: `tesvo help` writes the help screen one piece at a time on top of the dynamic loader's work; "
  "the fully static variant (a `--full` run) has no loader to run.")
print("\n".join(out))
