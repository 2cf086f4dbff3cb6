"""A fake name server on a loopback UDP port for the exporter's host-name lookup. Each
queried name gets the behaviours set for it one query after another (the last one
repeats), any other name the default; every query's name is recorded."""

import random
import socket
import struct
import threading

# Behaviours: (kind, addresses).
SILENT = ("silent", ())                # no reply at all
SLOW = ("slow", ("10.9.9.9",))         # a good answer, long after any lookup's bound
TRUNCATED = ("truncated", ())          # the truncation flag and no records
WRONG_ID = ("wrong-id", ())            # only an answer to another query id
WRONG_ID_FIRST = ("wrong-id-first", ("10.9.9.7",))  # that, then the right answer
NO_SUCH_NAME = ("no-such-name", ())    # NXDOMAIN
NO_ADDRESS = ("no-address", ())        # the name exists, without IPv4 addresses
SLOW_SECONDS = 3


def answer(*addresses):
    """A good answer with these A records, in this order."""
    return ("answer", tuple(addresses))


class FakeNameServer:
    """Binds `address` (a random 127.x.y.z when None) and `port` (a free one when 0)."""

    def __init__(self, address="127.0.0.1", port=0):
        self.queries = []
        self.default = answer("127.0.0.1")
        self._behaviours = {}
        self._stop = threading.Event()
        for _ in range(20):
            self.address = address or (
                f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}")
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self._sock.bind((self.address, port))
                break
            except OSError:
                self._sock.close()
                if address:
                    raise
        self.port = self._sock.getsockname()[1]
        self._sock.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def behave(self, name, *behaviours):
        self._behaviours[name] = list(behaviours)

    @staticmethod
    def _question(msg):
        labels, off = [], 12
        while msg[off]:
            labels.append(msg[off + 1:off + 1 + msg[off]].decode())
            off += 1 + msg[off]
        return ".".join(labels), off + 5

    def _reply(self, msg, end, flags, addresses, query_id=None):
        header = struct.pack(">HHHHHH", msg[0] << 8 | msg[1] if query_id is None else query_id,
                             flags, 1, len(addresses), 0, 0)
        records = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(a)
                           for a in addresses)
        return header + msg[12:end] + records

    def _serve(self):
        while not self._stop.is_set():
            try:
                msg, peer = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            name, end = self._question(msg)
            self.queries.append(name)
            queue = self._behaviours.get(name)
            kind, addresses = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else self.default
            if kind == "silent":
                continue
            if kind == "slow":
                reply = self._reply(msg, end, 0x8180, addresses)
                late = threading.Timer(SLOW_SECONDS, self._send, (reply, peer))
                late.daemon = True
                late.start()
                continue
            if kind in ("wrong-id", "wrong-id-first"):
                self._send(self._reply(msg, end, 0x8180, ("10.9.9.8",), query_id=(msg[0] << 8 | msg[1]) ^ 0x5A5A),
                           peer)
                if kind == "wrong-id":
                    continue
                reply = self._reply(msg, end, 0x8180, addresses)
            elif kind == "truncated":
                reply = self._reply(msg, end, 0x8380, ())
            elif kind == "no-such-name":
                reply = self._reply(msg, end, 0x8183, ())
            else:
                reply = self._reply(msg, end, 0x8180, addresses)
            self._send(reply, peer)

    def _send(self, reply, peer):
        try:
            self._sock.sendto(reply, peer)
        except OSError:
            pass

    def stop(self):
        self._stop.set()
        self._sock.close()
