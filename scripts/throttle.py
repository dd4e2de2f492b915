#!/usr/bin/env python3
"""A relay that answers slowly, for the demo: so a download lasts long enough to be seen.

Usage: throttle.py UPSTREAM_PORT BYTES_PER_SECOND

Listens on 127.0.0.1 (a free port, printed as the first line), passes each connection on to
127.0.0.1:UPSTREAM_PORT and sends the answers back at BYTES_PER_SECOND per connection.
"""

import socket
import sys
import threading
import time


def relay(source, target, rate):
    sent, start = 0, time.monotonic()
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
            if rate:
                sent += len(data)
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:
        pass
    finally:
        # Either side ending ends the connection, as it would without the relay.
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def connection(client, upstream_port, rate):
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    threading.Thread(target=relay, args=(client, upstream, 0), daemon=True).start()
    relay(upstream, client, rate)
    client.close()
    upstream.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    upstream_port, rate = int(sys.argv[1]), int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=connection, args=(client, upstream_port, rate), daemon=True).start()


if __name__ == "__main__":
    main()
