#!/usr/bin/env python3
"""Version install benchmark: `corv-cmd install-version` against the batch
downloader fetching the same files as one flat batch.

Generates a mirror shaped like a real game version (a 22 MiB client jar, 90
libraries, a logging configuration, an asset index of 4,000 objects and a
second one of its first 1,000; random content, real SHA-1s; a one-file
stand-in for the Java runtime), serves it with nginx on 127.0.0.1 with the
download benchmark's server, and for each index size, several rounds:
  cold   corv-cmd install-version into an empty data folder,
  warm   the same again, everything in place,
  flat   bench_download fetching the same files as one batch into an empty
         folder,
each under /usr/bin/time for the wall time and the peak resident memory.
Prints the medians, the cold/flat ratio and the memory growth from 1,000 to
4,000 objects, against the goals: cold within 1.2x of flat, warm under
0.3 s, under 10 MiB of growth. Goals are reported, not asserted.

With --latency-ms (a list, default 0), the mirror answers every request after
that many milliseconds (bench/install/slow_mirror.py, on loopback; 0 is
nginx), one latency after another, and each cold install is set against the
floor of its transfers: ceil(files fetched / 8) x latency, eight at a time,
plus the documents read one after another before the objects can be asked
for (the version manifest, the version file, the asset index). Goal: cold
within 1.1x of that.

The data folders go to /dev/shm by default, like the download benchmark's;
--dest-root puts them on a disk folder instead, where the flushes an install
makes before its markers cost what they cost on a player's disk. Each run
starts on a settled disk: the bench flushes what it wrote and removed before
it (`sync`).
With --baseline-binary (repeatable, another build's corv-cmd), each round
also runs that build's cold install and warm re-check, the tools taking turns
to go first, and the medians of each are printed against this build's.

usage: bench/install/run.py [--rounds N] [--sizes 1000,4000] [--build-dir DIR] [--dest-root DIR]
                            [--latency-ms 0,20,50] [--baseline-binary OTHER/tools/corv-cmd/corv-cmd ...]
"""
import argparse
import hashlib
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
KIB, MIB = 1024, 1024 * 1024


# The download benchmark's nginx and helpers (bench/download/run.py).
sys.path.insert(0, os.path.join(REPO, "bench"))
from download import run as DL  # noqa: E402

VERSION = "1.21.1"
IN_FLIGHT = 8  # the install's transfers at once
DOCUMENTS = 3  # read one after another before the objects: manifest, version file, asset index
COMPONENT = "java-runtime-delta"
INDEX_ID = "17"


def build(build_dir):
    """corv-cmd and bench_download, in a fresh Release build with the
    benchmarks; a folder already configured keeps its own settings."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DCORV_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "corv-cmd", "bench_download"], check=True,
                   stdout=subprocess.DEVNULL)


def put(mirror, rel, data):
    path = os.path.join(mirror, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return {"sha1": hashlib.sha1(data).hexdigest(), "size": len(data)}


def make_mirror(mirror, base, sizes, seed=20261215):
    """Writes the mirror; gives, per index size, the version id and the files
    an install fetches as (url, path under the data folder's shared, sha1, size)."""
    rng = random.Random(seed)
    files = []  # shared by every version: client, libraries, logging configuration, runtime

    client = put(mirror, "client.jar", rng.randbytes(22 * MIB))
    files.append((f"{base}/client.jar", "versions/{id}/{id}.jar", client["sha1"], client["size"]))

    libraries = []
    for i in range(90):
        group = ["org/lwjgl", "com/mojang", "io/netty", "org/apache", "com/google"][i % 5]
        path = f"{group}/lib{i}/1.{i % 7}/lib{i}-1.{i % 7}.jar"
        size = int(10 ** rng.uniform(3.5, 6.3))  # ~3 KB .. 2 MB, log-uniform
        info = put(mirror, f"libraries/{path}", rng.randbytes(size))
        url = f"{base}/libraries/{path}"
        libraries.append({"name": f"{group.replace('/', '.')}:lib{i}:1.{i % 7}", "rules": [],
                          "downloads": {"artifact": dict(info, path=path, url=url)}})
        files.append((url, f"libraries/{path}", info["sha1"], info["size"]))

    log = put(mirror, "log/client-1.21.2.xml", b"<Configuration status=\"WARN\"/>\n")
    files.append((f"{base}/log/client-1.21.2.xml", "versions/log-configs/client-1.21.2.xml", log["sha1"], log["size"]))

    # The runtime: one small file, so the Java stage costs the index and a marker.
    java = put(mirror, "java/bin/java", b"#!/bin/sh\necho stand-in java\n")
    files.append((f"{base}/java/bin/java", f"java/{COMPONENT}/bin/java", java["sha1"], java["size"]))
    runtime_manifest = json.dumps({"files": {"bin": {"type": "directory"}, "bin/java": {
        "type": "file", "executable": True, "downloads": {"raw": dict(java, url=f"{base}/java/bin/java")}}}})
    manifest_info = put(mirror, "java/manifest.json", runtime_manifest.encode())
    put(mirror, "java/index.json", json.dumps({"linux": {COMPONENT: [
        {"manifest": dict(manifest_info, url=f"{base}/java/manifest.json"), "version": {"name": "21.0.7"}}]}}).encode())

    objects = []
    for i in range(max(sizes)):
        data = rng.randbytes(int(10 ** rng.uniform(3.0, 5.3)))  # 1 KB .. 200 KB, log-uniform
        digest = hashlib.sha1(data).hexdigest()
        put(mirror, f"objects/{digest[:2]}/{digest}", data)
        objects.append((f"minecraft/bench/object{i}.ogg", digest, len(data)))

    versions, plans = [], {}
    for n in sizes:
        vid = f"{VERSION}-{n}"
        index = json.dumps({"objects": {name: {"hash": h, "size": s} for name, h, s in objects[:n]}}).encode()
        index_info = put(mirror, f"indexes/{INDEX_ID}-{n}.json", index)
        version = {
            "id": vid, "type": "release", "mainClass": "net.minecraft.client.main.Main",
            "arguments": {"game": ["--version", "${version_name}"], "jvm": ["-cp", "${classpath}"]},
            "assetIndex": dict(index_info, id=f"{INDEX_ID}-{n}", totalSize=sum(s for _, _, s in objects[:n]),
                               url=f"{base}/indexes/{INDEX_ID}-{n}.json"),
            "assets": INDEX_ID,
            "downloads": {"client": dict(client, url=f"{base}/client.jar")},
            "javaVersion": {"component": COMPONENT, "majorVersion": 21},
            "libraries": libraries,
            "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}", "type": "log4j2-xml",
                                   "file": dict(log, id="client-1.21.2.xml",
                                                url=f"{base}/log/client-1.21.2.xml")}},
        }
        version_info = put(mirror, f"versions/{vid}.json", json.dumps(version).encode())
        versions.append({"id": vid, "type": "release", "url": f"{base}/versions/{vid}.json",
                         "sha1": version_info["sha1"], "releaseTime": "2024-08-08T12:24:45+00:00"})
        plan = [(url, rel.format(id=vid), sha1, size) for url, rel, sha1, size in files]
        plan += [(f"{base}/objects/{h[:2]}/{h}", f"assets/objects/{h[:2]}/{h}", h, s) for _, h, s in objects[:n]]
        plans[n] = (vid, plan)
    put(mirror, "version_manifest.json",
        json.dumps({"latest": {"release": VERSION, "snapshot": VERSION}, "versions": versions}).encode())
    return plans


def start_slow_mirror(mirror, port, delay_ms):
    """bench/install/slow_mirror.py serving `mirror` on `port`, answering
    each request after `delay_ms`."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "slow_mirror.py"), "--root", mirror,
                             "--port", str(port), "--delay-ms", str(delay_ms)], stdout=subprocess.DEVNULL)
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the slow mirror did not start")


def stop_server(proc, latency):
    if latency == 0:
        DL.stop_nginx(proc)
    else:
        proc.terminate()
        proc.wait()


def floor_s(files, latency):
    """The least time `files` transfers take, eight at a time, each answered
    after `latency` ms, with the documents read before them."""
    return (math.ceil(files / IN_FLIGHT) + DOCUMENTS) * latency / 1000.0


def timed_json(cmd, work):
    """Wall time, peak RSS (KiB) and the JSON on standard output of one run,
    started on a settled disk."""
    os.sync()
    wall, rss, out = DL.timed(cmd, work)
    return wall, rss, json.loads(out)


def run_size(args, work, dest_root, corv_cmd, bench_download, endpoints, plans, n, latency, results, base_results):
    """The rounds of one index size at one latency, into `results` and
    `base_results`."""
    tag = f"{n} objects" + (f" at {latency} ms" if latency else "")
    vid, plan = plans[n]
    tsv = os.path.join(work, f"flat-{n}.tsv")
    with open(tsv, "w") as t:
        for url, rel, sha1, size in plan:
            t.write(f"{url}\t{rel}\t{sha1}\t{size}\n")
    total = sum(size for *_, size in plan)
    runs = {"cold": [], "warm": [], "flat": []}
    baselines = {b: {"cold": [], "warm": []} for b in args.baseline_binary}
    installs = [("install", corv_cmd, runs)] + [(b, b, baselines[b]) for b in args.baseline_binary]
    shared = [(rel, sha1, size) for _, rel, sha1, size in plan]
    for rnd in range(args.rounds):
        # Every tool goes first in its turn.
        tools = list(enumerate(installs + [("flat", bench_download, runs)]))
        tools = tools[rnd % len(tools):] + tools[:rnd % len(tools)]
        for slot, (name, binary, into) in tools:
            dest = os.path.join(dest_root, f"corv-install-bench-{os.getpid()}-{slot}")
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            if name == "flat":
                os.sync()
                wall, rss, _ = DL.timed([bench_download, tsv, os.path.join(dest, "shared")], work)
                DL.check_complete(os.path.join(dest, "shared"), shared)
                runs["flat"].append((wall, rss))
                print(f"  {tag} round {rnd + 1} flat  {wall:7.3f} s  peak {rss / 1024:6.1f} MiB",
                      flush=True)
            else:
                cmd = [binary, "--data", dest, "--endpoints", endpoints, "install-version", vid]
                label = "" if name == "install" else f" ({name})"
                for phase in ("cold", "warm"):
                    wall, rss, result = timed_json(cmd, work)
                    expected = len(plan) if phase == "cold" else 0
                    if result.get("filesDownloaded") != expected:
                        raise SystemExit(f"{phase} install of {vid} reported {result}, "
                                         f"expected {expected} downloads")
                    into[phase].append((wall, rss))
                    print(f"  {tag} round {rnd + 1} {phase}  {wall:7.3f} s  peak {rss / 1024:6.1f} MiB"
                          f"  checked {result['filesChecked']} downloaded {result['filesDownloaded']}"
                          f" ({result['bytesDownloaded'] / MIB:.0f} MiB){label}", flush=True)
                DL.check_complete(os.path.join(dest, "shared"), shared)
            shutil.rmtree(dest, ignore_errors=True)
    for b, b_runs in baselines.items():
        base_results.setdefault(b, {})[(latency, n)] = b_runs
    results[(latency, n)] = (runs, total, len(plan))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="1000,4000")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"),
                    help="a Release build with -DCORV_BUILD_BENCH=ON (corv-cmd and bench_download are built "
                         "there when missing; a new folder is configured as one)")
    ap.add_argument("--work", help="folder for the mirror (default: a fresh temporary one)")
    ap.add_argument("--dest-root", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                    help="where the data folders go (default /dev/shm)")
    ap.add_argument("--latency-ms", default="0",
                    help="comma-separated delays before every answer of the mirror, each run in turn (default 0)")
    ap.add_argument("--baseline-binary", action="append", default=[],
                    help="another build's corv-cmd, run in the same rounds (repeatable)")
    args = ap.parse_args()
    sizes = sorted(int(s) for s in args.sizes.split(","))
    latencies = [int(v) for v in args.latency_ms.split(",")]

    corv_cmd = os.path.join(args.build_dir, "tools", "corv-cmd", "corv-cmd")
    bench_download = os.path.join(args.build_dir, "bench", "download", "bench_download")
    if not (os.access(corv_cmd, os.X_OK) and os.access(bench_download, os.X_OK)):
        build(args.build_dir)

    work = args.work or tempfile.mkdtemp(prefix="corv-install-bench-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx workers may run as an unprivileged user
    mirror = os.path.join(work, "mirror")
    dest_root = args.dest_root or work
    port = DL.free_port()
    base = f"http://127.0.0.1:{port}"
    print(f"mirror in {work}, data folders in {dest_root}", flush=True)
    plans = make_mirror(mirror, base, sizes)
    endpoints = os.path.join(work, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({"versionManifest": f"{base}/version_manifest.json", "assetObjects": f"{base}/objects",
                   "javaRuntimeIndex": f"{base}/java/index.json"}, f)

    results = {}  # (latency, size) -> (runs, total bytes, files fetched cold)
    base_results = {}
    try:
        for latency in latencies:
            if latency == 0:
                server, port = DL.start_nginx(work, mirror, port)
            else:
                server = start_slow_mirror(mirror, port, latency)
            print(f"latency {latency} ms", flush=True)
            try:
                for n in sizes:
                    run_size(args, work, dest_root, corv_cmd, bench_download, endpoints, plans, n, latency,
                             results, base_results)
            finally:
                stop_server(server, latency)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    def median(runs):
        return statistics.median(w for w, _ in runs)

    def peak(runs):
        return max(r for _, r in runs) / 1024

    print()
    print(f"{'ms':>3} {'objects':>7} {'MiB':>5} {'cold s':>7} {'flat s':>7} {'cold/flat':>9} {'warm s':>7} "
          f"{'cold MiB':>9} {'warm MiB':>9} {'flat MiB':>9}")
    for (latency, n), (runs, total, _) in results.items():
        print(f"{latency:>3} {n:>7} {total / MIB:>5.0f} {median(runs['cold']):>7.3f} {median(runs['flat']):>7.3f} "
              f"{median(runs['cold']) / median(runs['flat']):>9.2f} {median(runs['warm']):>7.3f} "
              f"{peak(runs['cold']):>9.1f} {peak(runs['warm']):>9.1f} {peak(runs['flat']):>9.1f}")
    print("(median wall time over the rounds, highest peak resident memory)")
    for b, by_key in base_results.items():
        for (latency, n), b_runs in by_key.items():
            runs = results[(latency, n)][0]
            print(f"baseline {b} at {n} objects, {latency} ms: cold {median(b_runs['cold']):.3f} s, "
                  f"warm {median(b_runs['warm']):.3f} s; this build's cold / it "
                  f"{median(runs['cold']) / median(b_runs['cold']):.2f}, warm / it "
                  f"{median(runs['warm']) / median(b_runs['warm']):.2f}")
    for (latency, n), (runs, _, files) in results.items():
        if latency == 0:
            continue
        floor = floor_s(files, latency)
        line = (f"goal: cold within 1.1x of the floor at {latency} ms, {n} objects ({files} files: "
                f"ceil({files}/{IN_FLIGHT}) + {DOCUMENTS} documents = {floor:.3f} s): "
                f"{median(runs['cold']):.3f} s, {median(runs['cold']) / floor:.2f}x")
        for b, by_key in base_results.items():
            if (latency, n) in by_key:
                line += f"; baseline {b} {median(by_key[(latency, n)]['cold']) / floor:.2f}x"
        print(line)
    for latency in latencies:
        in_latency = [n for (lat, n) in results if lat == latency]
        top_n = in_latency[-1]
        top = results[(latency, top_n)][0]
        at = f" at {latency} ms" if latency else ""
        print(f"goal: cold within 1.2x of flat at {top_n} objects{at}: "
              f"{median(top['cold']) / median(top['flat']):.2f}x")
        print(f"goal: warm re-check under 0.3 s at {top_n} objects{at}: {median(top['warm']):.3f} s")
        if len(in_latency) > 1:
            low = results[(latency, in_latency[0])][0]
            print(f"goal: peak memory growth under 10 MiB from {in_latency[0]} to {top_n} objects{at}: "
                  f"{peak(top['cold']) - peak(low['cold']):+.1f} MiB (cold), "
                  f"{peak(top['warm']) - peak(low['warm']):+.1f} MiB (warm)")

if __name__ == "__main__":
    sys.exit(main())
