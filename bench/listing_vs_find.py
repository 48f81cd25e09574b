#!/usr/bin/env python3
"""Listing a folder of 100,000 files (GET /api/files) against `find
-maxdepth 1 -printf` over the same folder, both pinned to the same two CPUs:
wall time per listing, and the agent's resident memory before, at its peak
and after the reply (the peak against the reply's size). Every process
started here is stopped by its id."""

import argparse
import os
import subprocess
import tempfile
import time

from benchlib import PIN, cleanup, free_port, proc_kb, reset_peak, sign_in_admin, start_agent, stop


def fill(folder, n):
    os.makedirs(folder, exist_ok=True)
    for i in range(n):
        with open(os.path.join(folder, f"IMG_{i:06d}.jpg"), "wb") as f:
            f.write(b"x" * (i % 13))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="pelrin-list-")
    agent = None
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port, PIN)
        folder = f"{tmp}/shares/Photos/big"
        fill(folder, args.files)
        cookies = f"{tmp}/cookies"
        opener = sign_in_admin(port, cookies)
        url = f"http://127.0.0.1:{port}/api/files?path=Photos/big"
        # curl reads the reply as find's output is read: into /dev/null, pinned alike.
        curl = PIN + ["curl", "-sf", "-b", cookies, "-o", "/dev/null", "-w", "%{size_download}", url]
        find = PIN + ["find", folder, "-maxdepth", "1", "-printf", "%f %s %T@ %y\\n"]

        # Warm the page cache for both sides alike (find reads what the agent reads).
        subprocess.run(find, stdout=subprocess.DEVNULL, check=True)
        opener.open(f"http://127.0.0.1:{port}/api/files?path=Photos").read()
        subprocess.run(["sync"], check=True)
        time.sleep(0.5)
        idle = proc_kb(agent.pid, "VmRSS")
        size = 0

        agent_t, find_t, peaks = [], [], []
        for _ in range(args.runs):
            reset_peak(agent.pid)
            t = time.perf_counter()
            size = int(subprocess.run(curl, capture_output=True, text=True, check=True).stdout)
            agent_t.append(time.perf_counter() - t)
            peaks.append(proc_kb(agent.pid, "VmHWM"))
            t = time.perf_counter()
            subprocess.run(find, stdout=subprocess.DEVNULL, check=True)
            find_t.append(time.perf_counter() - t)
        time.sleep(0.2)
        after = proc_kb(agent.pid, "VmRSS")
        a, f = min(agent_t), min(find_t)
        peak = max(peaks)
        print(f"folder listing, {args.files:,} files, best of {args.runs}, pinned to CPUs 0,1")
        print(f"  agent GET /api/files      {a * 1000:7.1f} ms  (reply {size / 1e6:.1f} MB)")
        print(f"  find -maxdepth 1 -printf  {f * 1000:7.1f} ms")
        print(f"  ratio {a / f:.2f}x (target <= 1.3)")
        print(f"  resident: idle {idle / 1024:.1f} MB, peak {peak / 1024:.1f} MB, after {after / 1024:.1f} MB")
        print(f"  peak over idle {(peak - idle) * 1024 / size:.2f}x the reply (target < 2), "
              f"left after {(after - idle) / 1024:.1f} MB")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
