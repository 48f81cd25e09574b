#!/usr/bin/env python3
"""Copying a 1 GiB file from one share to another (POST /api/files/copy, a
job polled until done, flushed to disk before it counts) against `cp` plus
`sync` of the same file, both pinned to the same two CPUs, and the agent's
resident memory sampled while the copy runs. Every process started here is
stopped by its id."""

import argparse
import json
import os
import subprocess
import tempfile
import time
import urllib.request

from benchlib import PIN, cleanup, free_port, proc_kb, sign_in_admin, start_agent, stop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="pelrin-copy-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    agent = None
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port, PIN)
        src = f"{tmp}/shares/Photos/big.bin"
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.mib):
                f.write(block)
        subprocess.run(["sync"], check=True)
        opener = sign_in_admin(port)
        base = f"http://127.0.0.1:{port}"

        def agent_copy():
            req = urllib.request.Request(f"{base}/api/files/copy",
                                         data=json.dumps({"paths": ["Photos/big.bin"], "to": "Family"}).encode(),
                                         headers={"X-Pelrin": "1", "Content-Type": "application/json"})
            t = time.perf_counter()
            job = json.loads(opener.open(req).read())
            peak = 0
            while True:
                peak = max(peak, proc_kb(agent.pid, "VmRSS"))
                view = json.loads(opener.open(f"{base}/api/files/jobs/{job['id']}").read())
                if view["state"] != "running":
                    break
                time.sleep(0.02)
            elapsed = time.perf_counter() - t
            if view["state"] != "done":
                raise SystemExit(f"copy failed: {view['error']}")
            os.remove(f"{tmp}/shares/Family/big.bin")
            return elapsed, peak

        def peer_copy():
            dst = f"{tmp}/shares/Family/peer.bin"
            t = time.perf_counter()
            subprocess.run(PIN + ["cp", src, dst], check=True)
            subprocess.run(PIN + ["sync"], check=True)
            elapsed = time.perf_counter() - t
            os.remove(dst)
            return elapsed

        time.sleep(0.5)
        idle = proc_kb(agent.pid, "VmRSS")
        agent_t, peer_t, peaks = [], [], []
        for _ in range(args.runs):
            subprocess.run(["sync"], check=True)
            a, p = agent_copy()
            agent_t.append(a)
            peaks.append(p)
            subprocess.run(["sync"], check=True)
            peer_t.append(peer_copy())
        a, p = min(agent_t), min(peer_t)
        print(f"copy of a {args.mib} MiB file across shares, best of {args.runs}, pinned to CPUs 0,1")
        print(f"  agent copy job       {a:6.2f} s  ({args.mib / a:6.0f} MiB/s)")
        print(f"  cp + sync            {p:6.2f} s  ({args.mib / p:6.0f} MiB/s)")
        print(f"  speed ratio {p / a:.2f}x of cp (target >= 0.9)")
        print(f"  resident: idle {idle / 1024:.1f} MB, at most {max(peaks) / 1024:.1f} MB during the copy "
              f"(+{(max(peaks) - idle) / 1024:.1f} MB, target within 2 MB)")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
