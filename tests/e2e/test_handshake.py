"""The status-port handshake: the request line, the application port and its filters,
which replies admit a request, and exporters that fail, stall or flood."""

import ipaddress
import json
import re
import socket
import subprocess
import time

import pytest

from conftest import (ADMIT, NO_MEMORY_LIMIT, SANITIZER_ENV, VALGRIND_SUITE, php_server, run_cli, settings,
                      skip_under_valgrind)
from sapis import APP_OUTPUT, SAPIS, app_script, one_request, port_member_text, the_handshake

DISABLED = "message:\tRequest ended. No data collected since instance is disabled\n"
KEY = "0123456789abcdef-key-abc123456789"


def ends_tracked(exporter):
    """Whether the request ended tracked: an untracked one sends the disabled notice."""
    exporter.settle(quiet=0.2)
    notices = exporter.notices()
    assert notices in ([], [DISABLED]), notices
    return notices == []


# ---- the machine, as the system reports it ----------------------------------------------


def system_host_name():
    return subprocess.run(["hostname"], capture_output=True, text=True, check=True).stdout.strip()


def system_fqdn(host):
    try:
        return socket.getaddrinfo(host, None, 0, 0, 0, socket.AI_CANONNAME)[0][3] or host
    except OSError:
        return host


def system_os_version():
    release = subprocess.run(["uname", "-r"], capture_output=True, text=True, check=True).stdout
    m = re.match(r"(\d+)\.(\d+)", release)
    return f"{int(m.group(1))}.{int(m.group(2))}"


def system_addresses():
    out = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        family, address = line.split()[2:4]
        address = address.split("/")[0].split("%")[0]
        if family == "inet":
            found.add(address)
        elif family == "inet6":
            found.add(ipaddress.IPv6Address(address).exploded)
    return found


def ip_member(raw):
    """The "IP" member's items, checking its exact form: one blank after the colon,
    quoted items joined by commas, no blanks."""
    m = re.search(rb',"IP": \[("[^"\]]*"(?:,"[^"\]]*")*)\]\}', raw)
    assert m, raw
    text = m.group(1).decode()
    return text, [item.strip('"') for item in text.split(",")]


# ---- the request line -----------------------------------------------------------------------

LINE_CASES = [
    # (settings, application name and group as written, rum, hostlicense)
    ({"application_name": '"My \\"App\\" \\\\x"', "application_group": "Group 1"},
     '"My \\"App\\" \\\\x"', '"Group 1"', "true", "false"),
    ({"application_name": "", "enable_auto_rum": 0, "hostlicense_apply": 1},
     '""', '""', "false", "true"),
]


@pytest.mark.parametrize("sapi", SAPIS)
@pytest.mark.parametrize("more, app, group, rum, hostlicense", LINE_CASES)
def test_request_line_byte_for_byte(exporter, tmp_path, sapi, more, app, group, rum, hostlicense):
    out = one_request(sapi, tmp_path, settings(exporter, **more), uri="/shop/item?id=1",
                      headers={"X-Forwarded-Port": "8443"})
    assert out == APP_OUTPUT
    raw, _ = the_handshake(exporter)
    host = system_host_name()
    ip_text, _ = ip_member(raw)
    expected = (
        '{"connect_info":{"agent_info":{"agent.version":"4.9","agent.version.info":"4.9.2.0",'
        f'"application.name":{app},"application.type":"PHP_WINDOWS","fqdn":"{system_fqdn(host)}",'
        f'"hostname":"{host}","port":8443,"host.type":"WINDOWS","rum.autoinjection":{rum},'
        f'"hostlicense.apply":{hostlicense}}},"agent_specific_info":{{"application.group.name":{group}}},'
        f'"environment":{{"MachineName":"{host}","OS":"WINDOWS","OSArch":"amd64",'
        f'"OSVersion":"{system_os_version()}","IP": [{ip_text}]}}}},'
        f'"misc_info":{{"txn.name":"\\/shop\\/item","license.key":"{KEY}"}}}}\n'
    )
    assert raw.decode() == expected


def test_host_members_match_the_machine(exporter, tmp_path):
    one_request("cgi", tmp_path, settings(exporter))
    raw, doc = the_handshake(exporter)
    host = system_host_name()
    agent, env = doc["connect_info"]["agent_info"], doc["connect_info"]["environment"]
    assert agent["hostname"] == env["MachineName"] == host
    assert agent["fqdn"] == system_fqdn(host)
    assert env["OSVersion"] == system_os_version()
    _, items = ip_member(raw)
    assert len(items) == len(set(items))
    assert set(items) == system_addresses()
    for item in items:
        assert re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}|[0-9a-f]{4}(:[0-9a-f]{4}){7}", item), item


# ---- the application port -----------------------------------------------------------------

PORTS = [
    # (use_static_port, HTTP_X_FORWARDED_PORT, SERVER_PORT, "port" as written)
    ("8080", "443", "80", "8080"),
    (None, "443", "80", "443"),
    ("1234567890", "443", "80", "443"),
    ("123456789", "443", "80", "123456789"),
    (None, "80a", "80", "80"),
    ("-1", None, "81", "81"),
    (" 80", "", "82", "82"),
    (None, None, None, "0"),
    ("0080", None, "80", "80"),
    ("000", None, "80", "0"),
]


@pytest.mark.parametrize("sapi", ("cli", "cgi"))
@pytest.mark.parametrize("static, forwarded, server_port, written", PORTS)
def test_application_port(exporter, tmp_path, sapi, static, forwarded, server_port, written):
    more = {} if static is None else {"use_static_port": f'"{static}"'}
    env = {"SERVER_PORT": server_port or ""}
    if forwarded is not None:
        env["HTTP_X_FORWARDED_PORT"] = forwarded
    one_request(sapi, tmp_path, settings(exporter, **more), env=env)
    raw, doc = the_handshake(exporter)
    assert port_member_text(raw) == written
    assert doc["connect_info"]["agent_info"]["port"] == int(written)


def test_built_in_server_reports_its_port_or_the_forwarded_one(exporter, tmp_path):
    app_script(tmp_path)
    with php_server(tmp_path, settings=settings(exporter)) as server:
        server.request("/a")
        server.request("/b", headers={"X-Forwarded-Port": "443"})
    ports = [json.loads(r)["connect_info"]["agent_info"]["port"] for r in exporter.status_requests]
    assert ports == [server.port, 443]


# ---- the port filters -----------------------------------------------------------------------

FILTERS = [
    # (include_ports, exclude_ports, SERVER_PORT, use_static_port, the list that refuses or None)
    ("80,443", None, "443", None, None),
    ("80,443", "443", "8080", None, "include"),
    ("80, 443", None, "443", None, "include"),
    (",,,", None, "80", None, "include"),
    (",443,,", None, "443", None, None),
    ("80", "80", "80", None, None),
    (None, "8080", "8080", None, "exclude"),
    (None, "8080", "80", None, None),
    (None, "8080,,80", "80", None, "exclude"),
    (None, "0", None, None, "exclude"),
    ("0080", None, "80", "0080", None),
    ("80", None, "80", "0080", "include"),
]


def filter_notice(app_json, port, directive):
    return (f"message:\tTracking disabled for instance with application name {app_json} and port {port}"
            f" due to wyr.{directive}_ports ini directive\n")


@pytest.mark.parametrize("sapi", ("cli", "cgi"))
@pytest.mark.parametrize("include, exclude, server_port, static, refused_by", FILTERS)
def test_port_filters(exporter, tmp_path, sapi, include, exclude, server_port, static, refused_by):
    more = {"application_name": '"App \\"q\\""'}
    for name, value in (("include_ports", include), ("exclude_ports", exclude), ("use_static_port", static)):
        if value is not None:
            more[name] = f'"{value}"'
    out = one_request(sapi, tmp_path, settings(exporter, **more), env={"SERVER_PORT": server_port or ""})
    assert out == APP_OUTPUT
    if refused_by is None:
        the_handshake(exporter)
        return
    exporter.wait_data(2)
    assert exporter.status_connections == 0
    port = static or server_port or "0"
    assert exporter.notices() == [filter_notice('"App \\"q\\""', port, refused_by), DISABLED]


def test_built_in_server_filters_on_its_port(exporter, tmp_path):
    app_script(tmp_path)
    more = {"include_ports": "1", "application_name": ""}
    with php_server(tmp_path, settings=settings(exporter, **more)) as server:
        assert server.request("/a").text == APP_OUTPUT
    exporter.wait_data(2)
    assert exporter.status_connections == 0
    assert exporter.notices() == [filter_notice('""', server.port, "include"), DISABLED]


# ---- admission --------------------------------------------------------------------------------

ADMISSION = [
    # (id, reply body, admitted)
    ("911", ADMIT, True),
    ("920", dict(ADMIT, **{"instance.status": 920}), True),
    ("bare-911", b'{"instance.id":"i","instance.status":911}', True),
    ("spaced", b' \n{ "instance.id" : "i" , "instance.status" : 911 }\n', True),
    ("912", dict(ADMIT, **{"instance.status": 912}), False),
    ("911.0", b'{"instance.id":"i","instance.status":911.0}', False),
    ("string-911", dict(ADMIT, **{"instance.status": "911"}), False),
    ("true-status", dict(ADMIT, **{"instance.status": True}), False),
    ("huge-status", b'{"instance.id":"i","instance.status":92233720368547758070911}', False),
    ("empty-id", dict(ADMIT, **{"instance.id": ""}), False),
    ("no-id", {"instance.status": 911}, False),
    ("no-status", {"instance.id": "i"}, False),
    ("int-id", dict(ADMIT, **{"instance.id": 5}), False),
    ("nul-id", b'{"instance.id":"\\u0000abc","instance.status":911}', False),
    ("array", [ADMIT], False),
    ("null", b"null", False),
    ("number", b"911", False),
    ("garbage", b"not json at all", False),
    ("truncated", json.dumps(ADMIT)[:-1], False),
    ("empty", b"", False),
    ("non-utf8", b'{"instance.id":"\xff\xfe","instance.status":911}', False),
    ("nul-key", b'{"\\u0000x":1,"instance.id":"i","instance.status":911}', False),
    ("too-deep", b"[" * 100000 + b"]" * 100000, False),
    ("odd-types", {"instance.id": ["i"], "instance.status": {"v": 911}, "normalised.txn.name": 1,
                   "transaction.trace.sql.stacktrace.threshold": "2", "webtransaction.rum.snippet": [],
                   "app.id": None}, False),
    ("admit-odd-extras", {"instance.id": "i", "instance.status": 911, "normalised.txn.name": [1],
                          "transaction.trace.sql.stacktrace.threshold": {"a": 1},
                          "webtransaction.rum.snippet": 7, "app.id": False}, True),
    ("admit-inf-threshold", b'{"instance.id":"i","instance.status":911,'
                            b'"transaction.trace.sql.stacktrace.threshold":1e999}', True),
    ("admit-neg-inf-threshold", b'{"instance.id":"i","instance.status":920,'
                                b'"transaction.trace.sql.stacktrace.threshold":-1e999}', True),
    ("admit-big-threshold", b'{"instance.id":"i","instance.status":911,'
                            b'"transaction.trace.sql.stacktrace.threshold":1e300}', True),
    ("admit-deep-member", b'{"instance.id":"i","instance.status":911,"x":' + b"[" * 400 + b"]" * 400 + b"}",
     True),
]


@pytest.mark.parametrize("sapi", SAPIS)
@pytest.mark.parametrize("body, admitted", [c[1:] for c in ADMISSION], ids=[c[0] for c in ADMISSION])
def test_admission(exporter, tmp_path, sapi, body, admitted):
    exporter.set_reply(body)
    out = one_request(sapi, tmp_path, settings(exporter))
    assert out == APP_OUTPUT
    the_handshake(exporter)
    assert ends_tracked(exporter) is admitted


def test_each_request_of_a_server_is_admitted_on_its_own_reply(exporter, tmp_path):
    # A reply without an id after an admitting one must not inherit the earlier id.
    replies = [ADMIT, {"instance.status": 911}, dict(ADMIT, **{"instance.status": 920}),
               dict(ADMIT, **{"instance.status": 912}), b"", ADMIT]
    disabled_after = [0, 1, 1, 2, 3, 3]
    app_script(tmp_path)
    seen = []
    with php_server(tmp_path, settings=settings(exporter)) as server:
        for reply in replies:
            exporter.set_reply(reply)
            assert server.request("/seq").text == APP_OUTPUT
            exporter.settle(quiet=0.2)
            seen.append(exporter.notices().count(DISABLED))
    assert seen == disabled_after
    assert len(exporter.status_requests) == len(replies)


@pytest.mark.parametrize("sapi", SAPIS)
def test_without_json_decode_nothing_is_admitted(exporter, tmp_path, sapi):
    run_settings = settings(exporter)
    run_settings["disable_functions"] = "json_decode"
    out = one_request(sapi, tmp_path, run_settings)
    assert out == APP_OUTPUT
    the_handshake(exporter)
    assert ends_tracked(exporter) is False


# ---- exporter faults ------------------------------------------------------------------------


def padded(size):
    """An admitting reply object padded to exactly `size` bytes."""
    base = json.dumps(dict(ADMIT, pad="")).encode()
    return json.dumps(dict(ADMIT, pad="x" * (size - len(base)))).encode()


FAULTS = [
    # (id, mode, body, partial, admitted)
    ("refused", "refuse", ADMIT, 0, False),
    ("closes-silently", "close", ADMIT, 0, False),
    ("never-answers", "hang", ADMIT, 0, False),
    ("5000-bytes", "reply", padded(5000), 0, True),
    ("reset-mid-reply", "partial_reset", padded(5000), 2000, False),
    ("exactly-1MiB", "reply", padded(1 << 20), 0, True),
    ("1MiB-and-1", "reply", padded((1 << 20) + 1), 0, False),
    ("2MiB", "reply", padded(2 << 20), 0, False),
]


@pytest.mark.parametrize("sapi", SAPIS)
@pytest.mark.parametrize("mode, body, partial, admitted", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_exporter_faults_never_hurt_the_request(exporter, tmp_path, sapi, mode, body, partial, admitted):
    exporter.set_reply(body, mode=mode, partial=partial)
    started = time.monotonic()
    out = one_request(sapi, tmp_path, settings(exporter))
    elapsed = time.monotonic() - started
    assert out == APP_OUTPUT
    # Each fault costs the request its bound and no more (held by the lifecycle tests, against
    # a fault-free run); here the request must end at all: the silent exporter would hold it
    # until the test ends. The limit is loose so that a loaded machine cannot fail it.
    if not (VALGRIND_SUITE or SANITIZER_ENV):   # both slow PHP beyond the bound; the rest holds
        assert elapsed < 15.0
    assert ends_tracked(exporter) is admitted
    if mode == "refuse":
        assert exporter.status_requests == []
    else:
        the_handshake(exporter)


def many_small_values(pattern):
    """A JSON array of one small value repeated to fill 1 MiB: it decodes to many times
    its size."""
    count = ((1 << 20) - 1) // len(pattern)
    body = ("[" + pattern * (count - 1) + pattern[:-1] + "]").encode()
    assert len(body) <= 1 << 20
    return body


MEMORY = [
    # (id, reply body, memory_limit, admitted)
    ("nested-arrays-32M", many_small_values("[[0]],"), "32M", False),
    ("objects-32M", many_small_values('{"":{}},'), "32M", False),
    ("empty-arrays-8M", many_small_values("[],"), "8M", False),
    ("nested-arrays-128M", many_small_values("[[0]],"), "128M", False),
    ("admit-8M", padded(5000), "8M", True),
    ("admit-1MiB-string-8M", padded(1 << 20), "8M", True),
]


@pytest.mark.parametrize("sapi", SAPIS)
@pytest.mark.parametrize("body, limit, admitted", [m[1:] for m in MEMORY], ids=[m[0] for m in MEMORY])
def test_reply_that_would_exhaust_memory_is_not_decoded(exporter, tmp_path, sapi, body, limit, admitted):
    skip_under_valgrind(NO_MEMORY_LIMIT)
    exporter.set_reply(body)
    run_settings = settings(exporter)
    run_settings["memory_limit"] = limit
    out = one_request(sapi, tmp_path, run_settings)
    assert out == APP_OUTPUT
    the_handshake(exporter)
    assert ends_tracked(exporter) is admitted


def test_exporter_faults_under_valgrind(exporter, tmp_path):
    script = app_script(tmp_path)
    for name, mode, body, partial, admitted in FAULTS:
        exporter.set_reply(body, mode=mode, partial=partial)
        result = run_cli(script, settings=settings(exporter), env={"REQUEST_URI": "/v"}, valgrind=True)
        assert result.returncode == 0, (name, result)
        assert result.stdout == APP_OUTPUT, name
        assert result.valgrind == [], (name, result.valgrind)


def test_exporter_faults_under_valgrind_in_one_server(exporter, tmp_path):
    app_script(tmp_path)
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as server:
        for name, mode, body, partial, admitted in FAULTS:
            exporter.set_reply(body, mode=mode, partial=partial)
            assert server.request("/" + name).text == APP_OUTPUT, name
        for body in (b"null", [ADMIT], b"[" * 100000, dict(ADMIT, **{"instance.status": "911"})):
            exporter.set_reply(body)
            assert server.request("/odd").text == APP_OUTPUT
    assert server.valgrind_errors == []
