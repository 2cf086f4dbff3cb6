"""Outgoing HTTP calls through Debian's curl extension, against a local HTTP server:
spans of single and multi transfers (URL, status, time, headers), failures, redirects,
secrets in URLs and headers, and the trace headers the called service receives."""

import json

import pytest

from conftest import (DEFAULT_LICENSE_KEY, FakeExporter, client_extensions, php_server, require_engine, run_cli,
                      settings, skip_under_valgrind, write_script)
from servers_http import echoed, http_server, late_headers_server, raw_server, refused_url  # noqa: F401  (fixtures)
from spans_util import check_tree, only_payload, spans_of

TAG = DEFAULT_LICENSE_KEY[-12:]


def with_curl(exporter=None, **more):
    """The agent's settings for a run, with the curl extension loaded."""
    out = settings(exporter, **more) if exporter is not None else {}
    out.update(client_extensions("curl"))
    return out


def run_curl(tmp_path, exporter, source, base, load_extension=True, more_args=(), **more):
    script = write_script(tmp_path, "app.php", source)
    r = run_cli(script, args=[base, *more_args], settings=with_curl(exporter, **more),
                load_extension=load_extension)
    assert r.returncode == 0, r
    return r


def named(spans, name):
    return [s for s in spans if s.get("fn") == name]


def one(spans, name):
    found = named(spans, name)
    assert len(found) == 1, [s.get("fn") for s in spans]
    return found[0]


# ---- single transfers ------------------------------------------------------------------

SINGLE = r"""<?php
$ch = curl_init($argv[1] . '/echo.php?x=1');
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Accept: text/plain', 'Authorization: Bearer s3cr3t-auth', 'X-App:  one']);
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
echo curl_exec($ch);
"""


def test_curl_exec_is_a_span_with_url_status_and_headers(tmp_path, exporter, http_server):
    r = run_curl(tmp_path, exporter, SINGLE, http_server.url(""))
    assert echoed(r.stdout)[1] == "/echo.php?x=1"
    payload = only_payload(exporter)
    spans = spans_of(payload)
    by_id = check_tree(spans)
    span = one(spans, "curl_exec")
    assert span["cn"] == "HTTP" and span["ex"] == 1 and span["pr"] == 1
    assert span["hn"] == http_server.url("/echo.php?x=1")
    assert span["esc"] == 200 and "if" not in span and "ie" not in span
    assert span["st"] <= span["et"]
    assert span["erqh"] == {"Accept": "text/plain", "Authorization": "[masked]", "X-App": "one"}
    ersh = span["ersh"]
    assert ersh["X-Fixture"] == "echo\r\n" and ersh["Content-Type"].startswith("application/json")
    assert ersh["Set-Cookie"] == "[masked]"
    # The set-up calls carry their names; the header callback is set inside curl_init.
    init = one(spans, "curl_init")
    assert by_id[one(spans, "curl_setopt (20079)")["psi"]] is init
    assert one(spans, "curl_setopt (10023)")["psi"] == spans[0]["si"]
    text = json.dumps(payload)
    assert "s3cr3t-auth" not in text and "cookie-secret-1" not in text


FETCH = r"""<?php
$ch = curl_init($argv[2]);
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
curl_setopt($ch, CURLOPT_FOLLOWLOCATION, true);
curl_setopt($ch, CURLOPT_CONNECTTIMEOUT_MS, 2000);
$out = curl_exec($ch);
echo $out === false ? 'failed' : $out;
"""

OUTCOMES = [
    # name, path (None: a port nothing listens on), status, fault, error, final path
    ("ok", "/echo.php", 200, False, False, "/echo.php"),
    ("not found", "/echo.php?status=404", 404, True, False, "/echo.php?status=404"),
    ("server error", "/echo.php?status=503", 503, True, False, "/echo.php?status=503"),
    ("redirect", "/redirect.php?to=/echo.php%3Fstatus%3D201", 201, False, False, "/echo.php?status=201"),
    ("refused", None, None, False, True, None),
]


@pytest.mark.parametrize("path,status,fault,error,final", [c[1:] for c in OUTCOMES],
                         ids=[c[0] for c in OUTCOMES])
def test_curl_exec_outcomes(tmp_path, exporter, http_server, path, status, fault, error, final):
    url = http_server.url(path) if path else refused_url()
    script = write_script(tmp_path, "app.php", FETCH)
    r = run_cli(script, args=[http_server.url(""), url], settings=with_curl(exporter))
    assert r.returncode == 0, r
    span = one(spans_of(only_payload(exporter)), "curl_exec")
    assert span.get("esc") == status
    assert ("if" in span) == fault and ("ie" in span) == error
    assert span["hn"] == (http_server.url(final) if final else url)
    if final:
        # The headers of every response of the transfer, the final one's last: a
        # redirect's Location stays.
        assert span["ersh"]["X-Fixture"] == "echo\r\n"
        assert span["ersh"].get("Location") == ("/echo.php?status=201\r\n" if final != path else None)


def test_recorded_url_has_no_credentials_and_masks_secret_parameters(tmp_path, exporter, http_server):
    url = (f"http://bob:pw-secret-1@127.0.0.1:{http_server.port}/echo.php"
           "?user=bob&password=hunter2&api_token=t0k3n&Client%5FSecret=cs1#frag")
    # In the script, not on its command line (which the transaction records as it is).
    script = write_script(tmp_path, "app.php", FETCH.replace("$argv[2]", repr(url)))
    r = run_cli(script, settings=with_curl(exporter))
    assert r.returncode == 0, r
    assert echoed(r.stdout)[1] == "/echo.php?user=bob&password=hunter2&api_token=t0k3n&Client%5FSecret=cs1"
    payload = only_payload(exporter)
    span = one(spans_of(payload), "curl_exec")
    assert span["hn"] == (f"http://127.0.0.1:{http_server.port}/echo.php"
                          "?user=bob&password=[masked]&api_token=[masked]&Client%5FSecret=[masked]#frag")
    text = json.dumps(payload)
    for secret in ("pw-secret-1", "hunter2", "t0k3n", "cs1"):
        assert secret not in text


@pytest.mark.parametrize("metadata", [0, 1])
def test_headers_are_recorded_only_with_metadata_on(tmp_path, exporter, http_server, metadata):
    source = SINGLE + r"""
$own = curl_init($argv[1] . '/echo.php');
curl_setopt($own, CURLOPT_RETURNTRANSFER, true);
curl_setopt($own, CURLOPT_HEADERFUNCTION, function ($h, $line) { return strlen($line); });
curl_exec($own);
"""
    run_curl(tmp_path, exporter, source, http_server.url(""), capture_httpcall_metadata=metadata)
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    first, own = named(spans, "curl_exec")
    assert ("erqh" in first) == bool(metadata) and ("ersh" in first) == bool(metadata)
    # curl_init sets the agent's header callback (20079 is CURLOPT_HEADERFUNCTION).
    in_init = [s for s in named(spans, "curl_setopt (20079)") if by_id[s["psi"]]["fn"] == "curl_init"]
    assert len(in_init) == (2 if metadata else 0)
    # The application's own header callback replaces the agent's.
    assert "ersh" not in own and own["esc"] == 200


SETUP = r"""<?php
$ch = curl_init();
try { curl_setopt($ch, 'not-an-option', 1); } catch (TypeError $e) {}
curl_setopt_array($ch, [CURLOPT_URL => $argv[1] . '/echo.php', CURLOPT_RETURNTRANSFER => true,
                        CURLOPT_HTTPHEADER => ['X-From-Array: 1', 'Cookie: c=cookie-secret-2']]);
curl_exec($ch);
$bare = curl_init($argv[1] . '/echo.php');
curl_setopt($bare, CURLOPT_RETURNTRANSFER, true);
curl_exec($bare);
curl_reset($bare);
curl_setopt_array($bare, [CURLOPT_URL => $argv[1] . '/echo.php?again=1', CURLOPT_RETURNTRANSFER => true]);
curl_exec($bare);
"""


def test_set_up_calls_and_header_lists_from_option_arrays(tmp_path, exporter, http_server):
    run_curl(tmp_path, exporter, SETUP, http_server.url(""), capture_distributed_trace=1)
    payload = only_payload(exporter)
    spans = spans_of(payload)
    assert one(spans, "curl_setopt")["cn"] == "HTTP"          # option not an integer: no number
    assert all("ex" not in s for s in named(spans, "curl_setopt_array"))
    listed, bare, after_reset = named(spans, "curl_exec")
    # The list that was sent, the trace headers included; a handle without a list of its
    # own has none recorded.
    assert listed["erqh"]["X-From-Array"] == "1" and listed["erqh"]["Cookie"] == "[masked]"
    assert listed["erqh"]["traceparent"] == f"00-{payload['apm']['transaction_info']['trace_id']}-{listed['si']}-01"
    assert "erqh" not in bare and bare["esc"] == 200
    # curl_reset took the agent's header callback along; it is set again.
    assert after_reset["ersh"]["X-Fixture"] == "echo\r\n" and "erqh" not in after_reset
    assert "cookie-secret-2" not in json.dumps(payload)


# ---- multi transfers ----------------------------------------------------------------------

MULTI = r"""<?php
$base = $argv[1];
$paths = ['/echo.php?sleep_ms=300', '/redirect.php?to=/echo.php%3Fstatus%3D202', '/echo.php?status=404'];
$mh = curl_multi_init();
$handles = [];
foreach ($paths as $i => $p) {
    $ch = curl_init($base . $p);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_setopt($ch, CURLOPT_FOLLOWLOCATION, true);
    curl_setopt($ch, CURLOPT_HTTPHEADER, ["X-Transfer: $i"]);
    curl_multi_add_handle($mh, $ch);
    $handles[] = $ch;
}
$calls = 0;
do {
    curl_multi_exec($mh, $running);
    $calls++;
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running > 0);
$seen = [];
foreach ($handles as $ch) {
    $seen[] = echoed(curl_multi_getcontent($ch));
    curl_multi_remove_handle($mh, $ch);
}
curl_multi_close($mh);
echo json_encode(['calls' => $calls, 'seen' => $seen]);
function echoed($body) { return json_decode($body, true); }
"""


def multi_children(spans):
    return [s for s in spans if s.get("fn") == "curl_multi_exec" and s.get("ar") is True]


def multi_calls(spans):
    return [s for s in spans if s.get("fn") == "curl_multi_exec" and "ar" not in s]


def test_multi_transfers_are_reported_once(tmp_path, exporter, http_server):
    r = run_curl(tmp_path, exporter, MULTI, http_server.url(""), capture_distributed_trace=1)
    out = json.loads(r.stdout)
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    # Every call keeps its span, also those that reported nothing.
    assert len(multi_calls(spans)) == out["calls"]
    children = multi_children(spans)
    assert len(children) == 3 and len({c["si"] for c in children}) == 3
    by_url = {c["hn"]: c for c in children}
    slow = by_url[http_server.url("/echo.php?sleep_ms=300")]
    moved = by_url[http_server.url("/echo.php?status=202")]
    missing = by_url[http_server.url("/echo.php?status=404")]
    assert slow["esc"] == 200 and "if" not in slow
    assert moved["esc"] == 202 and moved["ersh"]["Location"] == "/echo.php?status=202\r\n"
    assert missing["esc"] == 404 and missing["if"] == 1
    assert slow["et"] - slow["st"] >= 290
    for c in children:
        assert c["cn"] == "HTTP" and c["ex"] == 1 and "ie" not in c
        assert c["ersh"]["X-Fixture"] == "echo\r\n"
        parent = by_id[c["psi"]]
        assert parent["fn"] == "curl_multi_exec" and "ar" not in parent
    # Each transfer's own header and the span id its traceparent carried.
    for c, seen in zip(sorted(children, key=lambda c: c["erqh"]["X-Transfer"]), out["seen"]):
        received = dict((k.lower(), v) for k, v in seen["headers"])
        assert received["x-transfer"] == c["erqh"]["X-Transfer"]
        assert received["traceparent"].split("-")[2] == c["si"]


FAST_AND_SLOW = r"""<?php
$mh = curl_multi_init();
$fast = curl_init($argv[1] . '/echo.php?stamp=1');
$slow = curl_init($argv[1] . '/echo.php?stamp=1&sleep_ms=1500');
foreach ([$fast, $slow] as $ch) {
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
}
$calls = 0;
do {
    curl_multi_exec($mh, $running);
    $calls++;
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running);
echo json_encode(['calls' => $calls, 'slow' => json_decode(curl_multi_getcontent($slow), true)]);
"""


def test_a_transfer_is_reported_at_its_own_time(tmp_path, exporter, http_server):
    # The first call that sees a transfer's status reports it, ended then and started its
    # total time before: the fast one long before the slow one has even answered.
    r = run_curl(tmp_path, exporter, FAST_AND_SLOW, http_server.url(""))
    out = json.loads(r.stdout)
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    by_url = {c["hn"]: c for c in multi_children(spans)}
    fast = by_url[http_server.url("/echo.php?stamp=1")]
    slow = by_url[http_server.url("/echo.php?stamp=1&sleep_ms=1500")]
    answered = out["slow"]["answered_ms"]
    assert fast["st"] <= fast["et"] < answered <= slow["et"]
    assert slow["et"] - slow["st"] >= 1490
    assert by_id[fast["psi"]] is not by_id[slow["psi"]]
    assert len(multi_calls(spans)) == out["calls"]


REFUSED_AMONG_SLOW = r"""<?php
$mh = curl_multi_init();
$slow = curl_init($argv[1] . '/echo.php?stamp=1&sleep_ms=1500');
$refused = curl_init($argv[2]);
foreach ([$slow, $refused] as $ch) {
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
}
do {
    curl_multi_exec($mh, $running);
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running);
echo curl_multi_getcontent($slow);
"""


def test_a_transfer_without_response_is_placed_at_its_own_time(tmp_path, exporter, http_server):
    # The refused transfer ends at once but is reported only when curl runs no transfer any
    # more, 1.5 s later: its span still covers its own few milliseconds.
    script = write_script(tmp_path, "app.php", REFUSED_AMONG_SLOW)
    r = run_cli(script, args=[http_server.url(""), refused_url()], settings=with_curl(exporter))
    assert r.returncode == 0, r
    answered = json.loads(r.stdout)["answered_ms"]
    spans = spans_of(only_payload(exporter))
    refused, = [c for c in multi_children(spans) if "esc" not in c]
    assert refused["ie"] == 1
    first_call = min(multi_calls(spans), key=lambda s: s["st"])
    assert first_call["st"] <= refused["st"] <= refused["et"] < answered - 1000
    assert refused["et"] - refused["st"] < 500


REMOVED_RUNNING = r"""<?php
$mh = curl_multi_init();
$slow = curl_init($argv[1] . '/echo.php?sleep_ms=800');
$fast = curl_init($argv[1] . '/echo.php');
foreach ([$slow, $fast] as $ch) {
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
}
for ($i = 0; $i < 3; $i++) {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 0.05);
}
curl_multi_remove_handle($mh, $slow);
do {
    curl_multi_exec($mh, $running);
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running);
curl_multi_remove_handle($mh, $fast);
curl_multi_close($mh);
"""


def test_a_transfer_removed_while_running_is_no_failure(tmp_path, exporter, http_server):
    # Taken away after its request went out, before any answer or error: it did not fail,
    # so it is a span without a status and without an error.
    run_curl(tmp_path, exporter, REMOVED_RUNNING, http_server.url(""))
    children = multi_children(spans_of(only_payload(exporter)))
    assert sorted((c["hn"], c.get("esc"), "ie" in c) for c in children) == [
        (http_server.url("/echo.php"), 200, False), (http_server.url("/echo.php?sleep_ms=800"), None, False)]


LATE_THEN_NEXT = r"""<?php
function run_multi($mh, $h) {
    curl_multi_add_handle($mh, $h);
    do {
        curl_multi_exec($mh, $running);
        if ($running) {
            curl_multi_select($mh, 0.05);
        }
    } while ($running);
    curl_multi_remove_handle($mh, $h);
}
$h = curl_init($argv[1] . '/late');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
$mh = curl_multi_init();
run_multi($mh, $h);
curl_setopt($h, CURLOPT_URL, $argv[2] . '/echo.php?next=1');
%s
"""

NEXT_TRANSFERS = [
    # name, what follows the first transfer on the same handle
    ("curl_exec twice",
     "curl_exec($h); curl_setopt($h, CURLOPT_URL, $argv[2] . '/redirect.php'); curl_exec($h);"),
    ("added to the multi handle again", "run_multi($mh, $h);"),
]


@pytest.mark.parametrize("then", [c[1] for c in NEXT_TRANSFERS], ids=[c[0] for c in NEXT_TRANSFERS])
def test_a_span_carries_only_its_own_transfers_response_headers(tmp_path, exporter, http_server,
                                                                 late_headers_server, then):
    # The first transfer is reported at its status line; the rest of its header lines come
    # later and belong to no later transfer of the handle.
    run_curl(tmp_path, exporter, LATE_THEN_NEXT % then, late_headers_server.url(""), more_args=[http_server.url("")])
    spans = spans_of(only_payload(exporter))
    children = multi_children(spans)
    late = children[0]
    assert late["hn"] == late_headers_server.url("/late") and late["esc"] == 200
    assert "X-Late" not in late.get("ersh", {})
    later = children[1:] + named(spans, "curl_exec")
    # Every transfer is reported, also the one added again after its removal.
    assert [s["hn"] for s in later][:1] == [http_server.url("/echo.php?next=1")]
    assert len(later) == (2 if "curl_exec" in then else 1)
    assert len({s["si"] for s in children}) == len(children)
    for span in later:
        assert "X-Late" not in span["ersh"], span["ersh"]
    assert later[0]["ersh"]["X-Fixture"] == "echo\r\n"
    if len(later) == 2:
        # The second curl_exec: the redirect's own headers only.
        assert later[1]["ersh"]["Location"] == "/echo.php\r\n" and "X-Fixture" not in later[1]["ersh"]


MULTI_FATAL = r"""<?php
$mh = curl_multi_init();
$ch = curl_init($argv[1] . '/echo.php');
curl_setopt($ch, CURLOPT_WRITEFUNCTION, function ($ch, $data) { trigger_error('no more', E_USER_ERROR); });
curl_multi_add_handle($mh, $ch);
echo "before\n";
do {
    curl_multi_exec($mh, $running);
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running);
echo "not reached\n";
"""


def test_a_fatal_error_inside_curl_multi_exec_reports_the_transfer_first(tmp_path, exporter, http_server):
    # The body's first bytes end the request with a fatal error inside curl_multi_exec: the
    # transfer, whose status has arrived, is reported before the error takes its course.
    skip_under_valgrind("the fatal error leaves curl's transfer unfreed, also without the agent")
    script = write_script(tmp_path, "app.php", MULTI_FATAL)
    bare = run_cli(script, args=[http_server.url("")], settings=with_curl(), load_extension=False)
    assert "Fatal error" in bare.stdout and "not reached" not in bare.stdout, bare
    r = run_cli(script, args=[http_server.url("")], settings=with_curl(exporter))
    assert (r.returncode, r.stdout, r.stderr) == (bare.returncode, bare.stdout, bare.stderr)
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    child, = multi_children(spans)
    assert child["esc"] == 200 and child["hn"] == http_server.url("/echo.php")
    assert by_id[child["psi"]] in multi_calls(spans)


MULTI_INFO_READ = r"""<?php
$mh = curl_multi_init();
foreach (['/echo.php?sleep_ms=250', '/echo.php', '/nothing-here'] as $p) {
    $ch = curl_init($argv[1] . $p);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
}
$refused = curl_init($argv[2]);
curl_setopt($refused, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($mh, $refused);
do {
    curl_multi_exec($mh, $running);
    while ($info = curl_multi_info_read($mh)) {
        curl_multi_remove_handle($mh, $info['handle']);
    }
    if ($running) {
        curl_multi_select($mh, 0.05);
    }
} while ($running);
"""


@pytest.mark.parametrize("prune", [0, 1])
def test_multi_transfers_removed_as_they_finish(tmp_path, exporter, http_server, prune):
    script = write_script(tmp_path, "app.php", MULTI_INFO_READ)
    r = run_cli(script, args=[http_server.url(""), refused_url()],
                settings=with_curl(exporter, prune_intermediate_spans=prune))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    by_id = check_tree(spans)
    children = multi_children(spans)
    statuses = sorted(c.get("esc", 0) for c in children)
    assert statuses == [0, 200, 200, 404], children
    failed = [c for c in children if "esc" not in c]
    assert failed[0]["ie"] == 1 and "if" not in failed[0]
    for c in children:
        assert by_id[c["psi"]]["fn"] in ("curl_multi_remove_handle", "curl_multi_exec")


SINGLE_MULTI = r"""<?php
function fetch_all($url) {
    $mh = curl_multi_init();
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
    do { curl_multi_exec($mh, $running); curl_multi_select($mh, 0.05); } while ($running);
}
fetch_all($argv[1] . '/echo.php');
"""


def test_a_lone_multi_transfer_survives_pruning(tmp_path, exporter, http_server):
    run_curl(tmp_path, exporter, SINGLE_MULTI, http_server.url(""), prune_intermediate_spans=1)
    children = multi_children(spans_of(only_payload(exporter)))
    assert len(children) == 1 and children[0]["esc"] == 200


# ---- outgoing trace headers ---------------------------------------------------------------

APP_HEADERS = [
    "Accept: text/plain",
    "x-orvekt-id: old-tag",
    "Traceparent: 00-old",
    "X-ORVEKT-ORIGIN: {}",
    "Access-Control-Request-Headers: traceparent",
    "X-Orvekt-Origin-Extra: keep",
    "X-Note: X-Orvekt-Id and traceparent",
]
OURS = {"x-orvekt-id", "traceparent", "x-orvekt-origin"}

TWICE = r"""<?php
$ch = curl_init($argv[1] . '/echo.php');
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
curl_setopt($ch, CURLOPT_HTTPHEADER, json_decode($argv[2], true));
$first = json_decode(curl_exec($ch), true);
$second = json_decode(curl_exec($ch), true);
echo json_encode([$first, $second]);
"""


def received(answer):
    return [(k, v) for k, v in answer["headers"] if k.lower() not in ("host", "accept-encoding")]


def test_trace_headers_replace_only_their_own_names(tmp_path, exporter, http_server):
    script = write_script(tmp_path, "app.php", TWICE)
    args = [http_server.url(""), json.dumps(APP_HEADERS)]
    r = run_cli(script, args=args, settings=with_curl(exporter, capture_distributed_trace=1))
    assert r.returncode == 0, r
    payload = only_payload(exporter)
    trace_id = payload["apm"]["transaction_info"]["trace_id"]
    execs = named(spans_of(payload), "curl_exec")
    plain = run_cli(script, args=args, settings=with_curl(), load_extension=False)
    assert plain.returncode == 0, plain
    expected_app = [(k, v) for k, v in received(json.loads(plain.stdout)[0]) if k.lower() not in OURS]

    for answer, span in zip(json.loads(r.stdout), execs):
        lines = received(answer)
        names = [k.lower() for k, _ in lines]
        # Each trace header once, ahead of the application's lines; a background run
        # sends no origin.
        assert names.count("x-orvekt-id") == 1 and names.count("traceparent") == 1
        assert "x-orvekt-origin" not in names
        assert dict(lines)["X-Orvekt-Id"] == TAG
        assert dict(lines)["traceparent"] == f"00-{trace_id}-{span['si']}-01"
        assert [(k, v) for k, v in lines if k.lower() not in OURS] == expected_app
    assert execs[0]["si"] != execs[1]["si"]


def test_short_key_sends_no_account_tag(tmp_path, exporter, http_server):
    script = write_script(tmp_path, "app.php", TWICE)
    r = run_cli(script, args=[http_server.url(""), "[]"],
                settings=with_curl(exporter, license_key="k" * 11, capture_distributed_trace=1))
    assert r.returncode == 0, r
    names = [k.lower() for k, _ in received(json.loads(r.stdout)[0])]
    assert "traceparent" in names and "x-orvekt-id" not in names


def test_trace_headers_switched_on_later_keep_the_lines_set_before(tmp_path, exporter, http_server):
    source = r"""<?php
$ch = curl_init($argv[1] . '/echo.php');
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Set-Early: 1']);
ini_set('wyr.capture_distributed_trace', '1');
echo curl_exec($ch);
"""
    r = run_curl(tmp_path, exporter, source, http_server.url(""), capture_httpcall_metadata=0)
    names = [k for k, _ in received(json.loads(r.stdout))]
    assert "X-Set-Early" in names and "traceparent" in names


def test_no_trace_headers_when_off(tmp_path, exporter, http_server):
    script = write_script(tmp_path, "app.php", TWICE)
    r = run_cli(script, args=[http_server.url(""), json.dumps(APP_HEADERS)], settings=with_curl(exporter))
    assert r.returncode == 0, r
    lines = received(json.loads(r.stdout)[0])
    assert [k for k, _ in lines if k.lower() in OURS] == ["x-orvekt-id", "Traceparent", "X-ORVEKT-ORIGIN"]


WEB_APP = r"""<?php
$base = $_GET['base'];
$ch = curl_init($base . '/echo.php');
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
$single = json_decode(curl_exec($ch), true);
$mh = curl_multi_init();
$m = curl_init($base . '/echo.php');
curl_setopt($m, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($mh, $m);
do { curl_multi_exec($mh, $running); curl_multi_select($mh, 0.05); } while ($running);
$multi = json_decode(curl_multi_getcontent($m), true);
echo json_encode([$single, $multi]);
"""

ORIGINS = [
    ("no incoming origin", {}, '{"flow":"app-1;"}'),
    ("trusted flow", {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"u1;"}'}, '{"flow":"u1;app-1;"}'),
    ("untrusted flow", {"X-Orvekt-Id": "wrong-tag-00", "X-Orvekt-Origin": '{"flow":"u1;"}'},
     '{"flow":"app-1;"}'),
    ("reached asynchronously", {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"u1;","async":true}'},
     '{"flow":"app-1;"}'),
    ("flow to escape", {"X-Orvekt-Id": TAG, "X-Orvekt-Origin": '{"flow":"q\\"b\\\\c;"}'},
     '{"flow":"q\\"b\\\\c;app-1;"}'),
]


@pytest.mark.parametrize("incoming,origin", [c[1:] for c in ORIGINS], ids=[c[0] for c in ORIGINS])
def test_web_requests_send_their_origin(tmp_path, exporter, http_server, incoming, origin):
    write_script(tmp_path, "app.php", WEB_APP)
    with php_server(tmp_path, settings=with_curl(exporter, capture_distributed_trace=1)) as app:
        resp = app.request(f"/app.php?base={http_server.url('')}", headers=incoming)
    assert resp.status == 200, resp
    single, multi = json.loads(resp.text)
    single_h, multi_h = dict(received(single)), dict(received(multi))
    assert single_h["X-Orvekt-Origin"] == origin
    assert multi_h["X-Orvekt-Origin"] == '{"flow":"app-1;","async":true}'
    assert single_h["X-Orvekt-Id"] == TAG == multi_h["X-Orvekt-Id"]
    spans = spans_of(only_payload(exporter))
    assert single_h["traceparent"].split("-")[2] == one(spans, "curl_exec")["si"]
    assert multi_h["traceparent"].split("-")[2] == multi_children(spans)[0]["si"]


# ---- the agent's copy of a handle's header list ---------------------------------------------

FOLLOW = r"""<?php
$base = $argv[1];
function fetch($ch) { return json_decode(curl_exec($ch), true)['headers']; }
function prepare($ch, $base) {
    curl_setopt($ch, CURLOPT_URL, $base . '/echo.php');
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
}
$out = [];
$ch = curl_init(); prepare($ch, $base);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['Authorization: Bearer for-host-a', 'X-Keep: 1']);
$out['set'] = fetch($ch);
curl_setopt($ch, CURLOPT_HTTPHEADER, []);
$out['cleared'] = fetch($ch);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Before-Reset: 1']);
curl_reset($ch); prepare($ch, $base);
$out['reset'] = fetch($ch);
curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['X-Copied: 1'], CURLOPT_TIMEOUT => 5]);
$copy = curl_copy_handle($ch);
$out['copy'] = fetch($copy);
try { curl_setopt($ch, CURLOPT_HTTPHEADER, new ArrayIterator(['X-Refused: 1'])); } catch (TypeError $e) {}
$out['refused'] = fetch($ch);
curl_setopt_array($ch, [CURLOPT_HTTPHEADER => []]);
$out['array cleared'] = fetch($ch);
// curl_setopt_array applies its options in order and stops at the first one refused.
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Old: 1']);
curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['X-New: 2'], CURLOPT_SSLVERSION => 100]);
$out['array refused after the list'] = fetch($ch);
curl_setopt_array($ch, [CURLOPT_TIMEOUT => 5, CURLOPT_HTTPHEADER => ['X-Middle: 3'], CURLOPT_SSLVERSION => 100]);
$out['array refused after a list inside'] = fetch($ch);
curl_setopt_array($ch, [CURLOPT_SSLVERSION => 100, CURLOPT_HTTPHEADER => ['X-Not-Taken: 4']]);
$out['array refused before the list'] = fetch($ch);
try { @curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['X-Before-Key: 5'], 'no option' => 1]); } catch (Throwable $e) {}
$out['array key refused after the list'] = fetch($ch);
// Calls left unrecorded (here by switching internal calls off; also past the span limit)
// still move the copy: a recorded curl_exec sends it again.
$gone = curl_init(); curl_setopt($gone, CURLOPT_HTTPHEADER, ['Authorization: for-another-host']); unset($gone);
ini_set('wyr.track_zend_execute_internal', '0');
$other = curl_init(); prepare($other, $base);
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Unrecorded: 6']);
$out['unrecorded list'] = fetch($ch);
curl_setopt_array($ch, [CURLOPT_HTTPHEADER => ['X-Unrecorded-Array: 7'], CURLOPT_SSLVERSION => 100]);
$out['unrecorded array'] = fetch($ch);
ini_set('wyr.track_zend_execute_internal', '1');
$out['handle made unrecorded'] = fetch($other);
$out['recorded again'] = fetch($ch);
$old = curl_init(); curl_setopt($old, CURLOPT_HTTPHEADER, ['X-Old-Handle: 1']); unset($old);
$new = curl_init(); prepare($new, $base);
$out['new handle'] = fetch($new);
echo json_encode($out);
"""


def test_injection_follows_the_applications_header_list(tmp_path, exporter, http_server):
    script = write_script(tmp_path, "app.php", FOLLOW)
    base = http_server.url("")
    traced = run_cli(script, args=[base], settings=with_curl(exporter, capture_distributed_trace=1))
    plain = run_cli(script, args=[base], settings=with_curl(), load_extension=False)
    untracked = run_cli(script, args=[base], settings=with_curl(capture_distributed_trace=1))
    assert traced.returncode == 0 and plain.returncode == 0 and untracked.returncode == 0, (traced, plain)
    traced_out, plain_out = json.loads(traced.stdout), json.loads(plain.stdout)
    # Without tracking nothing is added and nothing changes.
    assert json.loads(untracked.stdout) == plain_out
    assert list(traced_out) == ["set", "cleared", "reset", "copy", "refused", "array cleared",
                                "array refused after the list", "array refused after a list inside",
                                "array refused before the list", "array key refused after the list",
                                "unrecorded list", "unrecorded array", "handle made unrecorded", "recorded again",
                                "new handle"]
    for step, lines in traced_out.items():
        names = [k.lower() for k, _ in lines]
        if not step.startswith("unrecorded"):
            assert names.count("traceparent") == 1 and names.count("x-orvekt-id") == 1, step
        app_lines = [(k, v) for k, v in lines if k.lower() not in OURS]
        assert app_lines == [tuple(x) for x in plain_out[step]], step
    assert ("X-Copied", "1") in [tuple(x) for x in plain_out["copy"]]
    assert ("X-New", "2") in [tuple(x) for x in plain_out["array refused after the list"]]
    assert ("X-Middle", "3") in [tuple(x) for x in plain_out["array refused after a list inside"]]


TAKEN = r"""<?php
%s
$h = curl_init($argv[1] . '/echo.php');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
%s
echo curl_exec($h);
"""

COUNTED = "class Counted { private $n = 0; function __toString(): string { return 'X-Count: ' . ++$this->n; } }"

TAKEN_LISTS = [
    # name, file head, set-up, whether the agent can repeat the list curl took
    ("option as a text", "",
     "curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Old: 1']); curl_setopt($h, '10023', ['X-New: 2']);", True),
    ("option as a float", "",
     "curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Old: 1']); curl_setopt($h, 10023.0, ['X-New: 2']);", True),
    ("option as a text under strict types", "declare(strict_types=1);",
     "curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Old: 1']);"
     "try { curl_setopt($h, '10023', ['X-New: 2']); } catch (TypeError $e) {}", True),
    ("option keys as texts", "", "curl_setopt_array($h, ['10023' => ['X-New: 2'], '13' => 5]);", True),
    ("element held by reference", "",
     "$list = ['X-Ref: before']; $ref = &$list[0]; curl_setopt($h, CURLOPT_HTTPHEADER, $list);"
     "$ref = 'X-Ref: after';", True),
    ("element held by reference in an option array", "",
     "$list = ['X-Ref: before']; $ref = &$list[0]; curl_setopt_array($h, [CURLOPT_HTTPHEADER => $list]);"
     "$ref = 'X-Ref: after';", True),
    ("element made by user code", COUNTED,
     "curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Plain: 1', new Counted()]);", False),
    ("option array refused before the list", "",
     "curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Old: 1']);"
     "curl_setopt_array($h, [CURLOPT_SSLVERSION => 100, CURLOPT_HTTPHEADER => ['X-Not-Taken: 4'],"
     "                       CURLOPT_TIMEOUT => 5]);", True),
]


def app_lines(answer):
    """The application's own lines that the echo server received."""
    return [(k, v) for k, v in answer["headers"] if k.startswith("X-") and k.lower() not in OURS]


@pytest.mark.parametrize("trace", [0, 1])
@pytest.mark.parametrize("head,setup,repeatable", [c[1:] for c in TAKEN_LISTS], ids=[c[0] for c in TAKEN_LISTS])
def test_the_agent_sends_and_records_the_list_curl_took(tmp_path, exporter, http_server, head, setup, repeatable,
                                                        trace):
    script = write_script(tmp_path, "app.php", TAKEN % (head, setup))
    plain = run_cli(script, args=[http_server.url("")], settings=with_curl(), load_extension=False)
    r = run_cli(script, args=[http_server.url("")], settings=with_curl(exporter, capture_distributed_trace=trace))
    assert plain.returncode == 0 and r.returncode == 0, (plain, r)
    sent = app_lines(json.loads(plain.stdout))
    answer = json.loads(r.stdout)
    assert app_lines(answer) == sent
    names = [k.lower() for k, _ in answer["headers"]]
    # A list the agent cannot make again goes as curl has it, without trace headers.
    assert names.count("traceparent") == (1 if trace and repeatable else 0)
    span = one(spans_of(only_payload(exporter)), "curl_exec")
    if repeatable:
        assert {k: v for k, v in span["erqh"].items() if k.lower() not in OURS} == dict(sent)
    else:
        assert "erqh" not in span


# ---- a handle's whole life: the application's request stays its own --------------------

TRACE_NAMES = (b"x-orvekt-id", b"traceparent", b"x-orvekt-origin")


def trace_named(line):
    """Whether a raw header line is named like a trace header (blanks around the name aside)."""
    name = line.split(b":", 1)[0] if b":" in line else line.split(b";", 1)[0]
    return name.strip(b" \t").lower() in TRACE_NAMES


def three_runs(tmp_path, raw_server, source, **more):
    """The program without the agent, with it and tracing off, with it and tracing on:
    [(result, request heads, record or None)], each run against its own path."""
    script = write_script(tmp_path, "app.php", source)
    out = []
    for run, trace in (("plain", None), ("off", 0), ("on", 1)):
        tag = f"{tmp_path.name}-{run}"
        exporter = FakeExporter() if trace is not None else None
        try:
            r = run_cli(script, args=[raw_server.url(f"/{tag}")], load_extension=exporter is not None,
                        settings=with_curl(exporter, capture_distributed_trace=trace, **more)
                        if exporter else with_curl())
            payload = only_payload(exporter) if exporter else None
        finally:
            if exporter:
                exporter.stop()
        out.append((r, raw_server.heads(tag), payload))
    return out


def check_own_lines_and_trace_sets(runs):
    """The application's output and header lines are the same in all three runs; tracing
    on, a request carries at most one set of the agent's trace headers, whose parent is a
    span of the record, in place of the application's lines of those names. Returns, for
    the run with tracing on, whether each request carried the agent's set."""
    (plain, plain_heads, _), (off, off_heads, _), (on, on_heads, payload) = runs
    for r in (off, on):
        assert (r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout, plain.stderr), (plain, r)
    assert off_heads == plain_heads
    trace_id = payload["apm"]["transaction_info"]["trace_id"]
    span_ids = {s["si"] for s in spans_of(payload)}
    ours_id = b"X-Orvekt-Id: " + TAG.encode()
    ours_parent = f"traceparent: 00-{trace_id}-".encode()
    assert len(on_heads) == len(plain_heads)
    traced = []
    for theirs, head in zip(plain_heads, on_heads):
        agent = [line for line in head if line == ours_id or line.startswith(ours_parent)]
        if agent:
            assert len(agent) == 2 and agent[0] == ours_id, head
            # No line continues one of the agent's (a line that starts with a blank folds
            # into the one before it).
            after = head.index(agent[1]) + 1
            assert after == len(head) or not head[after][:1] in (b" ", b"\t"), head
            assert agent[1][len(ours_parent):-3].decode() in span_ids, (head, sorted(span_ids))
            assert [line for line in head if trace_named(line)] == agent, head
            assert [line for line in head if line not in agent] == [line for line in theirs if not trace_named(line)]
        else:
            assert head == theirs
        traced.append(bool(agent))
    return traced


FETCH_RAW = "function fetch($h, $path) { curl_setopt($h, CURLOPT_URL, $GLOBALS['argv'][1] . $path);" \
            " curl_setopt($h, CURLOPT_RETURNTRANSFER, true); return curl_exec($h); }\n"
DESTRUCTS = ("class Held { public $n; function __construct($n) { $this->n = $n; }"
             " function __destruct() { echo \"released $this->n\\n\"; } }\n")

LIVES = [
    # name, program (after FETCH_RAW and DESTRUCTS), whether each request carries the trace set,
    # the engine it needs (curl handles are objects, and can be cloned, from PHP 8)
    ("clone of a handle with a list", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, ['X-App: 1', 'Expect:', 'Accept: text/plain']);
fetch($h, '/a');
$c = clone $h;
fetch($c, '/b');
""", [True, True], 80000),
    ("clone taking a dead handle's number", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, ['X-Mine: 1']);
$old = curl_init();
curl_setopt($old, CURLOPT_HTTPHEADER, ['Authorization: Bearer for-another-host']);
unset($old);
$c = clone $h;
fetch($c, '/a');
$bare = curl_init();
$old = curl_init();
curl_setopt($old, CURLOPT_HTTPHEADER, ['Authorization: Bearer for-another-host']);
unset($old);
$copy = curl_copy_handle($bare);
fetch($copy, '/b');
""", [True, True], 80000),
    ("options array with the list first and a bad key", r"""
$h = curl_init();
try { curl_setopt_array($h, [CURLOPT_HTTPHEADER => ['X-A: 1'], 'bogus' => 1]); }
catch (ValueError $e) { echo $e->getTraceAsString(), "\n"; var_export($e->getTrace()[0]['args'][1]); echo "\n"; }
class Seen { function __toString(): string {
    foreach (debug_backtrace() as $f) { if ($f['function'] === 'curl_setopt_array') { echo json_encode($f['args'][1]), "\n"; } }
    return 'X-Made: 1'; } }
set_error_handler(function ($no, $text) { echo json_encode(debug_backtrace()[1]['args'][1] ?? null), "\n"; return true; });
curl_setopt_array($h, [CURLOPT_HTTPHEADER => ['X-B: 2', [1]], CURLOPT_TIMEOUT => 5]);
curl_setopt_array($h, [CURLOPT_HTTPHEADER => ['X-C: 3', new Seen()], CURLOPT_TIMEOUT => 5]);
fetch($h, '/a');
""", [False], 0),
    ("reset of a handle whose header callback holds an object", r"""
$h = curl_init();
$held = new Held('by the header callback');
curl_setopt($h, CURLOPT_HEADERFUNCTION, function ($ch, $line) use ($held) { return strlen($line); });
unset($held);
fetch($h, '/a');
echo "reset\n";
curl_reset($h);
echo "again\n";
fetch($h, '/b');
unset($h);
echo "done\n";
""", [True, True], 0),
    ("reset refused from a callback", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, ['X-App: 1']);
curl_setopt($h, CURLOPT_URL, $argv[1] . '/a');
curl_setopt($h, CURLOPT_WRITEFUNCTION, function ($ch, $data) {
    try { @curl_reset($ch); } catch (Error $e) { echo get_class($e), "\n"; }
    return strlen($data);
});
curl_exec($h);
fetch($h, '/b');
""", [True, True], 0),
    ("reused past the span limit and with tracing switched off", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, ['X-App: 1', 'traceparent: the-applications-own']);
fetch($h, '/a');
ini_set('wyr.span_limit', '1');
fetch($h, '/b');
ini_set('wyr.span_limit', '10000');
fetch($h, '/c');
ini_set('wyr.capture_distributed_trace', '0');
fetch($h, '/d');
$mh = curl_multi_init();
curl_multi_add_handle($mh, $h);
do { curl_multi_exec($mh, $running); if ($running) { curl_multi_select($mh, 0.05); } } while ($running);
curl_multi_remove_handle($mh, $h);
ini_set('wyr.capture_distributed_trace', '1');
ini_set('wyr.span_limit', '1');
curl_multi_add_handle($mh, $h);
do { curl_multi_exec($mh, $running); if ($running) { curl_multi_select($mh, 0.05); } } while ($running);
""", [True, False, True, False, False, False], 0),
    ("elements holding several lines", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, ["traceparent: app\r\nX-Next: 1", "X-A: 1\r\ntraceparent: app",
    " traceparent: folded", "TRACEPARENT: z\r\nX-Empty:\r\nX-B: 2", "X-Orvekt-Id: mine\r\nX-Last: 2", "X-Semi;"]);
fetch($h, '/a');
""", [True], 0),
    ("a first line that continues the one before it", r"""
$h = curl_init();
curl_setopt($h, CURLOPT_HTTPHEADER, [' X-Lead: folded into Accept', 'traceparent: app', 'X-B: 2']);
fetch($h, '/a');
curl_setopt($h, CURLOPT_HTTPHEADER, [' X-Lead: folded', "X-B: 2\r\n"]);
fetch($h, '/b');
""", [True, False], 0),
]


@pytest.mark.parametrize("source,traced,engine", [c[1:] for c in LIVES], ids=[c[0] for c in LIVES])
def test_the_application_sends_what_it_asked_for_through_a_handles_life(tmp_path, raw_server, source, traced, engine):
    require_engine(engine, "a curl handle that is an object")
    runs = three_runs(tmp_path, raw_server, "<?php\n" + FETCH_RAW + DESTRUCTS + source)
    assert check_own_lines_and_trace_sets(runs) == traced


def test_a_line_curl_does_not_send_is_not_recorded(tmp_path, exporter, raw_server):
    source = r"""<?php
$h = curl_init($argv[1] . '/a');
curl_setopt($h, CURLOPT_HTTPHEADER, ['X-A: 1', ['x'], 'X-Gone:', 'no colon', 'X-Empty;',
    "X-Two: 2\r\nAuthorization: Bearer s3cr3t-second-line"]);
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
@curl_exec($h);
"""
    run_curl(tmp_path, exporter, source, raw_server.url(f"/{tmp_path.name}"))
    payload = only_payload(exporter)
    span = one(spans_of(payload), "curl_exec")
    assert span["erqh"] == {"X-A": "1", "X-Empty": "", "X-Two": "2", "Authorization": "[masked]"}
    assert "s3cr3t" not in json.dumps(payload)


REMOVED_BEFORE_ANSWER = r"""<?php
$mh = curl_multi_init();
$slow = curl_init($argv[1] . '/slow?sleep_ms=3000');
curl_setopt($slow, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($mh, $slow);
// Until the request has gone out, as a client that gives up after its own timeout.
for ($i = 0; $i < 400 && curl_getinfo($slow, CURLINFO_REQUEST_SIZE) == 0; $i++) {
    curl_multi_exec($mh, $running);
    curl_multi_select($mh, 0.01);
}
curl_multi_remove_handle($mh, $slow);
$late = curl_init($argv[1] . '/late');
curl_setopt($late, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($mh, $late);
ini_set('wyr.span_limit', '1');
do { curl_multi_exec($mh, $running); if ($running) { curl_multi_select($mh, 0.05); } } while ($running);
"""


@pytest.mark.parametrize("trace", [0, 1])
def test_every_transfer_whose_request_went_out_is_a_span(tmp_path, exporter, raw_server, trace):
    # One taken away before its answer, one whose answer comes after the span limit was
    # reached: both are spans, neither an error, and the traceparent each carried names it.
    tag = tmp_path.name
    run_curl(tmp_path, exporter, REMOVED_BEFORE_ANSWER, raw_server.url(f"/{tag}"), capture_distributed_trace=trace)
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    children = {c["hn"].rsplit("/", 1)[1]: c for c in multi_children(spans)}
    assert sorted(children) == ["late", "slow?sleep_ms=3000"]
    slow, late = children["slow?sleep_ms=3000"], children["late"]
    assert "esc" not in slow and "ie" not in slow and "if" not in slow
    assert late["esc"] == 200
    if trace:
        sent = [line for head in raw_server.heads(tag) for line in head if line.startswith(b"traceparent: ")]
        assert sorted(line.split(b"-")[2].decode() for line in sent) == sorted([slow["si"], late["si"]])


THROWN_OUT_OF_THE_MULTI_CALL = r"""<?php
$mh = curl_multi_init();
$h = curl_init($argv[1] . '/first');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_setopt($h, CURLOPT_HEADERFUNCTION, function ($ch, $line) { throw new RuntimeException('stop'); });
curl_multi_add_handle($mh, $h);
try {
    do { curl_multi_exec($mh, $running); if ($running) { curl_multi_select($mh, 0.05); } } while ($running);
} catch (RuntimeException $e) {
    echo "stopped\n";
}
curl_setopt($h, CURLOPT_URL, $argv[1] . '/second');
var_dump(curl_exec($h));
"""


def test_a_transfer_stopped_by_its_callback_keeps_its_own_span(tmp_path, exporter, raw_server):
    # The callback's exception leaves curl_multi_exec; the handle is then pointed elsewhere
    # and run again (curl refuses: it is still in the multi handle): the first transfer's
    # span is its own, and the traceparent it carried names it.
    tag = tmp_path.name
    r = run_curl(tmp_path, exporter, THROWN_OUT_OF_THE_MULTI_CALL, raw_server.url(f"/{tag}"),
                 capture_distributed_trace=1)
    assert "stopped\n" in r.stdout, r
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    child, = multi_children(spans)
    assert child["hn"] == raw_server.url(f"/{tag}/first")
    sent = [line for head in raw_server.heads(tag) for line in head if line.startswith(b"traceparent: ")]
    assert [line.split(b"-")[2].decode() for line in sent] == [child["si"]]


ZERO_TIME_BESIDE_SLOW = r"""<?php
$mh = curl_multi_init();
$slow = curl_init($argv[1] . '/echo.php?sleep_ms=1200');
$odd = curl_init('foo://x/y');
foreach ([$slow, $odd] as $ch) {
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    curl_multi_add_handle($mh, $ch);
}
usleep(300000);
do { curl_multi_exec($mh, $running); if ($running) { curl_multi_select($mh, 0.05); } } while ($running);
"""


def test_a_transfer_that_took_no_time_is_placed_where_curl_began_it(tmp_path, exporter, http_server):
    # An unsupported scheme fails at once, with a total time of 0 (newer curl: a few
    # microseconds, rounded up to 1 ms): it is placed
    # at the start of the first curl_multi_exec, not when it is reported 1.2 s later.
    run_curl(tmp_path, exporter, ZERO_TIME_BESIDE_SLOW, http_server.url(""))
    spans = spans_of(only_payload(exporter))
    odd, = [c for c in multi_children(spans) if c["hn"].startswith("foo:")]
    first_call = min(multi_calls(spans), key=lambda s: s["st"])
    assert odd["ie"] == 1 and odd["st"] == first_call["st"] and odd["et"] - odd["st"] <= 1


NEW_MULTI_AFTER_A_DROPPED_ONE = r"""<?php
$h = curl_init($argv[2]);
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
$first = curl_multi_init();
curl_multi_add_handle($first, $h);
curl_multi_exec($first, $running);
unset($first);
usleep(400000);
$second = curl_multi_init();
curl_multi_add_handle($second, $h);
do { curl_multi_exec($second, $running); if ($running) { curl_multi_select($second, 0.05); } } while ($running);
"""


def test_a_handle_moved_to_a_new_multi_handle_is_placed_at_its_new_start(tmp_path, exporter, http_server):
    # The first multi handle began the transfer and was dropped without removing it; the
    # second one runs it again 0.4 s later: its span starts there.
    script = write_script(tmp_path, "app.php", NEW_MULTI_AFTER_A_DROPPED_ONE)
    r = run_cli(script, args=[http_server.url(""), refused_url()], settings=with_curl(exporter))
    assert r.returncode == 0, r
    spans = spans_of(only_payload(exporter))
    calls = sorted(multi_calls(spans), key=lambda s: s["st"])
    last = [c for c in multi_children(spans) if c["psi"] in {s["si"] for s in calls[1:]}]
    assert last and all(c["st"] >= calls[1]["st"] >= calls[0]["st"] + 390 for c in last)


# ---- memory ----------------------------------------------------------------------------------


def test_valgrind_clean_over_single_multi_and_trace_headers(tmp_path, exporter, http_server):
    write_script(tmp_path, "single.php", SINGLE)
    write_script(tmp_path, "multi.php", MULTI)
    write_script(tmp_path, "follow.php", FOLLOW)
    copied = dict((c[0], c[2]) for c in TAKEN_LISTS)
    write_script(tmp_path, "taken.php", TAKEN % (COUNTED, copied["element held by reference"] +
                                                 copied["element made by user code"]))
    script = write_script(tmp_path, "app.php", "<?php include 'single.php'; include 'multi.php';"
                          " include 'follow.php'; include 'taken.php';\n")
    r = run_cli(script, args=[http_server.url("")], valgrind=True, cwd=tmp_path,
                settings=with_curl(exporter, capture_distributed_trace=1, prune_intermediate_spans=1))
    assert r.returncode == 0, r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    spans = spans_of(only_payload(exporter))
    assert len(multi_children(spans)) == 3 and named(spans, "curl_exec")[0]["esc"] == 200
