#!/usr/bin/env python3
"""Kill -9 at random moments of a stream of changes, ROUNDS times.

Run inside a private network namespace (stress/run does). Each round starts
the agent with STATE_DIRECTORY on a set destroyed beforehand (a reboot), so
that it restores the set from the last round's snapshot; several clients then
add and remove addresses as fast as they are answered, and after a random
0.5 to 4 s the agent is killed with SIGKILL. The snapshot must then be whole
(a create line and add lines of the set, a final line end) and must agree with
every change answered 2 s or more before the kill. The next start must restore
exactly the snapshot's members.

Usage: snapshot_kill.py <agent binary> <work dir> [rounds]. Prints one
summary line starting "Snapshot:"; exits 1 on any failure.
"""
import http.client
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

PORT = 8097
KEY = "k"
SET = "stresssnap"


def request(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        conn.request(method, path, body=body, headers={"X-Api-Key": KEY})
        return conn.getresponse().status
    finally:
        conn.close()


def wait_ready(proc):
    for _ in range(300):
        if proc.poll() is not None:
            return False
        try:
            request("GET", "/ip/127.0.0.1/mac")
            return True
        except OSError:
            time.sleep(0.02)
    return False


def members_of(text):
    lines = text.split("\n")
    if not text.endswith("\n") or not lines[0].startswith(f"create {SET} hash:ip"):
        return None
    out = set()
    for line in lines[1:-1]:
        parts = line.split(" ")
        if len(parts) != 3 or parts[:2] != ["add", SET]:
            return None
        out.add(parts[2])
    return out


def kernel_members():
    out = subprocess.run(["ipset", "save", SET], capture_output=True, text=True, check=True).stdout
    return members_of(out)


def main():
    binary, work = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    state = os.path.join(work, "snapshot-state")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    snapshot = os.path.join(state, SET + ".save")
    subprocess.run(["ipset", "destroy", SET], capture_output=True)
    env = dict(os.environ, API_KEY=KEY, IPSET_NAME=SET, LISTEN_PORT=str(PORT), STATE_DIRECTORY=state)
    failures, answered_total, checked_total = [], 0, 0
    expected = set()  # the members as the last round's snapshot holds them

    for rnd in range(1, rounds + 1):
        subprocess.run(["ipset", "destroy", SET], capture_output=True)  # the reboot
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_ready(proc):
            failures.append(f"round {rnd}: the agent did not start")
            break
        restored = kernel_members()
        if restored != expected:
            failures.append(f"round {rnd}: restored {len(restored or ())} members, the snapshot held {len(expected)}")

        # Each change with the time its 2xx came back; the kernel's final say
        # on an address is the last change answered for it.
        log, lock, stop = [], threading.Lock(), threading.Event()

        def client(worker):
            rng = random.Random(rnd * 100 + worker)
            while not stop.is_set():
                ip = f"10.{rnd}.{worker}.{rng.randrange(1, 255)}"
                add = rng.random() < 0.7
                try:
                    status = request("POST", "/allowed-ip/", ip) if add else request("DELETE", f"/allowed-ip/{ip}")
                except OSError:
                    return
                if 200 <= status < 300:
                    with lock:
                        log.append((time.monotonic(), ip, add))

        threads = [threading.Thread(target=client, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        time.sleep(random.uniform(0.5, 4.0))
        killed_at = time.monotonic()
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        stop.set()
        for t in threads:
            t.join()

        try:
            with open(snapshot) as f:
                saved = members_of(f.read())
        except FileNotFoundError:
            saved = None
        if saved is None:
            failures.append(f"round {rnd}: the snapshot is missing or not whole")
            break
        # Changes answered 2 s or more before the kill, in order.
        # An address changed again in the last 2 s may be either way.
        settled, recent, checked = dict(), set(), 0
        for at, ip, add in sorted(log):
            if at <= killed_at - 2.0:
                settled[ip] = add
                checked += 1
            else:
                recent.add(ip)
        wrong = [ip for ip, add in settled.items() if ip not in recent and (ip in saved) != add]
        if wrong:
            failures.append(f"round {rnd}: {len(wrong)} changes answered 2 s before the kill are not in the snapshot")
        answered_total += len(log)
        checked_total += checked
        expected = saved

    subprocess.run(["ipset", "destroy", SET], capture_output=True)
    print(f"Snapshot: {rounds} kill -9 rounds, {answered_total} changes answered, {checked_total} of them "
          f"2 s or more before a kill, {len(failures)} failures" + ("".join("\n  " + f for f in failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
