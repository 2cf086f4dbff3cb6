"""What the request record keeps of the request: headers named like secrets masked in the
payload and in curl spans, request values over 64 KiB cut and marked, every text valid
UTF-8, and a long-running process that gives its memory back after a big request."""

import base64
import hashlib
import json
import urllib.parse

import pytest

import conftest
from conftest import (SANITIZER_ENV, client_extensions, php_server, run_cgi, run_cli, settings,
                      skip_under_valgrind, write_script)
from spans_util import only_payload, spans_of

TEXT_CAP = 64 * 1024
MARKER = "[truncated]"
QUERY_LIMIT = 12799

# ---- secret headers ----------------------------------------------------------------------

# Secret by name (the parameters' rule: pass, pwd, secret, token in any case) or one of
# the four credential headers; every other header keeps its value.
SECRET_HEADERS = {"X-Api-Token": "tok-1", "X-Token": "tok-2", "X-Secret": "sec-3", "X-Password": "pw-4",
                  "X-Db-Pwd": "pw-5", "Authorization": "Bearer auth-6", "Cookie": "c=cookie-7"}
PLAIN_HEADERS = {"X-Custom": "keep me", "Accept-Language": "de, en;q=0.5", "X-Forwarded-Proto": "https"}

# Names are matched without the blanks or tabs a line has before its colon.
PAGE = r"""<?php
header('X-Session-Token: resp-8');
header('X-Served-By: web-1');
header("Set-Cookie\t : sid=resp-13");
$ch = curl_init('http://127.0.0.1:' . $_GET['peer'] . '/peer.php');
curl_setopt($ch, CURLOPT_HTTPHEADER, ['X-Api-Token: out-9', 'X-Client-Secret: out-10',
                                      'Proxy-Authorization: Basic out-11', 'X-Request-Id: r-1']);
curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
echo curl_exec($ch);
// The peer refuses such lines; what the span keeps of them is what counts.
$odd = curl_init('http://127.0.0.1:' . $_GET['peer'] . '/peer.php');
curl_setopt($odd, CURLOPT_HTTPHEADER, ['Authorization : Bearer out-14', "Cookie\t: c=out-15"]);
curl_setopt($odd, CURLOPT_RETURNTRANSFER, true);
curl_exec($odd);
"""

PEER = r"""<?php
header('X-Upstream-Token: peer-12');
header('Set-Cookie  : peer-16');
header('X-Upstream: plain');
echo 'peer';
"""


def test_headers_named_like_secrets_are_masked_in_the_payload_and_in_curl_spans(exporter, tmp_path):
    agent_root, peer_root = tmp_path / "agent", tmp_path / "peer"
    write_script(agent_root, "index.php", PAGE)
    write_script(peer_root, "peer.php", PEER)
    with php_server(peer_root, load_extension=False) as peer, \
            php_server(agent_root, settings={**settings(exporter), **client_extensions("curl")}) as server:
        resp = server.request(f"/index.php?peer={peer.port}", headers={**SECRET_HEADERS, **PLAIN_HEADERS})
        assert (resp.status, resp.body) == (200, b"peer"), (resp, server.output())
        exporter.wait_data(1, timeout=60)
    payload = only_payload(exporter)
    info = payload["apm"]["transaction_info"]
    headers = info["http_headers"]
    assert {k: headers[k] for k in SECRET_HEADERS} == {k: "[masked]" for k in SECRET_HEADERS}
    assert {k: headers[k] for k in PLAIN_HEADERS} == PLAIN_HEADERS
    assert info["http_resp_headers"]["X-Session-Token"] == "[masked]"
    assert info["http_resp_headers"]["X-Served-By"] == "web-1"
    assert info["http_resp_headers"]["Set-Cookie\t "] == "[masked]"
    curl, odd = [s for s in spans_of(payload) if s.get("fn") == "curl_exec"]
    assert curl["erqh"] == {"X-Api-Token": "[masked]", "X-Client-Secret": "[masked]",
                            "Proxy-Authorization": "[masked]", "X-Request-Id": "r-1"}
    assert odd["erqh"] == {"Authorization ": "[masked]", "Cookie\t": "[masked]"}
    assert curl["ersh"]["X-Upstream-Token"] == "[masked]"
    assert curl["ersh"]["X-Upstream"] == "plain\r\n"
    assert curl["ersh"]["Set-Cookie  "] == "[masked]"
    text = json.dumps(payload)
    for secret in ("tok-1", "tok-2", "sec-3", "pw-4", "pw-5", "auth-6", "cookie-7", "resp-8", "out-9", "out-10",
                   "out-11", "peer-12", "resp-13", "out-14", "out-15", "peer-16"):
        assert secret not in text


# ---- caps ---------------------------------------------------------------------------------

def cut(text, cap=TEXT_CAP):
    """What a value over the cap becomes: whole characters up to the marker's room, the marker."""
    raw = text.encode()
    keep = raw[:cap - len(MARKER)].decode("utf-8", "ignore")
    return keep + MARKER


ECHO_POST = "<?php echo strlen($_POST['big']), ' ', md5($_POST['big']), ' ', $_POST['a'];\n"


def test_a_posted_value_far_over_the_cap_is_cut_and_the_page_is_unchanged(exporter, tmp_path):
    write_script(tmp_path, "post.php", ECHO_POST)
    # Far over the cap; under memcheck, whose built-in server cannot parse 7 MiB within the
    # request's time, 1 MiB is still sixteen times the cap.
    big = "x" * ((1 << 20) if conftest.VALGRIND_SUITE else (7 << 20))
    body = urllib.parse.urlencode({"big": big, "a": "1", "password": "p" * 100000})
    with php_server(tmp_path, settings={**settings(exporter), "post_max_size": "16M"}) as server:
        resp = server.request("/post.php", method="POST", body=body,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
        (line,) = exporter.wait_data(1, timeout=60)
    assert resp.text == f"{len(big)} {hashlib.md5(big.encode()).hexdigest()} 1"
    # Megabytes posted: the whole payload line stays under 100 KiB.
    assert len(line) < 100 * 1024
    params = only_payload(exporter)["apm"]["transaction_info"]["http_input_params"]
    assert params == {"big": cut(big), "a": "1", "password": "[masked]"}
    assert len(params["big"].encode()) == TEXT_CAP


def test_every_request_value_is_cut_at_a_character_boundary_and_marked(exporter, tmp_path):
    # Raw UTF-8 in the query: 90,000 bytes, and the cuts fall inside a character.
    euros = "\u20ac" * 30000
    query = "qq=" + euros
    long_name = "n" * 70000
    script = write_script(tmp_path, "page.php", "<?php echo strlen($_GET['qq']), ' ', count($_POST);\n")
    r = run_cgi(script, env={"REQUEST_URI": "/page.php", "QUERY_STRING": query, "REQUEST_METHOD": "POST",
                             "CONTENT_TYPE": "application/x-www-form-urlencoded", "HTTP_X_BIG": "h" * 100000,
                             "HTTP_X_SMALL": "s"},
                stdin=f"{long_name}=v&a=1", settings=settings(exporter))
    assert r.body == f"{len(euros.encode())} 2".encode(), r
    info = only_payload(exporter)["apm"]["transaction_info"]
    assert info["http_input_params"] == {"qq": cut(euros), cut(long_name): "v", "a": "1"}
    assert info["http_headers"]["X-Big"] == cut("h" * 100000)
    assert info["http_headers"]["X-Small"] == "s"
    # The query string's own limit, cut and marked the same way.
    assert info["http_query_str"] == cut(query, QUERY_LIMIT)
    assert len(info["http_query_str"].encode()) <= QUERY_LIMIT


@pytest.mark.parametrize("length", [QUERY_LIMIT, QUERY_LIMIT + 1])
def test_the_query_string_is_kept_whole_up_to_its_limit(exporter, tmp_path, length):
    query = "q=" + "x" * (length - 4) + "&z"
    script = write_script(tmp_path, "page.php", "<?php echo strlen($_SERVER['QUERY_STRING']);\n")
    r = run_cgi(script, env={"REQUEST_URI": "/page.php?" + query, "QUERY_STRING": query},
                settings=settings(exporter))
    assert r.body == str(length).encode(), r
    recorded = only_payload(exporter)["apm"]["transaction_info"]["http_query_str"]
    assert recorded == (query if length <= QUERY_LIMIT else cut(query, QUERY_LIMIT))
    assert len(recorded.encode()) == QUERY_LIMIT


def test_background_arguments_over_the_cap_are_cut_and_marked(exporter, tmp_path):
    script = write_script(tmp_path, "job.php", "<?php echo strlen($argv[1]);\n")
    arg = "\u00e9" * 60000
    r = run_cli(script, args=[arg, "two"], settings=settings(exporter))
    assert r.stdout == str(len(arg.encode())), r
    params = only_payload(exporter)["apm"]["transaction_info"]["bckgrnd_input_params"]
    assert params == {"$argv[0]": str(script), "$argv[1]": cut(arg), "$argv[2]": "two"}


# ---- UTF-8 --------------------------------------------------------------------------------

BAD = b"\xff\xfe"
REPLACED = "\ufffd\ufffd"

UTF8_PAGE = b"""<?php
$pdo = new PDO('sqlite::memory:');
$pdo->query("SELECT 'q\xff\xfe' AS a, '\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80' AS b");
trigger_error("bad \xff\xfe message", E_USER_WARNING);
echo 'ok';
"""


def test_invalid_bytes_become_replacement_characters_and_the_payload_is_strict_utf8(exporter, tmp_path):
    (tmp_path / "page.php").write_bytes(UTF8_PAGE)
    with php_server(tmp_path, settings={**settings(exporter, method_threshold=0), "display_errors": "0",
                                        **client_extensions("pdo_sqlite")}) as server:
        resp = server.request("/page.php?a=%FF%FEx&ok=%C3%A9", headers={"X-Bad": BAD + b"x", "X-Good": "\u00e9".encode()})
        assert resp.text == "ok", (resp, server.output())
        (line,) = exporter.wait_data(1, timeout=60)
    # A strict reader takes the document whole.
    document = base64.b64decode(line[:-1], validate=True).decode("utf-8", "strict")
    payload = json.loads(document)
    info = payload["apm"]["transaction_info"]
    assert info["http_input_params"] == {"a": REPLACED + "x", "ok": "\u00e9"}
    assert info["http_query_str"] == "a=%FF%FEx&ok=%C3%A9"
    # The built-in server hands header bytes over as they came (Latin-1 for the reader).
    assert info["http_headers"]["X-Bad"] == REPLACED + "x"
    assert info["http_headers"]["X-Good"] == "\u00e9"
    spans = spans_of(payload)
    (query,) = [s for s in spans if s.get("fn") == "PDO::query"]
    assert query["qs"] == "SELECT 'q" + REPLACED + "' AS a, '\u00e9\u20ac\U0001F600' AS b"
    messages = [e["str"] for s in spans for e in s.get("ei", [])]
    assert "bad " + REPLACED + " message" in messages
    # Valid UTF-8 is written byte for byte, never escaped.
    assert "\u00e9\u20ac\U0001F600".encode() in document.encode()


# Not UTF-8 in every place a request brings text from, through php-cgi, whose variables
# carry the bytes as they are: the URL's path and query, a header, a span's text.
INVALID_FORMS = [
    ("overlong", b"\xc0\xaf", "\ufffd\ufffd"),
    ("surrogate", b"\xed\xa0\x80", "\ufffd"),
]


@pytest.mark.parametrize("raw,replaced", [c[1:] for c in INVALID_FORMS], ids=[c[0] for c in INVALID_FORMS])
def test_invalid_forms_become_replacement_characters_end_to_end(exporter, tmp_path, raw, replaced):
    script = write_script(tmp_path, "page.php", "<?php trigger_error('bad ' . $_GET['o'] . ' message', "
                                                "E_USER_WARNING); echo strlen($_GET['o']);\n")

    def bytes_text(b):
        return b.decode("utf-8", "surrogateescape")

    query = b"o=" + raw + b"&k=1"
    r = run_cgi(script, env={"REQUEST_URI": bytes_text(b"/p" + raw + b"/page.php?" + query),
                             "QUERY_STRING": bytes_text(query), "HTTP_X_BAD": bytes_text(raw + b"x")},
                settings={**settings(exporter), "display_errors": "0"})
    assert r.body == str(len(raw)).encode(), r
    (line,) = exporter.wait_data(1)
    # A strict reader takes the document whole.
    payload = json.loads(base64.b64decode(line[:-1], validate=True).decode("utf-8", "strict"))
    info = payload["apm"]["transaction_info"]
    assert info["t_name"] == "/p" + replaced + "/page.php"
    assert info["http_query_str"] == "o=" + replaced + "&k=1"
    assert info["http_input_params"] == {"o": replaced, "k": "1"}
    assert info["http_headers"]["X-Bad"] == replaced + "x"
    messages = [e["str"] for s in spans_of(payload) for e in s.get("ei", [])]
    assert messages == ["bad " + replaced + " message"]


# ---- memory -------------------------------------------------------------------------------

PAGES = {
    # A record of several MiB in custom parameters (each value under the cap).
    "big.php": """<?php
$n = (int)$_GET['n'];
for ($i = 0; $i < $n; $i++) { wyr_custom_params("p$i", str_repeat(chr(97 + $i % 26), 60000)); }
echo "big $n";
""",
    # A record of many spans: every call is kept.
    "spans.php": """<?php
function f($i) { return $i; }
$n = (int)$_GET['n'];
for ($i = 0; $i < $n; $i++) { f($i); }
echo "big $n";
""",
    "small.php": "<?php function f() { return 1; } f(); echo 'small';\n",
}


def private_kib(pid):
    """The process's own memory: its anonymous pages (heap, mappings of the allocators).
    Pages of files count as private only while no other process maps them, which the
    tests running beside this one change at any time."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise AssertionError("no Anonymous line in smaps_rollup")


# A worker that served big requests before keeps serving them: the texts' case warms up
# with one, so the C library has raised its threshold for handing big blocks back.
@pytest.mark.parametrize("warm_up, big", [
    (None, "/spans.php?n=100000"),
    ("/big.php?n=120", "/big.php?n=118"),
], ids=["100000 spans", "7 MiB of texts"])
def test_a_long_running_process_gives_the_memory_of_a_big_request_back(exporter, tmp_path, warm_up, big):
    skip_under_valgrind("memcheck's allocator replaces the one whose memory is measured")
    if SANITIZER_ENV:
        pytest.skip("the sanitizer's allocator replaces the one whose memory is measured")
    for name, source in PAGES.items():
        write_script(tmp_path, name, source)
    with php_server(tmp_path, settings={**settings(exporter, method_threshold=0, span_limit=200000),
                                        "memory_limit": "512M"}) as server:
        def small(count):
            for _ in range(count):
                assert server.request("/small.php").text == "small"

        small(20)
        if warm_up:
            assert server.request(warm_up, timeout=60).text.startswith("big")
        small(50)
        before = private_kib(server.proc.pid)
        assert server.request(big, timeout=60).text.startswith("big")
        small(200)
        after = private_kib(server.proc.pid)
        sent = exporter.wait_data(271 + bool(warm_up), timeout=60)
    # The measured request's record was big: over 8 MiB as sent.
    assert len(sent) == 271 + bool(warm_up) and sorted(len(m) for m in sent)[-1 - bool(warm_up)] > 8 << 20
    assert after - before <= 1024, f"private memory grew by {after - before} KiB after one big request"
