"""Real cache servers for the tests: redis-server and memcached, each started once per
test session on a free loopback port in a temporary folder, with nothing persisted, and
stopped at the end of the session. Import the fixtures into a test module with
`from servers_cache import redis_server, memcached_server`."""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import free_port

REDIS_SERVER = "/usr/bin/redis-server"
MEMCACHED = "/usr/bin/memcached"
START_TIMEOUT = 10.0


class CacheServer:
    """A started server: where it listens and how to stop it."""

    def __init__(self, name, proc, port, workdir, log):
        self.name = name
        self.proc = proc
        self.host = "127.0.0.1"
        self.port = port
        self.workdir = workdir
        self._log = log

    def output(self):
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def _answers(port, probe, expected):
    """True when the server on the port answers the probe with the expected prefix."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.settimeout(0.5)
            s.sendall(probe)
            reply = b""
            while len(reply) < len(expected):
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
            return reply.startswith(expected)
    except OSError:
        return False


def _start(name, make_cmd, probe, expected, attempts=3):
    """Starts the server on a free port and waits, at most START_TIMEOUT, until it answers.
    Another process can take the chosen port before the server binds it; then the server
    exits at once and a new port is tried."""
    last = ""
    for _ in range(attempts):
        workdir = tempfile.mkdtemp(prefix=f"wyr-{name}-")
        port = free_port()
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen(make_cmd(port, workdir), cwd=workdir, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        server = CacheServer(name, proc, port, workdir, log)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            if _answers(port, probe, expected):
                return server
            time.sleep(0.05)
        last = server.output()
        server.stop()
    raise RuntimeError(f"{name} did not start: {last}")


def _redis_cmd(port, workdir):
    return [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1", "--dir", workdir,
            "--save", "", "--appendonly", "no", "--daemonize", "no", "--protected-mode", "yes",
            "--unixsocket", os.path.join(workdir, "redis.sock"), "--unixsocketperm", "700",
            "--logfile", ""]


def _memcached_cmd(port, workdir):
    cmd = [MEMCACHED, "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-m", "16", "-c", "64"]
    if os.geteuid() == 0:
        cmd += ["-u", "root"]  # memcached refuses to run as root without naming the user
    return cmd


@contextlib.contextmanager
def _serving(name, make_cmd, probe, expected):
    server = _start(name, make_cmd, probe, expected)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def redis_server():
    """A redis-server on 127.0.0.1; its Unix socket is `workdir`/redis.sock."""
    with _serving("redis", _redis_cmd, b"PING\r\n", b"+PONG") as server:
        server.socket = os.path.join(server.workdir, "redis.sock")
        yield server


@pytest.fixture(scope="session")
def memcached_server():
    """A memcached on 127.0.0.1 (TCP only)."""
    with _serving("memcached", _memcached_cmd, b"version\r\n", b"VERSION") as server:
        yield server
