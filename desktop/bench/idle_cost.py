#!/usr/bin/env python3
"""What the program costs while nobody uses it, beside Debian's browser on the same loopback pages.

Each contender is started under one virtual X server with --tabs tabs (each a page of its own on one loopback site,
opened by further starts as side_by_side.py opens them), left to settle, then watched for --seconds without any
input:
  cpu: the processor time of its whole process tree over the window, in percent of one core;
  wakes: how often its threads were switched in, per second (each wait that ends, a timer's or a message's, counts
  once: the periodic work of an idle program shows here before it shows as processor time);
  threads: with --threads, its share per kind of process (which browser: the user-data folder's last part) and the
  threads that took the most of it (process kind, thread name, percent, wakes per second), then those woken most;
  wal: for the program, how many times its own databases' write-ahead logs were written and by how many bytes they
  grew, per minute (a store that writes without a change shows here), and which logs they were;
  calls: with --calls, the browser-protocol methods the program sent during the window, per minute (a poll with
  nothing to do, or a sweep that starts the browser's tracing, shows here by name). The calls are read by tracing
  the program's writes, which costs processor time of its own: take the other figures from a run without it.
Medians over --runs; the figures are processor time, so a busy machine changes them less than it does wall times,
but a build of the program with sanitizers costs more than a release build. Not part of CI. Usage:
  idle_cost.py --program build/release/desktop/nomvel [--browser /usr/lib/chromium/chromium] [--runs 1]
               [--seconds 60] [--settle 20] [--tabs 10] [--threads 12] [--only program|browser] [--setting KEY=VALUE]
               [--window-manager openbox|''] [--calls]
"""

import argparse
import collections
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import side_by_side as sbs  # noqa: E402  (the loopback pages, the process tree, the seeded store, the contenders)

TICKS = os.sysconf("SC_CLK_TCK")


def thread_switches(pid, tid):
    """How many times the thread was switched in so far, on purpose or not."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            return sum(int(line.split()[1]) for line in f
                       if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
    except OSError:
        return 0


def thread_times(pids):
    """(pid, tid) -> (process kind, thread name, utime + stime in ticks, switches) for every thread of `pids`."""
    found = {}
    for pid in pids:
        kind = sbs.process_kind(pid)
        if kind is None:
            continue
        for tid in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            found[(pid, int(tid))] = (kind, name, int(fields[11]) + int(fields[12]), thread_switches(pid, tid))
    return found


def wal_files(home):
    # The data folder is below a hidden one, which glob's "**" does not enter.
    # Only the program's own databases: the browsers keep logs of their own, as plain Chromium does.
    return [os.path.join(folder, name) for folder, _, names in os.walk(home) for name in names
            if name.endswith(".sqlite-wal")]


# A protocol message as the program writes it to a browser's pipe: its method comes right after its number.
PROTOCOL_METHOD = re.compile(r'\\"method\\":\\"([A-Za-z]+\.[A-Za-z]+)')


def start_call_trace(pid, path):
    """Every thread of the program, its writes only; the start of each is enough to name the method."""
    return subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=write,writev", "-s", "160", "-o", path,
                             "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def protocol_calls(path, elapsed):
    counts = collections.Counter()
    with open(path, errors="replace") as f:
        for line in f:
            counts.update(PROTOCOL_METHOD.findall(line))
    return [(method, count * 60.0 / elapsed) for method, count in counts.most_common()]


def watch_idle(subject, home, seconds, threads, calls=None):
    """The figures of `seconds` without input, sampled once a second; with `calls` (a file to write the trace to),
    the protocol calls the program made."""
    root = subject.first.pid
    tracer = start_call_trace(root, calls) if calls else None
    before = thread_times(sbs.tree_of(root))
    wal_seen = {path: (os.stat(path).st_mtime_ns, os.stat(path).st_size) for path in wal_files(home)} if home else {}
    writes, grown, by_file = 0, 0, {}
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        time.sleep(1)
        if not home:
            continue
        for path in wal_files(home):
            try:
                stat = os.stat(path)
            except OSError:
                continue
            mtime, size = wal_seen.get(path, (None, 0))
            if stat.st_mtime_ns != mtime:
                writes += 1
                by_file[os.path.basename(path)] = by_file.get(os.path.basename(path), 0) + 1
                # A log that was checkpointed and written from its start again counts what it holds now.
                grown += stat.st_size - size if stat.st_size >= size else stat.st_size
            wal_seen[path] = (stat.st_mtime_ns, stat.st_size)
    elapsed = time.monotonic() - started
    if tracer:
        tracer.terminate()
        tracer.wait()
    after = thread_times(sbs.tree_of(root))
    spent = {key: after[key][2] - before.get(key, (None, None, 0, 0))[2] for key in after}
    woken = {key: (after[key][3] - before.get(key, (None, None, 0, 0))[3]) / elapsed for key in after}
    figures = {"cpu_pct": 100.0 * sum(spent.values()) / TICKS / elapsed, "wakes_per_s": sum(woken.values())}
    if home:
        figures["wal_writes_per_min"] = writes * 60.0 / elapsed
        figures["wal_kib_per_min"] = grown / 1024 * 60.0 / elapsed
        figures["wal_files"] = sorted(by_file.items(), key=lambda item: -item[1])
    kinds = {}
    for key, ticks in spent.items():
        percent, wakes = kinds.get(after[key][0], (0.0, 0.0))
        kinds[after[key][0]] = (percent + 100.0 * ticks / TICKS / elapsed, wakes + woken[key])
    figures["kinds"] = sorted(((kind, percent, wakes) for kind, (percent, wakes) in kinds.items() if percent or wakes),
                              key=lambda item: -item[1])
    row = lambda key: (after[key][0], after[key][1], 100.0 * spent[key] / TICKS / elapsed, woken[key])  # noqa: E731
    figures["threads"] = [row(key) for key in sorted(spent, key=lambda key: -spent[key])[:threads] if spent[key]]
    figures["woken"] = [row(key) for key in sorted(woken, key=lambda key: -woken[key])[:threads] if woken[key]]
    if tracer:
        figures["calls"] = protocol_calls(calls, elapsed)
    return figures


def one_run(make_subject, base, shown, run, seconds, settle, threads, tabs, calls=None):
    subject, home = make_subject()
    try:
        for n in range(tabs):
            token = f"{subject.name}-idle-{run}-{n}"
            opened = subject.open(f"{base}/{token}")
            if n > 0:
                opened.wait(timeout=30)
            if shown.wait(token, 90) is None:
                print(f"{subject.name}: page {n} was never drawn", file=sys.stderr)
        time.sleep(settle)
        program = subject.name == "program"
        return watch_idle(subject, home if program else None, seconds, threads, calls if program else None)
    finally:
        subject.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--browser", default="/usr/lib/chromium/chromium")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--settle", type=int, default=20)
    parser.add_argument("--tabs", type=int, default=10)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--only", choices=("program", "browser"))
    # A setting of the program's store, to tell one cost from another (performance.sleep=false: no memory sweeps).
    parser.add_argument("--setting", action="append", default=[], metavar="KEY=VALUE")
    # As on a desktop, a window manager gives the newest window the input focus, and the program then counts the
    # time spent on the page in front.
    parser.add_argument("--window-manager", default="openbox" if shutil.which("openbox") else "",
                        help="started on the display first; empty for none")
    parser.add_argument("--calls", action="store_true",
                        help="count the protocol calls the program sends while idle (traced: slows the run)")
    args = parser.parse_args()
    if args.calls and not shutil.which("strace"):
        parser.error("--calls needs strace")

    display = ":%d" % (300 + os.getpid() % 200)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    manager = None
    if args.window_manager:
        manager = subprocess.Popen([args.window_manager, "--sm-disable"] if "openbox" in args.window_manager
                                   else [args.window_manager], env={**os.environ, "DISPLAY": display},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    shown = sbs.Shown()
    server = sbs.serve(shown)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    root = tempfile.mkdtemp(prefix="nomvel-idle-cost-")
    sandbox = [] if os.geteuid() != 0 else ["--no-sandbox"]
    path = os.environ.get("PATH", "/usr/bin:/bin")

    def program():
        home = tempfile.mkdtemp(dir=root)
        shutil.copytree(seeded, os.path.join(home, ".local", "share", "app.nomvel"))
        environment = {"HOME": home, "DISPLAY": display, "PATH": path, "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8"}
        return sbs.Subject("program", lambda url: [args.program] + ([url] if url else []), environment), home

    def browser():
        home = tempfile.mkdtemp(dir=root)
        environment = {"HOME": home, "DISPLAY": display, "PATH": path}
        return sbs.Subject("browser", lambda url: [args.browser, f"--user-data-dir={home}/profile", "--no-first-run",
                                                   "--no-default-browser-check", "--password-store=basic",
                                                   "--ozone-platform=x11", *sandbox] + ([url] if url else []),
                           environment), home

    contenders = [c for c in (("program", program), ("browser", browser)) if args.only in (None, c[0])]
    results = {name: [] for name, _ in contenders}
    try:
        seeded = sbs.seed_store(args.program, display, root) if any(n == "program" for n, _ in contenders) else None
        if args.setting:
            with sqlite3.connect(os.path.join(seeded, "meta.sqlite")) as store:
                for setting in args.setting:
                    key, _, value = setting.partition("=")
                    store.execute("INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)", (key, value))
        for run in range(args.runs):
            for name, make in contenders:
                results[name].append(one_run(make, base, shown, run, args.seconds, args.settle, args.threads,
                                             args.tabs, os.path.join(root, "calls.txt") if args.calls else None))
    finally:
        server.shutdown()
        if manager:
            manager.terminate()
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)

    names = [name for name, _ in contenders]
    print(f"{'figure':<20}" + "".join(f"{name:>12}" for name in names) + f"   (medians of {args.runs}, "
          f"{args.seconds} s idle with {args.tabs} tabs)")
    for key in ("cpu_pct", "wakes_per_s", "wal_writes_per_min", "wal_kib_per_min"):
        cells = ""
        for name in names:
            values = [r[key] for r in results[name] if key in r]
            cells += f"{statistics.median(values):>12.2f}" if values else f"{'-':>12}"
        print(f"{key:<20}{cells}")
    for name in names:
        if results[name] and results[name][-1].get("wal_files"):
            print(f"\n{name}: the logs written in its last run (times seen written)")
            for file, count in results[name][-1]["wal_files"]:
                print(f"  {count:6d}  {file}")
    if args.calls and results.get("program"):
        print("\nprogram: the protocol calls of its last run (per minute)")
        for method, per_minute in results["program"][-1].get("calls", []):
            print(f"  {per_minute:8.1f}  {method}")
    if args.threads:
        for name in names:
            print(f"\n{name}: its kinds of process in its last run (percent of one core, wakes per second)")
            for kind, percent, wakes in results[name][-1]["kinds"]:
                print(f"  {percent:6.2f} {wakes:7.1f}  {kind}")
            for key, title in (("threads", "the busiest threads"), ("woken", "the threads woken most")):
                print(f"\n{name}: {title} of its last run (percent of one core, wakes per second)")
                for kind, thread, percent, wakes in results[name][-1][key]:
                    print(f"  {percent:6.2f} {wakes:7.1f}  {kind:<28} {thread}")


if __name__ == "__main__":
    main()
