"""What the benchmark scripts share: a free loopback port, the simulated
agent started on it, an admin session, and stopping every process started,
by its own id."""

import http.cookiejar
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_http(url, opener=None, tries=200):
    fetch = opener.open if opener else urllib.request.urlopen
    for _ in range(tries):
        try:
            with fetch(url, timeout=1) as r:
                return r.read()
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"no answer from {url}")


def pinned(cpus, argv):
    """argv run on the given CPUs ("0,1"); taskset execs it, so the pid is the program's."""
    return ["taskset", "-c", cpus] + argv if cpus else argv


def _idle_ticks():
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                name, *vals = line.split()
                out[int(name[3:])] = int(vals[3]) + int(vals[4])  # idle + iowait
    return out


def split_cpus(server=2, load=2):
    """The CPUs the benchmark uses: `server` for the agent and its peer (the
    box has two cores), `load` others for the load generator; the least busy
    ones of this (shared) machine, measured for half a second. None for
    both when it has too few."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < server + load:
        return None, None
    before = _idle_ticks()
    time.sleep(0.5)
    after = _idle_ticks()
    cpus.sort(key=lambda c: -(after.get(c, 0) - before.get(c, 0)))
    fmt = lambda cs: ",".join(str(c) for c in sorted(cs))
    return fmt(cpus[:server]), fmt(cpus[server:server + load])


def start_agent(binary, tmp, port, cpus=None):
    """pelrind -sim on 127.0.0.1:port with its folders below tmp, once it answers."""
    agent = subprocess.Popen(pinned(cpus, [os.path.abspath(binary), "-sim", "-listen", f"127.0.0.1:{port}",
                                           "-data", f"{tmp}/shares", "-state", f"{tmp}/state"]),
                             stderr=subprocess.DEVNULL, cwd=tmp)
    wait_http(f"http://127.0.0.1:{port}/api/session")
    return agent


def sign_in_admin(port, cookie_file=None):
    """An opener carrying the demo admin's session; the cookies also go to cookie_file (for curl)."""
    jar = http.cookiejar.MozillaCookieJar(cookie_file) if cookie_file else http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/login",
                                 data=json.dumps({"username": "admin", "password": "tulipgrove"}).encode(),
                                 headers={"X-Pelrin": "1", "Content-Type": "application/json"})
    opener.open(req).read()
    if cookie_file:
        jar.save(ignore_discard=True)
    return opener


def stop(procs):
    for p in procs:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
