"""The fleet rows (`--only fleet`): N agents on the nft backend, each in a
network namespace of its own (its own sets) joined to the suite's by a veth
pair, following one prefix of a three-member etcd that listens in the
suite's namespace. One write to etcd, timed until every agent's kernel set
holds it (told by `nft monitor` in each namespace as the kernel commits
it), against
the push model: the same change sent by a client to every agent's API.
"""

import base64
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time

ETCD_CLIENT_PORTS = (12379, 12389, 12399)
FLEET_PORT = 18300
METRICS_PORT = 18301
PREFIX = "/allowlist/fleet/"


def _end(proc):
    """Stops the process: politely, then by force after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _b64(text):
    return base64.b64encode(text.encode()).decode()


class _Member:
    def __init__(self, workdir, i):
        name = f"f{i}"
        peers = ",".join(f"f{j}=http://127.0.0.1:{p + 1}" for j, p in enumerate(ETCD_CLIENT_PORTS))
        port = ETCD_CLIENT_PORTS[i]
        self.log = open(os.path.join(workdir, f"etcd-{name}.log"), "ab")
        self.proc = subprocess.Popen(
            ["etcd", f"--name={name}", f"--data-dir={os.path.join(workdir, 'etcd-' + name)}",
             f"--listen-client-urls=http://0.0.0.0:{port}", f"--advertise-client-urls=http://127.0.0.1:{port}",
             f"--listen-peer-urls=http://127.0.0.1:{port + 1}",
             f"--initial-advertise-peer-urls=http://127.0.0.1:{port + 1}", f"--initial-cluster={peers}",
             "--initial-cluster-state=new",
             # the replace row's one transaction of every address
             "--max-txn-ops=200000", "--max-request-bytes=67108864",
             # etcd gives a request 5 s and two election timeouts: such a
             # transaction takes longer
             "--election-timeout=10000"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def stop(self):
        _end(self.proc)
        self.log.close()


def _etcd_post(path, body, port=ETCD_CLIENT_PORTS[0], timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"etcd {path}: {resp.status} {data[:200]!r}")
        return json.loads(data)
    finally:
        conn.close()


class _FleetAgent:
    def __init__(self, binary, workdir, i, api_key, follow=True, backend="nft"):
        self.ns = f"fleet{i}"
        self.addr = f"10.30.{i}.2"
        here = f"10.30.{i}.1"
        for cmd in (["ip", "netns", "add", self.ns],
                    ["ip", "link", "add", f"fv{i}", "type", "veth", "peer", "name", "fp", "netns", self.ns],
                    ["ip", "addr", "add", f"{here}/30", "dev", f"fv{i}"],
                    ["ip", "link", "set", f"fv{i}", "up"],
                    ["ip", "-n", self.ns, "addr", "add", f"{self.addr}/30", "dev", "fp"],
                    ["ip", "-n", self.ns, "link", "set", "fp", "up"],
                    ["ip", "-n", self.ns, "link", "set", "lo", "up"]):
            subprocess.run(cmd, check=True, capture_output=True)
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "API_KEY": api_key,
               "LISTEN_IP": self.addr, "LISTEN_PORT": str(FLEET_PORT), "SET_BACKEND": backend,
               "IPSET_NAME": "fleetAllowed", "WEB_HOST": ""}
        if backend == "ipset":
            env["METRICS_LISTEN"] = f"{self.addr}:{METRICS_PORT}"
        if follow:
            env["ETCD_ENDPOINTS"] = ",".join(f"http://{here}:{p}" for p in ETCD_CLIENT_PORTS)
            env["ETCD_PREFIX"] = PREFIX
        self.out = open(os.path.join(workdir, f"fleet-{i}.out"), "ab")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out)
        self.api_key = api_key
        self.i = i

    def wait_ready(self, needle, timeout=30.0):
        """Until its output holds the needle and its port accepts."""
        deadline = time.monotonic() + timeout
        log = os.path.join(os.path.dirname(self.out.name), f"fleet-{self.i}.out")
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"fleet agent {self.i} exited: {open(log).read()[-500:]}")
            if needle in open(log).read():
                try:
                    socket.create_connection((self.addr, FLEET_PORT), timeout=0.2).close()
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError(f"fleet agent {self.i} did not converge: {open(log).read()[-500:]}")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def connection(self):
        return http.client.HTTPConnection(self.addr, FLEET_PORT, timeout=10)

    def stop(self):
        _end(self.proc)
        self.out.close()
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


class _Monitors:
    """`nft monitor new elements` in every agent's namespace: the kernel
    tells of each member added, as it commits, with nothing polled. For each
    address, when each namespace heard of it."""

    def __init__(self, agents):
        self.cond = threading.Condition()
        self.seen = {}  # address: [time per agent]
        self.procs = []
        for k, a in enumerate(agents):
            proc = subprocess.Popen(["ip", "netns", "exec", a.ns, "nft", "monitor", "new", "elements"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.procs.append(proc)
            threading.Thread(target=self._read, args=(k, proc, len(agents)), daemon=True).start()
        time.sleep(0.5)  # every monitor subscribed

    def _read(self, k, proc, n):
        for line in proc.stdout:
            now = time.monotonic()
            text = line.decode(errors="replace")
            if "{" not in text:
                continue
            for ip in text.split("{", 1)[1].split("}", 1)[0].replace(",", " ").split():
                with self.cond:
                    self.seen.setdefault(ip, [None] * n)[k] = now
                    self.cond.notify_all()

    def wait(self, ip, started, timeout=10.0):
        """Seconds from started to the last namespace's notice of ip."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                times = self.seen.get(ip)
                if times and None not in times:
                    return max(times) - started
                left = deadline - time.monotonic()
                if left <= 0:
                    missing = len(self.procs) if not times else times.count(None)
                    raise RuntimeError(f"{missing} namespaces never saw {ip} added")
                self.cond.wait(left)

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def _until_all(agents, connect, ask, started, timeout, every, what):
    """Asks every agent at once, each over its own connection, until ask(conn)
    says yes; the seconds from `started` to the last agent's yes."""
    done = [None] * len(agents)

    def poll(k):
        conn = connect(agents[k])
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ask(agents[k], conn):
                done[k] = time.monotonic()
                break
            time.sleep(every)
        conn.close()

    threads = [threading.Thread(target=poll, args=(k,)) for k in range(len(agents))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if None in done:
        raise RuntimeError(f"{done.count(None)} agents never {what}")
    return max(done) - started


def _wait_all(agents, ip, present, started, timeout=10.0, every=0.0005):
    """Until every agent answers GET /allowed-ip/<ip> with the address there
    (or gone); returns the seconds from `started` to the last agent's."""
    want = b"true" if present else b"false"

    def ask(agent, conn):
        conn.request("GET", f"/allowed-ip/{ip}", headers={"X-Api-Key": agent.api_key})
        return conn.getresponse().read() == want

    return _until_all(agents, lambda a: a.connection(), ask, started, timeout, every,
                      f"saw {ip} {'added' if present else 'removed'}")


def _wait_revision(agents, revision, started, timeout=30.0, every=0.002):
    """Seconds from started until every agent's metrics say it has applied
    the revision (the change is in its kernel set by then)."""

    def ask(agent, conn):
        conn.request("GET", "/metrics")
        return any(line.startswith("agent_etcd_revision ") and float(line.split()[1]) >= revision
                   for line in conn.getresponse().read().decode().splitlines())

    return _until_all(agents, lambda a: http.client.HTTPConnection(a.addr, METRICS_PORT, timeout=10), ask,
                      started, timeout, every, f"applied revision {revision}")


def _push(agents, method, ip, workers=8):
    """The push model: the change sent to every agent over its API, by a
    client with a few connections at once, as a web application would."""
    todo = list(range(len(agents)))
    lock = threading.Lock()
    failures = []

    def work():
        conns = {}
        while True:
            with lock:
                if not todo:
                    break
                k = todo.pop()
            conn = conns.setdefault(k, agents[k].connection())
            if method in ("POST", "PATCH"):
                conn.request(method, "/allowed-ip/", ip, {"X-Api-Key": agents[k].api_key})
            else:
                conn.request("DELETE", f"/allowed-ip/{ip}", headers={"X-Api-Key": agents[k].api_key})
            resp = conn.getresponse()
            resp.read()
            if resp.status != 204:
                failures.append(resp.status)
        for c in conns.values():
            c.close()

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError(f"push: {len(failures)} agents answered {failures[:3]}")


def _prefix_range():
    return {"key": _b64(PREFIX), "range_end": _b64(PREFIX[:-1] + chr(ord(PREFIX[-1]) + 1))}


def _replace_txn(addresses):
    """One transaction that puts every address (etcd refuses a delete of
    the prefix beside puts under it: the prefix is emptied before)."""
    return {"success": [{"requestPut": {"key": _b64(PREFIX + a), "value": _b64("x")}} for a in addresses]}


def run(suite, binary, workdir, api_key, agents_count, changes, replace_size=0):
    section = f"Fleet: {agents_count} agents (nft, one namespace each), 3-member etcd (vs the push model over the API)"
    if shutil.which("etcd") is None:
        raise RuntimeError("etcd is not installed (etcd-server)")
    members = [_Member(workdir, i) for i in range(3)]
    watchers, pushed = [], []
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                _etcd_post("/v3/kv/put", {"key": _b64(PREFIX + "10.99.0.1"), "value": _b64("x")})
                break
            except (OSError, RuntimeError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        watchers = [_FleetAgent(binary, workdir, i + 1, api_key) for i in range(agents_count)]
        for a in watchers:
            a.wait_ready("etcd: the sets hold the 1 members")

        one = suite.row(section, "one write, until in every kernel: p50", "ms", "abs", 50.0,
                        ref_name="push to every agent's API, p50")
        tail = suite.row(section, "one write, until in every kernel: p99", "ms", "abs", 50.0,
                         ref_name="push to every agent's API, p99")
        cpu = suite.row(section, "the fleet's CPU per change", "ms", "max", 1.0,
                        ref_name="push model's: every agent's API, no etcd")
        watch_ms, push_ms = [], []
        monitors = _Monitors(watchers)
        try:
            for n in range(changes):
                ip = f"10.98.{n // 250}.{n % 250 + 1}"
                started = time.monotonic()
                _etcd_post("/v3/kv/put", {"key": _b64(PREFIX + ip), "value": _b64("x")})
                watch_ms.append(monitors.wait(ip, started) * 1000)
        finally:
            monitors.stop()
        # Each agent's own answer agrees with what the kernel told.
        _wait_all(watchers, ip, True, time.monotonic())
        # CPU apart, without the polling above: changes at a steady pace,
        # then only the last one waited for.
        before = sum(a.cpu_seconds() for a in watchers)
        for n in range(changes):
            ip = f"10.96.{n // 250}.{n % 250 + 1}"
            _etcd_post("/v3/kv/put", {"key": _b64(PREFIX + ip), "value": _b64("x")})
            time.sleep(0.01)
        _wait_all(watchers, ip, True, time.monotonic())
        cpu.ours.append((sum(a.cpu_seconds() for a in watchers) - before) / changes * 1000)
        whole = None
        if replace_size:
            whole = suite.row(section, f"{replace_size:,} addresses in one transaction, until in every kernel", "s",
                              ref_name="PATCH of the same to every agent's API")
            addresses = [f"10.{64 + n // 65536}.{n // 256 % 256}.{n % 256}" for n in range(replace_size)]
            _etcd_post("/v3/kv/deleterange", _prefix_range())
            _wait_all(watchers, ip, False, time.monotonic())
            started = time.monotonic()
            _etcd_post("/v3/kv/txn", _replace_txn(addresses), timeout=300)
            whole.ours.append(_wait_all(watchers, addresses[-1], True, started, timeout=300, every=0.01))
        for a in watchers:
            a.stop()
        watchers = []

        # The same fleet on the ipset backend, info rows: no `nft monitor`
        # there, and a look-up over the API runs the tool, so each agent's
        # metrics are read until the write's revision is applied.
        ipset_p50 = suite.row(section, "ipset backend: one write, until every agent has applied it: p50", "ms")
        ipset_p99 = suite.row(section, "ipset backend: one write, until every agent has applied it: p99", "ms")
        watchers = [_FleetAgent(binary, workdir, i + 1, api_key, backend="ipset") for i in range(agents_count)]
        for a in watchers:
            a.wait_ready("etcd: the sets hold the")
        ipset_ms = []
        for n in range(changes):
            ip = f"10.94.{n // 250}.{n % 250 + 1}"
            started = time.monotonic()
            put = _etcd_post("/v3/kv/put", {"key": _b64(PREFIX + ip), "value": _b64("x")})
            ipset_ms.append(_wait_revision(watchers, int(put["header"]["revision"]), started) * 1000)
        for a in watchers:
            a.stop()
        watchers = []

        # The push model: a second fleet of the same size, without etcd (the
        # first one refuses writes over the API).
        pushed = [_FleetAgent(binary, workdir, i + 1, api_key, follow=False) for i in range(agents_count)]
        for a in pushed:
            a.wait_ready("Agent listening on")
        for n in range(changes):
            ip = f"10.97.{n // 250}.{n % 250 + 1}"
            started = time.monotonic()
            _push(pushed, "POST", ip)
            push_ms.append((time.monotonic() - started) * 1000)
        before = sum(a.cpu_seconds() for a in pushed)
        for n in range(changes):
            _push(pushed, "POST", f"10.95.{n // 250}.{n % 250 + 1}")
        cpu.ref.append((sum(a.cpu_seconds() for a in pushed) - before) / changes * 1000)
        if whole is not None:
            started = time.monotonic()
            _push(pushed, "PATCH", "\n".join(addresses))
            whole.ref.append(time.monotonic() - started)

        def pct(xs, q):
            xs = sorted(xs)
            return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))]

        one.ours.append(pct(watch_ms, 0.5))
        one.ref.append(pct(push_ms, 0.5))
        tail.ours.append(pct(watch_ms, 0.99))
        tail.ref.append(pct(push_ms, 0.99))
        ipset_p50.ours.append(pct(ipset_ms, 0.5))
        ipset_p99.ours.append(pct(ipset_ms, 0.99))
        return watch_ms, push_ms
    finally:
        for a in watchers + pushed:
            a.stop()
        for m in members:
            m.stop()
