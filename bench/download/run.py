#!/usr/bin/env python3
"""Download benchmark: the launcher's batch downloader against aria2c and a
single-threaded libcurl program.

Generates a synthetic mirror shaped like a game install (a big client jar,
libraries, thousands of small hash-named asset objects, a few large files;
random content, real SHA-1s), serves it with nginx on 127.0.0.1 under a
private configuration, and fetches the same list into empty folders with
  (a) bench_download (the launcher's download_all: 8 in flight, SHA-1 checked
      while streaming, temporary file renamed into place), and
  (b) aria2c -j8 with a per-file sha-1 checksum,
  (c) bench_download_reference: one thread driving one libcurl multi handle
      with 8 transfers, refilling a freed slot at once, in three modes:
      "ref-discard" drops the bodies, "ref-hash" checks their SHA-1,
      "ref-write" checks them and writes them into place as the launcher does,
for each list size, several rounds, rotating which tool goes first. With
--baseline-binary, another build's bench_download runs in the same rounds as
the tool "baseline" (a change measured against the code before it, under the
same load).
Prints wall time and peak resident memory of each, the launcher's mean number
of transfers in flight (time-weighted over the batch; 8 is the limit), its
wall time against the references, and how its peak memory grows from the
smallest list to the largest. The goals (on 4 or more cores): 7.5 or more in
flight; below ref-write on every list and within 1.2x of ref-hash; less than
10 MiB more peak memory on the largest list. They are reported, not enforced.

The downloads go to /dev/shm by default: aria2c syncs each file and its
control file to disk, so on a disk the figures mostly measure the disk's sync
latency; --dest-root puts them on a disk folder instead.

usage: bench/download/run.py [--rounds N] [--sizes 400,4000] [--dest-root DIR] [--bench-binary PATH]
                            [--baseline-binary PATH]
                            [--tools launcher,aria2c,ref-discard,ref-hash,ref-write]
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIB, MIB = 1024, 1024 * 1024


def build_bench(build_dir):
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCORV_BUILD_BENCH=ON", "-DCORV_BUILD_TESTS=OFF", "-DCORV_CORE_EXCLUDE="], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_download", "bench_download_reference"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench", "download", "bench_download")


def plan_mirror(count, rng):
    """(relative path, size) in the order an install fetches them."""
    files = [("versions/1.21.1/1.21.1.jar", 26 * MIB)]
    big_libraries = {40: 30 * MIB, 120: 12 * MIB}
    for i in range(1, 180):
        size = big_libraries.get(i) or int(10 ** rng.uniform(3.3, 5.3))  # ~2 KB .. 200 KB
        files.append((f"libraries/org/example/lib{i}/1.{i % 7}/lib{i}-1.{i % 7}.jar", size))
    late_big = count - 900  # a large file deep in the list, past the first 400
    while len(files) < count:
        if len(files) == late_big:
            files.append(("assets/objects/ff/soundtrack.ogg", 18 * MIB))
            continue
        size = int(10 ** rng.uniform(3.0, 5.3))  # 1 KB .. 200 KB, log-uniform
        files.append((None, size))
    return files


def make_mirror(root, count, seed=20261214):
    rng = random.Random(seed)
    entries = []
    for rel, size in plan_mirror(count, rng):
        data = rng.randbytes(size)
        digest = hashlib.sha1(data).hexdigest()
        if rel is None:  # asset objects are named by their digest
            rel = f"assets/objects/{digest[:2]}/{digest}"
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        entries.append((rel, digest, size))
    return entries


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, mirror, port=None, access_log=None):
    """nginx serving `mirror` on 127.0.0.1 (on `port`, or a free one): the
    process and its port. With `access_log`, each request's target (path and
    query) is written to that file as a line. `tcp_nopush` stays off: under
    it the tail of a response now and then waited for the client's delayed
    acknowledgement, 40 ms, which a run of short requests cannot hide."""
    port = port or free_port()
    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format target '$request_uri';
    access_log {f"{access_log} target" if access_log else "off"};
    sendfile on;
    tcp_nopush off;
    keepalive_requests 100000;
    keepalive_timeout 60s;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {mirror};
    }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")])
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")


def stop_nginx(proc):
    """A graceful stop, then a kill when it does not end."""
    proc.send_signal(signal.SIGQUIT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def write_lists(work, entries, n, port):
    base = f"http://127.0.0.1:{port}"
    tsv = os.path.join(work, f"list-{n}.tsv")
    aria = os.path.join(work, f"list-{n}.aria2")
    with open(tsv, "w") as t, open(aria, "w") as a:
        for rel, digest, size in entries[:n]:
            t.write(f"{base}/{rel}\t{rel}\t{digest}\t{size}\n")
            a.write(f"{base}/{rel}\n  out={rel}\n  checksum=sha-1={digest}\n")
    return tsv, aria


def timed(cmd, work):
    """Wall time, peak RSS (KiB) and standard output of one child process. The
    peak comes from /usr/bin/time: a child forked straight from this (large)
    Python process would count the parent's pages in its own peak."""
    report = os.path.join(work, "time.out")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[-2000:]}")
    with open(report) as f:
        rss = int(f.read().split()[-1])
    return wall, rss, proc.stdout.decode(errors="replace")


def in_flight(output):
    """The mean transfers in flight that bench_download prints."""
    for part in output.replace("\n", ",").split(","):
        words = part.split()
        if words[:2] == ["in", "flight"]:
            return float(words[2])
    return None


def tool_command(tool, binary, baseline, reference, tsv, aria, dest):
    if tool == "launcher":
        return [binary, tsv, dest]
    if tool == "baseline":
        return [baseline, tsv, dest]
    if tool.startswith("ref-"):
        return [reference, tool[len("ref-"):], tsv, dest]
    return ["aria2c", "-j8", "-i", aria, "-d", dest, "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--console-log-level=warn", "--summary-interval=0",
            "--download-result=hide", "--quiet=true"]


def check_complete(dest, entries):
    total = 0
    for rel, _, size in entries:
        st = os.stat(os.path.join(dest, rel))
        if st.st_size != size:
            raise SystemExit(f"{rel}: {st.st_size} bytes instead of {size}")
        total += size
    leftovers = [f for _, _, fs in os.walk(dest) for f in fs if f.endswith((".part", ".aria2"))]
    if leftovers:
        raise SystemExit(f"leftover temporary files: {leftovers[:5]}")
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="400,4000")
    ap.add_argument("--tools", default="launcher,aria2c,ref-discard,ref-hash,ref-write")
    ap.add_argument("--bench-binary", help="a built bench_download (skips the build); "
                                           "bench_download_reference is taken from its folder")
    ap.add_argument("--baseline-binary", help="another build's bench_download, run as the tool \"baseline\"")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench-download"))
    ap.add_argument("--work", help="folder for the mirror (default: a fresh temporary one)")
    ap.add_argument("--dest-root", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                    help="where the downloads go (default /dev/shm: aria2c syncs every file and its control "
                         "file to disk, which on a busy disk measures the disk more than the downloader); "
                         "pass a folder on disk to include that")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    tools = args.tools.split(",")
    if args.baseline_binary:
        tools.append("baseline")

    binary = args.bench_binary or build_bench(args.build_dir)
    reference = os.path.join(os.path.dirname(binary), "bench_download_reference")
    work = args.work or tempfile.mkdtemp(prefix="corv-dl-bench-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx workers may run as an unprivileged user
    mirror = os.path.join(work, "mirror")
    dest_root = args.dest_root or work
    print(f"mirror in {work}, downloads into {dest_root}", flush=True)
    print(f"{os.cpu_count()} cores, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    entries = make_mirror(mirror, max(sizes))
    nginx, port = start_nginx(work, mirror)
    results = {}
    try:
        for n in sizes:
            tsv, aria = write_lists(work, entries, n, port)
            runs = {tool: [] for tool in tools}
            for rnd in range(args.rounds):
                order = tools[rnd % len(tools):] + tools[:rnd % len(tools)]
                for tool in order:
                    dest = os.path.join(dest_root, f"corv-dl-bench-{os.getpid()}-{tool}")
                    shutil.rmtree(dest, ignore_errors=True)
                    os.makedirs(dest)
                    wall, rss, out = timed(tool_command(tool, binary, args.baseline_binary, reference, tsv, aria, dest), work)
                    total = check_complete(dest, entries[:n]) if tool != "ref-discard" and tool != "ref-hash" else 0
                    flight = in_flight(out) if tool in ("launcher", "baseline") else None
                    runs[tool].append((wall, rss, flight))
                    extra = f"  in flight {flight:.2f}" if flight is not None else ""
                    print(f"  {n} files round {rnd + 1} {tool:11s} {wall:7.3f} s  peak {rss / 1024:6.1f} MiB{extra}",
                          flush=True)
                    shutil.rmtree(dest, ignore_errors=True)
            results[n] = runs
    finally:
        stop_nginx(nginx)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"{'files':>6} {'tool':>11} {'wall s':>8} {'peak MiB':>9} {'launcher/tool':>14}")
    for n, runs in results.items():
        wall = {tool: statistics.median(w for w, _, _ in r) for tool, r in runs.items()}
        for tool, r in runs.items():
            ratio = f"{wall['launcher'] / wall[tool]:.2f}" if "launcher" in wall else "-"
            print(f"{n:>6} {tool:>11} {wall[tool]:>8.3f} {max(m for _, m, _ in r) / 1024:>9.1f} {ratio:>14}")
        for launcher in ("launcher", "baseline"):
            flights = [f for _, _, f in runs.get(launcher, []) if f is not None]
            if flights:
                print(f"{n:>6} {launcher} transfers in flight (median, time-weighted): "
                      f"{statistics.median(flights):.2f} of 8")
    for launcher in ("launcher", "baseline"):
        if launcher in tools and len(sizes) > 1:
            low = max(m for _, m, _ in results[min(sizes)][launcher]) / 1024
            high = max(m for _, m, _ in results[max(sizes)][launcher]) / 1024
            print(f"{launcher} peak memory {low:.1f} MiB at {min(sizes)} files, {high:.1f} MiB at {max(sizes)} files "
                  f"(+{high - low:.1f} MiB)")
    print("(median wall time over the rounds, highest peak resident memory; launcher/tool below 1 is faster)")


if __name__ == "__main__":
    sys.exit(main())
