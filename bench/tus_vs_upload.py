#!/usr/bin/env python3
"""A 1 GiB file sent resumably (tus: one creation, then 16 pieces of 64 MiB,
each flushed before it counts) against the same file in one multipart
upload. Agent and clients run pinned to the same two CPUs; the agent's
resident memory is sampled during each. Every process started here is
stopped by its id."""

import argparse
import base64
import os
import subprocess
import tempfile
import time

from benchlib import PeakRSS, cleanup, free_port, pinned, sign_in_admin, start_agent, stop, two_cpus

GIB = 1 << 30
PIECE = 64 << 20


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    cpus = two_cpus()
    pin = pinned(cpus)
    tmp = tempfile.mkdtemp(prefix="pelrin-tus-")
    agent = None
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port, cpus)
        sign_in_admin(port, f"{tmp}/cookies")
        base = f"http://127.0.0.1:{port}"
        curl = pin + ["curl", "-sf", "-o", "/dev/null", "-b", f"{tmp}/cookies", "-H", "X-Pelrin: 1"]

        src = f"{tmp}/src"
        os.makedirs(src)
        big = f"{src}/big.bin"
        pieces = []
        with open(big, "wb") as f:
            for i in range(GIB // PIECE):
                data = os.urandom(PIECE)
                f.write(data)
                pieces.append(f"{src}/piece{i:02d}")
                with open(pieces[-1], "wb") as p:
                    p.write(data)

        def plain():
            subprocess.run(curl + ["-F", f"file=@{big};filename=plain.bin",
                                   f"{base}/api/files/upload?path=Documents"], check=True)

        def resumable():
            out = subprocess.run(pin + ["curl", "-sf", "-D", "-", "-o", "/dev/null", "-b", f"{tmp}/cookies",
                                        "-H", "X-Pelrin: 1", "-H", "Tus-Resumable: 1.0.0",
                                        "-H", f"Upload-Length: {GIB}",
                                        "-H", "Upload-Metadata: filename " + base64.b64encode(b"tus.bin").decode(),
                                        "-X", "POST", f"{base}/api/files/tus?path=Documents"],
                                 check=True, capture_output=True, text=True).stdout
            location = next(l.split(":", 1)[1].strip() for l in out.splitlines()
                            if l.lower().startswith("location:"))
            for i, piece in enumerate(pieces):
                subprocess.run(curl + ["-X", "PATCH", "-T", piece, "-H", "Tus-Resumable: 1.0.0",
                                       "-H", "Content-Type: application/offset+octet-stream",
                                       "-H", f"Upload-Offset: {i * PIECE}", base + location], check=True)

        # Taken in turns, so that a machine that gets busier meanwhile weighs on both alike.
        p = r = None
        with PeakRSS(agent.pid, every=0.01) as mem:
            for _ in range(args.runs):
                took = timed(plain)
                p = took if p is None else min(p, took)
                took = timed(resumable)
                r = took if r is None else min(r, took)
        with open(f"{tmp}/shares/Documents/tus.bin", "rb") as a, open(big, "rb") as b:
            same = all(x == y for x, y in zip(iter(lambda: a.read(1 << 20), b""), iter(lambda: b.read(1 << 20), b"")))
        mb = GIB / 1e6
        print(f"upload of 1 GiB, CPUs {cpus}, best of {args.runs}")
        print(f"  multipart upload            {p:6.2f} s  {mb / p:6.0f} MB/s")
        print(f"  resumable, 64 MiB pieces    {r:6.2f} s  {mb / r:6.0f} MB/s  ratio {p / r:.2f}x (target >= 0.9)"
              f"{'' if same else '  CONTENT DIFFERS'}")
        print(f"  agent RSS idle {mem.idle / 1024:.1f} MB, peak +{mem.grown_mb():.1f} MB during both (target < 2 MB)")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
