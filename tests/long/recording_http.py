"""A loopback HTTP/1.1 server that keeps the head of every request exactly as it came
(request line and header lines, in order), for checks that compare what two runs of a
program sent. It answers small bodies; the query string chooses the answer:

  s=CODE        the status of the answer (default 200)
  rd=302b.301a  redirect first: each step answers with that status and a Location on
                host a (127.0.0.1) or b (localhost, another port), the same path with a
                hop number after it; the next request takes the remaining steps
  d=MS          wait that long before answering
  sp=MS         send the status line at once and the rest that long later
  fail=N        the first N requests of this path answer 503, later ones as asked

One server object listens on two ports, reached as two hosts. `begin_run()` starts a new
log; `end_run()` waits until every connection has either delivered its request or
closed, so no request of a finished run can still be on its way, and returns the log.
A request for /_seen/PATH answers whether the current run received a request for PATH
(a program can wait until its request has surely arrived); it is not logged."""

import contextlib
import socket
import threading
import time
from urllib.parse import parse_qs, urlsplit

import pytest

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 404: "Not Found", 418: "I'm a teapot", 500: "Internal Server Error",
           503: "Service Unavailable"}


class Request:
    def __init__(self, head, host):
        self.head = head                       # the bytes up to the empty line, exclusive
        self.host = host                       # "a" or "b": the listener it came in on
        lines = head.split(b"\r\n")
        self.request_line = lines[0]
        self.lines = lines[1:]
        parts = self.request_line.split(b" ")
        self.method = parts[0].decode("latin-1")
        self.target = parts[1].decode("latin-1") if len(parts) > 1 else ""
        self.path = urlsplit(self.target).path

    def header(self, name):
        """The value of the first line with that name, as a server would read it."""
        for line in self.lines:
            key, sep, value = line.partition(b":")
            if sep and key.strip().lower() == name.lower().encode():
                return value.strip().decode("latin-1")
        return None

    def __repr__(self):
        return f"Request({self.host}, {self.head!r})"


class RecordingServer:
    def __init__(self):
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._log = []
        self._counts = {}
        self._reading = 0          # connections waiting for (more of) a request head
        self._conns = set()
        self._socks = []
        self.port_a = self._listen(socket.AF_INET, "127.0.0.1", 0, "a")
        self.port_b = self._listen(socket.AF_INET, "127.0.0.1", 0, "b")
        # "localhost" may resolve to ::1 first: the same port there, where there is one.
        with contextlib.suppress(OSError):
            self._listen(socket.AF_INET6, "::1", self.port_b, "b")
        self.base_a = f"http://127.0.0.1:{self.port_a}"
        self.base_b = f"http://localhost:{self.port_b}"

    def _listen(self, family, address, port, host):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((address, port))
        except OSError:
            s.close()
            raise
        s.listen(128)
        s.settimeout(0.1)
        self._socks.append(s)
        threading.Thread(target=self._accept_loop, args=(s, host), daemon=True).start()
        return s.getsockname()[1]

    # ---- runs -----------------------------------------------------------------------------

    def begin_run(self):
        with self._lock:
            self._log = []
            self._counts = {}

    def end_run(self, timeout=10.0):
        """The requests of the run that just ended, in the order they arrived. The
        program's process has ended: its connections are closed or reach their end soon."""
        deadline = time.monotonic() + timeout
        quiet = 0
        with self._lock:
            # Twice quiet a moment apart: a connection the program made just before it
            # ended may still wait in the listen queue.
            while quiet < 2 and time.monotonic() < deadline:
                quiet = quiet + 1 if not self._reading else 0
                self._lock.wait(0.03)
            log, self._log = self._log, []
        return log

    def stop(self):
        self._stop.set()
        for s in self._socks:
            s.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            with contextlib.suppress(OSError):
                c.shutdown(socket.SHUT_RDWR)
            c.close()

    # ---- serving --------------------------------------------------------------------------

    def _accept_loop(self, sock, host):
        while not self._stop.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.add(conn)
                self._reading += 1
            threading.Thread(target=self._serve, args=(conn, host), daemon=True).start()

    def _serve(self, conn, host):
        buf = b""
        reading = True
        try:
            conn.settimeout(60)
            while not self._stop.is_set():
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                request = Request(head, host)
                answer = None
                with self._lock:
                    if request.path.startswith("/_seen/"):
                        wanted = request.path[len("/_seen"):]
                        answer = (200, [], b"yes" if any(r.path == wanted for r in self._log) else b"no")
                    else:
                        self._log.append(request)
                        n = self._counts[request.path] = self._counts.get(request.path, 0) + 1
                    self._reading -= 1
                    reading = False
                    self._lock.notify_all()
                buf = self._read_body(conn, request, buf)
                if answer is None:
                    answer = self._answer(request, n)
                keep = self._respond(conn, request, *answer)
                if not keep:
                    return
                with self._lock:
                    self._reading += 1
                    reading = True
        except OSError:
            pass
        finally:
            with self._lock:
                if reading:
                    self._reading -= 1
                self._conns.discard(conn)
                self._lock.notify_all()
            conn.close()

    def _read_body(self, conn, request, buf):
        if (request.header("Expect") or "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if (request.header("Transfer-Encoding") or "").lower() == "chunked":
            while True:
                while b"\r\n" not in buf:
                    buf += self._recv(conn)
                size_line, _, buf = buf.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                while len(buf) < size + 2:
                    buf += self._recv(conn)
                buf = buf[size + 2:]
                if size == 0:
                    return buf
        length = int(request.header("Content-Length") or 0)
        while len(buf) < length:
            buf += self._recv(conn)
        return buf[length:]

    @staticmethod
    def _recv(conn):
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed in the body")
        return chunk

    def _answer(self, request, n):
        """(status, extra header lines, body) for a logged request."""
        query = {k: v[-1] for k, v in parse_qs(urlsplit(request.target).query).items()}
        if n <= int(query.get("fail", 0)):
            return 503, [], b"busy"
        steps = [s for s in query.get("rd", "").split(".") if s]
        if steps:
            code, to = int(steps[0][:-1]), steps[0][-1]
            base = self.base_b if to == "b" else self.base_a
            rest = dict(query, rd=".".join(steps[1:]))
            rest.pop("fail", None)
            if not rest["rd"]:
                del rest["rd"]
            hop = f"{request.path}/h{len(steps)}"
            location = base + hop + ("?" + "&".join(f"{k}={v}" for k, v in rest.items()) if rest else "")
            return code, [b"Location: " + location.encode()], b"moved"
        self._stop.wait(int(query.get("d", 0)) / 1000)
        code = int(query.get("s", 200))
        return code, [], f"{request.path.rsplit('/', 1)[-1]} {code}".encode()

    def _respond(self, conn, request, code, extra, body):
        keep = (request.request_line.endswith(b"HTTP/1.1")
                and (request.header("Connection") or "").lower() != "close")
        status = f"HTTP/1.1 {code} {REASONS.get(code, 'Other')}\r\n".encode()
        if request.method == "HEAD" or code in (204, 304):
            body_out = b""
        else:
            body_out = body
        rest = b"".join(line + b"\r\n" for line in [b"Content-Type: text/plain",
                                                     b"Content-Length: %d" % len(body_out),
                                                     *extra,
                                                     *([] if keep else [b"Connection: close"])])
        rest += b"\r\n" + body_out
        split = int(dict(parse_qs(urlsplit(request.target).query)).get("sp", ["0"])[-1])
        if split:
            conn.sendall(status)
            if self._stop.wait(split / 1000):
                return False
            conn.sendall(rest)
        else:
            conn.sendall(status + rest)
        return keep


@pytest.fixture(scope="module")
def recording_server():
    s = RecordingServer()
    try:
        yield s
    finally:
        s.stop()
