#!/usr/bin/env python3
"""A TCP relay that sends the answers slowly: the bench's resume case, and the demo (so a
download lasts long enough to be seen).

    throttle.py UPSTREAM_PORT BYTES_PER_SECOND

Listens on a free port of 127.0.0.1, printed as the first line, and passes the answers of
127.0.0.1:UPSTREAM_PORT on at BYTES_PER_SECOND for all connections together. Stops on SIGTERM.
"""

import signal
import socket
import sys
import threading
import time

KIB = 1024


class Throttle:
    """A relay on 127.0.0.1 to `upstream_port` that passes the answers on at `rate` bytes a
    second for all its connections together (0: as fast as they come) and counts the bytes it
    passed on. It runs in its user's threads, so that the rate can change between two runs and
    the count be read while a command runs."""

    def __init__(self, upstream_port, rate=0):
        self.upstream_port = upstream_port
        self.rate = rate
        self.delivered = 0
        self._lock = threading.Lock()
        self._due = 0.0
        self._sockets = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            client.close()
            return
        with self._lock:
            self._sockets += [client, upstream]
        asking = threading.Thread(target=self._pump, args=(client, upstream, False), daemon=True)
        asking.start()
        self._pump(upstream, client, True)
        asking.join()
        with self._lock:
            self._sockets = [s for s in self._sockets if s not in (client, upstream)]
        client.close()
        upstream.close()

    def _pump(self, source, target, answers):
        try:
            while True:
                data = source.recv(16 * KIB if answers and self.rate else 256 * KIB)
                if not data:
                    break
                if answers and self.rate:
                    # One queue for all connections: each chunk waits for its share of time.
                    with self._lock:
                        self._due = max(self._due, time.monotonic()) + len(data) / self.rate
                        due = self._due
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                target.sendall(data)
                if answers:
                    with self._lock:
                        self.delivered += len(data)
        except OSError:
            pass
        finally:
            # Either side ending ends the connection, as it would without the relay.
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: throttle.py UPSTREAM_PORT BYTES_PER_SECOND")
    throttle = Throttle(int(sys.argv[1]), int(sys.argv[2]))
    print(throttle.port, flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
