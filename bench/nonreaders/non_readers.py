#!/usr/bin/env python3
"""Opens N connections to 127.0.0.1:PORT that send as fast as the server takes
data and never read, until no connection has made progress for a second (or
the time limit). Prints "sent: BYTES bytes" and "connections: N conn", then
holds the connections open until its standard input closes. The clients keep
small buffers of their own, so that what the kernel holds is mostly the
server's sockets' memory."""
import resource
import select
import socket
import sys
import time


def main():
    count, port, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        conns.append(s)
    chunk = b"x" * 65536
    sent, last_progress, end = 0, time.monotonic(), time.monotonic() + limit
    while time.monotonic() < end and time.monotonic() - last_progress < 1.0:
        moved = False
        for s in conns:
            try:
                while True:
                    n = s.send(chunk)
                    sent += n
                    moved = True
            except BlockingIOError:
                pass
        if moved:
            last_progress = time.monotonic()
        time.sleep(0.05)
    print(f"connections: {len(conns)} conn\nsent: {sent} bytes", flush=True)
    select.select([sys.stdin], [], [])


if __name__ == "__main__":
    main()
