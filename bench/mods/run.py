#!/usr/bin/env python3
"""Mods sync benchmark: a cold sync and a no-change sync of one mode.

Generates a modpack of 150 mods and 10 player mods (jars of 50 KB to 2 MB,
about 60 MB in all, random content, real digests), serves Modrinth's API and
CDN, Fabric's metadata service and a Maven repository as one mirror folder
with nginx on loopback (as the download benchmark serves its mirror), and
runs bench_mods:
  cold       an empty data folder: the pack, the loader and every jar fetched;
  no change  the same folder again: nothing should be fetched.
For each round it prints the wall time of both and the requests the no-change
sync made, then bench_download fetching the same jars into an empty folder
from the same fake, for the cold sync's ratio to a plain batch download, and
once more with the SHA-512 the pack's index gives checked on the pack's jars,
as the sync checks them: the part of the ratio that verification takes.
The load average before and after is printed beside the medians. Each run
starts on a settled disk: the bench flushes what it wrote and removed before it
(`sync`), except with --writer.
With --baseline-binary (repeatable, another build's bench_mods), each round
also runs that build's cold and no-change syncs, the builds taking turns to go
first, and the medians of each are printed against this build's.
With --writer, another program writes beside the syncs all along: a process
of the bench's own writes 1 GiB files, one after another without flushing
them (as a browser saves a large download), into the work folder (so on the
same disk as the data folders), keeping the last two; it stops at the end of
the run, or after --writer-minutes or --writer-gib written, and its files go.

usage: bench/mods/run.py [--rounds N] [--dest-root DIR] [--build-dir DIR]
                         [--baseline-binary OTHER/bench/mods/bench_mods ...]
                         [--writer [--writer-minutes M] [--writer-gib G]]
"""
import argparse
import hashlib
import io
import json
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KB, MB = 1000, 1000 * 1000
GIB = 1 << 30
PACK = "BenchPk1"
MINECRAFT = "1.21.1"
LOADER = "0.16.9"
MODE = "bench"
QUERY = "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D"


def build(build_dir):
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCORV_BUILD_BENCH=ON", "-DCORV_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_mods", "bench_download"], check=True,
                   stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "bench", "mods", "bench_mods"),
            os.path.join(build_dir, "bench", "download", "bench_download"))


def jar_sizes(count, rng, total=60 * MB):
    sizes = [10 ** rng.uniform(4.7, 6.3) for _ in range(count)]  # 50 KB .. 2 MB, log-uniform
    scale = total / sum(sizes)
    return [int(min(2 * MB, max(50 * KB, s * scale))) for s in sizes]


# The download benchmark's nginx and helpers (bench/download/run.py).
sys.path.insert(0, os.path.join(REPO, "bench"))
from download import run as DL  # noqa: E402


class Fake:
    """Modrinth's API and CDN, Fabric's metadata service and the Maven
    repository as one mirror folder served by nginx, as the download
    benchmark's mirror is: `routes` maps each request target (path and query)
    to its body, `serve` writes them and starts the server, `log` reads the
    request targets served so far."""

    def __init__(self, work):
        self.work = work
        self.port = DL.free_port()
        self.routes = {}
        self.proc = None
        self.access_log = os.path.join(work, "access.log")

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def serve(self):
        mirror = os.path.join(self.work, "mirror")
        paths = {}
        for target, body in self.routes.items():
            path = target.split("?", 1)[0]
            if path in paths:
                raise SystemExit(f"two routes share the path {path}: {paths[path]} and {target}")
            paths[path] = target
            file = os.path.join(mirror, path.lstrip("/"))
            os.makedirs(os.path.dirname(file), exist_ok=True)
            with open(file, "wb") as f:
                f.write(body)
        self.proc, _ = DL.start_nginx(self.work, mirror, self.port, self.access_log)

    def log(self):
        """Every request target served so far; nginx serves a file whatever
        the query, so a target that is not a route (another query) fails."""
        with open(self.access_log) as f:
            targets = f.read().split()
        unknown = [t for t in targets if t not in self.routes]
        if unknown:
            raise SystemExit(f"requests outside the routes: {unknown[:5]}")
        return targets

    def shutdown(self):
        if self.proc:
            DL.stop_nginx(self.proc)


def publish(fake, rng):
    base = fake.base()
    jars = []  # (url path, instance path, bytes)
    sizes = jar_sizes(160, rng)
    files = []
    for i, size in enumerate(sizes[:150]):
        data = rng.randbytes(size)
        project = f"Pk{i:06d}"
        path = f"/data/{project}/versions/v1/mod{i}.jar"
        fake.routes[path] = data
        jars.append((path, f"mods/mod{i}.jar", data))
        files.append({"path": f"mods/mod{i}.jar", "hashes": {"sha1": hashlib.sha1(data).hexdigest(),
                      "sha512": hashlib.sha512(data).hexdigest()}, "env": {"client": "required", "server": "required"},
                      "downloads": [base + path], "fileSize": size})
    index = {"formatVersion": 1, "game": "minecraft", "versionId": "1.0.0", "name": "Bench Pack",
             "dependencies": {"minecraft": MINECRAFT, "fabric-loader": LOADER}, "files": files}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("modrinth.index.json", json.dumps(index))
        z.writestr("overrides/config/bench.txt", "bench")
    mrpack = buf.getvalue()
    fake.routes["/packs/bench.mrpack"] = mrpack
    fake.routes[f"/v2/project/{PACK}{QUERY}"] = json.dumps([{
        "id": "packv1", "project_id": PACK, "name": "Bench Pack", "version_number": "1.0.0",
        "version_type": "release", "date_published": "2026-01-01T00:00:00Z",
        "files": [{"url": base + "/packs/bench.mrpack", "filename": "bench.mrpack",
                   "hashes": {"sha1": hashlib.sha1(mrpack).hexdigest(), "sha512": hashlib.sha512(mrpack).hexdigest()},
                   "size": len(mrpack), "primary": True}]}]).encode()

    player = []
    for i, size in enumerate(sizes[150:]):
        data = rng.randbytes(size)
        project = f"Pl{i:06d}"
        path = f"/data/{project}/versions/pv{i}/player{i}.jar"
        fake.routes[path] = data
        jars.append((path, f"mods/player{i}.jar", data))
        fake.routes[f"/v2/project/{project}{QUERY}"] = json.dumps([{
            "id": f"pv{i}", "project_id": project, "name": "m", "version_number": "1", "version_type": "release",
            "date_published": "2026-01-01T00:00:00Z",
            "files": [{"url": base + path, "filename": f"player{i}.jar",
                       "hashes": {"sha1": hashlib.sha1(data).hexdigest(), "sha512": hashlib.sha512(data).hexdigest()},
                       "size": size, "primary": True}]}]).encode()
        player.append({"project": project, "slug": project, "version": f"pv{i}", "enabled": True, "explicit": True})

    libraries = []
    for name, artifact in (("net.fabricmc:fabric-loader:" + LOADER, f"net/fabricmc/fabric-loader/{LOADER}/fabric-loader-{LOADER}.jar"),
                           ("net.fabricmc:intermediary:" + MINECRAFT, f"net/fabricmc/intermediary/{MINECRAFT}/intermediary-{MINECRAFT}.jar")):
        data = rng.randbytes(600 * KB)
        fake.routes["/maven/" + artifact] = data
        libraries.append({"name": name, "url": base + "/maven/", "sha1": hashlib.sha1(data).hexdigest(), "size": len(data)})
    profile = {"id": f"fabric-loader-{LOADER}-{MINECRAFT}", "inheritsFrom": MINECRAFT,
               "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
               "arguments": {"game": [], "jvm": []}, "libraries": libraries}
    fake.routes[f"/meta/v2/versions/loader/{MINECRAFT}/{LOADER}/profile/json"] = json.dumps(profile).encode()
    return jars, player


def write_files(folder, minutes, gib):
    """The writer beside the syncs: 1 GiB files, never flushed, the two
    latest kept, until stopped, `minutes` passed or `gib` GiB written."""
    block = random.Random(11).randbytes(8 << 20)
    deadline = time.monotonic() + minutes * 60
    written = 0
    n = 0
    while time.monotonic() < deadline and written < gib * GIB:
        name = os.path.join(folder, f"big-{n}.bin")
        with open(name, "wb") as f:
            for _ in range(GIB // len(block)):
                f.write(block)
                written += len(block)
                if time.monotonic() >= deadline:
                    break
        if n >= 2:
            os.remove(os.path.join(folder, f"big-{n - 2}.bin"))
        n += 1


class Writer:
    """Starts `write_files` in a process of its own; `stop` ends it and
    removes its files."""

    def __init__(self, work, minutes, gib):
        self.folder = os.path.join(work, "writer")
        os.makedirs(self.folder)
        self.proc = multiprocessing.get_context("fork").Process(target=write_files, args=(self.folder, minutes, gib))
        self.proc.start()
        time.sleep(2)  # under way: dirty pages waiting for the disk

    def stop(self):
        alive = self.proc.is_alive()
        self.proc.terminate()
        self.proc.join()
        shutil.rmtree(self.folder, ignore_errors=True)
        return alive


def run(binary, args, settle=True):
    # The disk is quiet when a run starts: what the bench itself wrote and
    # removed before it (the last round's folders) reaches the disk first, or
    # a build that flushes would wait for the bench's own deletes. Not with
    # the writer, whose unwritten data is the point.
    if settle:
        os.sync()
    done = subprocess.run([binary] + args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{os.path.basename(binary)} failed: {done.stderr.strip()[-2000:]}")
    return float(done.stdout.split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dest-root", default="/dev/shm")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--bench-binary")
    parser.add_argument("--download-binary")
    parser.add_argument("--baseline-binary", action="append", default=[])
    parser.add_argument("--writer", action="store_true")
    parser.add_argument("--writer-minutes", type=float, default=20)
    parser.add_argument("--writer-gib", type=float, default=400)
    a = parser.parse_args()
    if a.bench_binary and a.download_binary:
        bench_mods, bench_download = a.bench_binary, a.download_binary
    else:
        bench_mods, bench_download = build(a.build_dir)

    work = tempfile.mkdtemp(prefix="corv-bench-mods-", dir=a.dest_root)
    os.chmod(work, 0o755)  # nginx workers may run as an unprivileged user
    fake = Fake(work)
    rng = random.Random(7)
    jars, player = publish(fake, rng)
    total = sum(len(d) for _, _, d in jars)
    print(f"{len(jars)} jars, {total / MB:.1f} MB")
    fake.serve()
    tsv, tsv512 = os.path.join(work, "list.tsv"), os.path.join(work, "list-sha512.tsv")
    with open(tsv, "w") as t, open(tsv512, "w") as t512:
        for path, rel, data in jars:
            line = f"{fake.base()}{path}\t{rel}\t{hashlib.sha1(data).hexdigest()}\t{len(data)}"
            t.write(line + "\n")
            pack_jar = path.startswith("/data/Pk")
            t512.write(line + (f"\t{hashlib.sha512(data).hexdigest()}" if pack_jar else "") + "\n")
    cold, warm, plain, plain512 = [], [], [], []
    baselines = {b: ([], []) for b in a.baseline_binary}
    load_before = os.getloadavg()[0]
    writer = Writer(work, a.writer_minutes, a.writer_gib) if a.writer else None

    def timed(binary, args):
        return run(binary, args, settle=writer is None)

    def fresh_data(name):
        data = os.path.join(work, name)
        instance = os.path.join(data, "instances", MODE)
        os.makedirs(instance)
        with open(os.path.join(instance, "mods.json"), "w") as f:
            json.dump({"schema": 1, "mods": player}, f)
        return data, [data, fake.base() + "/v2", fake.base() + "/meta", PACK, MODE, MINECRAFT]

    def run_baselines(r):
        for i, (b, (b_cold, b_warm)) in enumerate(baselines.items()):
            data, args = fresh_data(f"baseline-{i}-{r}")
            b_cold.append(timed(b, args))
            b_warm.append(timed(b, args))
            print(f"round {r + 1}: {b}: cold {b_cold[-1]:.3f} s, no change {b_warm[-1] * 1000:.0f} ms")
            shutil.rmtree(data)

    try:
        for r in range(a.rounds):
            if r % 2 == 0:
                run_baselines(r)
            data, args = fresh_data(f"data-{r}")
            cold.append(timed(bench_mods, args))
            before = len(fake.log())
            warm.append(timed(bench_mods, args))
            requests = fake.log()[before:]
            fetched = [p for p in requests if p.startswith("/data/") or p.startswith("/packs/") or p.startswith("/maven/")]
            dest = os.path.join(work, f"plain-{r}")
            plain.append(timed(bench_download, [tsv, dest]))
            shutil.rmtree(dest)
            plain512.append(timed(bench_download, [tsv512, dest]))
            print(f"round {r + 1}: cold {cold[-1]:.3f} s, no change {warm[-1] * 1000:.0f} ms "
                  f"({len(requests)} requests, {len(fetched)} downloads), plain batch {plain[-1]:.3f} s, "
                  f"with SHA-512 {plain512[-1]:.3f} s")
            if r == 0:
                for p in requests:
                    print("   ", p)
            shutil.rmtree(data)
            shutil.rmtree(dest)
            if r % 2 == 1:
                run_baselines(r)
    finally:
        if writer and not writer.stop():
            print("the writer stopped before the end of the run (time or size bound)")
        fake.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    c, w, p = statistics.median(cold), statistics.median(warm), statistics.median(plain)
    p512 = statistics.median(plain512)
    print(f"median: cold {c:.3f} s, no change {w * 1000:.0f} ms, plain batch {p:.3f} s, cold / plain {c / p:.2f}")
    for b, (b_cold, b_warm) in baselines.items():
        bc, bw = statistics.median(b_cold), statistics.median(b_warm)
        print(f"baseline {b}: median cold {bc:.3f} s, no change {bw * 1000:.0f} ms; "
              f"this build's cold / it {c / bc:.2f}, no change / it {w / bw:.2f}")
    print(f"plain batch with SHA-512 {p512:.3f} s ({p512 / p:.2f} of plain), cold / it {c / p512:.2f}; "
          f"load {load_before:.1f} -> {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
          + (", a writer of 1 GiB files beside" if writer else ""))


if __name__ == "__main__":
    sys.exit(main())
