#!/usr/bin/env python3
"""The benchmark suite: every row of the table, each measured beside its
reference in the same run, medians over several rounds.

Started by bench/run inside fresh network, PID and mount namespaces; it sets
up loopback, a veth pair with ten permanent ARP entries, then runs the agent
(release build), nginx, wrk, bare_spawn and bench_micro there. The table is
printed and written to bench/results/latest.md (or --out).
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import random
import re
import resource
import ssl
import shutil
import signal
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

API_KEY = "bench-key-0123456789"
AGENT_PORT = 18096
METRICS_AGENT_PORT = 18097  # the second agent, the one with METRICS_LISTEN
METRICS_PORT = 19496
NGINX_PORT = 18080
TLS_AGENT_PORT = 18443  # the agent with TLS_CERT_FILE and TLS_KEY_FILE
NGINX_TLS_PORT = 18444
STATE_AGENT_PORT = 18098  # the agent with STATE_DIRECTORY
PROD = "benchAllowed"
MAC_IP = "10.9.0.5"
NO_ROUTE = "/bench/no-such-route"
MEMBER = "10.20.0.1"  # in the set while the per-operation rows run
ABSENT = "10.20.0.2"  # never in it
IPV6_AGENT_PORT = 18099  # the agent with IPV6=1
PROD6 = PROD + "6"  # its IPv6 set, by the default name
MEMBER6 = "2001:db8::20:1"
ABSENT6 = "2001:db8::20:2"
NFT_AGENT_PORT = 18100  # the agent with SET_BACKEND=nft
NFT_IPSET_AGENT_PORT = 18101  # the ipset backend's agent beside it
NFT_TABLE = "benchAgentNft"
SCALE_AGENT_PORT = 18103  # the agent of the scale rows, one per backend and size
SCALE_TABLE = "benchScaleNft"
NFT_BARE_PORT = 18102  # bench_nft's bare responder on the same set


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def run(argv, **kw):
    """Runs a command that must succeed; returns its standard output."""
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise BenchError(f"{' '.join(argv)}: exit {r.returncode}: {r.stderr.strip()}")
    return r.stdout


def rand_name(n=16):
    return "".join(random.choice(string.ascii_letters) for _ in range(n))


def ipv4(i, prefix=10):
    return f"{prefix}.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"


# ---------------------------------------------------------------- processes


def wait_port(port, proc, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise BenchError(f"{what} did not listen on port {port} within {timeout}s")


def stop(proc, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {field} for {pid}")


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def cpu_seconds(pid):
    """utime + stime of the process's own threads; children excluded."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The parent pid is the second field after the parenthesised name.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry))
    return out


class Server:
    """A process of ours listening on a port, its standard output in a log
    file that is truncated between runs."""

    def __init__(self, argv, port, what, log_path, err_path, env=None):
        self.log_path = log_path
        self.err_path = err_path
        # Appending, so that truncating the file between runs leaves no hole.
        with open(log_path, "ab") as out, open(err_path, "ab") as err:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            wait_port(port, self.proc, what)
        except BaseException:
            stop(self.proc)
            raise

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def truncate_log(self):
        os.truncate(self.log_path, 0)

    def stop(self):
        stop(self.proc)


class Agent(Server):
    def __init__(self, binary, workdir, bulk, port=AGENT_PORT, metrics_port=None, tls=None, state_dir=None,
                 ipv6=False, extra_env=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "API_KEY": API_KEY,
            "LISTEN_IP": "127.0.0.1",
            "LISTEN_PORT": str(port),
            "IPSET_NAME": PROD,
            "WEB_HOST": "",
        }
        if bulk:
            env["IPSET_BULK"] = "1"
        if metrics_port:
            env["METRICS_LISTEN"] = f"127.0.0.1:{metrics_port}"
        if tls:
            env["TLS_CERT_FILE"], env["TLS_KEY_FILE"] = tls
        if state_dir:
            env["STATE_DIRECTORY"] = state_dir
        if ipv6:
            env["IPV6"] = "1"
        env.update(extra_env or {})
        super().__init__([binary], port, "agent", os.path.join(workdir, f"agent-{port}.out"),
                         os.path.join(workdir, f"agent-{port}.err"), env)
        self.idle_rss_kb = self.rss_kb()  # before the first request

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def rss_anon_kb(self):
        return status_kb(self.proc.pid, "RssAnon")

    def reset_peak_rss(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def peak_rss_kb(self):
        return status_kb(self.proc.pid, "VmHWM")

    def stop(self):
        super().stop()
        if self.proc.returncode not in (0, -signal.SIGTERM):
            log(f"agent ended with status {self.proc.returncode}; stderr in {self.err_path}")


NGINX_CONF = """\
worker_processes 2;
worker_rlimit_nofile 16384;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log {dir}/nginx-access.log combined;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
    location /ip/ {{ default_type "application/json; charset=utf-8"; }}
  }}
{tls_server}}}
"""

# The agent's TLS settings: TLS 1.2 and 1.3, OpenSSL's default ciphers in the
# server's order, no renegotiation (nginx never allows it). Only the rows that
# compare HTTPS load it, so the memory rows measure the plain server.
NGINX_TLS_SERVER = """  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers DEFAULT;
    ssl_prefer_server_ciphers on;
    root {dir}/www;
    location /ip/ {{ default_type "application/json; charset=utf-8"; }}
  }}
"""


def make_certificate(workdir):
    """A self-signed P-256 certificate for 127.0.0.1: (cert, key) paths."""
    cert, key = os.path.join(workdir, "tls.crt"), os.path.join(workdir, "tls.key")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert])
    os.chmod(key, 0o644)
    return cert, key


class Nginx:
    def __init__(self, workdir, mac_body, tls=None):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "www", "ip", MAC_IP))
        with open(os.path.join(self.dir, "www", "ip", MAC_IP, "mac"), "wb") as f:
            f.write(mac_body)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            tls_server = NGINX_TLS_SERVER.format(dir=self.dir, tls_port=NGINX_TLS_PORT, cert=tls[0],
                                                 key=tls[1]) if tls else ""
            f.write(NGINX_CONF.format(dir=self.dir, port=NGINX_PORT, tls_server=tls_server))
        self.access_log = os.path.join(self.dir, "nginx-access.log")
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "nginx-error.log"), "-c", conf],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "nginx-stderr.log"), "ab"),
        )
        try:
            wait_port(NGINX_PORT, self.proc, "nginx")
            deadline = time.monotonic() + 5
            while len(children(self.proc.pid)) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
        except BaseException:
            stop(self.proc)
            raise

    def rss_kb(self):
        return rss_kb(self.proc.pid) + sum(rss_kb(p) for p in children(self.proc.pid))

    def cpu_seconds(self):
        """The master's and the workers' own CPU."""
        return sum(cpu_seconds(p) for p in [self.proc.pid] + children(self.proc.pid))

    def rss_anon_kb(self):
        return sum(status_kb(p, "RssAnon") for p in [self.proc.pid] + children(self.proc.pid))

    def truncate_log(self):
        if os.path.exists(self.access_log):
            os.truncate(self.access_log, 0)

    def stop(self):
        stop(self.proc, signal.SIGQUIT)


# ------------------------------------------------------------------ clients


def request(port, method, path, body=None, key=API_KEY, timeout=900, tls=False):
    """One request on a fresh connection: (status, body, seconds)."""
    if tls:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                           context=ssl._create_unverified_context())
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"X-Api-Key": key} if key else {}
    try:
        start = time.perf_counter()
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, data, time.perf_counter() - start
    finally:
        conn.close()


def read_response(sock):
    """Reads one HTTP response with a Content-Length from sock."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError("connection closed before a response")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError("connection closed inside a response body")
        rest += chunk


def open_idle_connections(port, n):
    """n keep-alive connections, each having had one request answered."""
    req = (f"GET {NO_ROUTE} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: {API_KEY}\r\n\r\n").encode()
    socks = []
    try:
        for start in range(0, n, 100):
            batch = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(min(100, n - start))]
            socks.extend(batch)
            for s in batch:
                s.sendall(req)
            for s in batch:
                read_response(s)
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


class Wrk:
    def __init__(self, seconds):
        self.seconds = seconds
        self.script = os.path.join(HERE, "wrk.lua")

    def __call__(self, port, path, conns, method="GET", body="", expect_status_errors=False, scheme="http"):
        threads = 1 if conns == 1 else 2
        env = dict(os.environ, BENCH_METHOD=method, BENCH_BODY=body, BENCH_KEY=API_KEY)
        argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{self.seconds}s", "--timeout", "10s",
                "-s", self.script, f"{scheme}://127.0.0.1:{port}{path}"]
        out = run(argv, env=env, timeout=self.seconds + 60)
        m = re.search(r"^RESULT (.*)$", out, re.M)
        if not m:
            raise BenchError(f"wrk printed no result:\n{out}")
        r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
        bad = r["connect"] + r["read"] + r["write"] + r["timeout"]
        if bad:
            raise BenchError(f"wrk {method} {path} at {conns}: socket errors {r}")
        if not expect_status_errors and r["status"]:
            raise BenchError(f"wrk {method} {path} at {conns}: {r['status']} replies were not 2xx/3xx")
        r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
        return r


class Scraper:
    """Scrapes /metrics once a second on a thread while in its with-block;
    every scrape must answer 200."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.failed = None
        self.thread = threading.Thread(target=self._loop)

    def _loop(self):
        while not self.stop.wait(1.0):
            status, body, _ = request(self.port, "GET", "/metrics", key=None, timeout=10)
            if status != 200 or b"agent_http_requests_total" not in body:
                self.failed = f"scrape answered {status}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        if self.failed and not exc[0]:
            raise BenchError(self.failed)


class Responder(Server):
    """bench_nft's bare responder on the nft agent's set: the machine's floor
    for a request that makes the same set operation, with no HTTP engine."""

    def __init__(self, binary, workdir, port, table, name):
        super().__init__([binary, "serve", str(port), table, name], port, "bare responder",
                         os.path.join(workdir, f"responder-{port}.out"), os.path.join(workdir, f"responder-{port}.err"))


class Bare:
    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir

    @staticmethod
    def _parse(out):
        r = dict(kv.split("=") for kv in out.split())
        return int(r["runs"]), int(r["failures"]), float(r["seconds"]), float(r["cpu_seconds"])

    def loop(self, conc, seconds, args, serial=False):
        """Runs per second, and the loop's own CPU per run in µs (children
        excluded, its own start-up included)."""
        argv = [self.binary, "loop", str(conc), str(seconds)] + (["--serial"] if serial else []) + ["--"] + args
        runs, failures, secs, cpu = self._parse(run(argv, timeout=seconds + 60))
        if failures:
            raise BenchError(f"bare loop {' '.join(args)}: {failures} of {runs} runs failed")
        return runs / secs, cpu / runs * 1e6

    def seq(self, lines):
        path = os.path.join(self.workdir, "bare-seq.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        try:
            out = subprocess.run([self.binary, "seq", path], capture_output=True, text=True, timeout=900)
        finally:
            os.unlink(path)
        runs, failures, secs, _ = self._parse(out.stdout)
        if failures or out.returncode:
            raise BenchError(f"bare sequence: {failures} of {runs} runs failed")
        return secs


# ------------------------------------------------------------------- table


class Row:
    """One line of the table. `kind` says how the goal reads:
    'min' ratio >= goal, 'max' ratio <= goal, 'abs' our figure <= goal, None no goal."""

    def __init__(self, section, name, unit, kind=None, goal=None, ours=None, ref=None, ref_name="", rank=0):
        self.section, self.name, self.unit, self.kind, self.goal = section, name, unit, kind, goal
        self.ours = ours if ours is not None else []
        self.ref = ref if ref is not None else []
        self.ref_name = ref_name
        self.rank = rank  # order within its section
        self.note = ""

    def median(self, xs):
        return statistics.median(xs) if xs else None

    def ratio(self):
        o, r = self.median(self.ours), self.median(self.ref)
        if o is None or not r:
            return None
        return o / r

    def verdict(self):
        o, q = self.median(self.ours), self.ratio()
        if self.kind is None:
            return "info"
        if o is None:
            return "not measured"
        if self.kind == "abs":
            return "pass" if o <= self.goal else "FAIL"
        if q is None:
            return "not measured"
        ok = q >= self.goal if self.kind == "min" else q <= self.goal
        return "pass" if ok else "FAIL"

    def goal_text(self):
        if self.kind is None:
            return "—"
        if self.kind == "abs":
            return f"≤ {fmt_num(self.goal)} {self.unit}"
        return f"{'≥' if self.kind == 'min' else '≤'} {self.goal:g}×"


def fmt_num(v):
    if v is None:
        return "—"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


SECTIONS = ["Memory", "Per-operation", "HTTP", "Whole-set replace", "Whole-set list", "Snapshot", "IPv6", "nftables",
            "Scale", "Micro", "Fleet"]


def render(rows, header):
    # Sections that share a heading's start keep the order they were made in.
    first_seen = {}
    for r in rows:
        first_seen.setdefault(r.section, len(first_seen))

    def place(r):
        return next(i for i, name in enumerate(SECTIONS) if r.section.startswith(name)), first_seen[r.section], r.rank

    rows = sorted(rows, key=place)
    lines = header + [
        "",
        "| Row | Ours | Reference | Ratio | Goal | Result |",
        "|---|---:|---:|---:|---|---|",
    ]
    section = None
    for r in rows:
        if r.section != section:
            section = r.section
            lines.append(f"| **{section}** | | | | | |")
        o, ref, q = r.median(r.ours), r.median(r.ref), r.ratio()
        ours = f"{fmt_num(o)} {r.unit}" if o is not None else "—"
        reft = f"{fmt_num(ref)} {r.unit}" if ref is not None else "—"
        if r.ref_name and ref is not None:
            reft += f" ({r.ref_name})"
        name = r.name + (f" ({r.note})" if r.note else "")
        lines.append(f"| {name} | {ours} | {reft} | {f'{q:.2f}×' if q is not None else '—'} "
                     f"| {r.goal_text()} | {r.verdict()} |")
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------- suite


class Suite:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.agent_bin = os.path.join(args.build, "src", "ipset-allowlist-agent")
        self.bare = Bare(os.path.join(args.build, "bench", "bare_spawn"), workdir)
        self.micro_bin = os.path.join(args.build, "bench", "bench_micro")
        self.nft_bin = os.path.join(args.build, "bench", "bench_nft")
        self.wrk = Wrk(args.http_seconds)
        self.op_wrk = Wrk(args.op_seconds)
        self.rows = []
        self.started = time.monotonic()

    def row(self, *a, **kw):
        r = Row(*a, **kw)
        self.rows.append(r)
        return r

    def op_wrk_cpu(self, server, port, path, conc, method, body, expect_status_errors=False):
        """One wrk run against one of our servers: the run, and the server's
        own CPU per request over it (None when no request went through).
        Its log is truncated after."""
        before = server.cpu_seconds()
        res = self.op_wrk(port, path, conc, method, body, expect_status_errors=expect_status_errors)
        per_request = (server.cpu_seconds() - before) / res["requests"] * 1e6 if res["requests"] else None
        server.truncate_log()
        return res, per_request

    def selected(self, group):
        return not self.args.only or group in self.args.only

    # --- namespace

    def setup_netns(self):
        links = run(["ip", "-o", "link", "show"])
        if [l for l in links.splitlines() if ": lo:" not in l]:
            raise BenchError("not in a fresh network namespace: start the suite through bench/run")
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"])
        run(["ip", "link", "set", "v0", "up"])
        run(["ip", "link", "set", "v1", "up"])
        run(["ip", "addr", "add", "10.9.0.1/24", "dev", "v0"])
        for i in range(2, 12):
            run(["ip", "neigh", "replace", f"10.9.0.{i}", "lladdr", f"02:00:00:00:00:{i:02x}",
                 "dev", "v0", "nud", "permanent"])
        entries = [l for l in open("/proc/net/arp").read().splitlines()[1:] if l.strip()]
        if len(entries) != 10:
            raise BenchError(f"expected 10 ARP entries, found {len(entries)}")

    # --- groups of rows

    def memory(self):
        # Most of the RSS is shared library pages; the private memory is the
        # agent's own.
        anon = self.row("Memory", "RssAnon idle (after 10 requests)", "MB", "abs", 4.0,
                        ref_name="nginx, 3 processes")
        idle = self.row("Memory", "RSS idle (after 10 requests)", "MB", ref_name="nginx, 3 processes", rank=1)
        busy = self.row("Memory", "RSS with 1,000 idle keep-alive connections", "MB", "abs", 40.0,
                        ref_name="nginx, 3 processes", rank=2)
        for rnd in range(self.args.rounds):
            for who in ("agent", "nginx") if rnd % 2 == 0 else ("nginx", "agent"):
                server = Agent(self.agent_bin, self.workdir, False) if who == "agent" else Nginx(
                    os.path.join(self.workdir, f"mem{rnd}"), b"{}")
                port = AGENT_PORT if who == "agent" else NGINX_PORT
                try:
                    for _ in range(10):
                        request(port, "GET", NO_ROUTE)
                    time.sleep(0.3)
                    (idle.ours if who == "agent" else idle.ref).append(server.rss_kb() / 1024)
                    (anon.ours if who == "agent" else anon.ref).append(server.rss_anon_kb() / 1024)
                    socks = open_idle_connections(port, 1000)
                    try:
                        time.sleep(0.5)
                        (busy.ours if who == "agent" else busy.ref).append(server.rss_kb() / 1024)
                    finally:
                        for s in socks:
                            s.close()
                finally:
                    server.stop()
                    if who == "agent":
                        server.truncate_log()

    def per_operation(self, agent):
        run(["ipset", "add", PROD, MEMBER, "-exist"])
        ops = [
            ("POST /allowed-ip/", "POST", "/allowed-ip/", MEMBER, ["add", PROD, MEMBER, "-exist"]),
            ("DELETE /allowed-ip/:ip", "DELETE", f"/allowed-ip/{ABSENT}", "", ["del", PROD, ABSENT, "-exist"]),
            ("GET /allowed-ip/:ip", "GET", f"/allowed-ip/{MEMBER}", "", ["test", PROD, MEMBER]),
        ]
        section = "Per-operation throughput (vs bare posix_spawn loop)"
        # The agent's own CPU per tool-bound request, its children excluded,
        # measured over the sequential POST runs; beside it, what the bare
        # loop's own process spends per run of the same `ipset add`.
        cpu = self.row(section, "agent CPU per POST, sequential (children excluded)", "µs", "abs", 100.0,
                       ref_name="bare loop's own CPU per run", rank=-1)
        for conc in (1, 8):
            for label, method, path, body, args in ops:
                # One lock per set lets one run at a time: at 8 clients the
                # fair reference is a bare loop of 8 threads that does too.
                r = self.row(section, f"{label}, {'sequential' if conc == 1 else f'{conc} concurrent clients'}",
                             "ops/s", "min", 0.95,
                             ref_name="bare loop" if conc == 1 else "bare loop, 8 threads, one run at a time")
                for rnd in range(self.args.op_rounds):
                    for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                        if who == "agent":
                            res, per_request = self.op_wrk_cpu(agent, AGENT_PORT, path, conc, method, body)
                            if conc == 1 and method == "POST" and per_request is not None:
                                cpu.ours.append(per_request)
                            r.ours.append(res["rps"])
                        else:
                            rate, cpu_us = self.bare.loop(conc, self.args.op_seconds, args, serial=conc > 1)
                            r.ref.append(rate)
                            if conc == 1 and method == "POST":
                                cpu.ref.append(cpu_us)

    def state(self):
        """The cost of keeping the snapshot: the per-operation rows and the bulk
        PATCH of a full set with STATE_DIRECTORY, against the same without it,
        in alternating runs."""
        section = "Snapshot kept (STATE_DIRECTORY) vs not"
        state_dir = os.path.join(self.workdir, "state")
        os.makedirs(state_dir, exist_ok=True)
        ops = [
            ("POST /allowed-ip/", "POST", "/allowed-ip/", MEMBER),
            ("DELETE /allowed-ip/:ip", "DELETE", f"/allowed-ip/{ABSENT}", ""),
            ("GET /allowed-ip/:ip", "GET", f"/allowed-ip/{MEMBER}", ""),
        ]
        plain = Agent(self.agent_bin, self.workdir, True)
        kept = Agent(self.agent_bin, self.workdir, True, STATE_AGENT_PORT, state_dir=state_dir)
        try:
            run(["ipset", "add", PROD, MEMBER, "-exist"])
            for conc in (1, 8):
                for label, method, path, body in ops:
                    r = self.row(section, f"{label}, {'sequential' if conc == 1 else f'{conc} concurrent clients'}",
                                 "ops/s", "min", 0.95, ref_name="without STATE_DIRECTORY")
                    for rnd in range(self.args.op_rounds):
                        for who in ("kept", "plain") if rnd % 2 == 0 else ("plain", "kept"):
                            port = STATE_AGENT_PORT if who == "kept" else AGENT_PORT
                            res = self.op_wrk(port, path, conc, method, body)
                            (r.ours if who == "kept" else r.ref).append(res["rps"])
                    plain.truncate_log()
                    kept.truncate_log()
            n = 65536
            body = "\n".join(ipv4(i) for i in range(n)).encode()
            bulk = self.row(section, f"PATCH of {n:,} lines, IPSET_BULK=1", "s", "max", 1.1,
                            ref_name="without STATE_DIRECTORY")
            snapshot = os.path.join(state_dir, PROD + ".save")
            for rnd in range(self.args.rounds):
                for who in ("kept", "plain") if rnd % 2 == 0 else ("plain", "kept"):
                    port = STATE_AGENT_PORT if who == "kept" else AGENT_PORT
                    status, _, secs = request(port, "PATCH", "/allowed-ip/", body)
                    if status != 204:
                        raise BenchError(f"bulk PATCH answered {status}")
                    (bulk.ours if who == "kept" else bulk.ref).append(secs)
                    # The snapshot's write follows the answer: let it end
                    # before the next run, so that each PATCH is timed alone.
                    time.sleep(1.5)
            with open(snapshot) as f:
                saved = sum(1 for line in f if line.startswith("add "))
            if saved != n:
                raise BenchError(f"the snapshot holds {saved} members, not {n}")
        finally:
            kept.stop()
            plain.stop()

    def http(self, agent, nginx, tls=False):
        """(a) and (b) against nginx; with tls, both serve HTTPS with the same
        certificate and settings, and wrk keeps its connections (one
        handshake each)."""
        conns = (16, 64) if tls else (1, 16, 64)
        paths = [
            ("a", "no route, key checked, 2 log records", NO_ROUTE, NO_ROUTE, True),
            ("b", f"GET /ip/{MAC_IP}/mac, 10 ARP entries", f"/ip/{MAC_IP}/mac", f"/ip/{MAC_IP}/mac", False),
        ]
        if tls:
            section = "HTTPS without the tool (wrk, keep-alive; vs nginx, 2 workers, access log on, same certificate)"
            agent_port, nginx_port, scheme = TLS_AGENT_PORT, NGINX_TLS_PORT, "https"
        else:
            section = "HTTP without the tool (wrk, keep-alive; vs nginx, 2 workers, access log on)"
            agent_port, nginx_port, scheme = AGENT_PORT, NGINX_PORT, "http"
        rows = {}
        for tag, label, apath, npath, is404 in paths:
            for c in conns:
                if tag == "a" or tls:
                    kind, goal = ("min", 0.8) if c > 1 else (None, None)
                else:
                    kind, goal = "min", 0.6
                rps = self.row(section, f"({tag}) {label}: requests/s, {c} conn", "req/s", kind, goal,
                               ref_name="nginx")
                p99kind, p99goal = ("max", 2.0) if tag == "a" and c > 1 and not tls else (None, None)
                p99 = self.row(section, f"({tag}) {label}: p99 latency, {c} conn", "µs", p99kind, p99goal,
                               ref_name="nginx")
                # What each server spends on a request: where a throughput
                # ratio comes from when wrk and the server share the cores.
                cpu = self.row(section, f"({tag}) {label}: server CPU per request, {c} conn", "µs",
                               ref_name="nginx, master and workers")
                rows[(tag, c)] = (rps, p99, cpu)
        for rnd in range(self.args.rounds):
            for tag, label, apath, npath, is404 in paths:
                for c in conns:
                    rps, p99, cpu = rows[(tag, c)]
                    for who in ("agent", "nginx") if rnd % 2 == 0 else ("nginx", "agent"):
                        server, port, path = (agent, agent_port, apath) if who == "agent" else (nginx, nginx_port,
                                                                                               npath)
                        before = server.cpu_seconds()
                        res = self.wrk(port, path, c, expect_status_errors=is404, scheme=scheme)
                        spent = (server.cpu_seconds() - before) / res["requests"] * 1e6
                        server.truncate_log()
                        (rps.ours if who == "agent" else rps.ref).append(res["rps"])
                        (p99.ours if who == "agent" else p99.ref).append(res["p99_us"])
                        (cpu.ours if who == "agent" else cpu.ref).append(spent)

    def metrics_on(self, agent, metered):
        """(a) and (b) with METRICS_LISTEN set and a scrape every second,
        against the same binary without it, in alternating order."""
        section = "HTTP with METRICS_LISTEN, scraped every second (vs the same agent without it)"
        paths = [("a", "no route", NO_ROUTE, True), ("b", f"GET /ip/{MAC_IP}/mac", f"/ip/{MAC_IP}/mac", False)]
        rows = {}
        for tag, label, path, is404 in paths:
            for c in (1, 16, 64):
                rows[(tag, c)] = (
                    self.row(section, f"({tag}) {label}, metrics on: requests/s, {c} conn", "req/s", "min", 0.9,
                             ref_name="metrics off"),
                    self.row(section, f"({tag}) {label}, metrics on: p99 latency, {c} conn", "µs",
                             ref_name="metrics off"))
        for rnd in range(self.args.rounds):
            for tag, label, path, is404 in paths:
                for c in (1, 16, 64):
                    rps, p99 = rows[(tag, c)]
                    for on in (True, False) if rnd % 2 == 0 else (False, True):
                        if on:
                            with Scraper(METRICS_PORT):
                                res = self.wrk(METRICS_AGENT_PORT, path, c, expect_status_errors=is404)
                            metered.truncate_log()
                            rps.ours.append(res["rps"])
                            p99.ours.append(res["p99_us"])
                        else:
                            res = self.wrk(AGENT_PORT, path, c, expect_status_errors=is404)
                            agent.truncate_log()
                            rps.ref.append(res["rps"])
                            p99.ref.append(res["p99_us"])

    def patch_designed(self, agent):
        n = self.args.patch_lines
        r = self.row("Whole-set replace", f"PATCH of {n:,} lines, designed mode (one run per line)", "s", "max",
                     1.05, ref_name=f"{n + 3:,} bare runs", rank=-1)
        addrs = [ipv4(i, 30) for i in range(n)]
        body = "\n".join(addrs)
        for rnd in range(self.args.patch_rounds):
            if rnd > 0:
                spent = time.monotonic() - self.started
                last = r.ours[-1] + r.ref[-1]
                if spent + last * 1.1 > self.args.budget:
                    r.note = f"{rnd} of {self.args.patch_rounds} rounds: time budget"
                    log(f"  stopping after {rnd} rounds: {spent:.0f}s spent, a round takes {last:.0f}s")
                    break
            for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                if who == "agent":
                    status, _, secs = request(AGENT_PORT, "PATCH", "/allowed-ip/", body.encode())
                    if status != 204:
                        raise BenchError(f"PATCH answered {status}")
                    r.ours.append(secs)
                    agent.truncate_log()
                else:
                    tmp = rand_name()
                    lines = [f"create {tmp} hash:ip -exist"] + [f"add {tmp} {a} -exist" for a in addrs] + [
                        f"swap {tmp} {PROD}", f"destroy {tmp}"]
                    r.ref.append(self.bare.seq(lines))
            log(f"  PATCH {n} round {rnd + 1}: agent {r.ours[-1]:.2f}s, bare {r.ref[-1]:.2f}s")
        members = int(re.search(r"Number of entries: (\d+)", run(["ipset", "list", PROD, "-terse"])).group(1))
        if members != n:
            raise BenchError(f"after the PATCH the set holds {members} members, not {n}")

    def bulk_and_list(self, agent):
        n = 65536
        addrs = [ipv4(i) for i in range(n)]
        body = "\n".join(addrs).encode()
        bulk = self.row("Whole-set replace", f"PATCH of {n:,} lines, IPSET_BULK=1", "s", "max", 2.0,
                        ref_name="bare create + restore + swap + destroy")
        script = os.path.join(self.workdir, "restore.txt")
        for rnd in range(self.args.rounds):
            for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                if who == "agent":
                    status, _, secs = request(AGENT_PORT, "PATCH", "/allowed-ip/", body)
                    if status != 204:
                        raise BenchError(f"bulk PATCH answered {status}")
                    bulk.ours.append(secs)
                else:
                    tmp = rand_name()
                    with open(script, "w") as f:
                        f.write("".join(f"add {tmp} {a}\n" for a in addrs))
                    bulk.ref.append(self.bare.seq([f"create {tmp} hash:ip -exist", f"restore -exist <{script}",
                                                   f"swap {tmp} {PROD}", f"destroy {tmp}"]))
        os.unlink(script)

        lst = self.row("Whole-set list", f"GET /allowed-ip/ of a {n:,}-member set", "ms", "max", 1.3,
                       ref_name="bare `ipset list -output xml`")
        status, data, _ = request(AGENT_PORT, "GET", "/allowed-ip/")
        got = len(json.loads(data)["addresses"]) if status == 200 else -1
        if got != n:
            raise BenchError(f"GET /allowed-ip/ answered {status} with {got} addresses, not {n}")
        peak = self.row("Whole-set list", f"agent's RSS high-water mark during that list, above idle", "MB",
                        "abs", 16.0)
        idle = agent.idle_rss_kb
        for rnd in range(max(self.args.rounds, 5)):
            for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                if who == "agent":
                    agent.reset_peak_rss()
                    status, _, secs = request(AGENT_PORT, "GET", "/allowed-ip/")
                    if status != 200:
                        raise BenchError(f"GET /allowed-ip/ answered {status}")
                    peak.ours.append((agent.peak_rss_kb() - idle) / 1024)
                    lst.ours.append(secs * 1000)
                else:
                    lst.ref.append(self.bare.seq([f"list {PROD} -output xml"]) * 1000)
        agent.truncate_log()

    def whole_list(self, lst, port, n, rounds, where, bare_ms):
        """GET /allowed-ip/ of the agent on port against bare_ms(), the bare
        list of the same n members in ms, in alternating order."""
        for rnd in range(rounds):
            for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                if who == "agent":
                    status, data, secs = request(port, "GET", "/allowed-ip/")
                    if status != 200 or len(json.loads(data)["addresses"]) != n:
                        raise BenchError(f"GET /allowed-ip/ {where} answered {status}, not {n} addresses")
                    lst.ours.append(secs * 1000)
                else:
                    lst.ref.append(bare_ms())

    def ipv6(self):
        """IPv6 beside IPv4 on one agent with IPV6=1: each single-address
        route against the same route with an IPv4 address, in alternating
        runs; then a list of a full IPv6 set against the bare tool's list."""
        agent = Agent(self.agent_bin, self.workdir, True, IPV6_AGENT_PORT, ipv6=True)
        try:
            run(["ipset", "add", PROD, MEMBER, "-exist"])
            run(["ipset", "add", PROD6, MEMBER6, "-exist"])
            section = "IPv6 (IPV6=1, vs the same route with an IPv4 address)"
            ops = [
                ("POST /allowed-ip/", ("POST", "/allowed-ip/", MEMBER6), ("POST", "/allowed-ip/", MEMBER)),
                ("DELETE /allowed-ip/:ip", ("DELETE", f"/allowed-ip/{ABSENT6}", ""),
                 ("DELETE", f"/allowed-ip/{ABSENT}", "")),
                ("GET /allowed-ip/:ip", ("GET", f"/allowed-ip/{MEMBER6}", ""), ("GET", f"/allowed-ip/{MEMBER}", "")),
            ]
            for label, six, four in ops:
                r = self.row(section, f"{label} of an IPv6 address, sequential", "ops/s", "min", 0.95,
                             ref_name="the IPv4 address")
                for rnd in range(self.args.op_rounds):
                    for who in ("six", "four") if rnd % 2 == 0 else ("four", "six"):
                        method, path, body = six if who == "six" else four
                        res = self.op_wrk(IPV6_AGENT_PORT, path, 1, method, body)
                        (r.ours if who == "six" else r.ref).append(res["rps"])
                        agent.truncate_log()

            n = 65536
            script = os.path.join(self.workdir, "restore6.txt")
            with open(script, "w") as f:
                f.write("".join(f"add {PROD6} 2001:db8:1::{i >> 16:x}:{i & 0xffff:x}\n" for i in range(n)))
            run(["ipset", "flush", PROD])
            run(["ipset", "flush", PROD6])
            run(["ipset", "restore", "-exist", "-file", script])
            os.unlink(script)
            lst = self.row(section, f"GET /allowed-ip/ of a {n:,}-member IPv6 set", "ms", "max", 1.3,
                           ref_name=f"bare `ipset list {PROD6} -output xml`")
            self.whole_list(lst, IPV6_AGENT_PORT, n, max(self.args.rounds, 5), "with IPv6",
                            lambda: self.bare.seq([f"list {PROD6} -output xml"]) * 1000)
            agent.truncate_log()
        finally:
            agent.stop()

    def micro(self):
        out = run([self.micro_bin, "--benchmark_format=json", f"--benchmark_repetitions={max(self.args.rounds, 3)}",
                   "--benchmark_report_aggregates_only=true", f"--benchmark_min_time={self.args.micro_time}"],
                  timeout=600)
        med = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
                med[b["run_name"]] = b["cpu_time"] * scale
        pieces = [
            ("BM_ValidateIpv4", "validateIpv4 of a valid address", "ns", "inet_pton"),
            ("BM_Quote", "text::Quote of a 23-byte path", "ns", "fmt {:?}"),
            ("BM_AccessRecord", "one access-log record (text::FormatAccessRecord)", "ns", "one fmt::format"),
            ("BM_ArpLookup", "ARP table scan, 10 entries (lookupArpEntry)", "ns", "open+read+find"),
            ("BM_JsonList", "JSON of 65,536 addresses (text::EncodeJson)", "µs", "bare concatenation"),
            ("BM_ParseListing", "parseIpsetListing (streaming) of 65,536 members", "µs", "libxml2 tree parse"),
        ]
        goals = {"BM_JsonList": ("max", 1.5)}
        for key, label, unit, refname in pieces:
            div = 1e3 if unit == "µs" else 1
            kind, goal = goals.get(key, (None, None))
            r = self.row("Micro-benchmarks (Google Benchmark, CPU time per call)", label, unit, kind, goal,
                         ref_name=refname)
            if key in med:
                r.ours.append(med[key] / div)
            if key + "_Ref" in med:
                r.ref.append(med[key + "_Ref"] / div)

    def nft(self):
        """The nftables backend's library in-process: each operation against
        the ipset tool's process per operation, the whole-set replace and
        list against the bare nft command doing the same."""
        section = "nftables library, in-process (vs the ipset tool per operation; vs bare nft)"
        ref_set = "benchNftRef"
        run(["ipset", "create", ref_set, "hash:ip", "-exist"])
        run(["ipset", "add", ref_set, MEMBER, "-exist"])
        cpu = self.row(section, "CPU per add, in-process", "µs", "abs", 50.0,
                       ref_name="bare loop's own CPU per `ipset add` run", rank=-1)
        ops = [("add", ["add", ref_set, MEMBER, "-exist"]), ("remove", ["del", ref_set, ABSENT, "-exist"]),
               ("test", ["test", ref_set, MEMBER])]
        for op, args in ops:
            r = self.row(section, f"{op}, sequential", "ops/s", "min", 20.0, ref_name="`ipset` process per operation")
            for rnd in range(self.args.op_rounds):
                for who in ("ours", "bare") if rnd % 2 == 0 else ("bare", "ours"):
                    if who == "ours":
                        runs, failures, secs, cpu_s = Bare._parse(
                            run([self.nft_bin, "op", op, str(self.args.op_seconds)], timeout=120))
                        if failures:
                            raise BenchError(f"bench_nft op {op}: {failures} of {runs} failed")
                        r.ours.append(runs / secs)
                        if op == "add":
                            cpu.ours.append(cpu_s / runs * 1e6)
                    else:
                        rate, cpu_us = self.bare.loop(1, self.args.op_seconds, args)
                        r.ref.append(rate)
                        if op == "add":
                            cpu.ref.append(cpu_us)
        run(["ipset", "destroy", ref_set])
        # Whole-set rows are long and few: five rounds at least against the noise.
        rounds = max(self.args.rounds, 5)
        for mode, label, goal, ref_name in (
                ("replace", "replace of 65,536 (flush + add, one transaction)", 1.1, "bare `nft -f` of the same"),
                ("list", "list of 65,536", 1.3, "bare `nft list set`")):
            r = self.row(section, label, "ms", "max", goal, ref_name=ref_name, rank=1)
            got = json.loads(run([self.nft_bin, mode, "65536", str(rounds)], timeout=900))
            r.ours.extend(got["ours"])
            r.ref.extend(got["ref"])
        self.nft_http()

    def nft_http(self):
        """The agent with SET_BACKEND=nft over HTTP: each single-address route
        against the same route on the ipset backend's agent, in alternating
        runs, with the agent's own CPU per request; a PATCH and a list of
        65,536 against the bare nft command doing the same."""
        section = "nftables backend over HTTP (SET_BACKEND=nft; vs the ipset backend; vs bare nft)"
        ref_set = f"inet {NFT_TABLE} {PROD}"
        subprocess.run(["nft", "delete", "table", "inet", NFT_TABLE], capture_output=True)
        ipset_agent = Agent(self.agent_bin, self.workdir, True, NFT_IPSET_AGENT_PORT)
        agent = Agent(self.agent_bin, self.workdir, True, NFT_AGENT_PORT,
                      extra_env={"SET_BACKEND": "nft", "NFT_TABLE": NFT_TABLE})
        bare = None
        try:
            bare = Responder(self.nft_bin, self.workdir, NFT_BARE_PORT, NFT_TABLE, PROD)
            run(["ipset", "add", PROD, MEMBER, "-exist"])
            run(["nft", "add", "element"] + ref_set.split() + ["{ " + MEMBER + " }"])
            ops = [
                ("POST /allowed-ip/", "POST", "/allowed-ip/", MEMBER),
                ("DELETE /allowed-ip/:ip", "DELETE", f"/allowed-ip/{ABSENT}", ""),
                ("GET /allowed-ip/:ip", "GET", f"/allowed-ip/{MEMBER}", ""),
            ]
            servers = {"nft": (agent, NFT_AGENT_PORT), "ipset": (ipset_agent, NFT_IPSET_AGENT_PORT),
                       "bare": (bare, NFT_BARE_PORT)}

            for label, method, path, body in ops:
                r = self.row(section, f"{label}, sequential", "ops/s", "min", 20.0, ref_name="the ipset backend")
                cpu = self.row(section, f"agent CPU per {label}, sequential", "µs", "abs", 50.0,
                               ref_name="the ipset backend's agent (children excluded)", rank=-1)
                # What this machine charges a server for the request and the
                # same set operation with no HTTP engine: the floor under the
                # row above, run by run.
                bare_cpu = self.row(section, f"bare responder's CPU per {label} (same set operation, "
                                    "one log line, no HTTP engine), sequential", "µs", rank=-1)
                for rnd in range(self.args.op_rounds):
                    for who in ("nft", "ipset", "bare") if rnd % 2 == 0 else ("bare", "ipset", "nft"):
                        res, per_op = self.op_wrk_cpu(*servers[who], path, 1, method, body)
                        if who != "bare":
                            (r.ours if who == "nft" else r.ref).append(res["rps"])
                        if per_op is not None:
                            {"nft": cpu.ours, "ipset": cpu.ref, "bare": bare_cpu.ours}[who].append(per_op)
            # What the HTTP engine alone costs the agent per request (the key
            # check, two access-log records), and what the machine charges for
            # a request and a log line alone: the floors under the rows above.
            floor = self.row(section, f"agent CPU per GET {NO_ROUTE} (404: no set operation), sequential", "µs",
                             rank=-1)
            bare_floor = self.row(section, f"bare responder's CPU per GET {NO_ROUTE} (no set operation, one log "
                                  "line, no HTTP engine), sequential", "µs", rank=-1)
            for rnd in range(max(self.args.op_rounds // 2, 1)):
                for who in ("nft", "bare") if rnd % 2 == 0 else ("bare", "nft"):
                    _, per_op = self.op_wrk_cpu(*servers[who], NO_ROUTE, 1, "GET", "", expect_status_errors=True)
                    if per_op is not None:
                        (floor.ours if who == "nft" else bare_floor.ours).append(per_op)
            bare.stop()
            bare = None
            ipset_agent.stop()
            ipset_agent = None

            n = 65536
            halves = [[ipv4(i, 10) for i in range(n)], [ipv4(i, 11) for i in range(n)]]
            script = os.path.join(self.workdir, "replace.nft")
            rounds = max(self.args.rounds, 5)
            patch = self.row(section, f"PATCH of {n:,} lines", "ms", "max", 1.1, rank=1,
                             ref_name="bare `nft -f` of the same transaction (flush + add)")
            replaces = 0
            for rnd in range(rounds):
                # Each replace exchanges every member: the halves alternate.
                for who in ("nft", "bare") if rnd % 2 == 0 else ("bare", "nft"):
                    addrs = halves[replaces % 2]
                    replaces += 1
                    if who == "nft":
                        status, _, secs = request(NFT_AGENT_PORT, "PATCH", "/allowed-ip/", "\n".join(addrs).encode())
                        if status != 204:
                            raise BenchError(f"PATCH on the nft backend answered {status}")
                        patch.ours.append(secs * 1000)
                    else:
                        with open(script, "w") as f:
                            f.write(f"flush set {ref_set}\nadd element {ref_set} {{ " + ", ".join(addrs) + " }\n")
                        t = time.monotonic()
                        run(["nft", "-f", script])
                        patch.ref.append((time.monotonic() - t) * 1000)
            os.unlink(script)
            agent.truncate_log()

            lst = self.row(section, f"GET /allowed-ip/ of a {n:,}-member set", "ms", "max", 1.3, rank=1,
                           ref_name="bare `nft list set`")
            def bare_list():
                t = time.monotonic()
                run(["nft", "list", "set"] + ref_set.split())
                return (time.monotonic() - t) * 1000

            self.whole_list(lst, NFT_AGENT_PORT, n, rounds, "on the nft backend", bare_list)
            agent.truncate_log()
        finally:
            if bare:
                bare.stop()
            if ipset_agent:
                ipset_agent.stop()
            agent.stop()

    def scale(self):
        """A big allow-list: PATCH and GET /allowed-ip/ of 100,000 and
        1,000,000 addresses on both backends (IPSET_MAXELEM the size, so the
        body limit follows it), each beside the bare tool doing the same work
        in the same run, alternating; and the agent's peak RSS above its idle
        size, per address, during each."""
        for backend in ("ipset", "nft"):
            for n in (100_000, 1_000_000):
                self.scale_one(backend, n)

    def scale_one(self, backend, n):
        nft = backend == "nft"
        name = f"scale{n}"
        section = f"Scale: {n:,} addresses, " + ("SET_BACKEND=nft" if nft else "IPSET_BULK=1")
        env = {"IPSET_MAXELEM": str(n), "IPSET_NAME": name}
        ref_set = f"inet {SCALE_TABLE} {name}"
        if nft:
            env.update({"SET_BACKEND": "nft", "NFT_TABLE": SCALE_TABLE})
            subprocess.run(["nft", "delete", "table", "inet", SCALE_TABLE], capture_output=True)
        log(f"scale rows: {backend}, {n:,} addresses")
        agent = Agent(self.agent_bin, self.workdir, True, SCALE_AGENT_PORT, extra_env=env)
        # Each replace exchanges every member: the halves alternate.
        halves = [[ipv4(i, 10) for i in range(n)], [ipv4(i, 11) for i in range(n)]]
        bodies = ["\n".join(h).encode() for h in halves]
        script = os.path.join(self.workdir, "scale-script.txt")
        bare_name = "bare `nft -f` (flush + add)" if nft else "bare create + restore + swap + destroy"
        patch = self.row(section, "PATCH", "s", "max", 0.5 if nft else 1.2, ref_name=bare_name, rank=0)
        patch_rss = self.row(section, "agent's peak RSS above idle during the PATCH, per address", "B", "abs", 40.0,
                             rank=1)
        lst = self.row(section, "GET /allowed-ip/", "s", "max", 0.2 if nft else 1.2, rank=2,
                       ref_name="bare `nft -j list set`" if nft else "bare `ipset list -output xml`")
        list_rss = self.row(section, "agent's peak RSS above idle during the list, per address", "B", "abs", 40.0,
                            rank=3)
        idle_kb = agent.idle_rss_kb

        def agent_op(method, body, row, rss_row, want):
            agent.reset_peak_rss()
            status, data, secs = request(SCALE_AGENT_PORT, method, "/allowed-ip/", body)
            if status != want:
                raise BenchError(f"scale {backend} {method} of {n:,} answered {status}")
            rss_row.ours.append(max(0, agent.peak_rss_kb() - idle_kb) * 1024 / n)
            row.ours.append(secs)
            agent.truncate_log()
            return data

        def bare_patch(addrs):
            if nft:
                with open(script, "w") as f:
                    f.write(f"flush set {ref_set}\nadd element {ref_set} {{ " + ", ".join(addrs) + " }\n")
                t = time.monotonic()
                run(["nft", "-f", script], timeout=900)
                return time.monotonic() - t
            tmp = rand_name()
            with open(script, "w") as f:
                f.write("".join(f"add {tmp} {a}\n" for a in addrs))
            return self.bare.seq([f"create {tmp} hash:ip maxelem {n} -exist", f"restore -exist <{script}",
                                  f"swap {tmp} {name}", f"destroy {tmp}"])

        def bare_list():
            if nft:
                t = time.monotonic()
                run(["nft", "-j", "list", "set"] + ref_set.split(), timeout=900)
                return time.monotonic() - t
            return self.bare.seq([f"list {name} -output xml"])

        try:
            replaces = 0
            for rnd in range(self.args.rounds):
                for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                    half = replaces % 2
                    replaces += 1
                    if who == "agent":
                        agent_op("PATCH", bodies[half], patch, patch_rss, 204)
                    else:
                        patch.ref.append(bare_patch(halves[half]))
            os.unlink(script)
            data = agent_op("GET", None, lst, list_rss, 200)
            if len(json.loads(data)["addresses"]) != n:
                raise BenchError(f"scale {backend}: the list holds not {n:,} addresses")
            lst.ours.clear()
            list_rss.ours.clear()
            for rnd in range(self.args.rounds):
                for who in ("agent", "bare") if rnd % 2 == 0 else ("bare", "agent"):
                    if who == "agent":
                        agent_op("GET", None, lst, list_rss, 200)
                    else:
                        lst.ref.append(bare_list())
        finally:
            agent.stop()
            if nft:
                subprocess.run(["nft", "delete", "table", "inet", SCALE_TABLE], capture_output=True)
            else:
                subprocess.run(["ipset", "destroy", name], capture_output=True)

    # --- the whole run

    def run(self):
        self.started = time.monotonic()
        self.setup_netns()
        if self.selected("memory"):
            log("memory rows")
            self.memory()
        if any(self.selected(g) for g in ("op", "http", "metrics", "tls")):
            agent = Agent(self.agent_bin, self.workdir, False)
            nginx = None
            try:
                if self.selected("op"):
                    log("per-operation rows")
                    self.per_operation(agent)
                if self.selected("http") or self.selected("tls"):
                    status, mac_body, _ = request(AGENT_PORT, "GET", f"/ip/{MAC_IP}/mac")
                    if status != 200 or b'"found":true' not in mac_body:
                        raise BenchError(f"GET /ip/{MAC_IP}/mac answered {status} {mac_body!r}")
                    status, _, _ = request(AGENT_PORT, "GET", NO_ROUTE)
                    if status != 404:
                        raise BenchError(f"GET {NO_ROUTE} answered {status}, not 404")
                    certificate = make_certificate(self.workdir)
                    nginx = Nginx(self.workdir, mac_body, certificate)
                    for port, tls in ((NGINX_PORT, False), (NGINX_TLS_PORT, True)):
                        status, body, _ = request(port, "GET", f"/ip/{MAC_IP}/mac", tls=tls)
                        if status != 200 or body != mac_body:
                            raise BenchError(f"nginx serves {status} {body!r}, not the agent's body")
                if self.selected("http"):
                    log("HTTP rows")
                    self.http(agent, nginx)
                if self.selected("tls"):
                    secure = Agent(self.agent_bin, self.workdir, False, TLS_AGENT_PORT, tls=certificate)
                    try:
                        status, body, _ = request(TLS_AGENT_PORT, "GET", f"/ip/{MAC_IP}/mac", tls=True)
                        if status != 200 or body != mac_body:
                            raise BenchError(f"the agent over TLS answered {status} {body!r}")
                        log("HTTPS rows")
                        self.http(secure, nginx, tls=True)
                    finally:
                        secure.stop()
                if self.selected("metrics"):
                    metered = Agent(self.agent_bin, self.workdir, False, METRICS_AGENT_PORT, METRICS_PORT)
                    try:
                        log("HTTP rows with metrics on")
                        self.metrics_on(agent, metered)
                    finally:
                        metered.stop()
            finally:
                if nginx:
                    nginx.stop()
                agent.stop()
        if self.selected("bulk"):
            log("bulk PATCH and list rows")
            agent = Agent(self.agent_bin, self.workdir, True)
            try:
                self.bulk_and_list(agent)
            finally:
                agent.stop()
        if self.selected("state"):
            log("snapshot rows")
            self.state()
        if self.selected("ipv6"):
            log("IPv6 rows")
            self.ipv6()
        if self.selected("nft"):
            log("nftables library rows")
            self.nft()
        if self.selected("scale"):
            self.scale()
        if self.selected("micro"):
            log("micro-benchmarks")
            self.micro()
        if self.args.only and "fleet" in self.args.only:
            log(f"fleet rows: {self.args.fleet_agents} agents following etcd, and pushed to")
            import fleet
            try:
                fleet.run(self, self.agent_bin, self.workdir, API_KEY, self.args.fleet_agents, self.args.fleet_changes,
                          self.args.fleet_replace)
            except (RuntimeError, OSError) as e:
                raise BenchError(f"fleet: {e}")
        # Last, because it is the longest: its rounds stop at the time budget.
        if self.selected("patch"):
            log(f"PATCH of {self.args.patch_lines} lines, designed mode")
            agent = Agent(self.agent_bin, self.workdir, False)
            try:
                self.patch_designed(agent)
            finally:
                agent.stop()
        return time.monotonic() - self.started


def tree_commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                              text=True).stdout.strip() or "unknown"
    except OSError:
        return "unknown"


def machine_header(args, seconds, load_start, load_end, commit, steal):
    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return [
        "# Benchmark results",
        "",
        f"- Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- Machine: {cpu}, {os.cpu_count()} cores, {os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 2**30:.0f} GiB",
        f"- Kernel: {platform.release()}; Debian {open('/etc/debian_version').read().strip()}",
        f"- Tree: {commit} (when the run started); agent built with -O2, no sanitizers",
        f"- Load average (1 min) at start {load_start:.2f}, at end {load_end:.2f}",
        f"- CPU time stolen by the hypervisor during the run: {steal:.1f} % (a virtual machine's vCPUs wait "
        "while the host runs other work; the per-request CPU rows rise with it)",
        f"- Medians over {args.rounds} rounds ({args.op_rounds} for the per-operation rows, {args.patch_rounds} for "
        f"the designed-mode PATCH, at least 5 for the list); wrk {args.http_seconds}s per HTTP run, "
        f"{args.op_seconds}s per per-operation run; "
        f"suite time {seconds:.0f}s",
        "- Ratio = ours / reference. Throughput goals need a ratio at least the goal; time and latency goals "
        "at most; memory goals bound our own figure. \"info\" rows have no goal.",
    ] + ([
        "- **The machine was not quiet** (load average 0.5 or more at start or end): other work shared the "
        "two cores, so ratios of the short rows may be off by 10-20 % either way."
    ] if max(load_start, load_end) >= 0.5 else [])


def load1():
    return float(open("/proc/loadavg").read().split()[0])


def cpu_ticks():
    """(steal, total) of all CPUs, in clock ticks, from /proc/stat."""
    fields = [int(v) for v in open("/proc/stat").readline().split()[1:9]]
    return fields[7], sum(fields)


def steal_percent(start, end):
    total = end[1] - start[1]
    return 100.0 * (end[0] - start[0]) / total if total > 0 else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="release build tree holding agent and bench/")
    p.add_argument("--out", default=os.path.join(HERE, "results", "latest.md"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--patch-rounds", type=int, default=3)
    p.add_argument("--patch-lines", type=int, default=10000)
    p.add_argument("--budget", type=float, default=570,
                   help="seconds; no further designed-mode PATCH round starts that would end past it")
    p.add_argument("--http-seconds", type=int, default=3)
    p.add_argument("--op-seconds", type=int, default=1)
    p.add_argument("--op-rounds", type=int, default=6,
                   help="short alternating runs for the per-operation rows, which drift with the load")
    p.add_argument("--micro-time", default="0.2", help="Google Benchmark minimum time per repetition")
    p.add_argument("--only", action="append", choices=["memory", "op", "http", "tls", "metrics", "patch", "bulk", "state", "ipv6",
                                                    "nft", "scale", "micro", "fleet"],
                   help="run only these groups (repeatable); the default is all but fleet, which is asked for alone")
    p.add_argument("--fleet-agents", type=int, default=50, help="agents of the fleet rows")
    p.add_argument("--fleet-changes", type=int, default=100, help="changes timed per model in the fleet rows")
    p.add_argument("--fleet-replace", type=int, default=100000,
                   help="addresses of the fleet's whole-list replace row; 0 leaves it out")
    args = p.parse_args()

    # PID 1 of the namespace ignores signals it has no handler for.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    # The scale rows alone use no HTTP load tool, web server or certificate;
    # the fleet rows need etcd, and neither wrk nor nginx.
    only = set(args.only or [])
    tools = ["ipset", "ip", "nft"]
    if only != {"scale"}:
        tools += ["openssl"]
    if not only or only - {"scale", "fleet"}:
        tools += ["wrk", "nginx"]
    if "fleet" in only:
        tools += ["etcd"]
    for tool in tools:
        if shutil.which(tool) is None:
            raise SystemExit(f"bench: {tool} is not installed (bench/install-deps installs it)")
    for binary in ("src/ipset-allowlist-agent", "bench/bare_spawn", "bench/bench_micro", "bench/bench_nft"):
        if not os.access(os.path.join(args.build, binary), os.X_OK):
            raise SystemExit(f"bench: {args.build}/{binary} is missing; build with -DAGENT_BENCH=ON")

    load_start = load1()
    ticks_start = cpu_ticks()
    commit = tree_commit()
    workdir = tempfile.mkdtemp(prefix="agent-bench-")
    os.chmod(workdir, 0o755)  # nginx workers run as www-data
    try:
        suite = Suite(args, workdir)
        seconds = suite.run()
    except BenchError as e:
        raise SystemExit(f"bench: {e}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    table = render(suite.rows, machine_header(args, seconds, load_start, load1(), commit,
                                              steal_percent(ticks_start, cpu_ticks())))
    print(table)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(table)
    log(f"written to {args.out}")


if __name__ == "__main__":
    main()
