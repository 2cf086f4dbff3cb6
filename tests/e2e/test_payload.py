"""The transaction record: its framing on the data port, every member of
"application_info" and "transaction_info" in order for a background run and for a web
request, and the masking of secrets."""

import base64
import json
import re

import pytest

from conftest import ADMIT, VALGRIND_SUITE, php_server, run_cgi, run_cli, settings, write_script
from spans_util import check_tree, only_payload, spans_of

BACKGROUND_KEYS = ["t_name", "http_query_str", "s_time", "e_time", "http_method_name", "bytes_in",
                   "bytes_out", "transaction_type", "thread_id", "cputime", "memalloc", "trace_id",
                   "bckgrnd_input_params", "origin"]
WEB_KEYS = ["t_name", "http_host", "http_query_str", "s_time", "e_time", "http_method_name",
            "bytes_in", "bytes_out", "transaction_type", "thread_id", "httpcode", "cputime",
            "memalloc", "trace_id", "http_headers", "http_input_params", "http_resp_headers", "origin"]


def test_one_data_connection_carries_base64_and_one_line_feed(exporter, tmp_path):
    script = write_script(tmp_path, "bg.php", "<?php function f() { return 1; } f();\n")
    r = run_cli(script, settings=settings(exporter, method_threshold=0))
    assert r.returncode == 0, r
    exporter.wait_data(1)
    msgs = exporter.settle(quiet=0.2)
    assert len(msgs) == 1
    line = msgs[0]
    assert re.fullmatch(rb"[A-Za-z0-9+/]+={0,2}\n", line)
    doc = base64.b64decode(line[:-1], validate=True)
    # Compact, members in their order, exactly the five of "apm".
    assert doc.startswith(b'{"apm":{"data":true,"application_info":{"application_type":"PHP",')
    assert not re.search(rb'(":\s|,\s")', doc)
    payload = json.loads(doc)
    assert list(payload) == ["apm"]
    assert list(payload["apm"]) == ["data", "application_info", "transaction_info", "method_info",
                                    "app_parameters"]
    assert list(payload["apm"]["method_info"]) == ["span_info"]
    assert payload["apm"]["app_parameters"] == {}


def test_background_run_members(exporter, tmp_path):
    exporter.set_reply({**ADMIT, "instance.id": "inst-7", "normalised.txn.name": "/norm"})
    script = write_script(tmp_path, "bg.php", "<?php usleep(20000); echo 'ok';\n")
    r = run_cli(script, args=["one", "", "two words"], settings=settings(
        exporter, application_name="Shop/A b", application_group="grp"))
    assert r.stdout == "ok", r
    apm = only_payload(exporter)["apm"]
    assert apm["application_info"] == {"application_type": "PHP", "application_name": "Shop/A b",
                                       "application_group": "grp", "instance_id": "inst-7"}
    assert list(apm["application_info"]) == ["application_type", "application_name",
                                              "application_group", "instance_id"]
    info = apm["transaction_info"]
    keys = list(info)
    assert keys == BACKGROUND_KEYS[:1] + ["normalised_tname"] + BACKGROUND_KEYS[1:]
    assert info["t_name"] == str(script) and info["normalised_tname"] == "/norm"
    assert (info["http_query_str"], info["http_method_name"]) == ("", "")
    assert (info["bytes_in"], info["bytes_out"], info["transaction_type"]) == (0, 0, 0)
    assert re.fullmatch(r"[0-9a-f]{32}", info["trace_id"])
    assert info["thread_id"] > 0 and info["cputime"] >= 0
    # The engine counts its own allocator's memory only: none on the system allocator.
    assert info["memalloc"] > 100000 or VALGRIND_SUITE
    # The empty argument takes no number.
    assert info["bckgrnd_input_params"] == {"$argv[0]": str(script), "$argv[1]": "one",
                                            "$argv[2]": "two words"}
    assert info["origin"] == {"async": False}
    root = spans_of(apm_payload := {"apm": apm})[0]
    assert info["s_time"] <= root["st"] <= root["et"] and info["e_time"] <= root["et"]
    assert info["e_time"] - info["s_time"] >= 20
    check_tree(spans_of(apm_payload))


INDEX = """<?php
header("X-Test: yes");
header("Set-Cookie: sid=topsecret");
http_response_code(201);
header("Content-Length: 5");
function page() { return "hello"; }
echo page();
"""


@pytest.fixture
def web_root(tmp_path):
    write_script(tmp_path, "index.php", INDEX)
    return tmp_path


@pytest.mark.parametrize("valgrind", [False, True])
def test_web_request_members_and_masked_secrets(exporter, web_root, valgrind):
    with php_server(web_root, settings=settings(exporter, method_threshold=0), valgrind=valgrind) as server:
        resp = server.request("/index.php?a=1&password=hunter2&my_Token=t&n[pwd]=x&n[k]=v", headers={
            "Authorization": "Bearer abc", "proxy-authorization": "Basic zz", "Cookie": "c=1",
            "X-Custom": "v"})
        assert (resp.status, resp.body) == (201, b"hello"), resp
        exporter.wait_data(1, timeout=60)
    assert server.valgrind_errors == []
    apm = only_payload(exporter)["apm"]
    info = apm["transaction_info"]
    assert list(info) == WEB_KEYS
    assert info["t_name"] == "/index.php"
    assert info["http_host"] == f"127.0.0.1:{server.port}"
    assert info["http_query_str"] == "a=1&password=[masked]&my_Token=[masked]&n[pwd]=[masked]&n[k]=v"
    assert (info["http_method_name"], info["bytes_in"], info["bytes_out"]) == ("GET", 0, 5)
    assert (info["transaction_type"], info["httpcode"]) == (1, 201)
    headers = info["http_headers"]
    # On the built-in server the names come from the server variables.
    assert list(headers) == ["Host", "Accept-Encoding", "Authorization", "Proxy-Authorization",
                             "Cookie", "X-Custom"]
    assert {k: headers[k] for k in ("Authorization", "Proxy-Authorization", "Cookie", "X-Custom")} == {
        "Authorization": "[masked]", "Proxy-Authorization": "[masked]", "Cookie": "[masked]",
        "X-Custom": "v"}
    params = info["http_input_params"]
    assert params == {"a": "1", "password": "[masked]", "my_Token": "[masked]",
                      "n": {"pwd": "[masked]", "k": "v"}, "c": "[masked]"}
    resp_headers = info["http_resp_headers"]
    assert resp_headers["X-Test"] == "yes" and resp_headers["Set-Cookie"] == "[masked]"
    assert resp_headers["Content-Length"] == "5"
    assert info["origin"] == {"async": False}
    spans = spans_of({"apm": apm})
    assert [s.get("fn") for s in spans] == ["main", "page"]


def _nested(keys, leaf):
    for key in reversed(keys):
        leaf = {key: leaf}
    return leaf


DEEP = ["x%d" % i for i in range(30)]


@pytest.mark.parametrize("query,params", [
    ("n[a][pwd]=leak&n[a][k]=v", {"n": {"a": {"pwd": "[masked]", "k": "v"}}}),
    ("n[a][b][token]=leak&n[a][b][k]=v&n[c]=w",
     {"n": {"a": {"b": {"token": "[masked]", "k": "v"}}, "c": "w"}}),
    ("n[0][password]=leak&n[0][k]=v", {"n": [{"password": "[masked]", "k": "v"}]}),
    ("n[my_Secret][deeper]=leak&k=v", {"n": {"my_Secret": "[masked]"}, "k": "v"}),
    ("d" + "".join("[%s]" % k for k in DEEP) + "[api_token]=leak",
     {"d": _nested(DEEP, {"api_token": "[masked]"})}),
], ids=["two-deep", "three-deep", "in-a-list", "secret-array", "thirty-one-deep"])
def test_secrets_are_masked_at_every_depth(exporter, tmp_path, query, params):
    script = write_script(tmp_path, "index.php", "<?php echo 'ok';")
    r = run_cgi(script, settings=settings(exporter), env={"REQUEST_URI": "/index.php?" + query,
                                                         "QUERY_STRING": query})
    assert r.body == b"ok", r
    exporter.wait_data(1)
    sent = only_payload(exporter)["apm"]["transaction_info"]["http_input_params"]
    assert sent == params
    assert "leak" not in json.dumps(sent)


def test_web_post_counts_bytes_in_and_leaves_out_empty_members(exporter, web_root):
    write_script(web_root, "plain.php", "<?php echo 'x';\n")
    body = b"a=1&secret_key=s&pwd2=p&user=u"
    with php_server(web_root, settings=settings(exporter)) as server:
        resp = server.request("/plain.php", method="POST", body=body, headers={
            "Content-Type": "application/x-www-form-urlencoded"})
        assert resp.status == 200, resp
        exporter.wait_data(1)
        server.request("/plain.php")
        exporter.wait_data(2)
    first, second = exporter.payloads()
    info = first["apm"]["transaction_info"]
    assert (info["http_method_name"], info["bytes_in"], info["httpcode"]) == ("POST", len(body), 200)
    assert info["http_input_params"] == {"a": "1", "secret_key": "[masked]", "pwd2": "[masked]",
                                         "user": "u"}
    # An empty $_REQUEST is left out; the request headers are always written.
    info = second["apm"]["transaction_info"]
    assert "http_input_params" not in info and "http_headers" in info
    assert info["http_query_str"] == "" and info["bytes_out"] == 0


SECRETS = ["hunter2", "t0kQS", "PW-FORM", "AUTH-HDR", "COOKIE-VAL", "REF-TOK", "NESTED-C", "ORIG-TOK"]


@pytest.mark.parametrize("valgrind", [False, True])
def test_no_secret_text_anywhere_in_the_document(exporter, web_root, valgrind):
    """Query string, form field, Authorization, cookies (also merged into the request
    input), a Referer's query and that of the URL a rewriting front server passes: none of
    their secret texts reaches the exporter."""
    write_script(web_root, "form.php", "<?php echo 'ok';\n")
    with php_server(web_root, settings=settings(exporter), valgrind=valgrind) as server:
        resp = server.request(
            "/form.php?user=bob&password=hunter2&api%5Ftoken=t0kQS&q=a+b", method="POST",
            body=b"pass_word=PW-FORM&note=plain",
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Authorization": "Bearer AUTH-HDR", "Cookie": "sid=COOKIE-VAL; jar[x]=NESTED-C",
                     "Referer": "https://ref.example/p?x=1&access_token=REF-TOK#top",
                     "X-Original-URL": "/form/?x=1&token=ORIG-TOK"})
        assert resp.text == "ok", resp
        exporter.wait_data(1, timeout=60)
    assert server.valgrind_errors == []
    (message,) = exporter.data_messages
    document = base64.b64decode(message[:-1], validate=True).decode()
    for secret in SECRETS:
        assert secret not in document, secret
    info = json.loads(document)["apm"]["transaction_info"]
    assert info["http_query_str"] == "user=bob&password=[masked]&api%5Ftoken=[masked]&q=a+b"
    assert info["http_headers"]["Referer"] == "https://ref.example/p?x=1&access_token=[masked]#top"
    assert info["http_headers"]["X-Original-Url"] == "/form/?x=1&token=[masked]"
    assert info["t_name"] == "/form"
    assert info["http_input_params"] == {"user": "bob", "password": "[masked]", "api_token": "[masked]",
                                         "q": "a b", "pass_word": "[masked]", "note": "plain",
                                         "sid": "[masked]", "jar": {"x": "[masked]"}}


@pytest.mark.parametrize("code,params", [
    ("echo 'ok';", {"a": "1", "b": "2"}),
    # $_GET is the application's copy: the input the record is made from stays as it came.
    ("$_GET['a'] = 'changed'; unset($_GET['b']); echo 'ok';", {"a": "1", "b": "2"}),
    ("$_REQUEST['added'] = 'x'; echo 'ok';", {"a": "1", "b": "2", "added": "x"}),
    ("unset($_REQUEST); echo 'ok';", None),
], ids=["untouched", "get-changed", "request-changed", "request-unset"])
def test_request_input_is_the_one_the_application_saw(exporter, tmp_path, code, params):
    # $_REQUEST as the application left it, made by the engine as it would have been
    # made at request start when the application never used it.
    script = write_script(tmp_path, "index.php", "<?php " + code)
    r = run_cgi(script, settings=settings(exporter), env={"REQUEST_URI": "/index.php?a=1&b=2",
                                                         "QUERY_STRING": "a=1&b=2"})
    assert r.body == b"ok", r
    exporter.wait_data(1)
    info = only_payload(exporter)["apm"]["transaction_info"]
    assert info.get("http_input_params") == params


def test_cookies_left_out_of_the_request_input_keep_same_named_fields(exporter, web_root):
    write_script(web_root, "plain.php", "<?php echo 'x';\n")
    with php_server(web_root, settings={**settings(exporter), "request_order": "GP"}) as server:
        server.request("/plain.php?sid=from-query", headers={"Cookie": "sid=COOKIE-VAL"})
        exporter.wait_data(1)
    info = only_payload(exporter)["apm"]["transaction_info"]
    assert info["http_input_params"] == {"sid": "from-query"}
