#!/usr/bin/env python3
"""A folder of 10,000 files downloaded as one zip, against `zip -0 -r` (the
same work: stored entries with their CRCs) and `tar cf -` writing the same
folder to a pipe. The agent, the peers and their readers run pinned to the
same two CPUs; the agent's resident memory is sampled during its download.
Every process started here is stopped by its id."""

import argparse
import os
import subprocess
import tempfile
import time

from benchlib import PeakRSS, cleanup, free_port, pinned, sign_in_admin, start_agent, stop, two_cpus


def timed(shell_cmd):
    start = time.perf_counter()
    subprocess.run(shell_cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def best(shell_cmd, runs):
    return min(timed(shell_cmd) for _ in range(runs))


def fill(folder, files):
    """100 folders of files from 0 to 63 KiB: about 320 MB in all."""
    block = os.urandom(64 * 1024)
    for i in range(files):
        d = os.path.join(folder, f"d{i // 100:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(block[: (i * 7919) % len(block)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    cpus = two_cpus()
    pin = " ".join(pinned(cpus))
    tmp = tempfile.mkdtemp(prefix="pelrin-zip-")
    agent = None
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port, cpus)
        sign_in_admin(port, f"{tmp}/cookies")
        folder = f"{tmp}/shares/Media/many"
        fill(folder, args.files)
        url = f"http://127.0.0.1:{port}/api/files/zip?path=Media/many"
        agent_cmd = f"{pin} curl -sf -b {tmp}/cookies '{url}' | {pin} cat > /dev/null"
        zip_cmd = f"cd {tmp}/shares/Media && {pin} zip -q -0 -r - many | {pin} cat > /dev/null"
        tar_cmd = f"cd {tmp}/shares/Media && {pin} tar cf - many | {pin} cat > /dev/null"
        # Warm the page cache for every side alike (tar reads every file).
        timed(tar_cmd)

        with PeakRSS(agent.pid) as mem:  # from before the agent's first archive
            timed(agent_cmd)
            a = best(agent_cmd, args.runs)
        z = best(zip_cmd, args.runs)
        r = best(tar_cmd, args.runs)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)
        mb = size / 1e6
        print(f"zip of a folder of {args.files} files ({mb:.0f} MB) to a pipe, CPUs {cpus}, best of {args.runs}")
        print(f"  agent GET /api/files/zip  {a:6.2f} s  {mb / a:6.0f} MB/s")
        print(f"  zip -0 -r                 {z:6.2f} s  {mb / z:6.0f} MB/s  ratio {z / a:.2f}x (target >= 1.0)")
        print(f"  tar cf -                  {r:6.2f} s  {mb / r:6.0f} MB/s  ratio {r / a:.2f}x (no CRCs to compute)")
        print(f"  agent RSS idle {mem.idle / 1024:.1f} MB, peak +{mem.grown_mb():.1f} MB (target < 2 MB)")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
