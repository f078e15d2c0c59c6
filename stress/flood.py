#!/usr/bin/env python3
"""A connection flood from one peer: holds COUNT connections to HOST:PORT for
SECONDS, half of them silent, half trickling one byte of a request head every
5 s (a head that never ends), and re-opens each one as soon as the server
closes it. With --tls the second half instead send a whole TLS ClientHello
at once and then nothing: half-finished handshakes. Prints one line of
counts at the end.

Usage: flood.py HOST PORT COUNT SECONDS [--tls]
"""
import errno
import select
import socket
import ssl
import sys
import time

TRICKLE_EVERY = 5.0
HEAD = b"GET /allowed-ip/ HTTP/1.1\r\nHost: flood\r\nX-Pad: " + b"a" * 100000


def client_hello():
    """The bytes a TLS client sends first, made once and sent on every
    connection: the server works through each one up to the point where it
    waits for the client's next flight."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def main():
    host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    hello = client_hello() if "--tls" in sys.argv[5:] else None
    poller = select.epoll()
    conns = {}  # fd -> [socket, trickles, bytes sent, next send time]
    opened = closed_by_server = failed = 0
    serial = 0

    def open_one(now):
        nonlocal opened, failed, serial
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            failed += 1
            return False
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        except OSError:
            failed += 1
            s.close()
            return False
        serial += 1
        trickles = serial % 2 == 0
        # Sends are spread over the interval, not all at once.
        conns[s.fileno()] = [s, trickles, 0, now + (serial % 50) * TRICKLE_EVERY / 50]
        poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        opened += 1
        return True

    def close_one(fd):
        poller.unregister(fd)
        conns.pop(fd)[0].close()

    start = time.monotonic()
    end = start + seconds
    next_trickle_scan = start
    while True:
        now = time.monotonic()
        if now >= end:
            break
        # Top up, a batch at a time so that closes are still noticed.
        for _ in range(min(2000, count - len(conns))):
            if not open_one(now):
                break
        for fd, _ in poller.poll(0.05):
            if fd not in conns:
                continue
            c = conns[fd]
            try:
                data = c[0].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed_by_server += 1
                close_one(fd)
        if now >= next_trickle_scan:
            next_trickle_scan = now + 0.5
            for fd, c in list(conns.items()):
                if c[1] and now >= c[3] and not (hello and c[2]):
                    c[3] = now + TRICKLE_EVERY
                    try:
                        c[2] += c[0].send(hello or HEAD[c[2] : c[2] + 1])
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        if e.errno in (errno.ENOTCONN,):
                            continue  # still connecting
                        closed_by_server += 1
                        close_one(fd)
    held = len(conns)
    for fd in list(conns):
        close_one(fd)
    print(f"flood: {opened} connections opened, {closed_by_server} closed by the server, "
          f"{failed} failed to open, {held} held at the end")


if __name__ == "__main__":
    main()
