#!/usr/bin/env python3
"""GET /api/session of the agent against nginx serving a static JSON file of
the same size, plus the agent's memory and threads idle and with 1,000 idle
keep-alive connections. The agent and nginx run on the same two CPUs (the
box has two cores; nginx with a worker per CPU, as it would run there), the
load generator on two others; rounds alternate between them and every ratio
comes from the same run. Every process started here is stopped by its id."""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import cleanup, free_port, pinned, split_cpus, start_agent, stop, wait_http


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["VmRSS"].split()[0]), int(out["Threads"])


def wrk(url, duration, cpus):
    out = subprocess.run(pinned(cpus, ["wrk", "-t2", "-c16", "-d" + duration, "--latency", url]),
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return rps, p99


def device_idle_rss(binary, tmp):
    """RSS of the agent idle in device mode (the empty platform mode, folders below tmp)."""
    port = free_port()
    proc = subprocess.Popen([os.path.abspath(binary), "-listen", f"127.0.0.1:{port}",
                             "-data", f"{tmp}/device/data", "-state", f"{tmp}/device/state"],
                            stderr=subprocess.DEVNULL, cwd=tmp)
    try:
        wait_http(f"http://127.0.0.1:{port}/api/session")
        time.sleep(1)
        return proc_status(proc.pid)[0]
    finally:
        stop([proc])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--duration", default="10s")
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    server_cpus, load_cpus = split_cpus()
    if not server_cpus:
        print("fewer than four CPUs: running unpinned, the ratios mean less")

    tmp = tempfile.mkdtemp(prefix="pelrin-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers drop root and must read the file
    procs = []
    try:
        agent_port, nginx_port = free_port(), free_port()
        agent = start_agent(args.bin, tmp, agent_port, server_cpus)
        procs.append(agent)
        body = wait_http(f"http://127.0.0.1:{agent_port}/api/session")

        root = f"{tmp}/www"
        os.makedirs(root)
        with open(f"{root}/session.json", "wb") as f:
            f.write(body)
        conf = f"{tmp}/nginx.conf"
        with open(conf, "w") as f:
            f.write(f"""worker_processes 2;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nb; proxy_temp_path {tmp}/np; fastcgi_temp_path {tmp}/nf;
  uwsgi_temp_path {tmp}/nu; scgi_temp_path {tmp}/ns;
  server {{ listen 127.0.0.1:{nginx_port}; root {root};
    location / {{ default_type application/json; add_header Cache-Control no-store; }} }}
}}
""")
        nginx = subprocess.Popen(pinned(server_cpus, ["nginx", "-c", conf, "-p", tmp + "/"]))
        procs.append(nginx)
        wait_http(f"http://127.0.0.1:{nginx_port}/session.json")

        rss_idle, threads_idle = proc_status(agent.pid)
        device_rss = device_idle_rss(args.bin, tmp)

        rounds = []
        for _ in range(args.rounds):
            a = wrk(f"http://127.0.0.1:{agent_port}/api/session", args.duration, load_cpus)
            n = wrk(f"http://127.0.0.1:{nginx_port}/session.json", args.duration, load_cpus)
            rounds.append((a, n))

        # Idle keep-alive connections: one request each, answered, then left
        # open. Sent one after the other, so the workers seen are those kept
        # warm, and the idle connections themselves are measured.
        time.sleep(35)  # workers started by the load above retire after 30 s idle
        rss_before, threads_before = proc_status(agent.pid)
        socks = []
        req = b"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for _ in range(args.idle):
            s = socket.create_connection(("127.0.0.1", agent_port))
            s.settimeout(10)
            s.sendall(req)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            socks.append(s)
        time.sleep(1)
        rss_open, threads_open = proc_status(agent.pid)
        for s in socks:
            s.close()

        where = f"agent and nginx on CPUs {server_cpus}, wrk on {load_cpus}" if server_cpus else "unpinned"
        print(f"GET /api/session ({len(body)} bytes), wrk 16 connections, {args.duration} per round, {where}")
        thr, lat = [], []
        for i, ((a_rps, a_p99), (n_rps, n_p99)) in enumerate(rounds, 1):
            thr.append(a_rps / n_rps)
            lat.append(a_p99 / n_p99)
            print(f"  round {i}: agent {a_rps:8.0f} req/s p99 {a_p99:6.2f} ms | nginx {n_rps:8.0f} req/s "
                  f"p99 {n_p99:6.2f} ms | {thr[-1]:.2f}x throughput, {lat[-1]:.2f}x p99")
        med = lambda xs: sorted(xs)[len(xs) // 2]
        print(f"  median ratio {med(thr):.2f}x throughput (target >= 0.8), p99 {med(lat):.2f}x (target <= 2)")
        print(f"memory: idle in device mode {device_rss / 1024:.1f} MB (target <= 6.5 MB)")
        print(f"        idle at start under -sim {rss_idle / 1024:.1f} MB ({threads_idle} threads)")
        print(f"        after load, workers retired {rss_before / 1024:.1f} MB ({threads_before} threads)")
        print(f"        {args.idle} idle connections {rss_open / 1024:.1f} MB, "
              f"+{(rss_open - rss_before) / 1024:.1f} MB, {threads_open} threads "
              f"(target <= +0.5 MB, no extra threads)")
    finally:
        cleanup(procs, tmp)


if __name__ == "__main__":
    sys.exit(main())
