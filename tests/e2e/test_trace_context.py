"""Incoming trace context: "traceparent", the account tag "X-Orvekt-Id" and the caller's
"X-Orvekt-Origin", as the payload, the root span and wyr_trace_id() see them."""

import json
import re

import pytest

from conftest import DEFAULT_LICENSE_KEY, php_server, require_engine, run_cgi, run_cli, settings, write_script

TRACE = "0af7651916cd43dd8448eb211c80319c"
PARENT = "b7ad6b7169203331"
VALID = f"00-{TRACE}-{PARENT}-01"
TAG = DEFAULT_LICENSE_KEY[-12:]
HEX32 = re.compile(r"^[0-9a-f]{32}$")

SCRIPT = "<?php echo wyr_trace_id();"


def cut(text, cap=64 * 1024, marker="[truncated]"):
    """A request value over the cap: whole characters up to the marker's room, the marker."""
    return text.encode()[:cap - len(marker)].decode("utf-8", "ignore") + marker


def payloads(exporter, count):
    exporter.wait_data(count)
    found = exporter.payloads()
    assert len(found) == count, exporter.data_messages
    return [p["apm"] for p in found]


def root_span(apm):
    return apm["method_info"]["span_info"][0]


def assert_continues(apm, printed, trace=TRACE, parent=PARENT):
    assert printed == trace
    assert apm["transaction_info"]["trace_id"] == trace
    assert root_span(apm)["psi"] == parent


def assert_new_trace(apm, printed, not_this=TRACE):
    assert HEX32.match(printed), printed
    assert printed != not_this
    assert apm["transaction_info"]["trace_id"] == printed
    assert "psi" not in root_span(apm)


# ---- traceparent over the built-in server (header names arrive as the client wrote them) ----

NEW = None

TRACEPARENTS = [
    ("valid", [("traceparent", VALID)], TRACE),
    ("capitalised name", [("Traceparent", VALID)], TRACE),
    ("upper-case name", [("TRACEPARENT", VALID)], TRACE),
    ("other version and flags", [("traceparent", f"cc-{TRACE}-{PARENT}-00")], TRACE),
    # Only ff is forbidden: a version with one f is any other version.
    ("version fc", [("traceparent", f"fc-{TRACE}-{PARENT}-01")], TRACE),
    ("version 0f", [("traceparent", f"0f-{TRACE}-{PARENT}-01")], TRACE),
    ("54 characters", [("traceparent", VALID[:-1])], NEW),
    ("56 characters", [("traceparent", VALID + "1")], NEW),
    ("upper-case hex trace id", [("traceparent", f"00-{TRACE.upper()}-{PARENT}-01")], NEW),
    ("all-zero trace id", [("traceparent", f"00-{'0' * 32}-{PARENT}-01")], NEW),
    ("all-zero parent id", [("traceparent", f"00-{TRACE}-{'0' * 16}-01")], NEW),
    ("non-hex in trace id", [("traceparent", f"00-{TRACE[:-1]}g-{PARENT}-01")], NEW),
    ("non-hex in parent id", [("traceparent", f"00-{TRACE}-{PARENT[:-1]}x-01")], NEW),
    ("non-hex version", [("traceparent", f"zz-{TRACE}-{PARENT}-01")], NEW),
    ("forbidden version ff", [("traceparent", f"ff-{TRACE}-{PARENT}-01")], NEW),
    ("forbidden version FF", [("traceparent", f"FF-{TRACE}-{PARENT}-01")], NEW),
    ("non-hex flags", [("traceparent", f"00-{TRACE}-{PARENT}-0q")], NEW),
    ("dashes moved", [("traceparent", f"00_{TRACE}-{PARENT}-01")], NEW),
    ("55 blanks", [("traceparent", "x" * 55)], NEW),
    ("absent", [], NEW),
]


@pytest.mark.parametrize("headers,expect", [c[1:] for c in TRACEPARENTS], ids=[c[0] for c in TRACEPARENTS])
def test_traceparent_over_builtin_server(tmp_path, exporter, headers, expect):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter)) as server:
        body = server.request("/t.php", headers=dict(headers)).text
    apm = payloads(exporter, 1)[0]
    if expect is NEW:
        assert_new_trace(apm, body)
    else:
        assert_continues(apm, body, trace=expect)


@pytest.mark.parametrize("header_env,expect", [
    ({"HTTP_TRACEPARENT": VALID}, TRACE),
    ({"HTTP_TRACEPARENT": VALID[:-1]}, NEW),
    ({}, NEW),
])
def test_traceparent_over_cgi(tmp_path, exporter, header_env, expect):
    script = write_script(tmp_path, "t.php", SCRIPT)
    r = run_cgi(script, env={"REQUEST_URI": "/t.php", **header_env}, settings=settings(exporter))
    apm = payloads(exporter, 1)[0]
    body = r.body.decode()
    if expect is NEW:
        assert_new_trace(apm, body)
    else:
        assert_continues(apm, body)


def test_each_request_of_a_server_gets_its_own_context(tmp_path, exporter):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter)) as server:
        first = server.request("/t.php", headers={"traceparent": VALID}).text
        second = server.request("/t.php").text
        third = server.request("/t.php").text
    apms = payloads(exporter, 3)
    assert_continues(apms[0], first)
    assert_new_trace(apms[1], second)
    assert_new_trace(apms[2], third, not_this=second)


def test_background_run_always_starts_a_new_trace(tmp_path, exporter):
    script = write_script(tmp_path, "bg.php", SCRIPT)
    env = {"HTTP_TRACEPARENT": VALID, "HTTP_X_ORVEKT_ID": TAG,
           "HTTP_X_ORVEKT_ORIGIN": '{"flow":"app-0;","async":true}'}
    r = run_cli(script, settings=settings(exporter, capture_clirequest=1), env=env)
    apm = payloads(exporter, 1)[0]
    assert apm["transaction_info"]["transaction_type"] == 0
    assert_new_trace(apm, r.stdout)
    assert apm["transaction_info"]["origin"] == {"async": False}


def test_untracked_request_has_no_trace_id(tmp_path, exporter):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter)) as server:
        tracked = server.request("/t.php", headers={"traceparent": VALID}).text
        exporter.set_reply({"instance.id": "inst-1", "instance.status": 0})
        untracked = server.request("/t.php", headers={"traceparent": VALID}).text
    assert tracked == TRACE
    assert untracked == ""


# ---- the origin trust table ---------------------------------------------------------------------

ORIGIN = '{"flow":"app-0;app-7;","async":true}'
LONG_FLOW = "app-\u00e9;" * 10000  # 70,000 bytes, the cut inside a character
BOTH = {"async": True, "flow": "app-0;app-7;"}
NONE = {"async": False}

ORIGINS = [
    ("trusted", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": ORIGIN}, BOTH),
    ("lower-case names", DEFAULT_LICENSE_KEY, {"x-orvekt-id": TAG, "x-orvekt-origin": ORIGIN}, BOTH),
    ("upper-case names", DEFAULT_LICENSE_KEY, {"X-ORVEKT-ID": TAG, "X-ORVEKT-ORIGIN": ORIGIN}, BOTH),
    ("wrong id", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": "abc12345678x", "X-Orvekt-Origin": ORIGIN}, NONE),
    ("id with one more character", DEFAULT_LICENSE_KEY,
     {"X-Orvekt-Id": "9" + TAG, "X-Orvekt-Origin": ORIGIN}, NONE),
    ("id in other case", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG.upper(), "X-Orvekt-Origin": ORIGIN}, NONE),
    ("no id", DEFAULT_LICENSE_KEY, {"X-Orvekt-Origin": ORIGIN}, NONE),
    ("key of 11 characters", "shortkey123", {"X-Orvekt-Id": "shortkey123", "X-Orvekt-Origin": ORIGIN}, NONE),
    ("key of 12 characters", "exactly12key", {"X-Orvekt-Id": "exactly12key", "X-Orvekt-Origin": ORIGIN}, BOTH),
    ("flow only", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"a;"}'},
     {"async": False, "flow": "a;"}),
    ("async only", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"async":true}'},
     {"async": True}),
    ("numeric flow", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":5,"async":true}'},
     {"async": True}),
    ("empty flow", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"","async":true}'},
     {"async": True}),
    ("async as a string", DEFAULT_LICENSE_KEY,
     {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"a;","async":"true"}'}, {"async": False, "flow": "a;"}),
    ("async as 1", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"async":1}'}, NONE),
    ("array", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '["a;",true]'}, NONE),
    ("bare string", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '"a;"'}, NONE),
    ("not JSON", DEFAULT_LICENSE_KEY, {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":'}, NONE),
    ("quotes and backslashes", DEFAULT_LICENSE_KEY,
     {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": json.dumps({"flow": 'a"b\\c;'})}, {"async": False, "flow": 'a"b\\c;'}),
    # A flow over the cap of a request value is cut and marked, as its header is.
    ("flow of 70 KB", DEFAULT_LICENSE_KEY,
     {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": json.dumps({"flow": LONG_FLOW}, ensure_ascii=False).encode()},
     {"async": False, "flow": cut(LONG_FLOW)}),
]


@pytest.mark.parametrize("key,headers,origin", [c[1:] for c in ORIGINS], ids=[c[0] for c in ORIGINS])
def test_origin_trust(tmp_path, exporter, key, headers, origin):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter, license_key=key)) as server:
        server.request("/t.php", headers=headers)
    apm = payloads(exporter, 1)[0]
    assert apm["transaction_info"]["origin"] == origin


# The longest flow an environment variable can bring (128 KiB with its name).
HUGE_FLOW = "app-12345;" * 12000


@pytest.mark.parametrize("origin,expect", [
    (ORIGIN, BOTH),
    (json.dumps({"flow": HUGE_FLOW, "async": True}), {"async": True, "flow": cut(HUGE_FLOW)}),
], ids=["plain", "flow of 120 KB"])
def test_origin_over_cgi(tmp_path, exporter, origin, expect):
    script = write_script(tmp_path, "t.php", SCRIPT)
    env = {"REQUEST_URI": "/t.php", "HTTP_X_ORVEKT_ID": TAG, "HTTP_X_ORVEKT_ORIGIN": origin,
           "HTTP_TRACEPARENT": VALID}
    r = run_cgi(script, env=env, settings=settings(exporter))
    apm = payloads(exporter, 1)[0]
    assert apm["transaction_info"]["origin"] == expect
    assert_continues(apm, r.body.decode())


def test_origin_does_not_outlive_its_request(tmp_path, exporter):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter)) as server:
        server.request("/t.php", headers={"X-Orvekt-Id": TAG, "X-Orvekt-Origin": ORIGIN})
        server.request("/t.php")
    apms = payloads(exporter, 2)
    assert [a["transaction_info"]["origin"] for a in apms] == [BOTH, NONE]


def test_trace_context_under_valgrind(tmp_path, exporter):
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as server:
        first = server.request("/t.php", headers={"traceparent": VALID, "x-orvekt-id": TAG,
                                                  "x-orvekt-origin": ORIGIN}).text
        server.request("/t.php", headers={"X-Orvekt-Id": TAG, "X-Orvekt-Origin": "[1,2"})
        server.request("/t.php", headers={"traceparent": VALID + "0"})
    assert server.valgrind_errors == []
    apms = payloads(exporter, 3)
    assert_continues(apms[0], first)
    assert apms[0]["transaction_info"]["origin"] == BOTH
    assert apms[1]["transaction_info"]["origin"] == NONE
    assert "psi" not in root_span(apms[2])


OTHER = f"00-{'1' * 32}-{'2' * 16}-01"


@pytest.mark.parametrize("valgrind", [False, True])
def test_traceparent_sent_twice_in_different_case_over_builtin_server(tmp_path, exporter, valgrind):
    """The built-in server's own header table goes wrong on such a request; the agent reads
    the server variables instead, where the two values arrive joined: not one valid
    traceparent, so a new trace starts."""
    require_engine(80000, "joining repeated request headers in the built-in server")
    import socket
    write_script(tmp_path, "t.php", SCRIPT)
    with php_server(tmp_path, settings=settings(exporter), valgrind=valgrind) as server:
        raw = (f"GET /t.php HTTP/1.1\r\nHost: 127.0.0.1\r\ntraceparent: {VALID}\r\n"
               f"TraceParent: {OTHER}\r\nConnection: close\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", server.port), timeout=60) as conn:
            conn.sendall(raw)
            response = b""
            while chunk := conn.recv(65536):
                response += chunk
        body = response.partition(b"\r\n\r\n")[2].decode()
        apm = payloads(exporter, 1)[0]
    assert server.valgrind_errors == []
    assert_new_trace(apm, body)
    assert body != OTHER[3:35]
