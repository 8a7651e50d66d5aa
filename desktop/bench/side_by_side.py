#!/usr/bin/env python3
"""The program beside Debian's browser on the same loopback pages under one virtual X server.

Each run starts a fresh home (and for the browser a fresh user-data folder) and measures:
  launch: from the start of the command with an address to that page's first frame being drawn;
  first page: started with no address and settled, the first address given by a second start, to its first frame;
  launcher (the program only): then the first press of the launcher's shortcut, to the launcher's window shown;
  new tab: a second start with another address, forwarded to the running instance, to that page's first frame;
  the same three as a person sees them ("seen"): until the page's own colour is on the screen, where a cover laid over
  a page the browser has already drawn still hides it; and a new tab of a page without text ("solid tab seen"), one
  whose first paint is its colour alone, which never has a contentful paint;
  pss_1 / pss_10: the settled PSS of every process of the run (the program and all its browsers, or the browser's
  tree) with 1 tab open and with 10 (further tabs opened the same way, each a page of its own on one site);
  private_10: with 10 tabs, the private pages of the same processes (their PSS less their shares of shared pages).
A page tells that it was drawn by asking the loopback server for "/shown?<token>" from its second animation frame;
the server notes when. Each page's background is a colour of its own, and a thread reads rows of the screen every few
milliseconds and notes when that colour first fills a good part of one. Medians over --runs. With --breakdown, the PSS with 10 tabs is also shown per kind of process
(which browser: the user-data folder's last part; the process type), as the number of such processes and their PSS
(medians over the runs), so that the part of the program's figure its own browsers hold shows apart from the pages'.
Usage:
  side_by_side.py --program build/release/desktop/nomvel [--browser /usr/lib/chromium/chromium] [--runs 3]
                  [--breakdown]
"""

import argparse
import ctypes
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

PAGE = """<!doctype html><title>page {token}</title><style>html,body{{margin:0;height:100%;background:#{colour}}}</style>
<body><h1>page {token}</h1>
<script>requestAnimationFrame(() => requestAnimationFrame(() => fetch('/shown?{token}')));</script>"""
# A page whose only paint is its colour: the browser reports a first paint for it, never a contentful one.
SOLID_PAGE = """<!doctype html><title>solid {token}</title><style>html,body{{margin:0;height:100%;background:#{colour}}}
</style><body><script>requestAnimationFrame(() => requestAnimationFrame(() => fetch('/shown?{token}')));</script>"""


def colour_of(token):
    """The page's own background colour (red, green, blue), far from white, black and the covers' greys."""
    value = zlib.crc32(token.encode())
    return tuple(48 + (value >> shift) % 160 for shift in (0, 8, 16))


class Shown:
    def __init__(self):
        self.lock = threading.Condition()
        self.at = {}

    def note(self, token, at=None):
        with self.lock:
            self.at.setdefault(token, time.monotonic() if at is None else at)
            self.lock.notify_all()

    def wait(self, token, limit=60.0):
        end = time.monotonic() + limit
        with self.lock:
            while token not in self.at:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)
            return self.at[token]


class Screen(Shown):
    """Reads rows of the virtual screen and notes when a page's colour first fills a good part of one."""

    ROW_SHARE = 0.25

    class _Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self, display, width, height):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(Screen._Image)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(Screen._Image)]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("the virtual screen cannot be read")
        self.root = self.x.XDefaultRootWindow(self.dpy)
        super().__init__()
        self.width, self.height = width, height
        self.rows = list(range(height // 8, height, height // 8))
        self.wanted = {}  # token -> its pixel's bytes as the screen holds them
        self.stopping = threading.Event()
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def close(self):
        """Stops reading before the server goes: Xlib ends the process on a lost connection."""
        self.stopping.set()
        self.watcher.join()
        self.x.XCloseDisplay(self.dpy)

    def expect(self, token, colour):
        red, green, blue = colour
        with self.lock:
            self.wanted[token] = bytes((blue, green, red))

    def _row(self, y):
        image = self.x.XGetImage(self.dpy, self.root, 0, y, self.width, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return b""
        try:
            contents = image.contents
            data = ctypes.string_at(contents.data, contents.bytes_per_line)
            # Four bytes a pixel: blue, green, red, padding.
            return data if contents.bits_per_pixel == 32 else b""
        finally:
            self.x.XDestroyImage(image)

    def _watch(self):
        while not self.stopping.is_set():
            with self.lock:
                wanted = {token: pattern for token, pattern in self.wanted.items() if token not in self.at}
            if wanted:
                rows = [self._row(y) for y in self.rows]
                now = time.monotonic()
                needed = int(self.width * Screen.ROW_SHARE)
                for token, pattern in wanted.items():
                    if any(row.count(pattern) >= needed for row in rows):
                        self.note(token, now)
            time.sleep(0.004)


def serve(shown, screen=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/shown":
                shown.note(query)
                body = b""
            else:
                token = path.strip("/")
                colour = colour_of(token)
                if screen is not None:
                    screen.expect(token, colour)
                page = SOLID_PAGE if token.endswith("-solid") else PAGE
                body = page.format(token=token, colour="%02x%02x%02x" % colour).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def tree_of(root):
    """The process and all its descendants, by the parent links of /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(name))
        except OSError:
            pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def process_kind(pid):
    """The program's name, its browser process type and, for the program's browsers, which one (the last part of its
    user-data folder); None for a process that is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # A browser's child writes its arguments over its first one, joined by spaces.
            command = f.read().replace(b"\0", b" ").decode(errors="replace").split()
    except OSError:
        return None
    kind = os.path.basename(command[0]) if command else "?"
    for argument in command[1:]:
        for flag in ("--type=", "--utility-sub-type="):
            if argument.startswith(flag):
                kind += ":" + argument[len(flag):]
        if argument.startswith("--user-data-dir="):
            kind += "@" + os.path.basename(argument.rstrip("/"))
    return kind


def rollup_kib(pid, fields):
    """The sum of the named fields of the process's memory rollup; 0 for a process that is gone."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in fields:
                    total += int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return total


def process_pss_kib(pid):
    return rollup_kib(pid, ("Pss",))


def pss_kib(pids):
    return sum(process_pss_kib(pid) for pid in pids)


def private_mib(root):
    """The pages the tree's processes hold alone: unlike PSS, not lowered by other programs that map the same
    libraries (another browser running on the machine), so a steadier figure on a shared machine."""
    return sum(rollup_kib(pid, ("Private_Clean", "Private_Dirty")) for pid in tree_of(root)) / 1024


def pss_by_kind_mib(root):
    """Kind of process -> (how many, their PSS in MiB, their private pages in MiB) for the tree of `root`."""
    found = {}
    for pid in tree_of(root):
        kind = process_kind(pid)
        if kind is None:
            continue
        count, total, private = found.get(kind, (0, 0.0, 0.0))
        found[kind] = (count + 1, total + process_pss_kib(pid) / 1024,
                       private + rollup_kib(pid, ("Private_Clean", "Private_Dirty")) / 1024)
    return found


def settled_pss_mib(root):
    last = pss_kib(tree_of(root))
    for _ in range(20):
        time.sleep(1)
        now = pss_kib(tree_of(root))
        if abs(now - last) < 1024:
            return now / 1024
        last = now
    return last / 1024


class Subject:
    """How one contender is started with an address and given more."""

    def __init__(self, name, command, environment):
        self.name, self.command, self.environment = name, command, environment
        self.first = None

    def open(self, url):
        process = subprocess.Popen(self.command(url), env=self.environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=self.first is None)
        if self.first is None:
            self.first = process
        return process

    def stop(self):
        if self.first is None:
            return
        try:
            os.killpg(self.first.pid, signal.SIGTERM)
            self.first.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.first.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.first = None


def launcher_shown_ms(subject, limit=30):
    """The program's first press of its launcher's shortcut until the launcher's window is on the screen."""
    environment = dict(subject.environment)
    started = time.monotonic()
    subprocess.run(["xdotool", "key", "ctrl+shift+space"], env=environment, check=False)
    while time.monotonic() - started < limit:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--all", "--pid", str(subject.first.pid), "--name",
                                "^Nomvel Launcher$"], env=environment, capture_output=True, text=True)
        if found.stdout.strip():
            return (time.monotonic() - started) * 1000
        time.sleep(0.005)
    return None


def one_run(make_subject, base, shown, screen, run, breakdown=False):
    subject = make_subject()
    figures = {}

    def opened(token, key, limit=60):
        """Opens the token's page, then notes when it was drawn and when it was seen."""
        started = time.monotonic()
        process = subject.open(f"{base}/{token}")
        at = shown.wait(token, limit)
        figures[key + "_ms"] = (at - started) * 1000 if at else None
        seen = screen.wait(token, limit)
        figures[key + "_seen_ms"] = (seen - started) * 1000 if seen else None
        print(f"{token}: drawn {figures[key + '_ms']}, seen {figures[key + '_seen_ms']}", file=sys.stderr, flush=True)
        return process

    try:
        opened(f"{subject.name}-{run}-0", "launch", 90)
        time.sleep(2)
        figures["pss_1_mib"] = settled_pss_mib(subject.first.pid)
        opened(f"{subject.name}-{run}-1", "new_tab").wait(timeout=30)
        time.sleep(1)
        opened(f"{subject.name}-{run}-2-solid", "solid_tab").wait(timeout=30)
        for n in range(3, 10):
            token = f"{subject.name}-{run}-{n}"
            subject.open(f"{base}/{token}").wait(timeout=30)
            shown.wait(token, 60)
        time.sleep(2)
        figures["pss_10_mib"] = settled_pss_mib(subject.first.pid)
        figures["private_10_mib"] = private_mib(subject.first.pid)
        print(f"{subject.name} run {run}: PSS {figures['pss_1_mib']:.0f} MiB with 1 tab, {figures['pss_10_mib']:.0f} "
              f"with 10 (private {figures['private_10_mib']:.0f})", file=sys.stderr, flush=True)
        if breakdown:
            figures["by_kind"] = pss_by_kind_mib(subject.first.pid)
    finally:
        subject.stop()
    # The first page of a session: started with no address and left to settle, then given one by a second start.
    subject = make_subject()
    try:
        subject.open(None)
        time.sleep(12)
        opened(f"{subject.name}-{run}-first", "first_page").wait(timeout=30)
        if subject.name == "program":
            time.sleep(2)
            figures["launcher_ms"] = launcher_shown_ms(subject)
            print(f"{subject.name}-{run}: launcher shown {figures['launcher_ms']}", file=sys.stderr, flush=True)
    finally:
        subject.stop()
    return figures


def seed_store(program, display, root):
    """The data folder of a person who finished onboarding: a first start makes the store, which is then told so, and a
    second one makes the profile and its session."""
    home = tempfile.mkdtemp(dir=root)
    folder = os.path.join(home, ".local", "share", "app.nomvel")
    environment = {"HOME": home, "DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8"}
    first = subprocess.Popen([program], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    for _ in range(600):
        if os.path.exists(os.path.join(folder, "meta.sqlite")):
            break
        time.sleep(0.1)
    time.sleep(5)
    os.killpg(first.pid, signal.SIGTERM)
    first.wait(timeout=30)
    subprocess.run(["sqlite3", os.path.join(folder, "meta.sqlite"),
                    "INSERT OR REPLACE INTO settings(key, value) VALUES ('onboarding', 'done'), "
                    "('network.consent', 'pending');"], check=True)
    for leftover in ("wv", "wv.browser-home"):
        shutil.rmtree(os.path.join(folder, leftover), ignore_errors=True)
    # A second start after onboarding makes the person's profile and saves its session, as any later start finds it.
    second = subprocess.Popen([program], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(8)
    os.killpg(second.pid, signal.SIGTERM)
    second.wait(timeout=30)
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--browser", default="/usr/lib/chromium/chromium")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--breakdown", action="store_true")
    args = parser.parse_args()

    display = ":%d" % (300 + os.getpid() % 200)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    shown = Shown()
    screen = Screen(display, 1600, 1000)
    server = serve(shown, screen)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    root = tempfile.mkdtemp(prefix="nomvel-side-by-side-")
    sandbox = [] if os.geteuid() != 0 else ["--no-sandbox"]

    seeded = seed_store(args.program, display, root)

    def program():
        home = tempfile.mkdtemp(dir=root)
        shutil.copytree(seeded, os.path.join(home, ".local", "share", "app.nomvel"))
        environment = {"HOME": home, "DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                       "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8"}
        return Subject("program", lambda url: [args.program] + ([url] if url else []), environment)

    def browser():
        home = tempfile.mkdtemp(dir=root)
        environment = {"HOME": home, "DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        return Subject("browser", lambda url: [args.browser, f"--user-data-dir={home}/profile", "--no-first-run",
                                               "--no-default-browser-check", "--password-store=basic",
                                               "--ozone-platform=x11", *sandbox] + ([url] if url else []),
                       environment)

    results = {"program": [], "browser": []}
    try:
        for run in range(args.runs):
            for name, make in (("program", program), ("browser", browser)):
                results[name].append(one_run(make, base, shown, screen, run, args.breakdown))
    finally:
        server.shutdown()
        screen.close()
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)

    print(f"{'figure':<20}{'program':>12}{'browser':>12}{'ratio':>8}   (medians of {args.runs})")
    for key in ("launch_ms", "launch_seen_ms", "first_page_ms", "first_page_seen_ms", "new_tab_ms", "new_tab_seen_ms",
                "solid_tab_ms", "solid_tab_seen_ms", "pss_1_mib", "pss_10_mib", "private_10_mib", "launcher_ms"):
        medians = []
        for name in ("program", "browser"):
            values = [r[key] for r in results[name] if r.get(key) is not None]
            medians.append(statistics.median(values) if values else None)
        ratio = f"{medians[0] / medians[1]:.2f}" if all(medians) else "-"
        cells = "".join(f"{m:>12.0f}" if m is not None else f"{'-':>12}" for m in medians)
        print(f"{key:<20}{cells}{ratio:>8}")
    if args.breakdown:
        for name in ("program", "browser"):
            runs = [r["by_kind"] for r in results[name] if "by_kind" in r]
            kinds = sorted({kind for found in runs for kind in found})
            rows = [(kind, *(statistics.median(found.get(kind, (0, 0.0, 0.0))[i] for found in runs) for i in range(3)))
                    for kind in kinds]
            print(f"\n{name}: PSS (and private pages) with 10 tabs by kind of process (medians)")
            for kind, count, mib, private in sorted(rows, key=lambda row: -row[2]):
                print(f"  {kind:<60}{count:>4.0f}{mib:>10.0f} MiB{private:>8.0f}")


if __name__ == "__main__":
    main()
