#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a minimal WebKitGTK program.

Build both programs in a Release tree first:

    BUILD_DIR=build-bench scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCORV_BUILD_BENCH=ON -DCORV_BUILD_TESTS=OFF

(or only the two targets: cmake --build build-bench --target corv-launcher bench_minimal_webview).

Compares build-bench/app/corv-launcher with build-bench/bench/startup/bench_minimal_webview,
which shows the same embedded index.html under the same content security policy
and answers every command with null. For each, several rounds, alternating
which goes first, after one uncounted warm-up start of each:
  - start-up: the script's monotonic clock from just before exec to the moment
    it reads the line "first command received" from the program's stdout (the
    launcher logs it when the page's first bridge call arrives; the minimal
    program prints it);
  - idle memory: 3 s later, the resident memory (Rss, and Pss, which counts a
    page shared by several processes once) of the program and all its
    descendants (WebKitWebProcess, WebKitNetworkProcess) summed.
Prints the medians of both programs and the ratios launcher / minimal; the
goal is a ratio of at most 1.15 on both.

Everything runs inside a private network namespace (loopback only: the
launcher's background refresh of its modes fails at once instead of reaching
out), under `xvfb-run -a dbus-run-session`, with an unlocked gnome-keyring
for the launcher's secret store and a temporary HOME per program.

With --rest it measures instead what the window costs at rest (see rest.py):
CPU of the program's process tree and of the X server over --seconds (60)
after --settle (10) seconds, and its memory, for the welcome screen, the
minimal program, an aurora mode with the live dots focused and unfocused, and
the live dots alone; medians of --rounds (3). Its launcher is the one built
with the test overrides, which a test build makes (corv_launcher_probe):

    BUILD_DIR=build-bench scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DCORV_BUILD_BENCH=ON -DCORV_BUILD_TESTS=ON

(or only the targets corv_launcher_probe and bench_minimal_webview).

usage: bench/startup/run.py [--rounds N] [--idle S] [--timeout S]
                            [--launcher PATH] [--minimal PATH] [--logs DIR]
       bench/startup/run.py --rest [--rounds N] [--seconds S] [--settle S] [--timeout S]
                            [--probe PATH] [--minimal PATH] [--logs DIR] [--shots DIR]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER = "first command received"
MIB = 1024 * 1024


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, help="rounds: 5 for the start-up, 3 at rest")
    ap.add_argument("--idle", type=float, default=3.0, help="seconds after the first command before memory is read")
    ap.add_argument("--timeout", type=float, default=60.0, help="longest wait for the first command, seconds")
    ap.add_argument("--launcher", default=os.path.join(REPO, "build-bench", "app", "corv-launcher"))
    ap.add_argument("--minimal", default=os.path.join(REPO, "build-bench", "bench", "startup", "bench_minimal_webview"))
    ap.add_argument("--logs", help="keep each start's output in this folder")
    ap.add_argument("--rest", action="store_true", help="measure the window at rest instead of the start-up")
    ap.add_argument("--seconds", type=float, default=60.0, help="at rest: seconds measured in each round")
    ap.add_argument("--settle", type=float, default=10.0, help="at rest: seconds from the first command to the measure")
    ap.add_argument("--probe", default=os.path.join(REPO, "build-bench", "tests", "corv_launcher_probe"),
                    help="at rest: the launcher built with the test overrides")
    ap.add_argument("--shots", help="at rest: save a screenshot of each focused scene of the first round here")
    # Set by the outer run: the session's scratch folder, and the descriptor the table goes to.
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    ap.add_argument("--report-fd", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rounds is None:
        args.rounds = 3 if args.rest else 5
    return args


# --- the outer run: namespace, display and bus -------------------------------------

def enter_session(args):
    for path in ((args.probe, args.minimal) if args.rest else (args.launcher, args.minimal)):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not built; see the build command at the top of {sys.argv[0]}")
    for tool in ("unshare", "ip", "xvfb-run", "dbus-run-session", "gnome-keyring-daemon"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    scratch = tempfile.mkdtemp(prefix="corv-startup-")
    try:
        runtime = os.path.join(scratch, "run")
        home = os.path.join(scratch, "session-home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
               and not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        # The table goes to our stdout through a descriptor of its own; the
        # session's chatter (bus activations, portals, the accessibility
        # registry) goes to a log shown only when the run fails.
        report = os.dup(sys.stdout.fileno())
        inner = [sys.executable, os.path.abspath(__file__), "--inside", scratch, "--report-fd", str(report),
                 "--rounds", str(args.rounds), "--idle", str(args.idle), "--timeout", str(args.timeout),
                 "--launcher", os.path.abspath(args.launcher), "--minimal", os.path.abspath(args.minimal)]
        if args.logs:
            inner += ["--logs", os.path.abspath(args.logs)]
        xvfb = ["xvfb-run", "-a"]
        if args.rest:
            inner += ["--rest", "--seconds", str(args.seconds), "--settle", str(args.settle),
                      "--probe", os.path.abspath(args.probe)]
            if args.shots:
                inner += ["--shots", os.path.abspath(args.shots)]
            # The launcher's window whole on a screen of true colour.
            xvfb += ["-s", "-screen 0 1280x800x24"]
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
        cmd = unshare + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + xvfb + ["dbus-run-session", "--"] + inner
        session_log = os.path.join(scratch, "session.log")
        with open(session_log, "wb") as err:
            code = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                  pass_fds=(report,)).returncode
        os.close(report)
        if code != 0:
            with open(session_log, errors="replace") as f:
                sys.stderr.write("".join(f.readlines()[-40:]))
        return code
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# --- the inner run: starts and measurements ------------------------------------------

def start_keyring(env):
    """An unlocked login collection for the launcher's secret store."""
    out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"pw",
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    for line in out.decode().splitlines():
        key, sep, value = line.partition("=")
        if sep:
            env[key] = value


def process_table():
    """pid -> (parent pid, command name) of every process visible now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(")")
        comm = stat[stat.find("(") + 1:close]
        ppid = int(stat[close + 2:].split()[1])
        table[int(name)] = (ppid, comm)
    return table


def family(root):
    """The root process and all its descendants: [(pid, command name)]."""
    table = process_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            found.append((pid, table[pid][1]))
        todo.extend(children.get(pid, []))
    return found


def memory_of(pid):
    """(Rss, Pss) in bytes from smaps_rollup; zeros for a process gone meanwhile."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1]) * 1024
    except OSError:
        pass
    return rss, pss


def stop(proc, members):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    # Helpers that left the group, or that ignored the signal, go with it.
    for pid, _ in members:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def one_start(name, binary, home, session_env, args, log_path):
    """Starts the program once: (ms to the first command or None, Rss, Pss, process names)."""
    env = dict(session_env, HOME=home)
    log = open(log_path, "wb")
    arrived = threading.Event()
    first = {}

    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=log, start_new_session=True)

    def read_output():
        for line in proc.stdout:
            if not arrived.is_set() and MARKER.encode() in line:
                first["at"] = time.monotonic()
                first["line"] = line.decode(errors="replace").strip()
                arrived.set()
            log.write(line)
        log.flush()

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()
    got = arrived.wait(args.timeout)
    if proc.poll() is not None:
        reader.join(5)
        log.close()
        with open(log_path, errors="replace") as f:
            tail = "".join(f.readlines()[-20:])
        sys.exit(f"{name} exited with {proc.returncode} during start-up; the end of its output:\n{tail}")
    time.sleep(args.idle)
    members = family(proc.pid)
    rss = pss = 0
    for pid, _ in members:
        r, p = memory_of(pid)
        rss += r
        pss += p
    stop(proc, members)
    reader.join(5)
    log.close()
    ms = (first["at"] - start) * 1000 if got else None
    return ms, rss, pss, sorted(comm for _, comm in members)


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_ms(v):
    return "      -" if v is None else f"{v:7.0f}"


def run_inside(args):
    if args.report_fd is not None:
        sys.stdout = os.fdopen(args.report_fd, "w", buffering=1)
    scratch = args.inside
    logs = args.logs or os.path.join(scratch, "logs")
    os.makedirs(logs, exist_ok=True)
    session_env = dict(os.environ)
    start_keyring(session_env)

    programs = [("launcher", args.launcher), ("minimal", args.minimal)]
    homes = {}
    for name, _ in programs:
        homes[name] = os.path.join(scratch, name + "-home")
        os.makedirs(homes[name])

    # A warm-up start of each: first-run work (folders, caches, the keyring
    # collection) is not what a player waits for on every start.
    for name, binary in programs:
        one_start(name, binary, homes[name], session_env, args, os.path.join(logs, f"{name}-warmup.log"))

    results = {name: [] for name, _ in programs}
    print(f"{'round':>5} {'program':<9} {'first command ms':>16} {'idle Rss MiB':>12} {'idle Pss MiB':>12}  processes")
    for r in range(args.rounds):
        order = programs if r % 2 == 0 else list(reversed(programs))
        for name, binary in order:
            ms, rss, pss, comms = one_start(name, binary, homes[name], session_env, args,
                                            os.path.join(logs, f"{name}-{r + 1}.log"))
            results[name].append((ms, rss, pss))
            print(f"{r + 1:>5} {name:<9} {fmt_ms(ms):>16} {rss / MIB:12.1f} {pss / MIB:12.1f}  {', '.join(comms)}",
                  flush=True)

    print()
    print(f"median of {args.rounds} rounds (idle = {args.idle:g} s after the first command)")
    print(f"{'':<10} {'first command ms':>16} {'idle Rss MiB':>12} {'idle Pss MiB':>12}")
    med = {}
    for name, _ in programs:
        rows = results[name]
        med[name] = (median_or_none([m for m, _, _ in rows]), statistics.median(r for _, r, _ in rows),
                     statistics.median(p for _, _, p in rows))
        ms, rss, pss = med[name]
        print(f"{name:<10} {fmt_ms(ms):>16} {rss / MIB:12.1f} {pss / MIB:12.1f}")

    def ratio(i):
        a, b = med["launcher"][i], med["minimal"][i]
        return None if a is None or b is None or b == 0 else a / b

    ratios = [ratio(i) for i in range(3)]
    cells = ["-" if v is None else f"{v:.2f}" for v in ratios]
    print(f"{'ratio':<10} {cells[0]:>16} {cells[1]:>12} {cells[2]:>12}   (launcher / minimal; goal <= 1.15)")
    missing = [name for name in results if any(m is None for m, _, _ in results[name])]
    if missing:
        print(f"no command within {args.timeout:g} s in some starts of: {', '.join(missing)} "
              f"(memory read {args.idle:g} s after that wait)")
    if args.logs:
        print(f"each start's output: {logs}")
    return 0


def main():
    args = parse_args()
    if args.inside and args.rest:
        if args.report_fd is not None:
            sys.stdout = os.fdopen(args.report_fd, "w", buffering=1)
        import rest
        return rest.run_rest(args, sys.modules[__name__])
    if args.inside:
        return run_inside(args)
    return enter_session(args)


if __name__ == "__main__":
    sys.exit(main())
