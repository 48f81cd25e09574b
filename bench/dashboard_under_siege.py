#!/usr/bin/env python3
"""An admin's dashboard poll (GET /api/system) and the session probe, on a
quiet agent and with 1,000 hostile connections held open beside them: 250
each of a body announced and never sent, a download nobody reads, a sign-in
whose body never comes and a chunked body never finished. The agent runs
on two CPUs, this script on others; both figures come from the same run.
Every process started here is stopped by its id."""

import argparse
import http.client
import os
import socket
import tempfile
import time

from benchlib import cleanup, free_port, split_cpus, start_agent, stop

HOSTILE_EACH = 250


def sign_in(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/api/login", body='{"username":"admin","password":"tulipgrove"}',
              headers={"X-Pelrin": "1", "Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie").split(";")[0]
    c.close()
    return cookie


def timings(port, cookie, path, polls):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    for _ in range(polls):
        t = time.perf_counter()
        c.request("GET", path, headers={"Cookie": cookie})
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000)
        if r.status != 200:
            raise SystemExit(f"{path} answered {r.status}")
    c.close()
    out.sort()
    return out[len(out) // 2], out[min(len(out) - 1, int(len(out) * 0.99))]


def hostile(port, cookie):
    kinds = [
        f"POST /api/files/upload?path=Photos HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nCookie: {cookie}\r\n"
        "Content-Length: 100\r\n\r\n",
        f"GET /api/files/download?path=Photos/siege.bin HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\n\r\n",
        "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nContent-Length: 60\r\n\r\n{\"user",
        "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"us",
    ]
    socks = []
    for i, raw in enumerate(kinds):
        for _ in range(HOSTILE_EACH):
            s = socket.socket()
            if i == 1:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(raw.encode())
            socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--polls", type=int, default=200)
    args = ap.parse_args()
    server_cpus, load_cpus = split_cpus()
    if load_cpus:
        os.sched_setaffinity(0, {int(c) for c in load_cpus.split(",")})
    tmp = tempfile.mkdtemp(prefix="pelrin-siege-")
    agent = None
    socks = []
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port, server_cpus)
        with open(f"{tmp}/shares/Photos/siege.bin", "wb") as f:
            f.write(os.urandom(1 << 20) * 16)
        cookie = sign_in(port)
        timings(port, cookie, "/api/system", 10)  # warm
        quiet = {p: timings(port, cookie, p, args.polls) for p in ("/api/system", "/api/session")}
        socks = hostile(port, cookie)
        time.sleep(1)
        siege = {p: timings(port, cookie, p, args.polls) for p in ("/api/system", "/api/session")}
        where = f"agent on CPUs {server_cpus}, client on {load_cpus}" if server_cpus else "unpinned"
        print(f"dashboard poll beside {len(socks)} hostile connections, {args.polls} polls each, {where}")
        for path in ("/api/system", "/api/session"):
            (qm, q99), (sm, s99) = quiet[path], siege[path]
            print(f"  {path:13s} quiet median {qm:6.2f} ms p99 {q99:6.2f} ms | under siege median {sm:6.2f} ms "
                  f"p99 {s99:6.2f} ms | {sm / qm:.2f}x median, {s99 / q99:.2f}x p99 (target <= 2)")
    finally:
        for s in socks:
            s.close()
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
