"""The transport against hostile surroundings: a silent or answering name server (in a
private mount namespace whose resolver configuration points at a loopback UDP port the
test controls; test_resolver.py covers the lookup where no namespace can be had) and an
exporter that reads the data port too slowly."""

import functools
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import conftest
from conftest import php_server, run_cli, settings, write_script
from servers_dns import SILENT, FakeNameServer


@functools.lru_cache(maxsize=None)
def private_mounts_refused():
    """Why this machine gives no private mount namespace (a chroot, an unprivileged
    container), or None when it does: asked once."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return "a private resolver configuration needs root and unshare"
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        return "no private mount namespace here: " + (r.stderr.strip() or f"unshare exited {r.returncode}")
    return None


@pytest.fixture
def private_resolver(tmp_path, monkeypatch):
    """A name server and a PHP whose /etc/resolv.conf and /etc/hosts are the test's."""
    refused = private_mounts_refused()
    if refused:
        pytest.skip(refused)
    dns = FakeNameServer(address=None, port=53)
    (tmp_path / "resolv.conf").write_text(f"nameserver {dns.address}\nsearch corp.invalid\n")
    # The machine's own name stays in the hosts file: module start-up looks it up.
    (tmp_path / "hosts").write_text(
        f"127.0.0.1 localhost {socket.gethostname()}\n127.0.0.1 hosts-file-exporter\n")
    isolate = tmp_path / "private-resolver"
    isolate.write_text(
        "#!/bin/sh\n"
        "exec unshare -m --propagation private sh -c '"
        f"mount --bind {tmp_path}/resolv.conf /etc/resolv.conf && "
        f"mount --bind {tmp_path}/hosts /etc/hosts && "
        "exec \"$@\"' sh \"$@\"\n")
    isolate.chmod(0o755)
    wrapper = tmp_path / "php-private-resolver"
    wrapper.write_text(f'#!/bin/sh\nexec {isolate} {conftest.PHP_REAL} "$@"\n')
    wrapper.chmod(0o755)
    dns.isolate = str(isolate)
    monkeypatch.setattr(conftest, "PHP", str(wrapper))
    try:
        yield dns
    finally:
        dns.stop()


def timed_cli(exporter, host):
    start = time.monotonic()
    r = conftest.run_cli(code="echo 'done';", settings=settings(exporter, license_key=None,
                                                                remote_exporter_hostname=host))
    return r, time.monotonic() - start


def test_a_silent_name_server_costs_at_most_the_connect_bound(exporter, private_resolver):
    conftest.skip_under_valgrind("a bound on time")
    private_resolver.default = SILENT
    baseline = timed_cli(exporter, "127.0.0.1")[1]
    assert len(exporter.wait_data(2)) == 2
    r, elapsed = timed_cli(exporter, "exporter.example")
    assert r.stdout == "done", r
    # One lookup per request (the two notices share it), bounded like a connect (0.2 s);
    # the system resolver waits 5 s per try. The margin is for a loaded machine.
    assert elapsed - baseline < 2.0, (elapsed, baseline)
    assert private_resolver.queries == ["exporter.example"]
    # No answer in time: the exporter is looked for on this machine, where it listens.
    assert len(exporter.wait_data(4)) == 4


@pytest.mark.parametrize("host,queries", [
    ("exporter.example", ["exporter.example"]),
    ("exporter", ["exporter.corp.invalid"]),
    ("hosts-file-exporter", []),
])
def test_a_name_that_resolves_reaches_the_exporter(exporter, private_resolver, host, queries):
    r, _ = timed_cli(exporter, host)
    assert r.stdout == "done", r
    assert len(exporter.wait_data(2)) == 2
    assert private_resolver.queries == queries


def test_a_good_lookup_serves_later_requests_of_the_process(exporter, private_resolver, tmp_path):
    conftest.skip_under_valgrind("a bound on time")
    write_script(tmp_path, "index.php", "<?php echo 'ok';")
    with php_server(tmp_path, settings=settings(exporter, remote_exporter_hostname="exporter.example")) as server:
        assert server.request("/index.php").text == "ok"
        exporter.wait_data(1)
        assert private_resolver.queries == ["exporter.example"]
        private_resolver.default = SILENT
        start = time.monotonic()
        assert server.request("/index.php").text == "ok"
        assert time.monotonic() - start < 1.5
        assert len(exporter.wait_data(2)) == 2
    assert private_resolver.queries == ["exporter.example"]
    assert len(exporter.payloads()) == 2


@pytest.mark.parametrize("answering", [True, False])
def test_name_lookup_under_valgrind(exporter, private_resolver, tmp_path, answering):
    if not answering:
        private_resolver.default = SILENT
    script = write_script(tmp_path, "t.php", "<?php echo 'done';")
    log = tmp_path / "vg.log"
    cmd = ([private_resolver.isolate] + conftest._valgrind_prefix(log) + [conftest.PHP_REAL]
           + conftest._ini_args(settings(exporter, remote_exporter_hostname="exporter.example")) + [str(script)])
    r = subprocess.run(cmd, env=conftest._valgrind_env(conftest._clean_env({})), capture_output=True, timeout=300)
    assert r.stdout == b"done", r
    assert conftest.valgrind_errors(log) == []
    # Silence sends to 127.0.0.1, where the exporter listens too.
    assert len(exporter.wait_data(1, timeout=30)) == 1
    assert private_resolver.queries == ["exporter.example"]


def test_a_data_send_that_misses_its_bound_ends_with_a_reset(tmp_path):
    """An exporter reading slowly gets a reset after the send bound, never a short line
    that ends like a complete one."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    outcome = {}

    def slow_reader():
        conn, _ = listener.accept()
        got = 0
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    outcome["end"] = "closed"
                    break
                got += len(chunk)
                time.sleep(0.01)
        except ConnectionResetError:
            outcome["end"] = "reset"
        outcome["bytes"] = got
        conn.close()

    reader = threading.Thread(target=slow_reader, daemon=True)
    reader.start()
    status = conftest.FakeExporter()
    try:
        script = write_script(tmp_path, "big.php",
                              "<?php for ($i = 0; $i < 200; $i++) { wyr_custom_params(\"b$i\", str_repeat('x', 60000)); }"
                              " echo 'done';")
        r = run_cli(script, settings={"wyr.status_port": status.status_port,
                                         "wyr.data_port": listener.getsockname()[1],
                                         "wyr.license_key": conftest.DEFAULT_LICENSE_KEY,
                                         "memory_limit": "256M"})
        assert r.stdout == "done", r
        reader.join(timeout=60)
    finally:
        status.stop()
        listener.close()
    assert outcome["end"] == "reset", outcome
    assert outcome["bytes"] < 16 << 20


# A thread that is not run through a whole connect wait, as on a loaded machine: the wait
# ends with nothing ready although the kernel has made the connection meanwhile. With
# STALL_LAST_LOOK set, a look at the socket after the wait finds nothing ready either.
# Preloaded into PHP; its dlopen lets it reach an extension loaded with RTLD_DEEPBIND,
# as Debian's PHP loads them.
STALL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    static int (*next)(struct pollfd *, nfds_t, int);
    if (!next) {
        next = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    }
    if (n == 1 && fds[0].events == POLLOUT && (timeout > 0 || getenv("STALL_LAST_LOOK"))) {
        long ms = timeout > 0 ? timeout + 5 : 0;
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&t, NULL);
        fds[0].revents = 0;
        return 0;
    }
    return next(fds, n, timeout);
}

void *dlopen(const char *file, int mode)
{
    static void *(*next)(const char *, int);
    if (!next) {
        next = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    }
    return next(file, mode & ~RTLD_DEEPBIND);
}
"""


@pytest.fixture(scope="module")
def stall_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "a C compiler builds the test's preload"
    shim = tmp_path_factory.mktemp("stall") / "stall_poll.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), "-x", "c", "-", "-ldl"], input=STALL_SHIM,
                   text=True, check=True)
    return shim


@pytest.mark.parametrize("last_look,ending", [("ready", "record"), ("stalled", conftest.RESET)])
def test_a_connection_made_after_the_connect_wait_is_never_a_clean_empty_message(exporter, stall_shim, tmp_path,
                                                                                 last_look, ending):
    """The connect's wait ran out while the kernel made the connection: a last look finds
    it and the message goes out whole; when even that finds nothing, the connection the
    kernel made ends with a reset, never with a clean close of an empty message."""
    conftest.skip_under_valgrind("a bound on time")
    script = write_script(tmp_path, "job.php", "<?php echo 'done';")
    env = {"LD_PRELOAD": " ".join(filter(None, [conftest.SANITIZER_ENV.get("LD_PRELOAD"), str(stall_shim)]))}
    if last_look == "stalled":
        env["STALL_LAST_LOOK"] = "1"
    r = run_cli(script, settings=settings(exporter, capture_clirequest=1), env=env)
    assert r.stdout == "done", r
    exporter.wait_data_endings(1)
    exporter.settle()
    endings = exporter.wait_data_endings(1)
    assert b"" not in endings
    if ending == "record":
        assert endings == exporter.data_messages
        (payload,) = exporter.payloads()
        assert payload["apm"]["transaction_info"]["t_name"] == str(script)
    else:
        assert endings == [ending]
