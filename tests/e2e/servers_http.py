"""Local HTTP servers for outgoing-call tests: the built-in PHP server (without the
agent) serving the scripts of tests/fixtures/http on a free loopback port, a server
whose answers' header lines come in two parts, and one that keeps the raw bytes of every
request's head."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import socket

import pytest

from conftest import FIXTURES, PHP, free_port

HTTP_FIXTURES = FIXTURES / "http"


class HttpServer:
    def __init__(self):
        self.port = free_port()
        self._out = tempfile.TemporaryFile()
        # Several workers, so the transfers of one multi handle run side by side.
        self.proc = subprocess.Popen(
            [PHP, "-n", "-S", f"127.0.0.1:{self.port}", "-t", str(HTTP_FIXTURES)],
            env={"PATH": "/usr/bin:/bin", "PHP_CLI_SERVER_WORKERS": "4"},
            stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("HTTP fixture server exited: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("HTTP fixture server did not start")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def output(self):
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def stop(self):
        # The workers are the server's children: end the whole process group.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue


@pytest.fixture(scope="session")
def http_server():
    server = HttpServer()
    try:
        yield server
    finally:
        server.stop()


class LoopbackServer:
    """A small HTTP server on a free loopback port, a thread per connection: a subclass
    answers each request from its head (the bytes up to the empty line)."""

    def __init__(self):
        self._stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                self._answer(conn, data.split(b"\r\n\r\n", 1)[0])
            except (OSError, IndexError):
                pass

    def _answer(self, conn, head):
        raise NotImplementedError

    def stop(self):
        self._stop.set()
        self.sock.close()


class LateHeadersServer(LoopbackServer):
    """Answers every request with its status line at once and the rest of the response (a
    header of its own, then the body) `pause` seconds later, as a slow service does."""

    def __init__(self, pause=0.3):
        self.pause = pause
        super().__init__()

    def _answer(self, conn, head):
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        self._stop.wait(self.pause)
        conn.sendall(b"X-Late: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate")


@pytest.fixture(scope="session")
def late_headers_server():
    server = LateHeadersServer()
    try:
        yield server
    finally:
        server.stop()


class RawRequestServer(LoopbackServer):
    """Keeps the head of every request (request line and header lines, the bytes as they
    came) under its path's first segment, and answers "ok", after ?sleep_ms=N when the
    query asks for it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._heads = {}
        super().__init__()

    def heads(self, tag):
        """The heads of the requests whose path began with /tag/, in arrival order, each a
        list of its lines (bytes) after the request line."""
        with self._lock:
            return [head.split(b"\r\n")[1:] for head in self._heads.get(tag, [])]

    def _answer(self, conn, head):
        target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        path, _, query = target.partition("?")
        with self._lock:
            self._heads.setdefault(path.strip("/").split("/")[0], []).append(head)
        sleep_ms = re.search(r"sleep_ms=(\d+)", query)
        if sleep_ms:
            self._stop.wait(int(sleep_ms.group(1)) / 1000)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


@pytest.fixture(scope="session")
def raw_server():
    server = RawRequestServer()
    try:
        yield server
    finally:
        server.stop()


def refused_url():
    """A loopback URL on which nothing listens."""
    return f"http://127.0.0.1:{free_port()}/nothing"


def echoed(text):
    """The echo script's answer: (method, uri, [(name, value)])."""
    doc = json.loads(text)
    return doc["method"], doc["uri"], [tuple(h) for h in doc["headers"]]
