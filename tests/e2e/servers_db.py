"""Real database servers for the database tests: a MariaDB (`mariadbd`) and a PostgreSQL
(`postgres`) started once per test session in temporary folders, on free loopback ports,
and stopped at its end. Each has a test database and a test user with a password; the
PostgreSQL server checks passwords on TCP, so a connection string that loses its password
on the way to the server cannot connect.

Tests use the fixtures `mariadb` and `postgres` (import them with `_db_launch` into the
test module)."""

import concurrent.futures
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import die_with_parent, free_port

START_TIMEOUT = 60.0
STOP_TIMEOUT = 20.0


def _which(name, *dirs):
    for d in dirs:
        p = Path(d) / name
        if p.exists():
            return str(p)
    return shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")


def _postgres_bin():
    for d in sorted(Path("/usr/lib/postgresql").glob("*/bin"), reverse=True):
        if (d / "postgres").exists():
            return d
    raise RuntimeError("PostgreSQL server binaries are missing: run scripts/install-deps.sh")


def _unprivileged_user(*preferred):
    """The account a server runs under when the tests run as root (postgres refuses root,
    mariadbd should not have it): the distribution's account, else nobody."""
    if os.geteuid() != 0:
        return None
    for name in (*preferred, "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise RuntimeError("no unprivileged account to run the database servers as")


def _wait(ready, proc, what, log):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}:\n{_tail(log)}")
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} not ready after {START_TIMEOUT}s:\n{_tail(log)}")


def _tail(path, n=3000):
    try:
        return Path(path).read_text(errors="replace")[-n:]
    except OSError:
        return "(no log)"


def _stop(proc, sig):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class MariaDB:
    user = "wyr_app"
    password = "wyr-app-secret"
    database = "wyr_shop"
    host = "127.0.0.1"

    def __init__(self, base):
        self.base = Path(base)
        self.port = free_port()
        self.socket = str(self.base / "mysqld.sock")
        self.log = self.base / "mariadbd.log"
        account = _unprivileged_user("mysql")
        data = self.base / "data"
        data.mkdir()
        # Its own temporary folder: installs running side by side clash in a shared /tmp.
        tmp = self.base / "tmp"
        tmp.mkdir()
        run_as = []
        if account:
            for p in (self.base, data, tmp):
                os.chown(p, account.pw_uid, account.pw_gid)
            run_as = [f"--user={account.pw_name}"]
        init = self.base / "init.sql"
        # The test user may connect over TCP and the socket; the anonymous users that an
        # install may create would shadow it, so none are kept.
        init.write_text(
            f"DELETE FROM mysql.global_priv WHERE User = '';\n"
            f"FLUSH PRIVILEGES;\n"
            f"CREATE DATABASE IF NOT EXISTS {self.database};\n"
            f"CREATE USER IF NOT EXISTS '{self.user}'@'localhost' IDENTIFIED BY '{self.password}';\n"
            f"CREATE USER IF NOT EXISTS '{self.user}'@'127.0.0.1' IDENTIFIED BY '{self.password}';\n"
            f"GRANT ALL ON {self.database}.* TO '{self.user}'@'localhost';\n"
            f"GRANT ALL ON {self.database}.* TO '{self.user}'@'127.0.0.1';\n"
            f"CREATE TABLE IF NOT EXISTS {self.database}.items (id INT PRIMARY KEY, name VARCHAR(40));\n"
            f"INSERT IGNORE INTO {self.database}.items VALUES (1, 'one'), (2, 'two');\n")
        install = subprocess.run(
            [_which("mariadb-install-db", "/usr/bin"), "--no-defaults", f"--datadir={data}", f"--tmpdir={tmp}",
             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
             "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=16M", *run_as],
            capture_output=True, timeout=120)
        if install.returncode != 0:
            raise RuntimeError("mariadb-install-db failed:\n" + install.stdout.decode(errors="replace")[-2000:]
                               + install.stderr.decode(errors="replace")[-2000:])
        out = open(self.log, "wb")
        self.proc = subprocess.Popen(
            [_which("mariadbd", "/usr/sbin"), "--no-defaults", f"--datadir={data}", f"--tmpdir={tmp}", *run_as,
             f"--socket={self.socket}", f"--port={self.port}", "--bind-address=127.0.0.1",
             "--skip-name-resolve", f"--pid-file={self.base / 'mariadbd.pid'}", f"--log-error={self.log}",
             f"--init-file={init}", "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M",
             "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin", "--performance-schema=OFF",
             "--max-connections=200"],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        out.close()
        try:
            _wait(self._answers, self.proc, "mariadbd", self.log)
        except BaseException:
            self.stop()
            raise

    def client(self, sql, database=None):
        """Runs SQL as the test user through the server's own client; returns stdout."""
        cmd = [_which("mariadb", "/usr/bin"), "--no-defaults", "-h", self.host, "-P", str(self.port),
               "-u", self.user, f"-p{self.password}", "-N", "-B", "-e", sql]
        if database:
            cmd.append(database)
        r = subprocess.run(cmd, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode(errors="replace"))
        return r.stdout.decode()

    def _answers(self):
        if not _port_open(self.port):
            return False
        try:
            return self.client("SELECT COUNT(*) FROM items", self.database).strip() == "2"
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def stop(self):
        _stop(self.proc, signal.SIGTERM)


class Postgres:
    user = "wyr_app"
    # A blank and a quote: connection strings must quote and escape it as libpq reads them.
    password = "wyr app's secret"
    database = "wyr_shop"
    host = "127.0.0.1"

    def __init__(self, base):
        self.base = Path(base)
        self.port = free_port()
        self.log = self.base / "postgres.log"
        bindir = _postgres_bin()
        account = _unprivileged_user("postgres")
        data = self.base / "data"
        pwfile = self.base / "superuser.pw"
        pwfile.write_text("wyr-superuser-secret\n")
        ids = {}
        if account:
            for p in (self.base, pwfile):
                os.chown(p, account.pw_uid, account.pw_gid)
            ids = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        # Trust on the socket (the setup below), passwords on TCP (what the tests use).
        init = subprocess.run(
            [str(bindir / "initdb"), "-D", str(data), "-U", "postgres", f"--pwfile={pwfile}",
             "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8",
             "--locale=C"],
            capture_output=True, timeout=120, env=env, cwd=self.base, **ids)
        if init.returncode != 0:
            raise RuntimeError("initdb failed:\n" + init.stdout.decode(errors="replace")[-2000:]
                               + init.stderr.decode(errors="replace")[-2000:])
        out = open(self.log, "wb")
        self.proc = subprocess.Popen(
            [str(bindir / "postgres"), "-D", str(data), "-p", str(self.port), "-k", str(self.base),
             "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
             "-c", "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=200"],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, cwd=self.base,
            preexec_fn=die_with_parent, **ids)
        out.close()
        self._psql = [str(bindir / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(self.base),
                      "-p", str(self.port), "-U", "postgres", "-d", "postgres"]
        if not Path(self._psql[0]).exists():
            self._psql[0] = _which("psql", "/usr/bin")
        self._env = env
        try:
            _wait(self._answers, self.proc, "postgres", self.log)
            quoted = self.password.replace("'", "''")
            self.superuser(f"CREATE ROLE {self.user} LOGIN PASSWORD '{quoted}'",
                           f"CREATE DATABASE {self.database} OWNER {self.user}")
            self.superuser(f"SET ROLE {self.user}", "CREATE TABLE items (id int PRIMARY KEY, name text)",
                           "INSERT INTO items VALUES (1, 'one'), (2, 'two')", database=self.database)
        except BaseException:
            self.stop()
            raise

    def superuser(self, *statements, database="postgres"):
        """Runs each statement on its own (psql -c) as the superuser; returns stdout."""
        cmd = list(self._psql)
        cmd[cmd.index("-d") + 1] = database
        for sql in statements:
            cmd += ["-c", sql]
        r = subprocess.run(cmd, capture_output=True, timeout=30, env=self._env)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode(errors="replace"))
        return r.stdout.decode()

    def _answers(self):
        if not _port_open(self.port):
            return False
        try:
            self.superuser("SELECT 1")
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def stop(self):
        # Fast shutdown: sessions are ended, nothing is waited for.
        _stop(self.proc, signal.SIGINT)


class _Launch:
    """Both servers start together, in the background, as soon as a test asks for
    either: their set-ups then overlap instead of adding up."""

    def __init__(self):
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
        self._bases = {cls: tempfile.mkdtemp(prefix=f"wyr-{cls.__name__.lower()}-") for cls in (MariaDB, Postgres)}
        self._futures = {cls: self._pool.submit(cls, base) for cls, base in self._bases.items()}

    def get(self, cls):
        return self._futures[cls].result()

    def close(self):
        for future in self._futures.values():
            try:
                server = future.result()
            except BaseException:
                continue
            server.stop()
        self._pool.shutdown()
        for base in self._bases.values():
            shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="session")
def _db_launch():
    launch = _Launch()
    try:
        yield launch
    finally:
        launch.close()


@pytest.fixture(scope="session")
def mariadb(_db_launch):
    return _db_launch.get(MariaDB)


@pytest.fixture(scope="session")
def postgres(_db_launch):
    return _db_launch.get(Postgres)
