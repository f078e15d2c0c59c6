#!/usr/bin/env bash
# The agent under the restrictions of packaging/ipset-allowlist-agent.service,
# without systemd: an unprivileged user holding CAP_NET_ADMIN and nothing
# else (ambient, inheritable, bounding), no new privileges, a cleared
# environment, a read-only file system, in a private network namespace.
# Every API operation must still work, since each one runs ipset, and so
# must the sync request to the web application. Traced with strace, the
# agent and its ipset runs must keep within the unit's system-call filter,
# address families and MemoryDenyWriteExecute. Without CAP_NET_ADMIN the
# same start must fail, so the capability is what makes it work. The same
# traces show each snapshot written so that a crash can't tear it: a new
# file written and synced, renamed over the snapshot, the directory synced.
#
# With BACKEND nft, the same with SET_BACKEND=nft: the sets are nftables
# sets changed in-process, and the snapshot is an nft script.
#
# Usage: restricted_run_test.sh AGENT_BINARY UNIT_FILE [BACKEND]
# Exit 77 (skipped) when it cannot run here; under CI=true that is a failure.
set -euo pipefail

agent_src=${1:?usage: restricted_run_test.sh AGENT_BINARY UNIT_FILE}
unit=${2:?usage: restricted_run_test.sh AGENT_BINARY UNIT_FILE}
backend=${3:-ipset}
case $backend in ipset | nft) ;; *) echo "BACKEND must be ipset or nft, not $backend" >&2; exit 2 ;; esac

. "$(dirname "$0")/lib.sh"

if [ "${AGENT_RESTRICTED_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (to switch to an unprivileged user with one capability)"
  for tool in setpriv unshare ip ipset nft curl strace python3 systemd-analyze; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -x "$agent_src" ] || fail "no agent binary at $agent_src"
  unshare --net --mount --propagation private true 2>/dev/null ||
    skip "cannot enter a private network and mount namespace"
  # The scratch directory is removed out here: inside, the file system is
  # read-only.
  work=$(mktemp -d /tmp/agent-restricted.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  status=0
  env AGENT_RESTRICTED_INSIDE=1 AGENT_RESTRICTED_WORK="$work" \
    unshare --net --mount --propagation private -- "$0" "$@" || status=$?
  exit "$status"
fi

# --- inside the private namespaces ---------------------------------------

work=$AGENT_RESTRICTED_WORK
agent_pid=
strace_pid=
webapp_pid=
notify_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  # strace started the agent, so the agent dies with it in any case.
  if [ -n "$strace_pid" ]; then
    kill -KILL "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
  fi
  if [ -n "$webapp_pid" ]; then kill "$webapp_pid" 2>/dev/null || true; fi
  if [ -n "$notify_pid" ]; then kill "$notify_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The binary where the unprivileged user can run it, whatever the build
# directory's permissions.
install -m 0755 "$agent_src" "$work/agent"
chmod 0755 "$work"
mkdir "$work/out"

ip link set lo up
# An ARP entry for the MAC lookup, on a veth pair of this namespace.
ip link add agentv0 type veth peer name agentv1
ip addr add 10.199.0.1/24 dev agentv0
ip link set agentv0 up
ip link set agentv1 up
ip neigh replace 10.199.0.2 lladdr 02:00:00:c7:00:02 dev agentv0 nud permanent

# ProtectSystem=strict: every mount read-only; the test's own output goes to
# a fresh tmpfs that the agent never writes (its descriptors are opened here).
while read -r mp; do
  mp=$(printf '%b' "$mp")
  if ! mount -o remount,bind,ro "$mp" 2>/dev/null && [ "$mp" = / ]; then
    fail "cannot make / read-only"
  fi
done < <(awk '{print $5}' /proc/self/mountinfo)
mount -t tmpfs -o mode=0755 tmpfs "$work/out"
touch /agent-restricted-probe 2>/dev/null && fail "the root file system is still writable"

out=$work/out
# StateDirectory=: the one place the agent may write, its own and private.
install -d -m 0700 -o nobody -g nogroup "$out/state"
key=restricted-test-key
base=http://127.0.0.1:8096

# The web application: records each sync request it gets and answers 200. The
# agent reaches it by name, so name resolution runs under the filters too.
python3 - 18080 "$out/syncs" <<'PY' &
import http.server, sys
class Sync(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open(sys.argv[2], "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("X-Api-Key")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Sync).serve_forever()
PY
webapp_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:18080/ && break
  sleep 0.1
done

# systemd's end of the readiness notice: a datagram socket that records what
# arrives, one line per message.
python3 - "$out/notify" "$out/notices" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
while True:
    with open(sys.argv[2], "a") as f:
        f.write(s.recv(4096).decode() + "\n")
PY
notify_pid=$!
for _ in $(seq 50); do [ -S "$out/notify" ] && break; sleep 0.1; done

# The identity and environment that the unit gives, without any capability;
# bounded in time in case it starts serving after all.
run_without_caps() {
  local log=$1
  shift
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" \
    timeout 20 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    --inh-caps=-all --ambient-caps=-all --bounding-set=-all \
    --no-new-privs -- "$work/agent" >"$out/$log.out" 2>"$out/$log.err" </dev/null
}

# Starts the agent with CAP_NET_ADMIN under strace and waits until it serves.
# strace_pid is the tracer; agent_pid the child of it that runs the agent.
# With -y each descriptor in the trace shows the file it is open on.
start_agent() {
  local log=$1
  strace -f -qq -y -o "$out/$log.trace" -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin API_KEY="$key" WEB_HOST=http://localhost:18080 ${setting:+SET_BACKEND=$setting} \
    METRICS_LISTEN=127.0.0.1:9496 NOTIFY_SOCKET="$out/notify" STATE_DIRECTORY="$out/state" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    --inh-caps=-all,+net_admin --ambient-caps=-all,+net_admin --bounding-set=-all,+net_admin \
    --no-new-privs -- "$work/agent" >"$out/$log.out" 2>"$out/$log.err" </dev/null &
  strace_pid=$!
  for _ in $(seq 100); do
    agent_pid=
    for child in $(cat "/proc/$strace_pid/task/$strace_pid/children" 2>/dev/null || true); do
      if [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$work/agent" ]; then agent_pid=$child; fi
    done
    if [ -n "$agent_pid" ] && curl -s -o /dev/null --max-time 2 -H "X-Api-Key: $key" "$base/" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$strace_pid" 2>/dev/null; then
      fail "the agent ended at start-up: $(cat "$out/$log.err")"
    fi
    sleep 0.1
  done
  fail "the agent did not serve within 10 s: $(cat "$out/$log.err")"
}

# SIGTERM, the unit's stop signal: the agent ends at once, by the signal.
stop_agent() {
  kill -TERM "$agent_pid"
  local status=0
  wait "$strace_pid" || status=$?
  agent_pid=
  strace_pid=
  [ "$status" -eq 143 ] || fail "after SIGTERM: status $status, want death by SIGTERM (143)"
}

# request METHOD PATH KEY BODY -> "<status> <body>"
request() {
  local method=$1 path=$2 reqkey=$3 body=$4
  printf '%b' "$body" >"$out/body"
  curl -sS --max-time 10 -o "$out/reply" -w '%{http_code}' -X "$method" \
    -H "X-Api-Key: $reqkey" --data-binary @"$out/body" "$base$path" || true
  printf ' %s' "$(cat "$out/reply")"
}

# SET_BACKEND as the env file would give it: absent for the designed backend.
setting=
snapshot=$out/state/allowedIps.save
if [ "$backend" = nft ]; then
  setting=nft
  snapshot=$out/state/allowedIps.nft
fi
# The members of the agent's set in the kernel and in its snapshot, sorted.
kernel_members() {
  if [ "$backend" = nft ]; then
    nft -j list set inet allowlist_agent allowedIps |
      python3 -c 'import json,sys; print(*sorted(e for o in json.load(sys.stdin)["nftables"] if "set" in o for e in o["set"].get("elem", [])))'
  else
    ipset list allowedIps -output save | awk '$1 == "add" {print $3}' | sort | tr '\n' ' ' | sed 's/ $//'
  fi
}
snapshot_members() {
  if [ "$backend" = nft ]; then
    sed -n 's/^add element inet allowlist_agent allowedIps { \(.*\) }$/\1/p' "$snapshot" 2>/dev/null | tr -d ','
  else
    awk '$1 == "add" {print $3}' "$snapshot" 2>/dev/null
  fi
}

# --- without the capability the start must fail: the check below is not vacuous
set +e
run_without_caps nocap API_KEY="$key" IPSET_NAME=nocapSet ${setting:+SET_BACKEND=$setting}
status=$?
set -e
[ "$status" -eq 2 ] || fail "without CAP_NET_ADMIN: exit status $status, want 2 ($(cat "$out/nocap.err"))"
grep -q '^ERROR: ' "$out/nocap.err" || fail "without CAP_NET_ADMIN: no ERROR line: $(cat "$out/nocap.err")"

# --- with CAP_NET_ADMIN only: the whole API
start_agent run1

status_line=$(grep -E '^(Uid|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' "/proc/$agent_pid/status" | tr -s '\t ' ' ')
for want in "Uid: 65534 65534 65534 65534" "CapInh: 0000000000001000" "CapPrm: 0000000000001000" \
  "CapEff: 0000000000001000" "CapBnd: 0000000000001000" "CapAmb: 0000000000001000" "NoNewPrivs: 1"; do
  grep -qxF "$want" <<<"$status_line" || fail "agent process: want '$want', have: $status_line"
done

# method | path | key | body (printf %b) | want "<status> <body>"
cases=(
  "POST|/allowed-ip/|$key|10.0.0.1|204 "
  "GET|/allowed-ip/10.0.0.1|$key||200 true"
  "GET|/allowed-ip/10.0.0.9|$key||200 false"
  "PATCH|/allowed-ip/|$key|10.0.0.2\\n10.0.0.3|204 "
  "DELETE|/allowed-ip/10.0.0.2|$key||204 "
  "GET|/allowed-ip/|$key||200 {\"addresses\":[\"10.0.0.3\"]}"
  "GET|/ip/10.199.0.2/mac|$key||200 {\"found\":true,\"mac\":\"02:00:00:c7:00:02\"}"
  "GET|/ip/10.199.0.3/mac|$key||200 {\"found\":false,\"mac\":\"\"}"
  "GET|/allowed-ip/|wrong-key||401 "
)
for c in "${cases[@]}"; do
  IFS='|' read -r method path reqkey body want <<<"$c"
  have=$(request "$method" "$path" "$reqkey" "$body")
  [ "$have" = "$want" ] || fail "$method $path: want '$want', have '$have'; stderr: $(cat "$out/run1.err")"
done

# Metrics and the readiness notice work within the unit's filters too.
metrics=$(curl -sS --max-time 10 http://127.0.0.1:9496/metrics) || fail "no metrics: $(cat "$out/run1.err")"
grep -qF 'agent_http_requests_total{route="/allowed-ip/",method="PATCH",status="204"} 1' <<<"$metrics" ||
  fail "metrics without the PATCH: $metrics"
grep -qxF READY=1 "$out/notices" || fail "no READY=1 notice: $(cat "$out/notices" 2>/dev/null)"

# The kernel agrees, and the PATCH left no temporary set behind.
members=$(kernel_members)
[ "$members" = "10.0.0.3" ] || fail "kernel set allowedIps holds '$members'"
sets=$(ipset list -name | tr '\n' ' ')
want_sets="allowedIps "
[ "$backend" = ipset ] || want_sets=
[ "$sets" = "$want_sets" ] || fail "ipset sets in the kernel: '$sets', want '$want_sets'"

# One sync request per start, with the key. It goes out half a second after
# start-up, so it may still be on its way.
wait_syncs() {
  for _ in $(seq 100); do
    [ "$(wc -l 2>/dev/null <"$out/syncs" || echo 0)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "no sync request $1 arrived; stderr: $(cat "$out"/run*.err)"
}
wait_syncs 1

# The snapshot follows the set within a few seconds of the last change.
for _ in $(seq 50); do
  [ "$(snapshot_members)" = 10.0.0.3 ] && break
  sleep 0.1
done
[ "$(snapshot_members)" = 10.0.0.3 ] ||
  fail "snapshot: $(cat "$snapshot" 2>&1); stderr: $(cat "$out/run1.err")"

# The set outlives the agent and the next start adopts it; after a reboot
# (the set gone) the next start restores it from the snapshot.
stop_agent
start_agent run2
have=$(request GET /allowed-ip/ "$key" "")
[ "$have" = '200 {"addresses":["10.0.0.3"]}' ] || fail "after a restart: $have"
wait_syncs 2
stop_agent
if [ "$backend" = nft ]; then nft delete table inet allowlist_agent; else ipset destroy allowedIps; fi
start_agent run3
have=$(request GET /allowed-ip/ "$key" "")
[ "$have" = '200 {"addresses":["10.0.0.3"]}' ] || fail "after the set was destroyed: $have"
wait_syncs 3
stop_agent
[ "$(sort -u "$out/syncs")" = "POST /agent/sync $key" ] || fail "sync requests: $(cat "$out/syncs")"

for log in run1 run2 run3; do
  grep -qxF "Agent listening on 127.0.0.1:8096" "$out/$log.out" || fail "$log: no announcement line"
  if grep -E '^(ERROR|IGNORED ERROR|WARN: (WEB_HOST|server))|panic' "$out/$log.err"; then
    fail "$log: errors or sync warnings on stderr"
  fi
done
grep -qxF "WARN: bad or missing API key from 127.0.0.1" "$out/run1.err" || fail "no API-key warning"

# --- what the agent and its ipset runs asked of the kernel, against the unit
python3 - "$unit" "$work/agent" "$out"/run1.trace "$out"/run2.trace "$out"/run3.trace <<'EOF'
import re, subprocess, sys

unit, agent, traces = sys.argv[1], sys.argv[2], sys.argv[3:]

def directive(name):
    values = []
    for line in open(unit):
        line = line.strip()
        if line.startswith(name + "="):
            values.append(line[len(name) + 1:])
    return values

def expand(group, seen=None):
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    out = subprocess.run(["systemd-analyze", "syscall-filter", group],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        names |= expand(line, seen) if line.startswith("@") else {line}
    return names

allowed = set()
for value in directive("SystemCallFilter"):
    deny = value.startswith("~")
    names = set()
    for item in value.lstrip("~").split():
        names |= expand(item) if item.startswith("@") else {item}
    allowed = allowed - names if deny else allowed | names

families = set(" ".join(directive("RestrictAddressFamilies")).split())
mdwe = directive("MemoryDenyWriteExecute") == ["yes"]

used, bad_families, seen_families, wx = set(), set(), set(), []
call = re.compile(r"^\d+ +(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)")
ghost = re.compile(r"syscall_0xfffffffffffff[0-9a-f]{3}")
for path in traces:
    started = False
    for line in open(path):
        # Only what follows the agent's own execve: setpriv's set-up is not
        # under the filter in the service either.
        if not started:
            started = 'execve("%s"' % agent in line
            continue
        m = call.match(line)
        if not m:
            continue
        name = m.group(1)
        # A thread stopped in an interrupted call while a fatal signal ends
        # the process: strace reads the restart code (-ERESTART_RESTARTBLOCK
        # and kin) as a call number, for a call that never ran.
        if ghost.fullmatch(name):
            continue
        used.add(name)
        if name in ("socket", "socketpair"):
            fam = re.search(r"\((AF_[A-Z0-9]+)", line)
            if fam:
                seen_families.add(fam.group(1))
            if fam and fam.group(1) not in families:
                bad_families.add(fam.group(1))
        if mdwe and name in ("mmap", "mprotect", "pkey_mprotect") and "PROT_WRITE|PROT_EXEC" in line:
            wx.append(line.strip())
    if not started:
        sys.exit("FAIL: no execve of the agent in " + path)

problems = []
outside = sorted(used - allowed)
if outside:
    problems.append("system calls outside SystemCallFilter: " + " ".join(outside))
if bad_families:
    problems.append("address families outside RestrictAddressFamilies: " + " ".join(sorted(bad_families)))
if wx:
    problems.append("writable and executable mappings: " + "; ".join(wx[:3]))
if problems:
    sys.exit("FAIL: " + "\n".join(problems))
print("system calls used (%d), all allowed: %s" % (len(used), " ".join(sorted(used))))
print("address families used: " + " ".join(sorted(seen_families)))
EOF

# --- the snapshot's writes, in the order that a crash or power loss at any
# moment leaves the old snapshot or the new one, whole: the new text goes to
# another file of the state directory (never to the snapshot itself), which
# is synced before it is renamed over the snapshot, and the directory is
# synced after the rename, by the same thread before it waits again. The
# stop may cut the last write short; run1 has at least one whole.
python3 - "$work/agent" "$snapshot" "$out"/run1.trace "$out"/run2.trace "$out"/run3.trace <<'EOF'
import os, re, sys

agent, snapshot, traces = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3:]
state = os.path.dirname(snapshot)

line = re.compile(r"^(\d+) +(.*)$")
resumed = re.compile(r"^<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
call = re.compile(r"^([a-z0-9_]+)\((.*)\) += (.*)$")
# A path argument, with the directory descriptor before it if any (as
# openat and renameat take it): a relative path is taken from there.
quoted = re.compile(r'(?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')
descriptor = re.compile(r"^-?\d+<(.*?)>(?:,|$)")
writes = ("write", "pwrite64", "writev", "pwritev", "pwritev2")
syncs = ("fsync", "fdatasync")
renames = ("rename", "renameat", "renameat2")
# What the writing thread may do between the rename and the directory's sync.
on_the_way = ("open", "openat", "close", "fsync", "fdatasync")


def calls(path):
    """(thread, call, arguments, result) after the agent's execve, an
    interrupted call joined with its resumption."""
    started, pending = False, {}
    for text in open(path):
        m = line.match(text.rstrip("\n"))
        if not m:
            continue
        tid, rest = m.groups()
        if not started:
            started = 'execve("%s"' % agent in rest
            continue
        if rest.endswith(" <unfinished ...>"):
            pending[tid] = rest[: -len(" <unfinished ...>")]
            continue
        r = resumed.match(rest)
        if r:
            rest = pending.pop(tid, r.group(1) + "(") + r.group(2)
        c = call.match(rest)
        if c:
            yield tid, c.group(1), c.group(2), c.group(3)


def fd_file(args):
    m = descriptor.match(args)
    return os.path.realpath(m.group(1)) if m else None


def paths(args):
    return [os.path.realpath(os.path.join(at, p)) for at, p in quoted.findall(args)]


problems = []
for path in traces:
    run = os.path.basename(path).removesuffix(".trace")
    files = {}  # thread -> {a new file of the state directory: "open", "written" or "synced"}
    renamed = {}  # thread -> what it renamed over the snapshot, the directory not synced yet
    whole = 0
    for tid, name, args, result in calls(path):
        ok = not result.startswith("-1") and result != "?"
        if tid in renamed:
            if name in syncs and fd_file(args) == state and ok:
                del renamed[tid]
                whole += 1
                continue
            if name not in on_the_way:
                problems.append("%s: %s renamed over the snapshot, then %s before the directory was synced"
                                % (run, renamed.pop(tid), name))
        if name in ("open", "openat", "creat"):
            opened = paths(args)
            if not opened or not ok:
                continue
            if opened[0] == snapshot and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args):
                problems.append("%s: the snapshot opened for writing in place: %s(%s)" % (run, name, args))
            elif os.path.dirname(opened[0]) == state and "O_CREAT" in args:
                files.setdefault(tid, {})[opened[0]] = "open"
        elif name in writes or name in syncs:
            f = fd_file(args)
            if f == snapshot and name in writes:
                problems.append("%s: the snapshot written in place" % run)
            step = files.get(tid, {}).get(f)
            if step and ok:
                files[tid][f] = "written" if name in writes else ("synced" if step == "written" else step)
        elif name in renames and ok:
            old, new = (paths(args) + [None, None])[:2]
            if new != snapshot:
                continue
            step = files.get(tid, {}).pop(old, None)
            if step != "synced":
                problems.append("%s: %s renamed over the snapshot %s" % (run, old, {
                    "open": "without being written",
                    "written": "before it was synced"}.get(step, "without being made, written and synced first")))
            renamed[tid] = old
    # Still in renamed: the stop ended the thread between rename and sync.
    if run == "run1" and whole == 0:
        problems.append("run1: no snapshot written whole (written, synced, renamed, directory synced)")
if problems:
    sys.exit("FAIL: the snapshot's writes:\n" + "\n".join(problems))
print("snapshot writes: each written, synced, renamed over the snapshot, the directory synced")
EOF

echo "PASS ($backend): the agent serves every route as nobody with CAP_NET_ADMIN only, within the unit's filters"
