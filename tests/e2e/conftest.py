"""End-to-end harness: a fake exporter on loopback and runners for the real PHP CLI,
php-cgi and the built-in server, each loading the built extension with -n in a clean
environment, optionally under valgrind."""

import base64
import contextlib
import ctypes
import functools
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
# The engine under test: Debian's PHP unless the engine matrix (tests/engines/run) names
# another one, the extension built against it, and the folder of its shared extensions.
# `make asan` points the tests at the sanitizer build and names the variables its PHP
# processes need (the preloads would disturb the test process itself, hence the prefix).
PHP = os.environ.get("WYR_TEST_PHP", "/usr/bin/php")
PHP_CGI = os.environ.get("WYR_TEST_PHP_CGI", "/usr/bin/php-cgi")
PHP_REAL = PHP   # PHP itself, also where a test wraps PHP in another program
EXT = Path(os.environ.get("WYR_TEST_EXTENSION", ROOT / "build" / "php_wyr.so"))
# The extension's name lookup as a program of its own, built with the extension.
RESOLVER_PROBE = Path(os.environ.get("WYR_TEST_RESOLVER_PROBE", ROOT / "build" / "resolver_probe"))
SANITIZER_ENV = {name: os.environ["WYR_TEST_" + name]
                 for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
                 if os.environ.get("WYR_TEST_" + name)}
VALGRIND = "/usr/bin/valgrind"
# `make test-memory` runs every PHP process of the suite under memcheck: any error or
# definite/indirect leak fails the test that started the process, wherever it lies, except
# the engine's and the client extensions' own known reports in the suppression files.
VALGRIND_SUITE = os.environ.get("WYR_TEST_VALGRIND") == "1"
VALGRIND_SUPPRESSIONS = [ROOT / "tests" / "memory" / "php82.supp", Path(__file__).resolve().parent / "valgrind.supp"]

DEFAULT_LICENSE_KEY = "0123456789abcdef-key-abc123456789"

# Opt-in: WYR_TEST_PAYLOAD_DUMP=<folder> writes what each fake exporter received, one file
# per exporter named after the test, so the payloads of two builds can be compared.
PAYLOAD_DUMP = os.environ.get("WYR_TEST_PAYLOAD_DUMP")

ADMIT = {
    "instance.id": "inst-1",
    "instance.status": 911,
    "normalised.txn.name": "",
    "transaction.trace.sql.stacktrace.threshold": 3,
    "webtransaction.rum.snippet": "",
    "app.id": "app-1",
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- fake exporter -------------------------------------------------------------------


# How a data connection ended when it was no clean close.
RESET = "reset"
FAILED = "failed"


class FakeExporter:
    """Listens like the real exporter: the status port reads one request line and
    answers as scripted, then closes; the data port records each connection's bytes."""

    def __init__(self):
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self.status_requests = []
        # One per data connection, in the order they were accepted: None while it is open,
        # then its bytes, or RESET / FAILED when it did not end with a clean close.
        self._data_slots = []
        self.status_connections = 0
        self._body = json.dumps(ADMIT).encode()
        self._mode = "reply"
        self._partial = 0
        self._held = []
        # Bound to port 0 and read back, so no other process can take the port between.
        self._data_sock = self._listen(0)
        self._status_sock = self._listen(0)
        self.data_port = self._data_sock.getsockname()[1]
        self.status_port = self._status_sock.getsockname()[1]
        self._threads = [
            threading.Thread(target=self._accept_loop, args=(self._data_sock, self._serve_data), daemon=True),
            threading.Thread(target=self._accept_loop, args=(self._status_sock, self._serve_status), daemon=True),
        ]
        for t in self._threads:
            t.start()

    @staticmethod
    def _listen(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Large messages (up to the agent's 16 MiB document, 21 MiB as base64) must fit the
        # agent's send bound: big receive buffers, and accept polled often.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        s.settimeout(0.05)
        return s

    def set_reply(self, body=None, mode="reply", partial=0):
        if body is None:
            body = ADMIT
        if isinstance(body, (dict, list)) or body is None:
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._body = body
            self._mode = mode
            self._partial = partial
        if mode == "refuse":
            self._close_status_listener()
        elif self._status_sock is None:
            self._status_sock = self._listen(self.status_port)
            t = threading.Thread(target=self._accept_loop, args=(self._status_sock, self._serve_status), daemon=True)
            t.start()
            self._threads.append(t)

    def _close_status_listener(self):
        sock, self._status_sock = self._status_sock, None
        if sock is not None:
            sock.close()

    @property
    def data_messages(self):
        """Complete data messages, in the order their connections were accepted."""
        with self._lock:
            return [m for m in self._data_slots if isinstance(m, bytes)]

    def _accept_loop(self, sock, serve):
        while not self._stop.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            args = (conn,)
            if serve == self._serve_data:
                with self._lock:
                    self._data_slots.append(None)
                    args = (conn, len(self._data_slots) - 1)
            threading.Thread(target=serve, args=args, daemon=True).start()

    def _serve_data(self, conn, slot):
        conn.settimeout(10)
        chunks = []
        ending = None
        try:
            while True:
                b = conn.recv(1 << 20)
                if not b:
                    break
                chunks.append(b)
        except ConnectionResetError:
            ending = RESET
        except OSError:
            # A stalled sender: a failed transfer, not a message.
            ending = FAILED
        finally:
            conn.close()
        with self._lock:
            self._data_slots[slot] = ending or b"".join(chunks)
            self._lock.notify_all()

    def _serve_status(self, conn):
        conn.settimeout(10)
        with self._lock:
            self.status_connections += 1
            body, mode, partial = self._body, self._mode, self._partial
        line = b""
        try:
            while not line.endswith(b"\n"):
                b = conn.recv(65536)
                if not b:
                    break
                line += b
        except OSError:
            pass
        with self._lock:
            self.status_requests.append(line)
            self._lock.notify_all()
        try:
            if mode == "reply":
                conn.sendall(body)
            elif mode == "hang":
                with self._lock:
                    self._held.append(conn)
                self._stop.wait()
            elif mode == "partial_reset":
                conn.sendall(body[:partial])
                time.sleep(0.05)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        finally:
            conn.close()

    def wait_data(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while sum(isinstance(m, bytes) for m in self._data_slots) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
        return self.data_messages

    def wait_data_endings(self, count, timeout=5.0):
        """How the data connections ended, once `count` of them have, in the order they
        were accepted: each one's bytes after a clean close, else RESET or FAILED."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while sum(m is not None for m in self._data_slots) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return [m for m in self._data_slots if m is not None]

    def settle(self, quiet=0.3, timeout=5.0):
        """Waits until no new data message arrived for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        seen = -1
        while time.monotonic() < deadline:
            n = len(self.data_messages)
            if n == seen:
                break
            seen = n
            time.sleep(quiet)
        return self.data_messages

    def notices(self):
        msgs = self.data_messages
        return [m.decode("utf-8", "replace") for m in msgs if m.startswith(b"message:\t")]

    def payloads(self):
        msgs = self.data_messages
        out = []
        for m in msgs:
            if m.startswith(b"message:\t"):
                continue
            assert m.endswith(b"\n") and not m.endswith(b"\n\n"), m[-20:]
            # JSON text is UTF-8: a payload that is not is a fault, whatever the request held.
            text = base64.b64decode(m[:-1], validate=True).decode("utf-8", "strict")
            out.append(json.loads(text))
        return out

    def _dump(self):
        """One line a data message, in arrival order: a payload decoded, a notice as it came."""
        test = os.environ.get("PYTEST_CURRENT_TEST", "outside-a-test").rsplit(" (", 1)[0]
        # Parameter ids can be whole scripts: cut, and told apart by a digest.
        stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", test)[:100] + "-" + hashlib.sha1(test.encode()).hexdigest()[:12]
        folder = Path(PAYLOAD_DUMP)
        folder.mkdir(parents=True, exist_ok=True)
        n = 0
        while (folder / f"{stem}.{n}.txt").exists():
            n += 1
        lines = []
        for m in self.data_messages:
            if m.startswith(b"message:\t") or not m.endswith(b"\n"):
                lines.append(m.decode("utf-8", "replace").rstrip("\n"))
            else:
                lines.append(base64.b64decode(m[:-1]).decode("utf-8", "surrogateescape"))
        (folder / f"{stem}.{n}.txt").write_text("\n".join(lines) + "\n", errors="surrogateescape")

    def stop(self):
        if PAYLOAD_DUMP:
            self._dump()
        self._stop.set()
        for s in (self._data_sock, self._status_sock):
            if s is not None:
                s.close()
        with self._lock:
            held, self._held = self._held, []
        for c in held:
            with contextlib.suppress(OSError):
                c.close()


@pytest.fixture
def exporter():
    e = FakeExporter()
    try:
        yield e
    finally:
        e.stop()


# ---- settings --------------------------------------------------------------------------


def settings(exporter=None, license_key=DEFAULT_LICENSE_KEY, **more):
    """Directive values for a run: the exporter's ports, an account key, and `more`."""
    out = {}
    if exporter is not None:
        out["wyr.status_port"] = exporter.status_port
        out["wyr.data_port"] = exporter.data_port
    if license_key is not None:
        out["wyr.license_key"] = license_key
    for k, v in more.items():
        out[k if k.startswith("wyr.") else "wyr." + k] = v
    return out


def _ini_args(settings_map, load_extension=True):
    args = ["-n"]
    if load_extension:
        args += ["-d", f"extension={EXT}"]
    for k, v in (settings_map or {}).items():
        for one in (v if isinstance(v, (list, tuple)) else [v]):
            args += ["-d", f"{k}={one}"]
    return args


# ---- the engine's version and extensions -------------------------------------------------


@functools.lru_cache(maxsize=None)
def engine_version_id():
    """PHP_VERSION_ID of the engine under test."""
    out = subprocess.run([PHP, "-n", "-r", "echo PHP_VERSION_ID;"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"}, check=True)
    return int(out.stdout)


def require_engine(version_id, what):
    """Skips the calling test on an engine older than `version_id` that lacks `what`."""
    if engine_version_id() < version_id:
        pytest.skip(f"{what} needs PHP {version_id // 10000}.{version_id // 100 % 100}")


# Extensions a shared client extension may need loaded before it (Debian builds redis and
# memcached with igbinary and msgpack; the matrix's own builds without them).
_EXTENSION_NEEDS = {
    "mysqli": ("mysqlnd",), "pdo_mysql": ("pdo", "mysqlnd"), "pdo_pgsql": ("pdo",),
    "pdo_sqlite": ("pdo",), "redis": ("igbinary", "msgpack"), "memcached": ("igbinary", "msgpack"),
}


@functools.lru_cache(maxsize=None)
def extension_dir():
    return os.environ.get("WYR_TEST_EXTENSION_DIR") or subprocess.run(
        ["php-config", "--extension-dir"], capture_output=True, text=True, check=True).stdout.strip()


@functools.lru_cache(maxsize=None)
def _compiled_in():
    out = subprocess.run([PHP, "-n", "-m"], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    return frozenset(line.strip().lower() for line in out.stdout.splitlines())


# The test-only doubles (tests/fake_clients/) for client extensions Debian does not ship;
# built with the extension for each engine (the matrix names its own build's folder).
FAKE_CLIENTS = Path(os.environ.get("WYR_TEST_FAKE_CLIENTS", ROOT / "build" / "fake_clients"))
ALL_CLIENT_EXTENSIONS = ("mysqli", "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "pgsql", "memcache", "memcached",
                         "redis", "curl", "fake_mysql", "fake_oci8", "fake_sqlsrv", "fake_cassandra")


def client_extensions(*names):
    """Directive values that load the client extensions `names` (the engine's own, with
    what they need first, or a test double "fake_...") from its extension folder; merge
    them into a run's settings. Those compiled into the engine need none. Skips the calling
    test when one is not there: not every engine of the matrix has every client extension."""
    order = []
    for name in names:
        if name.startswith("fake_"):
            if "WYR_TEST_PHP" in os.environ and "WYR_TEST_FAKE_CLIENTS" not in os.environ:
                pytest.skip("no test doubles of client extensions built for this engine (WYR_TEST_FAKE_CLIENTS)")
            order.append(str(FAKE_CLIENTS / f"{name}.so"))
            continue
        for ext in _EXTENSION_NEEDS.get(name, ()) + (name,):
            if ext in order or ext in _compiled_in():
                continue
            if not os.path.exists(os.path.join(extension_dir(), ext + ".so")):
                if ext != name:
                    continue  # an optional companion this build was made without
                pytest.skip(f"client extension {name} is not available on this engine ({PHP})")
            order.append(ext)
    return {"extension_dir": extension_dir(), "extension": order}


# ---- valgrind ------------------------------------------------------------------------------

_VALGRIND_ERROR_START = (
    "Invalid read", "Invalid write", "Invalid free", "Conditional jump", "Use of uninitialised",
    "Syscall param", "Mismatched free", "Source and destination overlap", "Jump to the invalid",
    "Process terminating",
)


def _valgrind_prefix(log_path):
    if SANITIZER_ENV:
        pytest.skip("valgrind does not run the sanitizer build")
    return [VALGRIND, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", "--num-callers=40", "--trace-children=no",
            "--fullpath-after="] + [f"--suppressions={f}" for f in VALGRIND_SUPPRESSIONS] + [
            f"--log-file={log_path}"]


# Why memory-limit cases cannot run under memcheck.
NO_MEMORY_LIMIT = "the engine enforces no memory limit without its own allocator"


def skip_under_valgrind(reason):
    """For a test whose point cannot hold under memcheck in the whole-suite run: a bound
    on time, or a memory limit (the engine enforces none on the system allocator)."""
    if VALGRIND_SUITE:
        pytest.skip("under valgrind: " + reason)


# Reports of the processes the current test started, in the whole-suite run.
_suite_reports = []


@pytest.fixture(autouse=True)
def _valgrind_suite_reports():
    _suite_reports.clear()
    yield
    if _suite_reports:
        reports = list(_suite_reports)
        _suite_reports.clear()
        pytest.fail("valgrind reports:\n\n" + "\n\n".join(reports), pytrace=False)


def _valgrind_env(env):
    env = dict(env)
    env["USE_ZEND_ALLOC"] = "0"
    env["ZEND_DONT_UNLOAD_MODULES"] = "1"
    return env


_EXTENSION_SOURCES = str(ROOT / "extension") + "/"


def valgrind_errors(log_path, everything=False):
    """Error and leak records of a valgrind log that involve the extension (with
    `everything`, all of them)."""
    try:
        text = Path(log_path).read_text(errors="replace")
    except OSError:
        return ["valgrind log missing"]
    if "ERROR SUMMARY" not in text:
        return ["valgrind did not finish:\n" + text[-2000:]]
    blocks, cur = [], []
    for raw in text.splitlines():
        line = re.sub(r"^==\d+==\s?", "", raw)
        if not line.strip():
            if cur:
                blocks.append(cur)
            cur = []
        else:
            cur.append(line)
    if cur:
        blocks.append(cur)
    found = []
    for b in blocks:
        head = b[0].strip()
        is_error = head.startswith(_VALGRIND_ERROR_START) or (
            "definitely lost" in head or "indirectly lost" in head) and "loss record" in head
        body = "\n".join(b)
        # Frames of the extension's own sources name them by full path (--fullpath-after=).
        # On PHP 7 the extension's execute hook is on the stack of every user call: the
        # engine's own records involve the extension only through its other frames.
        own = "\n".join(line for line in b if "execute_hook" not in line)
        if is_error and (everything or "php_wyr" in own or "wyr_" in own or _EXTENSION_SOURCES in own):
            found.append(body)
    return found


def _collect(log_path, asked):
    """The extension's reports for a test that asked for valgrind; in the whole-suite run
    every report is also kept for the test's end."""
    errors = valgrind_errors(log_path, everything=VALGRIND_SUITE)
    if VALGRIND_SUITE:
        _suite_reports.extend(errors)
    return errors if asked else []


# ---- runners -------------------------------------------------------------------------------


class Result:
    def __init__(self, proc, valgrind=None):
        self.returncode = proc.returncode
        self.stdout = proc.stdout.decode("utf-8", "replace") if isinstance(proc.stdout, bytes) else proc.stdout
        self.stdout_bytes = proc.stdout if isinstance(proc.stdout, bytes) else proc.stdout.encode()
        self.stderr = proc.stderr.decode("utf-8", "replace") if isinstance(proc.stderr, bytes) else proc.stderr
        self.valgrind = valgrind or []
        head, sep, body = self.stdout_bytes.partition(b"\r\n\r\n")
        if sep:
            self.cgi_headers = [tuple(x.strip() for x in line.split(":", 1))
                                for line in head.decode("latin-1").split("\r\n") if ":" in line]
            self.body = body
        else:
            self.cgi_headers, self.body = [], self.stdout_bytes

    def cgi_header(self, name):
        for k, v in self.cgi_headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return f"Result(rc={self.returncode}, stdout={self.stdout[:300]!r}, stderr={self.stderr[:300]!r})"


def _run(cmd, env, stdin, timeout, cwd, valgrind):
    log = None
    # A test that wraps PHP in another program (PHP patched) keeps its own checks.
    asked, valgrind = valgrind, valgrind or (VALGRIND_SUITE and cmd[0] in (PHP_REAL, PHP_CGI))
    if valgrind:
        fd, log = tempfile.mkstemp(prefix="vg-", suffix=".log")
        os.close(fd)
        cmd = _valgrind_prefix(log) + cmd
        env = _valgrind_env(env)
        timeout = timeout * 10
    proc = subprocess.run(cmd, env=env, input=stdin if stdin is not None else b"",
                          capture_output=True, timeout=timeout, cwd=cwd)
    errors = None
    if valgrind:
        errors = _collect(log, asked)
        os.unlink(log)
    return Result(proc, errors)


def _clean_env(env):
    out = {"PATH": "/usr/bin:/bin", **SANITIZER_ENV}
    out.update({k: str(v) for k, v in (env or {}).items()})
    return out


def run_cli(script=None, code=None, args=(), settings=None, env=None, stdin=None, valgrind=False,
            timeout=60, cwd=None, load_extension=True):
    cmd = [PHP] + _ini_args(settings, load_extension)
    if code is not None:
        cmd += ["-r", code]
    elif script is not None:
        cmd += [str(script)]
    cmd += [str(a) for a in args]
    if isinstance(stdin, str):
        stdin = stdin.encode()
    return _run(cmd, _clean_env(env), stdin, timeout, cwd, valgrind)


def run_cgi(script, env=None, settings=None, stdin=None, valgrind=False, timeout=60, load_extension=True):
    script = Path(script).resolve()
    base = {
        "REDIRECT_STATUS": "200",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REQUEST_METHOD": "GET",
        "SCRIPT_FILENAME": str(script),
        "SCRIPT_NAME": "/" + script.name,
        "SERVER_NAME": "localhost",
        "SERVER_PORT": "80",
        "HTTP_HOST": "localhost",
    }
    base.update({k: str(v) for k, v in (env or {}).items()})
    if isinstance(stdin, str):
        stdin = stdin.encode()
    if stdin:
        base.setdefault("CONTENT_LENGTH", str(len(stdin)))
    cmd = [PHP_CGI] + _ini_args(settings, load_extension)
    return _run(cmd, _clean_env(base), stdin, timeout, None, valgrind)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"Response({self.status}, {self.headers}, {self.body[:200]!r})"


def die_with_parent():
    """Runs in a server's process before it starts: it ends when the process that started it
    ends, also when that one is killed before it could stop the server."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class PhpServer:
    def __init__(self, docroot, settings=None, valgrind=False, env=None, router=None, load_extension=True):
        self.asked_valgrind = valgrind
        valgrind = valgrind or VALGRIND_SUITE
        self.valgrind = valgrind
        self.valgrind_errors = []
        self._log = None
        self.proc = None
        # The free port is only known free when picked: another process may take it before PHP
        # binds it. PHP then says so and ends, and the server is started again on another port.
        try:
            for _ in range(5):
                self.port = free_port()
                if self._start(docroot, settings, valgrind, env, router, load_extension):
                    return
            raise RuntimeError(f"php -S found no free port: {self.output()}")
        except BaseException:
            # Failed or interrupted while starting: the caller has no server to stop.
            self.stop()
            raise

    def _start(self, docroot, settings, valgrind, env, router, load_extension):
        cmd = [PHP] + _ini_args(settings, load_extension) + ["-S", f"127.0.0.1:{self.port}", "-t", str(docroot)]
        if router:
            cmd.append(str(router))
        run_env = _clean_env(env)
        if valgrind:
            if self._log:
                os.unlink(self._log)
            fd, self._log = tempfile.mkstemp(prefix="vg-", suffix=".log")
            os.close(fd)
            cmd = _valgrind_prefix(self._log) + cmd
            run_env = _valgrind_env(run_env)
        self._out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, env=run_env, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        started = f"Development Server (http://127.0.0.1:{self.port}) started"
        deadline = time.monotonic() + (60 if valgrind else 10)
        while time.monotonic() < deadline:
            out = self.output()
            if started in out:
                return True
            if self.proc.poll() is not None:
                if "Failed to listen" in out:
                    return False
                raise RuntimeError(f"php -S exited: {out}")
            time.sleep(0.05)
        raise RuntimeError("php -S did not start")

    def request(self, path, method="GET", headers=None, body=None, timeout=10):
        if self.valgrind or SANITIZER_ENV:
            timeout *= 10
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def output(self):
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGINT)
                self.proc.wait(timeout=120 if self.valgrind else 10)
            except subprocess.TimeoutExpired:
                pass
            finally:
                # Also when the wait itself is interrupted; that may leave the wait's own lock
                # held, so this wait is bounded as well.
                if self.proc.poll() is None:
                    self.proc.kill()
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        self.proc.wait(timeout=10)
        if self._log:
            self.valgrind_errors = _collect(self._log, self.asked_valgrind)
            os.unlink(self._log)
            self._log = None


@contextlib.contextmanager
def php_server(docroot, settings=None, valgrind=False, env=None, router=None, load_extension=True):
    server = PhpServer(docroot, settings, valgrind, env, router, load_extension)
    try:
        yield server
    finally:
        server.stop()


def write_script(directory, name, source):
    """Writes a PHP file and returns its path."""
    path = Path(directory) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(source)
    return path


@pytest.fixture(scope="session", autouse=True)
def _built_extension():
    assert EXT.exists(), f"{EXT} is missing: run `make build` first"


def pytest_collection_modifyitems(config, items):
    """WYR_TEST_ORDER=reverse runs the tests last to first, showing that none leans on one run before it."""
    if os.environ.get("WYR_TEST_ORDER") == "reverse":
        items.reverse()
