"""A local HTTP server for outgoing-call tests: the built-in PHP server (without the
agent) serving the scripts of tests/fixtures/http on a free loopback port."""

import json
import os
import signal
import subprocess
import tempfile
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


def refused_url():
    """A loopback URL on which nothing listens."""
    return f"http://127.0.0.1:{free_port()}/nothing"


def echoed(text):
    """The echo script's answer: (method, uri, [(name, value)])."""
    doc = json.loads(text)
    return doc["method"], doc["uri"], [tuple(h) for h in doc["headers"]]
