#!/usr/bin/env python3
"""The flood's probes: an authenticated request for the MAC route, each on a
fresh connection, one every 0.4 s (--every) for SECONDS, each answered 200
within 1 s or lost. A probe runs on its own thread, so that a slow one does
not delay the next, and is watched for 5 s so that a loss says what became
of it. Prints a line per probe, then one summing them up:

  probes: 150 of 150 answered within 1 s (slowest: 0.041 s); lost: none

A lost probe is counted under one cause, from what it saw by 1 s:
  time-out to connect     the TCP connection was not made by then
  time-out to answer      connected, but no answer by then (over HTTPS the
                          handshake may be what was unfinished; "never
                          accepted" when the agent's kernel had acknowledged
                          none of our bytes by then: connected on our side,
                          but the last step of the TCP handshake was dropped
                          at a full listen queue)
  closed before its request was read
                          the agent closed the connection cleanly (FIN)
                          before the request had reached it (over HTTPS:
                          during the handshake)
  closed after its request was read
                          a clean close after the request had reached the
                          agent, without an answer: the agent had read it
                          (had it been unread, the kernel would have reset)
  reset                   the agent's kernel reset the connection: the agent
                          closed it with the request unread in its socket,
                          or before the request arrived
  wrong status            answered by then, with another status than 200
Whether the request reached the agent's socket is the kernel's count of the
bytes the agent acknowledged (TCP_INFO). With --metrics, the agent's counters
of connections it closed, by limit, and the kernel's count of connections
dropped for a full listen queue (never accepted) are read every 0.25 s, and a
lost probe shows those that moved while it was open: the caps at work, if the
agent closed it, or the overflows, if it was never accepted. A probe the agent
closed (or reset) is counted with the limit that closed it, when one limit
alone moved meanwhile ("closed before its request was read (untrusted_cap)"),
or the limits that may have. With
--agent-log, a lost probe shows whether the agent logged it (the request
carries its number: ?probe=<run>.<n>).

Usage: probe.py HOST PORT SECONDS [--every S] [--tls CAFILE] [--metrics HOST:PORT]
                [--agent-log FILE]
"""
import argparse
import os
import re
import select
import socket
import ssl
import struct
import threading
import time
import urllib.request

LIMIT = 1.0  # answered within this, or lost
RUN = os.getpid()  # in each probe's query, to find it in the agent's log
WATCH = 5.0  # how long a probe is followed to say what became of it


def bytes_acked(sock):
    """The bytes the peer acknowledged, the SYN's one not counted."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
        return max(0, struct.unpack_from("Q", info, 120)[0] - 1)
    except OSError:
        return None


class Probe:
    def __init__(self, number, started):
        self.number = number
        self.started = started  # monotonic
        self.connected = None  # seconds from the start
        self.handshaken = None
        self.request_sent = None
        self.sent = 0  # bytes written to the socket
        self.acked = None
        self.acked_by_limit = None  # bytes the peer had acknowledged at LIMIT, when still at it then
        self.end = None  # seconds from the start
        self.outcome = None  # "answer", "closed", "reset", "time-out", "error"
        self.status = None
        self.error = None
        self.phase = "connect"  # then "handshake" (over HTTPS), "request", "answer"
        self.tls = False


def run_probe(p, host, port, tls_context):
    """Connects, (over HTTPS: shakes hands,) asks and reads the answer, noting
    when each step was done and how it ended."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    since = lambda: time.monotonic() - p.started
    give_up = p.started + WATCH
    tls = incoming = outgoing = None
    request = (f"GET /ip/127.0.0.1/mac?probe={RUN}.{p.number} HTTP/1.1\r\nHost: {host}:{port}\r\n"
               "X-Api-Key: k\r\nConnection: close\r\n\r\n").encode()
    answer = b""

    def wait(readable):
        while True:
            now = time.monotonic()
            left = give_up - now
            if left <= 0:
                raise TimeoutError
            # A wait that passes LIMIT notes what the agent's kernel had
            # acknowledged by then: the cause of a loss is read at LIMIT.
            limit = p.started + LIMIT
            until = limit if p.acked_by_limit is None and now < limit else give_up
            r, w, _ = select.select([sock] if readable else [], [] if readable else [sock], [], until - now)
            if r or w:
                return
            if until == limit:
                p.acked_by_limit = bytes_acked(sock) if p.connected is not None else None
                if p.acked_by_limit is None:
                    p.acked_by_limit = -1  # not connected by then
                continue

    def flush():
        data = outgoing.read() if tls else b""
        while data:
            wait(False)
            n = sock.send(data)
            p.sent += n
            data = data[n:]

    def receive():
        """Bytes from the socket (through TLS when on); b"" at a clean end."""
        while True:
            if tls:
                try:
                    return tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    return b""
            wait(True)
            data = sock.recv(65536)
            if not tls or not data:
                return data
            incoming.write(data)

    try:
        try:
            sock.connect((host, port))
        except BlockingIOError:
            pass
        wait(False)
        err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            raise OSError(err, "connect")
        p.connected = since()
        if tls_context:
            p.tls, p.phase = True, "handshake"
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = tls_context.wrap_bio(incoming, outgoing, server_hostname=host)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    flush()
                    wait(True)
                    data = sock.recv(65536)
                    if not data:
                        raise EOFError
                    incoming.write(data)
            flush()
            p.handshaken = since()
            p.phase = "request"
            tls.write(request)
            flush()
        else:
            p.phase = "request"
            data = request
            while data:
                wait(False)
                n = sock.send(data)
                p.sent += n
                data = data[n:]
        p.request_sent = since()
        p.phase = "answer"
        while True:
            head_end = answer.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"\r\ncontent-length: *(\d+)", answer[:head_end], re.I)
                if m is None or len(answer) >= head_end + 4 + int(m.group(1)):
                    break
            data = receive()
            if not data:
                if answer:
                    break  # the end of an answer without a length
                raise EOFError
            answer += data
        m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
        p.outcome, p.status = "answer", int(m.group(1)) if m else 0
    except TimeoutError:
        p.outcome = "time-out"
    except (EOFError, ssl.SSLZeroReturnError, ssl.SSLEOFError):
        p.outcome = "closed"
    except (ConnectionResetError, ConnectionRefusedError, BrokenPipeError):
        # A write finding the connection reset can say EPIPE instead.
        p.outcome = "reset"
    except ssl.SSLError as e:
        # A reset under TLS can come as an SSL error naming it.
        p.outcome, p.error = ("reset", None) if "reset" in str(e).lower() else ("error", str(e))
    except OSError as e:
        p.outcome, p.error = "error", str(e)
    p.end = since()
    p.acked = bytes_acked(sock)
    sock.close()


def cause(p):
    """The cause of a lost probe and what else it saw; None when answered."""
    if p.end <= LIMIT:
        if p.outcome == "answer":
            return None if p.status == 200 else ("wrong status", f"{p.status} after {p.end:.3f} s")
        if p.outcome == "error":
            return "error", f"{p.error} {PHASES[p.phase]}, after {p.end:.3f} s"
        when = f"after {p.end:.3f} s"
        if p.phase in ("connect", "handshake"):
            what = "reset" if p.outcome == "reset" else "closed before its request was read"
            return what, f"{'refused at connect' if p.phase == 'connect' else 'during the TLS handshake'}, {when}"
        reached = p.acked is not None and p.acked >= p.sent
        if p.outcome == "closed":
            if reached:
                return "closed after its request was read", when
            return "closed before its request was read", f"its request not acknowledged, {when}"
        where = "its request unread in the agent's socket" if reached else "before its request reached the agent"
        return "reset", f"{where}, {when}"
    then = f"then {describe_end(p)}"
    if p.connected is None or p.connected > LIMIT:
        return "time-out to connect", then
    unfinished = " (the TLS handshake unfinished)" if p.handshaken is None or p.handshaken > LIMIT else ""
    if p.sent and p.acked_by_limit == 0:
        # Connected on our side, but the agent's kernel had not taken a byte:
        # its listen queue was full when our handshake's last step came, so
        # the connection was never accepted.
        unfinished += " (not one byte acknowledged: never accepted, the listen queue full)"
    return "time-out to answer", f"nothing by {LIMIT:g} s{unfinished if p.tls or p.acked_by_limit == 0 else ''}, {then}"


# The causes in which the agent closed the connection: their count says which
# cap, if any, did it.
CLOSED_BY_AGENT = ("closed before its request was read", "closed after its request was read", "reset")

PHASES = {"connect": "while connecting", "handshake": "in the TLS handshake",
          "request": "while sending the request", "answer": "awaiting the answer"}


def describe_end(p):
    if p.outcome == "answer":
        return f"answered {p.status} after {p.end:.2f} s"
    if p.outcome == "time-out":
        return f"nothing within {WATCH:g} s"
    if p.outcome == "error":
        return f"{p.error} after {p.end:.2f} s"
    return f"{p.outcome} {PHASES[p.phase]} after {p.end:.2f} s"


class Counters:
    """The agent's counters of connections it closed, by limit, read every
    0.25 s from its metrics listener."""

    PATTERN = re.compile(r'^agent_http_connections_closed_total\{limit="([a-z_]+)"\} (\d+)', re.M)
    OVERFLOWS = "listen queue overflows"

    def __init__(self, address):
        self.url = f"http://{address}/metrics"
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # no proxy from the environment
        self.samples = []  # (monotonic, {limit: count})
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.is_set():
            try:
                with self.opener.open(self.url, timeout=1) as reply:
                    text = reply.read().decode()
                counts = {k: int(v) for k, v in self.PATTERN.findall(text)}
                counts[self.OVERFLOWS] = listen_overflows()
                self.samples.append((time.monotonic(), counts))
            except OSError:
                pass
            self.stop.wait(0.25)

    def moves(self, start, end):
        """The counters that moved between the last reading before start and
        the first after end, {limit: n}; None when not read around it."""
        before = [s for t, s in self.samples if t <= start]
        after = [s for t, s in self.samples if t >= end]
        if not before or not after:
            return None
        a, b = before[-1], after[0]
        return {k: b[k] - a.get(k, 0) for k in sorted(b) if b[k] != a.get(k, 0)}

    def moved(self, start, end):
        """moves() as "limit +n"."""
        moves = self.moves(start, end)
        if moves is None:
            return "not read around it"
        return ", ".join(f"{k} +{n}" for k, n in moves.items()) or "none"

    def closed_by(self, start, end):
        """Which of the agent's limits closed a connection open from start to
        end, as far as the counters tell: the one limit that moved meanwhile,
        "one of a/b" when several did, "no limit" when none did (the agent
        closed it for another reason: a failed read, a handshake refused)."""
        moves = self.moves(start, end)
        if moves is None:
            return "not known (counters not read around it)"
        limits = [k for k in moves if k != self.OVERFLOWS]
        if not limits:
            return "no limit"
        return limits[0] if len(limits) == 1 else "one of " + "/".join(limits)


def listen_overflows():
    """Connections this namespace's kernel dropped for a full listen queue:
    never accepted, so the client's connect times out."""
    with open("/proc/net/netstat") as netstat:
        rows = [line.split() for line in netstat if line.startswith("TcpExt:")]
    return int(dict(zip(rows[0], rows[1]))["ListenOverflows"])


def logged(path, numbers):
    """For each probe number, the agent's record of it: status and time."""
    found = {}
    if not path:
        return found
    record = re.compile(r'\| (\d{3}) \| *([^|]+?) \|[^|]*\| GET +"/ip/127\.0\.0\.1/mac\?probe=%d\.(\d+)"$' % RUN)
    with open(path, errors="replace") as log:
        for line in log:
            m = record.search(line.rstrip("\n"))
            if m and int(m.group(3)) in numbers:
                found.setdefault(int(m.group(3)), f"{m.group(1)} in {m.group(2)}")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--every", type=float, default=0.4)
    parser.add_argument("--tls")
    parser.add_argument("--metrics")
    parser.add_argument("--agent-log")
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.create_default_context(cafile=args.tls)
    counters = Counters(args.metrics) if args.metrics else None
    time.sleep(0.3)  # a first reading of the counters

    probes, threads = [], []
    start = time.monotonic()
    while time.monotonic() - start < args.seconds:
        p = Probe(len(probes) + 1, time.monotonic())
        t = threading.Thread(target=run_probe, args=(p, args.host, args.port, context))
        t.start()
        probes.append(p)
        threads.append(t)
        time.sleep(max(0.0, p.started + args.every - time.monotonic()))
    for t in threads:
        t.join()
    if counters:
        time.sleep(0.3)  # a reading after the last probe
        counters.stop.set()
        counters.thread.join()

    lost = {p.number: cause(p) for p in probes if cause(p)}
    records = logged(args.agent_log, set(lost))
    causes = {}
    for p in probes:
        if p.number not in lost:
            print(f"probe {p.number}: 200 after {p.end:.3f} s (connected after {p.connected:.3f} s)")
            continue
        what, detail = lost[p.number]
        if counters and what in CLOSED_BY_AGENT:
            by = counters.closed_by(p.started, p.started + p.end)
            detail += f"; closed by: {by}"
            what += f" ({by})"
        causes[what] = causes.get(what, 0) + 1
        line = f"probe {p.number}: LOST, {what.split(' (')[0]}: {detail}"
        if counters:
            line += f"; counts meanwhile: {counters.moved(p.started, p.started + p.end)}"
        if args.agent_log:
            line += f"; the agent's log: {records.get(p.number, 'no record')}"
        print(line)
    answered = [p.end for p in probes if p.number not in lost]
    slowest = f"{max(answered):.3f} s" if answered else "none answered"
    summary = ", ".join(f"{k} {v}" for k, v in sorted(causes.items(), key=lambda kv: -kv[1])) or "none"
    print(f"probes: {len(answered)} of {len(probes)} answered within {LIMIT:g} s (slowest: {slowest}); "
          f"lost: {summary}")


if __name__ == "__main__":
    main()
