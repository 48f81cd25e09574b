#!/usr/bin/env python3
"""HTTPS against nginx in the same run: a 1 GiB download over TLS with the
same certificate and cipher, TLS handshakes per second (openssl s_time), and
the agent's idle memory in the device mode with and without its TLS
listener. The agent and nginx run on the same two CPUs (the box has two,
nginx with two workers), the clients on others."""

import argparse
import os
import re
import subprocess
import tempfile
import time

from benchlib import free_port, pinned, sign_in_admin, split_cpus, start_agent, stop, wait_http

CIPHER13 = "TLS_AES_128_GCM_SHA256"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def curl_speed(url, cpus, cookie=None):
    cmd = ["curl", "-sk", "--tlsv1.3", "--tls13-ciphers", CIPHER13, "-o", "/dev/null", "-w", "%{speed_download}", url]
    if cookie:
        cmd[1:1] = ["-b", cookie]
    best = 0.0
    for _ in range(3):
        best = max(best, float(subprocess.run(pinned(cpus, cmd), capture_output=True, text=True, check=True).stdout))
    return best / 1e6


def handshakes(port, cpus, seconds):
    out = subprocess.run(pinned(cpus, ["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                                       "-time", str(seconds)]),
                         capture_output=True, text=True).stdout
    m = re.search(r"(\d+) connections in ([\d.]+) real seconds", out)
    return int(m.group(1)) / float(m.group(2)) if m else 0.0


def nginx_conf(tmp, port, pem, share, cpus):
    return f"""
worker_processes {len(cpus.split(',')) if cpus else 2};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {tmp}/nginx-body; proxy_temp_path {tmp}/np; fastcgi_temp_path {tmp}/nf;
    uwsgi_temp_path {tmp}/nu; scgi_temp_path {tmp}/ns;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {pem};
        ssl_certificate_key {pem};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_conf_command Options KTLS;
        root {share};
    }}
}}
"""


def idle_rss(binary, tls):
    with tempfile.TemporaryDirectory() as tmp:
        args = [os.path.abspath(binary), "-listen", f"127.0.0.1:{free_port()}", "-data", f"{tmp}/data",
                "-state", f"{tmp}/state", "-tls-listen", f"127.0.0.1:{free_port()}" if tls else "off"]
        p = subprocess.Popen(args, stderr=subprocess.DEVNULL, cwd=tmp)
        try:
            time.sleep(3)
            return rss_kb(p.pid) / 1024
        finally:
            stop([p])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/pelrind")
    ap.add_argument("--seconds", type=int, default=5)
    a = ap.parse_args()
    server_cpus, load_cpus = split_cpus()
    procs = []
    with tempfile.TemporaryDirectory() as tmp:
        port, tls_port, nginx_port = free_port(), free_port(), free_port()
        agent = subprocess.Popen(pinned(server_cpus, [os.path.abspath(a.bin), "-sim", "-listen", f"127.0.0.1:{port}",
                                                      "-tls-listen", f"127.0.0.1:{tls_port}", "-data", f"{tmp}/shares",
                                                      "-state", f"{tmp}/state"]),
                                 stderr=subprocess.DEVNULL, cwd=tmp)
        procs.append(agent)
        wait_http(f"http://127.0.0.1:{port}/api/session")
        share = f"{tmp}/shares/Media"
        with open(f"{share}/big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
        cookie = f"{tmp}/cookies.txt"
        sign_in_admin(port, cookie)
        os.makedirs(f"{tmp}/nginx-body", exist_ok=True)
        with open(f"{tmp}/nginx.conf", "w") as f:
            f.write(nginx_conf(tmp, nginx_port, f"{tmp}/state/tls.pem", share, server_cpus))
        # nginx's workers read the file as its unprivileged user, as on a box.
        for d in (tmp, f"{tmp}/shares", share):
            os.chmod(d, 0o755)
        os.chmod(f"{share}/big.bin", 0o644)
        nginx = subprocess.Popen(pinned(server_cpus, ["nginx", "-c", f"{tmp}/nginx.conf", "-p", tmp + "/",
                                                      "-g", "daemon off;"]),
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        time.sleep(1)
        try:
            ours = curl_speed(f"https://127.0.0.1:{tls_port}/api/files/download?path=Media/big.bin", load_cpus, cookie)
            theirs = curl_speed(f"https://127.0.0.1:{nginx_port}/big.bin", load_cpus)
            print(f"1 GiB download over TLS ({CIPHER13}): pelrind {ours:.0f} MB/s, nginx {theirs:.0f} MB/s, "
                  f"{ours / theirs:.2f}x (target >= 1.0)")
            kernel = "tls" in open("/proc/sys/net/ipv4/tcp_available_ulp").read().split()
            print(f"  kernel TLS {'available' if kernel else 'not available on this kernel: both copy through user space'}")
            hs_ours = handshakes(tls_port, load_cpus, a.seconds)
            hs_theirs = handshakes(nginx_port, load_cpus, a.seconds)
            print(f"TLS handshakes: pelrind {hs_ours:.0f}/s, nginx {hs_theirs:.0f}/s, {hs_ours / max(hs_theirs, 1):.2f}x "
                  f"(target >= 0.8)")
        finally:
            stop(procs)
    plain, tls = idle_rss(a.bin, False), idle_rss(a.bin, True)
    print(f"idle RSS in the device mode: {plain:.1f} MB without HTTPS, {tls:.1f} MB with it (target < 8 MB)")


if __name__ == "__main__":
    main()
