#!/usr/bin/env python3
"""The file manager's heavy roads against nginx and find, side by side in one
run: a 1 GiB download (nginx with sendfile), a 1 GiB upload (nginx's dav PUT
into the same file system, the agent's multipart upload), a folder of 10,000
files listed and five shares of 20,000 entries summed (find with sizes).
Every process started here is stopped by its id."""

import argparse
import os
import subprocess
import tempfile
import time

from benchlib import PeakRSS, cleanup, free_port, pinned, sign_in_admin, split_cpus, start_agent, stop

GIB = 1 << 30


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def best(cmd, runs=3):
    return min(timed(cmd) for _ in range(runs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="pelrin-files-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        port, nport = free_port(), free_port()
        # The agent and nginx on the same two CPUs, curl on others.
        server_cpus, load_cpus = split_cpus()
        if load_cpus:
            os.sched_setaffinity(0, {int(c) for c in load_cpus.split(",")})
        agent = start_agent(args.bin, tmp, port, server_cpus)
        procs.append(agent)
        sign_in_admin(port, f"{tmp}/cookies")
        cookie = ["-b", f"{tmp}/cookies"]

        media = f"{tmp}/shares/Media"
        big = f"{media}/big.bin"
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(GIB >> 20):
                f.write(chunk)
        os.makedirs(f"{tmp}/dav", exist_ok=True)
        os.chmod(f"{tmp}/dav", 0o777)

        conf = f"{tmp}/nginx.conf"
        with open(conf, "w") as f:
            f.write(f"""worker_processes 2;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; client_max_body_size 0;
  client_body_temp_path {tmp}/dav/.tmp; proxy_temp_path {tmp}/np; fastcgi_temp_path {tmp}/nf;
  uwsgi_temp_path {tmp}/nu; scgi_temp_path {tmp}/ns;
  server {{ listen 127.0.0.1:{nport};
    location /shares/ {{ root {tmp}; }}
    location /dav/ {{ root {tmp}; dav_methods PUT; create_full_put_path on; }} }}
}}
""")
        nginx = subprocess.Popen(pinned(server_cpus, ["nginx", "-c", conf, "-p", tmp + "/"]), stderr=subprocess.DEVNULL)
        procs.append(nginx)
        time.sleep(0.5)
        os.chmod(media, 0o755)
        os.chmod(big, 0o644)

        curl = ["curl", "-sf", "-o", "/dev/null"]
        a_down = best(curl + cookie + [f"http://127.0.0.1:{port}/api/files/download?path=Media/big.bin"])
        n_down = best(curl + [f"http://127.0.0.1:{nport}/shares/Media/big.bin"])

        # Upload: the agent's multipart POST against nginx's PUT of the same bytes.
        with PeakRSS(agent.pid, every=0.02) as mem:
            a_up = best(curl + cookie + ["-H", "X-Pelrin: 1", "-F", f"file=@{big};filename=up.bin",
                                         f"http://127.0.0.1:{port}/api/files/upload?path=Documents"], runs=2)
        n_up = best(curl + ["-T", big, f"http://127.0.0.1:{nport}/dav/up.bin"], runs=2)

        # Listing a folder of 10,000 files, and the share totals of five 20,000-entry shares.
        flat = f"{tmp}/shares/Family/flat"
        os.makedirs(flat)
        for i in range(10000):
            with open(f"{flat}/f{i:05d}.txt", "wb") as f:
                f.write(b"x" * (i % 13))
        for share in ["Photos", "Media", "Documents", "Backups"]:
            d = f"{tmp}/shares/{share}/many"
            os.makedirs(d, exist_ok=True)
            for i in range(20000):
                open(f"{d}/{i:05d}", "wb").close()
        a_list = best(curl + cookie + [f"http://127.0.0.1:{port}/api/files?path=Family/flat"], runs=5)
        f_list = best(["find", flat, "-printf", "%s\n"], runs=5)
        a_shares = best(curl + cookie + [f"http://127.0.0.1:{port}/api/shares"], runs=5)
        f_shares = best(["find", f"{tmp}/shares", "-printf", "%s\n"], runs=5)

        mb = GIB / 1e6
        print("files, agent against nginx and find (best of several runs, wall time)")
        print(f"  download 1 GiB  agent {mb / a_down:7.0f} MB/s  nginx {mb / n_down:7.0f} MB/s  "
              f"ratio {n_down / a_down:.2f}x (target >= 1.0)")
        print(f"  upload 1 GiB    agent {mb / a_up:7.0f} MB/s  nginx {mb / n_up:7.0f} MB/s  "
              f"ratio {n_up / a_up:.2f}x (target >= 1.0); agent RSS +{mem.grown_mb():.1f} MB "
              f"(target < 2 MB)")
        print(f"  list 10,000     agent {a_list * 1000:7.1f} ms   find {f_list * 1000:7.1f} ms  "
              f"ratio {a_list / f_list:.2f}x (target <= 1.5)")
        print(f"  shares 5x20,000 agent {a_shares * 1000:7.1f} ms   find {f_shares * 1000:7.1f} ms  "
              f"ratio {a_shares / f_shares:.2f}x (target <= 1.5)")
    finally:
        cleanup(procs, tmp)


if __name__ == "__main__":
    main()
