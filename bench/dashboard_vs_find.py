#!/usr/bin/env python3
"""An admin's dashboard poll (GET /api/system, as the console makes it every
3 seconds) in the simulator with five shares of 20,000 entries each: the
agent's CPU time per poll against the CPU time `find` needs to stat the same
trees. Every process started here is stopped by its id."""

import argparse
import os
import resource
import subprocess
import tempfile

from benchlib import cleanup, free_port, sign_in_admin, start_agent, stop

SHARES = ["Family", "Photos", "Media", "Documents", "Backups"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def fill(share_dir, entries):
    # 100 folders of 199 files each, plus the folders: 20,000 entries with the share folder.
    made = 1
    d = 0
    while made < entries:
        folder = os.path.join(share_dir, f"bench-{d:03d}")
        os.makedirs(folder, exist_ok=True)
        made += 1
        for i in range(199):
            if made >= entries:
                break
            with open(os.path.join(folder, f"f{i:03d}.jpg"), "wb") as f:
                f.write(b"x" * (i % 7 + 1))
            made += 1
        d += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--polls", type=int, default=20)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="pelrin-dash-")
    agent = None
    try:
        port = free_port()
        agent = start_agent(args.bin, tmp, port)
        for share in SHARES:
            fill(f"{tmp}/shares/{share}", 20000)
        opener = sign_in_admin(port)

        # Warm the page cache for both sides alike.
        opener.open(f"http://127.0.0.1:{port}/api/system").read()
        subprocess.run(["find", f"{tmp}/shares", "-printf", "%s\n"], stdout=subprocess.DEVNULL, check=True)

        before = cpu_seconds(agent.pid)
        for _ in range(args.polls):
            opener.open(f"http://127.0.0.1:{port}/api/system").read()
        agent_cpu = (cpu_seconds(agent.pid) - before) / args.polls

        start = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(args.polls):
            subprocess.run(["find"] + [f"{tmp}/shares/{s}" for s in SHARES] + ["-printf", "%s\n"],
                           stdout=subprocess.DEVNULL, check=True)
        end = resource.getrusage(resource.RUSAGE_CHILDREN)
        find_cpu = ((end.ru_utime + end.ru_stime) - (start.ru_utime + start.ru_stime)) / args.polls

        print(f"dashboard poll, 5 shares x 20,000 entries, {args.polls} polls")
        print(f"  agent GET /api/system  {agent_cpu * 1000:7.1f} ms CPU per poll")
        print(f"  find (stat each entry) {find_cpu * 1000:7.1f} ms CPU per walk")
        print(f"  ratio {agent_cpu / find_cpu:.2f}x (target <= 1.5)")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
