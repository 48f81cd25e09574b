#!/usr/bin/env python3
"""The monitor's cost against the console's polling it replaces.

CPU: a day of sampling (bench_sampler, on a fake clock: every tick, minute
evaluation, SMART read and history save of 24 hours) on the simulator and on
the Linux probe over a fixture box, against five minutes of the console's
dashboard poll (GET /api/system every 3 seconds, 100 polls) measured on a
running simulated agent. Memory: the agent's resident set at rest with no
history against the same agent started over a full day of it.

Both sides run pinned to the same two CPUs, in the same run. Every process
started here is stopped by its id."""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from benchlib import cleanup, free_port, sign_in_admin, stop, wait_http

CPUS = "0,1"


def pinned(argv):
    return (["taskset", "-c", CPUS] if shutil.which("taskset") else []) + argv


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start(binary, tmp, port):
    p = subprocess.Popen(pinned([os.path.abspath(binary), "-sim", "-listen", f"127.0.0.1:{port}",
                                 "-data", f"{tmp}/shares", "-state", f"{tmp}/state"]),
                         stderr=subprocess.DEVNULL, cwd=tmp)
    wait_http(f"http://127.0.0.1:{port}/api/session")
    return p


def day_of_sampling(sampler, mode):
    tmp = tempfile.mkdtemp(prefix="pelrin-sampler-")
    try:
        out = subprocess.run(pinned([sampler, mode, tmp]), capture_output=True, text=True, check=True).stdout
        cpu, reply = out.split()
        return float(cpu), int(reply)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def settled_rss(binary, tmp, port, polls, history):
    """The resident set after the console's polls; with history, each poll also reads the day's charts."""
    agent = start(binary, tmp, port)
    try:
        opener = sign_in_admin(port)
        for _ in range(polls):
            opener.open(f"http://127.0.0.1:{port}/api/system").read()
            if history:
                opener.open(f"http://127.0.0.1:{port}/api/system/history?range=24h").read()
        time.sleep(1)
        return rss_kib(agent.pid)
    finally:
        stop([agent])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--polls", type=int, default=100)
    args = ap.parse_args()
    sampler = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "bench_sampler")
    tmp = tempfile.mkdtemp(prefix="pelrin-monitor-")
    agent = None
    try:
        port = free_port()
        agent = start(args.bin, tmp, port)
        opener = sign_in_admin(port)
        opener.open(f"http://127.0.0.1:{port}/api/system").read()
        before = cpu_seconds(agent.pid)
        t0 = time.monotonic()
        for _ in range(args.polls):
            opener.open(f"http://127.0.0.1:{port}/api/system").read()
        # The agent's own sampler ticks meanwhile; take its share out at the
        # rate the day figure gives, so the poll figure is the poll alone.
        poll_cpu = cpu_seconds(agent.pid) - before
        elapsed = time.monotonic() - t0
        stop([agent])
        agent = None

        # On the box (the empty mode) each poll also asks systemctl about five
        # services; the simulator answers them itself. Measured here, the same way.
        systemctl = shutil.which("systemctl")
        per_systemctl = 0.0
        if systemctl:
            import resource
            a = resource.getrusage(resource.RUSAGE_CHILDREN)
            for _ in range(20):
                subprocess.run(pinned([systemctl, "is-active", "smbd"]), capture_output=True)
            b = resource.getrusage(resource.RUSAGE_CHILDREN)
            per_systemctl = ((b.ru_utime + b.ru_stime) - (a.ru_utime + a.ru_stime)) / 20

        sim_day, reply = day_of_sampling(sampler, "--sim")
        fixture_day, _ = day_of_sampling(sampler, "--fixture")
        poll_cpu = max(poll_cpu - sim_day * elapsed / 86400, 1e-6)
        print(f"monitor CPU, pinned to CPUs {CPUS}")
        print(f"  five minutes of dashboard polls ({args.polls} x GET /api/system)  {poll_cpu * 1000:8.1f} ms CPU")
        print(f"  one GET /api/system                                   {poll_cpu / args.polls * 1000:8.2f} ms CPU")
        print(f"  a day of sampling, simulator                          {sim_day * 1000:8.1f} ms CPU"
              f"  ({sim_day / 24 * 1000:.1f} ms per hour, {sim_day / 24 / (poll_cpu / args.polls):.1f} polls' worth)")
        print(f"  a day of sampling, Linux probe over a fixture box     {fixture_day * 1000:8.1f} ms CPU"
              f"  ({fixture_day / 24 * 1000:.1f} ms per hour)")
        print(f"  ratio day of sampling / five minutes of polling: simulator {sim_day / poll_cpu:.2f}x,"
              f" fixture {fixture_day / poll_cpu:.2f}x (target < 1)")
        if per_systemctl:
            box_polls = poll_cpu + args.polls * 5 * per_systemctl
            print(f"  the same polls with the box's five systemctl runs each    {box_polls * 1000:8.1f} ms CPU"
                  f"  ({per_systemctl * 1000:.1f} ms per systemctl)")
            print(f"  ratio against the box's polling: fixture {fixture_day / box_polls:.2f}x (target < 1)")
        print(f"  a day of history in the console's reply: {reply / 1024:.0f} KiB")

        # Memory: the same agent, first with no history, then over a full day of it.
        idle_dir = tempfile.mkdtemp(prefix="pelrin-rss-idle-")
        day_dir = tempfile.mkdtemp(prefix="pelrin-rss-day-")
        try:
            os.makedirs(f"{day_dir}/state", exist_ok=True)
            subprocess.run([sampler, "--fill-day", f"{day_dir}/state"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(f"{day_dir}/state/bench-state", ignore_errors=True)
            idle = settled_rss(args.bin, idle_dir, free_port(), 20, False)
            full = settled_rss(args.bin, day_dir, free_port(), 20, False)
            charts = settled_rss(args.bin, day_dir, free_port(), 20, True)
        finally:
            shutil.rmtree(idle_dir, ignore_errors=True)
            shutil.rmtree(day_dir, ignore_errors=True)
        print(f"  resident memory: idle {idle} KiB, with a full day of history {full} KiB,"
              f" difference {full - idle} KiB (target < 1024)")
        print(f"  the same after 20 reads of the day's charts as well: {charts} KiB ({charts - idle:+} KiB)")
    finally:
        cleanup([agent], tmp)


if __name__ == "__main__":
    main()
