#!/usr/bin/env python3
# Two builds of the agent side by side, for a change that must cost nothing:
#   unshare --net bench/compare.py OLD_BINARY NEW_BINARY   (as root)
# Per backend (ipset with IPSET_BULK=1, nft), alternating rounds (ROUNDS, 5):
# POST, DELETE and GET /allowed-ip/... sequential (wrk, 1 connection, 2 s),
# a PATCH of N lines (10,000; each replace exchanging every member) and the
# list of those N members; prints the medians and new/old (higher is better
# for the new). BACKENDS=ipset or nft runs one backend.
import os, subprocess, sys, time, statistics, urllib.request, re
OLD, NEW = sys.argv[1], sys.argv[2]
WRKLUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wrk.lua")
ROUNDS = int(os.environ.get("ROUNDS", "5")); N = int(os.environ.get("N", "10000"))
subprocess.run("ip link set lo up", shell=True)
env0 = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "API_KEY": "k"}
agents = {}
def start(tag, binary, port, extra):
    e = dict(env0, LISTEN_PORT=str(port), **extra)
    p = subprocess.Popen([binary], env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agents[tag] = (p, port)
for be, extra in (("ipset", {"IPSET_BULK": "1"}), ("nft", {"SET_BACKEND": "nft"})):
    for i, (who, b) in enumerate((("old", OLD), ("new", NEW))):
        x = dict(extra, IPSET_NAME=f"{who}{be}", NFT_TABLE=f"{who}{be}t")
        start((be, who), b, 18300 + 10 * (be == "nft") + i, x)
time.sleep(1.5)
def req(port, method, path, body=None):
    r = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method, headers={"X-Api-Key": "k"})
    with urllib.request.urlopen(r, timeout=120) as resp: return resp.read()
def wrk(port, method, path, body=""):
    e = dict(os.environ, BENCH_METHOD=method, BENCH_BODY=body, BENCH_KEY="k")
    out = subprocess.run(["wrk", "-t1", "-c1", "-d2s", "-s", WRKLUA, f"http://127.0.0.1:{port}{path}"], env=e, capture_output=True, text=True).stdout
    m = re.search(r"RESULT requests=(\d+) duration_us=(\d+).*status=(\d+)", out)
    return int(m.group(1)) / (int(m.group(2)) / 1e6)
body = "\n".join(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}" for i in range(N)).encode()
body2 = "\n".join(f"10.{(i + N) >> 16 & 255}.{(i + N) >> 8 & 255}.{(i + N) & 255}" for i in range(N)).encode()
res = {}
BACKENDS = os.environ.get("BACKENDS", "ipset,nft").split(",")
for be in BACKENDS:
    for who in ("old", "new"): req(agents[(be, who)][1], "POST", "/allowed-ip/", b"10.0.0.1")
    for r in range(ROUNDS):
        order = ("old", "new") if r % 2 == 0 else ("new", "old")
        for who in order:
            port = agents[(be, who)][1]
            for row, m, path, b in (("POST", "POST", "/allowed-ip/", "10.0.0.1"), ("DELETE", "DELETE", "/allowed-ip/10.0.0.2", ""), ("GET", "GET", "/allowed-ip/10.0.0.1", "")):
                res.setdefault((be, row, who), []).append(wrk(port, m, path, b))
            t = time.perf_counter(); req(port, "PATCH", "/allowed-ip/", body if r % 2 == 0 else body2); res.setdefault((be, "PATCH", who), []).append(1 / (time.perf_counter() - t))
            t = time.perf_counter(); req(port, "GET", "/allowed-ip/"); res.setdefault((be, "list", who), []).append(1 / (time.perf_counter() - t))
print(f"| backend | row | old | new | new/old |\n|---|---|---|---|---|")
for be in BACKENDS:
    for row in ("POST", "DELETE", "GET", "PATCH", "list"):
        o = statistics.median(res[(be, row, "old")]); n = statistics.median(res[(be, row, "new")])
        unit = "req/s" if row in ("POST", "DELETE", "GET") else "per s"
        print(f"| {be} | {row}{' ' + str(N) if row in ('PATCH','list') else ''} | {o:.1f} {unit} | {n:.1f} {unit} | {n / o:.3f}x |")
for p, _ in agents.values(): p.terminate()
