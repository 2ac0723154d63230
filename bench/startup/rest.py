"""The window at rest: what the launcher's window costs while nobody touches it.

Run by `run.py --rest` inside its session (loopback-only namespace, Xvfb with a
1280x800 24-bit screen and Mesa's software GL, private bus and keyring). Each
scene starts a program in a fresh home, waits for the page's first command,
gives the window the focus (as a window manager would when it opens), lets the
page settle, then reads over the measured seconds the CPU time of the program
with all its descendants (web and network processes) and of the X server, and
at the end the resident memory (Rss, and Pss, which counts a page shared by
several processes once) of the program's tree. Scenes:

  welcome           the launcher for a new player without network: the sign-in
                    dialog over the first mode
  minimal           the minimal WebKitGTK program showing the same built page
  aurora            signed in, an aurora mode selected ("Créatif"), every open
                    mode with its live player count (a live dot each) and the
                    Discord count in the title bar, the window focused
  aurora unfocused  the same, covered by another window that has the focus
  live dots         the same counts with a picture mode selected, no aurora

The launcher is the program built with the test overrides (the network's API
and the modes from files, as the window tests run it): a loopback fake of the
network's API answers the counts, an empty feed and no news, and the modes are
the shipped manifest's, in an order that puts the scene's mode first. Rounds
alternate the order of the scenes; the table gives the medians and the load
average of the machine before and after.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import x11

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER = b"first command received"
MIB = 1024 * 1024
SCREEN = (1280, 800)
TICK = os.sysconf("SC_CLK_TCK")

# The offline account of the signed-in scenes, as the launcher writes it.
STEVE = {"kind": "offline", "username": "Steve", "uuid": "5627dd98-e6be-3c21-b8a8-e92344183641"}

SCENES = [
    # name, program, signed in, network reached, first mode, focused
    ("welcome", "launcher", False, False, "survie", True),
    ("minimal", "minimal", False, False, None, True),
    ("aurora", "launcher", True, True, "creatif", True),
    ("aurora unfocused", "launcher", True, True, "creatif", False),
    ("live dots", "launcher", True, True, "survie", True),
]


class FakeNetwork(BaseHTTPRequestHandler):
    """The network's API and the Discord invite, as far as the window at rest asks them."""

    ANSWERS = {
        "/players": {"success": True, "onlinePlayers": 1234, "modes": []},
        "/feed": {"success": True, "events": []},
        "/api/v10/invites/corvath": {"approximate_presence_count": 4321},
    }

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/news":
            body = {"success": True, "updatedAt": "2026-12-14T20:00:00Z", "news": []}
        else:
            body = self.ANSWERS.get(path)
        data = json.dumps(body).encode()
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def modes_file(folder, first):
    """The shipped manifest with `first` at the top, every mode counted by the network's total."""
    with open(os.path.join(REPO, "manifest", "modes.json")) as f:
        manifest = json.load(f)
    modes = manifest["modes"]
    for m in modes:
        m.pop("playersKey", None)
    modes.sort(key=lambda m: m["id"] != first)
    path = os.path.join(folder, f"modes-{first}.json")
    with open(path, "w") as f:
        json.dump(manifest, f)
    return path


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def x_server_pid(run):
    """The Xvfb of this session: a child of one of our ancestors (xvfb-run). Other sessions on the
    machine may use the same display number in namespaces of their own."""
    table = run.process_table()
    pid = os.getpid()
    while pid in table and pid > 1:
        pid = table[pid][0]
        for child, (ppid, comm) in table.items():
            if ppid == pid and comm == "Xvfb":
                return child
    return None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_scene(scene, round_no, args, env, scratch, network_url, run):
    name, program, signed_in, online, first, focused = scene
    home = os.path.join(scratch, f"home-{round_no}-{name.replace(' ', '-')}")
    os.makedirs(home)
    if signed_in:
        data = os.path.join(home, ".local", "share", "CorvLauncher")
        os.makedirs(data)
        with open(os.path.join(data, "accounts.json"), "w") as f:
            json.dump({"active": STEVE["uuid"], "accounts": [STEVE]}, f)
    if program == "launcher":
        # Offline, the network's API is a closed port, as no network is to the real one.
        api = network_url if online else "http://127.0.0.1:9"
        endpoints = os.path.join(scratch, f"endpoints-{'online' if online else 'offline'}.json")
        with open(endpoints, "w") as f:
            json.dump({"networkApi": api, "discordApi": api}, f)
        argv = [args.probe, "--endpoints", endpoints, "--modes", modes_file(scratch, first)]
    else:
        argv = [args.minimal]
    log_path = os.path.join(args.logs or scratch, f"rest-{round_no}-{name.replace(' ', '-')}.log")
    log = open(log_path, "wb")
    display = x11.Display()
    before = {w for w, _, _ in display.shown_toplevels()}
    proc = subprocess.Popen(argv, env=dict(env, HOME=home), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=log, start_new_session=True)
    arrived = threading.Event()

    def read_output():
        for line in proc.stdout:
            if MARKER in line:
                arrived.set()
            log.write(line)
        log.flush()

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()
    cover = None
    try:
        if not arrived.wait(args.timeout):
            sys.exit(f"{name}: no command from the page within {args.timeout:g} s; see {log_path}")
        # Its window, once mapped, gets the focus as it would from a window manager.
        deadline = time.monotonic() + 10
        windows = []
        while not windows and time.monotonic() < deadline:
            windows = [w for w, width, height in display.shown_toplevels() if w not in before and width > 100]
            time.sleep(0.1)
        for w in windows:
            display.focus(w)
        if not focused:
            cover = display.cover(*SCREEN)
            display.focus(cover)
        time.sleep(args.settle)
        if args.shots and round_no == 1 and focused:
            with open(os.path.join(args.shots, f"rest-{name.replace(' ', '-')}.png"), "wb") as f:
                f.write(display.screenshot_png(*SCREEN))
        members = [pid for pid, _ in run.family(proc.pid)]
        xserver = x_server_pid(run)
        t0, c0, x0 = time.monotonic(), cpu_ticks(members), cpu_ticks([xserver] if xserver else [])
        time.sleep(args.seconds)
        members = [pid for pid, _ in run.family(proc.pid)]
        t1, c1, x1 = time.monotonic(), cpu_ticks(members), cpu_ticks([xserver] if xserver else [])
        rss = pss = 0
        for pid in members:
            r, p = run.memory_of(pid)
            rss += r
            pss += p
        cpu = 100 * (c1 - c0) / TICK / (t1 - t0)
        xcpu = 100 * (x1 - x0) / TICK / (t1 - t0) if xserver else None
        return cpu, xcpu, rss, pss
    finally:
        if cover is not None:
            display.destroy(cover)
        display.close()
        run.stop(proc, run.family(proc.pid))
        reader.join(5)
        log.close()


def fmt(v, width=7, digits=1):
    return f"{'-':>{width}}" if v is None else f"{v:{width}.{digits}f}"


def run_rest(args, run):
    """`run` is run.py's module: its process-tree and stop helpers."""
    scratch = args.inside
    env = dict(os.environ)
    run.start_keyring(env)
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeNetwork)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    network_url = f"http://127.0.0.1:{server.server_address[1]}"
    for folder in (args.shots, args.logs):
        if folder:
            os.makedirs(folder, exist_ok=True)

    print(f"load average before: {load_average()}")
    print(f"{'round':>5} {'scene':<17} {'CPU %':>7} {'X %':>7} {'Rss MiB':>8} {'Pss MiB':>8}")
    results = {scene[0]: [] for scene in SCENES}
    for r in range(1, args.rounds + 1):
        order = SCENES if r % 2 == 1 else list(reversed(SCENES))
        for scene in order:
            cpu, xcpu, rss, pss = one_scene(scene, r, args, env, scratch, network_url, run)
            results[scene[0]].append((cpu, xcpu, rss, pss))
            print(f"{r:>5} {scene[0]:<17} {fmt(cpu)} {fmt(xcpu)} {rss / MIB:8.0f} {pss / MIB:8.0f}", flush=True)
    server.shutdown()

    print()
    print(f"median of {args.rounds} rounds, {args.seconds:g} s each after {args.settle:g} s at rest "
          f"(CPU: one core = 100 %; the program with its web processes)")
    print(f"{'scene':<17} {'CPU %':>7} {'X %':>7} {'Rss MiB':>8} {'Pss MiB':>8}")
    for scene in SCENES:
        rows = results[scene[0]]
        xs = [x for _, x, _, _ in rows if x is not None]
        print(f"{scene[0]:<17} {fmt(statistics.median(c for c, _, _, _ in rows))} "
              f"{fmt(statistics.median(xs) if xs else None)} "
              f"{statistics.median(r for _, _, r, _ in rows) / MIB:8.0f} "
              f"{statistics.median(p for _, _, _, p in rows) / MIB:8.0f}")
    print(f"load average after: {load_average()}")
    if args.shots:
        print(f"screenshots of the focused scenes ({args.settle:g} s after the first command): {args.shots}")
    return 0
