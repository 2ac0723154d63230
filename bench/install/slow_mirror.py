#!/usr/bin/env python3
"""A loopback HTTP/1.1 mirror that answers every request after a fixed delay.

Serves the files below --root on 127.0.0.1:--port, keeping connections open
between requests, and waits --delay-ms before the answer to each request
(a 404 too), the way a distant server's round trip would. Only GET and HEAD;
a target outside the root is refused. Used by bench/install/run.py to put a
real network's latency, and nothing else, between an install and its files.
--workers processes share the port (SO_REUSEPORT), so that the answers due
at the same moment do not queue behind one another in one process.

usage: bench/install/slow_mirror.py --root DIR --port N --delay-ms MS [--workers N]
"""
import argparse
import asyncio
import os
import signal
import socket
import sys
import urllib.parse

# Bodies up to this size go out with their head in one write; larger ones
# through sendfile after it.
SMALL = 256 * 1024


async def serve_one(root, delay, reader, writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        # The head and a body sent apart must not wait for the client's
        # delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    loop = asyncio.get_running_loop()
    try:
        while True:
            line = await reader.readline()
            if not line:
                return
            keep = True
            while True:
                header = await reader.readline()
                if not header or header in (b"\r\n", b"\n"):
                    break
                name, _, value = header.decode("latin-1").partition(":")
                if name.strip().lower() == "connection" and value.strip().lower() == "close":
                    keep = False
            parts = line.decode("latin-1").split()
            method = parts[0] if parts else ""
            target = urllib.parse.unquote(parts[1].split("?", 1)[0]) if len(parts) > 1 else "/"
            path = os.path.realpath(os.path.join(root, target.lstrip("/")))
            if delay > 0:
                await asyncio.sleep(delay)
            inside = path.startswith(root + os.sep)
            if method not in ("GET", "HEAD") or not inside or not os.path.isfile(path):
                status = "405 Method Not Allowed" if method not in ("GET", "HEAD") else "404 Not Found"
                writer.write(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\n\r\n".encode())
                await writer.drain()
                if not keep:
                    return
                continue
            size = os.path.getsize(path)
            head = (f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n").encode()
            if method == "HEAD":
                writer.write(head)
            elif size <= SMALL:
                with open(path, "rb") as f:
                    writer.write(head + f.read())
            else:
                writer.write(head)
                await writer.drain()
                with open(path, "rb") as f:
                    await loop.sendfile(writer.transport, f)
            await writer.drain()
            if not keep:
                return
    except (ConnectionError, asyncio.IncompleteReadError):
        return
    finally:
        writer.close()


async def serve(root, port, delay, ready):
    server = await asyncio.start_server(lambda r, w: serve_one(root, delay, r, w), "127.0.0.1", port,
                                        backlog=128, reuse_port=True)
    os.write(ready, b"1")
    os.close(ready)
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, required=True)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    delay = args.delay_ms / 1000.0
    children = []
    for _ in range(args.workers):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            try:
                asyncio.run(serve(root, args.port, delay, w))
            finally:
                os._exit(0)
        os.close(w)
        # Each worker listens before the next starts, and all before "ready".
        os.read(r, 1)
        os.close(r)
        children.append(pid)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
