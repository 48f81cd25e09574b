#!/usr/bin/env python3
"""GET /api/session of the agent against nginx serving a static JSON file of
the same size, plus the agent's memory and threads idle and with 1,000 idle
keep-alive connections. Every process started here is stopped by its id."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, start_agent, stop, wait_http


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["VmRSS"].split()[0]), int(out["Threads"])


def wrk(url, duration):
    out = subprocess.run(["wrk", "-t2", "-c16", "-d" + duration, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return rps, p99


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--duration", default="10s")
    ap.add_argument("--idle", type=int, default=1000)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="pelrin-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers drop root and must read the file
    procs = []
    try:
        agent_port, nginx_port = free_port(), free_port()
        agent = start_agent(args.bin, tmp, agent_port)
        procs.append(agent)
        body = wait_http(f"http://127.0.0.1:{agent_port}/api/session")

        root = f"{tmp}/www"
        os.makedirs(root)
        with open(f"{root}/session.json", "wb") as f:
            f.write(body)
        conf = f"{tmp}/nginx.conf"
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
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
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", tmp + "/"])
        procs.append(nginx)
        wait_http(f"http://127.0.0.1:{nginx_port}/session.json")

        rss_idle, threads_idle = proc_status(agent.pid)

        a_rps, a_p99 = wrk(f"http://127.0.0.1:{agent_port}/api/session", args.duration)
        n_rps, n_p99 = wrk(f"http://127.0.0.1:{nginx_port}/session.json", args.duration)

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

        print(f"GET /api/session ({len(body)} bytes), wrk 16 connections, {args.duration} each")
        print(f"  agent  {a_rps:10.0f} req/s   p99 {a_p99:7.2f} ms")
        print(f"  nginx  {n_rps:10.0f} req/s   p99 {n_p99:7.2f} ms")
        print(f"  ratio  {a_rps / n_rps:10.2f}x throughput (target >= 0.5), p99 {a_p99 / n_p99:.2f}x")
        print(f"memory: idle at start {rss_idle / 1024:.1f} MB ({threads_idle} threads) (target < 8 MB)")
        print(f"        after load, workers retired {rss_before / 1024:.1f} MB ({threads_before} threads)")
        print(f"        {args.idle} idle connections {rss_open / 1024:.1f} MB, "
              f"+{(rss_open - rss_before) / 1024:.1f} MB, {threads_open} threads "
              f"(target < +8 MB, no extra threads)")
    finally:
        stop(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
