#!/usr/bin/env python3
"""A loopback HTTP/1.1 mirror that answers every request after a fixed delay.

Serves the files below --root on 127.0.0.1:--port, keeping connections open
between requests, and answers each request (a 404 too) --delay-ms after it
was read, the way a distant server's round trip would. Only GET and HEAD; a
target outside the root is refused. Used by bench/install/run.py to put a
real network's latency, and nothing else, between an install and its files.

One thread per connection sleeps until its answer is due: an event loop's
timers wake up to a millisecond late and answers due at the same moment
queue behind one another, which added 1 to 3 ms to every request at eight
connections, a tenth of a 20 ms delay. On SIGTERM or SIGINT it prints how
late its answers went out (from the due time to the last byte handed to the
socket), so that a run can tell the mirror's share from the client's.

usage: bench/install/slow_mirror.py --root DIR --port N --delay-ms MS
"""
import argparse
import os
import signal
import socket
import socketserver
import statistics
import sys
import threading
import time
import urllib.parse

# Bodies up to this size go out with their head in one write; larger ones
# through sendfile after it.
SMALL = 256 * 1024
LINE = 64 * 1024  # longest request or header line read


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        # The head and a body sent apart must not wait for the client's
        # delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = self.server
        while True:
            line = self.rfile.readline(LINE)
            if not line:
                return
            keep = True
            while True:
                header = self.rfile.readline(LINE)
                if not header or header in (b"\r\n", b"\n"):
                    break
                name, _, value = header.decode("latin-1").partition(":")
                if name.strip().lower() == "connection" and value.strip().lower() == "close":
                    keep = False
            due = time.monotonic() + server.delay
            parts = line.decode("latin-1").split()
            method = parts[0] if parts else ""
            target = urllib.parse.unquote(parts[1].split("?", 1)[0]) if len(parts) > 1 else "/"
            path = os.path.realpath(os.path.join(server.root, target.lstrip("/")))
            found = (method in ("GET", "HEAD") and path.startswith(server.root + os.sep)
                     and os.path.isfile(path))
            if found:
                size = os.path.getsize(path)
                head = (f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n").encode()
            else:
                status = "405 Method Not Allowed" if method not in ("GET", "HEAD") else "404 Not Found"
                head = f"HTTP/1.1 {status}\r\nContent-Length: 0\r\n\r\n".encode()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if found and method == "GET":
                with open(path, "rb") as f:
                    if size <= SMALL:
                        self.connection.sendall(head + f.read())
                    else:
                        self.connection.sendall(head)
                        self.connection.sendfile(f)
            else:
                self.connection.sendall(head)
            server.answered(time.monotonic() - due)
            if not keep:
                return


class Mirror(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, root, delay):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = root
        self.delay = delay
        self.late = []
        self.late_mu = threading.Lock()

    def answered(self, late):
        with self.late_mu:
            self.late.append(late)

    def report(self):
        with self.late_mu:
            late = sorted(self.late)
        if not late:
            return
        print(f"slow mirror: {len(late)} answers, late by {statistics.mean(late) * 1000:.2f} ms on average, "
              f"{late[len(late) // 2] * 1000:.2f} ms median, {late[len(late) * 9 // 10] * 1000:.2f} ms at the "
              f"90th percentile (due time to last byte sent)", file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, required=True)
    args = ap.parse_args()
    mirror = Mirror(args.port, os.path.realpath(args.root), args.delay_ms / 1000.0)

    def stop(*_):
        mirror.report()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    mirror.serve_forever()


if __name__ == "__main__":
    main()
