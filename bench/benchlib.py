"""What the benchmark scripts share: a free loopback port, the simulated
agent started on it, an admin session, and stopping every process started,
by its own id."""

import http.cookiejar
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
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


def pinned(cpus, argv=None):
    """argv run on the given CPUs ("0,1"); taskset execs it, so the pid is the
    program's. Without argv, the prefix alone (empty when cpus is not set)."""
    prefix = ["taskset", "-c", cpus] if cpus else []
    return prefix if argv is None else prefix + argv


def two_cpus():
    """Two CPUs this process may use, the last two (away from CPU 0's interrupts where possible)."""
    mine = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in mine[-2:])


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


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakRSS:
    """Samples a process's resident memory while the block runs: .idle is the
    reading before it, .peak the highest one during it (kB)."""

    def __init__(self, pid, every=0.005):
        self.pid, self.every = pid, every

    def __enter__(self):
        self.idle = self.peak = rss_kb(self.pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()
        return self

    def _sample(self):
        while not self._done.is_set():
            self.peak = max(self.peak, rss_kb(self.pid))
            time.sleep(self.every)

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()

    def grown_mb(self):
        return (self.peak - self.idle) / 1024


# The command prefix that pins a peer to the agent's two CPUs (empty on a
# machine with too few).
PIN = pinned(split_cpus()[0], [])


def start_agent(binary, tmp, port, cpus=None):
    """pelrind -sim on 127.0.0.1:port with its folders below tmp, once it
    answers; cpus is a CPU list ("0,1") or a prefix such as PIN."""
    if isinstance(cpus, list):
        cpus = cpus[2] if cpus else None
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


def cleanup(procs, tmp):
    """Stops the processes that were started (None for one that was not) and removes tmp."""
    stop([p for p in procs if p])
    shutil.rmtree(tmp, ignore_errors=True)


def stop(procs):
    for p in procs:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def proc_kb(pid, field):
    """A size field of /proc/<pid>/status (VmRSS, VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Starts VmHWM afresh from the present resident size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
