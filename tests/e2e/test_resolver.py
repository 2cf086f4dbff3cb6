"""The exporter's host-name lookup against a fake name server on a loopback port, through
the extension's own lookup code (tests/resolver/resolver_probe) given the test's hosts
file and resolver configuration: no privilege needed and the machine's files untouched.
A name with IPv4 addresses goes to its last one; a name without any, or without an answer
within the connect bound, goes to 127.0.0.1; good answers are kept for later requests."""

import os
import re
import subprocess
import tempfile

import pytest

import conftest
from servers_dns import (NO_ADDRESS, NO_SUCH_NAME, SILENT, SLOW, SLOW_SECONDS, TRUNCATED, WRONG_ID,
                         WRONG_ID_FIRST, FakeNameServer, answer)

# The lookup's bound is the connect bound (200 ms); the margin is for a loaded machine,
# and still far below the slow server's answer.
BOUND_MS = 1500
assert BOUND_MS < SLOW_SECONDS * 1000

LOOKUP = re.compile(r"^lookup:(\S+): ?(.*) -> (\d) \((\d+) ms\)$")
REQUEST = re.compile(r"^request:(\S+): (\S+) (\S+) \((\d+) ms\)$")


class Resolver:
    """A fake name server, the files that point at it, and the probe that reads them."""

    def __init__(self, tmp_path):
        self.dns = FakeNameServer()
        self.hosts = tmp_path / "hosts"
        self.resolv_conf = tmp_path / "resolv.conf"
        self.hosts.write_text("127.0.0.1 localhost\n")
        self.resolv_conf.write_text(f"nameserver {self.dns.address}\n")

    def run(self, *steps):
        """Each step's outcome: (addresses, code, ms) for a lookup, (first, second, ms) for
        a request."""
        cmd = [str(conftest.RESOLVER_PROBE), str(self.hosts), str(self.resolv_conf), str(self.dns.port)]
        env = conftest._clean_env({})
        log = None
        if conftest.VALGRIND_SUITE:
            fd, log = tempfile.mkstemp(prefix="vg-", suffix=".log")
            os.close(fd)
            cmd = conftest._valgrind_prefix(log) + cmd
        r = subprocess.run(cmd + list(steps), env=env, capture_output=True, text=True, timeout=120)
        if log:
            conftest._collect(log, False)
            os.unlink(log)
        assert r.returncode == 0, r
        out = []
        for line in r.stdout.splitlines():
            m = LOOKUP.match(line) or REQUEST.match(line)
            assert m, line
            if line.startswith("lookup:"):
                out.append((m.group(2).split(), int(m.group(3)), int(m.group(4))))
            else:
                out.append((m.group(2), m.group(3), int(m.group(4))))
        assert len(out) == len(steps), r.stdout
        return out


def attempts():
    """Up to three runs of a case whose answer must arrive within the lookup's 200 ms: load,
    and memcheck most of all, only adds time, and a late answer is rightly given up on. A
    case passes on the first run that got its answers in time."""
    for attempt in range(3):
        yield attempt == 2


@pytest.fixture
def resolver(tmp_path):
    assert conftest.RESOLVER_PROBE.exists(), f"{conftest.RESOLVER_PROBE} is missing: run `make build` first"
    r = Resolver(tmp_path)
    try:
        yield r
    finally:
        r.dns.stop()


@pytest.mark.parametrize("behaviour,code,addresses,exporter_at", [
    (answer("10.1.1.1"), 0, ["10.1.1.1"], "10.1.1.1"),
    (answer("10.1.1.1", "10.1.1.2", "10.1.1.3"), 0, ["10.1.1.1", "10.1.1.2", "10.1.1.3"], "10.1.1.3"),
    (WRONG_ID_FIRST, 0, ["10.9.9.7"], "10.9.9.7"),
    (NO_SUCH_NAME, 1, [], "127.0.0.1"),
    (NO_ADDRESS, 1, [], "127.0.0.1"),
    (TRUNCATED, 1, [], "127.0.0.1"),
    (SILENT, 2, [], "127.0.0.1"),
    (SLOW, 2, [], "127.0.0.1"),
    (WRONG_ID, 2, [], "127.0.0.1"),
], ids=["one", "several", "wrong-id-first", "no-such-name", "no-address", "truncated", "silent", "slow",
        "wrong-id"])
def test_the_name_servers_answer_decides_the_exporter_address(resolver, behaviour, code, addresses, exporter_at):
    for last in attempts():
        resolver.dns.queries.clear()
        resolver.dns.behave("exporter.test", behaviour)
        lookup, request = resolver.run("lookup:exporter.test", "request:exporter.test")
        if code == 2 or lookup[1] != 2 or last:
            break
    assert lookup[:2] == (addresses, code)
    # Both exchanges of the request use the one address the request looked up.
    assert request[:2] == (exporter_at, exporter_at)
    assert resolver.dns.queries == ["exporter.test"] * 2
    if not conftest.VALGRIND_SUITE:
        assert lookup[2] < BOUND_MS and request[2] < BOUND_MS, (lookup, request)


@pytest.mark.parametrize("resolv_conf,hosts,host,behaviours,queries,exporter_at", [
    # The hosts file first, its last line for the name; no query.
    ("nameserver {dns}\n", "10.2.2.1 other exporter\n10.2.2.2 exporter.test exporter\n", "exporter", {}, [],
     "10.2.2.2"),
    # A short name goes through the search list first, then as it is.
    ("nameserver {dns}\nsearch corp.test\n", "", "exporter",
     {"exporter.corp.test": NO_SUCH_NAME, "exporter": answer("10.3.3.3")}, ["exporter.corp.test", "exporter"],
     "10.3.3.3"),
    # A name with as many dots as ndots (1 by default) is asked as it is first ...
    ("nameserver {dns}\nsearch corp.test\n", "", "svc.lan",
     {"svc.lan": NO_SUCH_NAME, "svc.lan.corp.test": answer("10.3.3.4")}, ["svc.lan", "svc.lan.corp.test"],
     "10.3.3.4"),
    # ... one with fewer goes through the search list first.
    ("nameserver {dns}\nsearch corp.test\noptions ndots:2\n", "", "svc.lan",
     {"svc.lan.corp.test": answer("10.3.3.5")}, ["svc.lan.corp.test"], "10.3.3.5"),
    # A server that refuses the query does not hold the lookup; the other one answers.
    ("nameserver 127.0.0.254\nnameserver {dns}\n", "", "svc.lan", {"svc.lan": answer("10.3.3.6")}, ["svc.lan"],
     "10.3.3.6"),
    # No configuration file: the name server of the local host.
    (None, "", "svc.lan", {"svc.lan": answer("10.3.3.7")}, ["svc.lan"], "10.3.3.7"),
], ids=["hosts-file", "search-list", "dotted-name", "ndots", "refusing-server", "no-configuration"])
def test_the_lookup_reads_the_files_it_is_given(resolver, resolv_conf, hosts, host, behaviours, queries,
                                                exporter_at):
    if resolv_conf is None:
        resolver.resolv_conf.unlink()
    else:
        resolver.resolv_conf.write_text(resolv_conf.format(dns=resolver.dns.address))
    resolver.hosts.write_text("127.0.0.1 localhost\n" + hosts)
    for last in attempts():
        resolver.dns.queries.clear()
        for name, behaviour in behaviours.items():
            resolver.dns.behave(name, behaviour)
        (request,) = resolver.run("request:" + host)
        if request[0] == exporter_at or last:
            break
    assert request[:2] == (exporter_at, exporter_at)
    assert resolver.dns.queries == queries


@pytest.mark.parametrize("first,second,queries", [
    # A good answer serves the next request without a query, also when the server fails meanwhile.
    (answer("10.4.4.4"), SILENT, 1),
    # A failed lookup is not kept: the next request asks again.
    (SILENT, answer("10.4.4.4"), 2),
    (NO_SUCH_NAME, answer("10.4.4.4"), 2),
], ids=["good-answer-kept", "silence-not-kept", "no-such-name-not-kept"])
def test_only_good_answers_are_kept_for_later_requests(resolver, first, second, queries):
    expected = [a[0] if kind == "answer" else "127.0.0.1" for kind, a in (first, second)]
    if queries == 1:
        expected[1] = expected[0]
    for last in attempts():
        resolver.dns.queries.clear()
        resolver.dns.behave("exporter.test", first, second)
        one, two = resolver.run("request:exporter.test", "request:exporter.test")
        if [one[0], two[0]] == expected or last:
            break
    assert [one[0], two[0]] == expected
    assert resolver.dns.queries == ["exporter.test"] * queries
