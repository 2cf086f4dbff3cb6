"""Local HTTP servers for outgoing-call tests: the built-in PHP server (without the
agent) serving the scripts of tests/fixtures/http on a free loopback port, and a server
whose answers' header lines come in two parts."""

import json
import os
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


class LateHeadersServer:
    """Answers every request with its status line at once and the rest of the response (a
    header of its own, then the body) `pause` seconds later, as a slow service does."""

    def __init__(self, pause=0.3):
        self.pause = pause
        self._stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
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
            conn.settimeout(5)
            request = b""
            try:
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    request += chunk
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
                self._stop.wait(self.pause)
                conn.sendall(b"X-Late: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate")
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        self.sock.close()


@pytest.fixture(scope="session")
def late_headers_server():
    server = LateHeadersServer()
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
