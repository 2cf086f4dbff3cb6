"""Browser-snippet injection over real HTTP: the snippet goes once in front of the first
"</head>" of an HTML page that declares no Content-Length."""

import json
import re

import pytest

from conftest import ADMIT, php_server, run_cgi, run_cli, settings, write_script

SNIPPET = "<script>window.rum={id:'x'};</script>"
PAGE = "<html><HEAD><title>t</title></HEAD><body>x</body></html>"
PHP_PAGE = '$page = "<html><HEAD><title>t</title></HEAD><body>x</body></html>";'


def inject(page, snippet=SNIPPET):
    m = re.search("</head>", page, re.IGNORECASE)
    return page[:m.start()] + snippet + page[m.start():]


def reply(snippet=SNIPPET, **more):
    return dict(ADMIT, **{"webtransaction.rum.snippet": snippet}, **more)


FILLER = "echo str_repeat('f', 999), \"\\n\";"
HTML = "header('Content-Type: text/html');"

PAGES = [
    ("explicit html", "header('Content-Type: text/html; charset=utf-8'); echo $page;", inject(PAGE)),
    # Only the headers set so far count: the engine's default type is not among them
    # until the headers went out.
    ("default type", "echo $page;", PAGE),
    ("lower-case header name", "header('content-type: text/html'); echo $page;", inject(PAGE)),
    ("two head ends", HTML + "echo '<head></head><head></HEAD>';", "<head>" + SNIPPET + "</head><head></HEAD>"),
    ("nul byte before the tag", HTML + "echo \"<head>\\0</head>\";", "<head>\0" + SNIPPET + "</head>"),
    ("content length", "header('Content-Length: ' . strlen($page)); echo $page;", PAGE),
    ("json type", "header('Content-Type: application/json'); echo $page;", PAGE),
    ("capitalised type", "header('Content-Type: Text/HTML'); echo $page;", PAGE),
    ("no head end", HTML + "echo '<html><body>x</body></html>';", "<html><body>x</body></html>"),
    ("tag after the first chunk", HTML + "for ($i = 0; $i < 70; $i++) { " + FILLER + " } echo $page;",
     ("f" * 999 + "\n") * 70 + inject(PAGE)),
    ("tag in the first chunk only",
     HTML + "echo $page; for ($i = 0; $i < 70; $i++) { " + FILLER + " } echo $page;",
     inject(PAGE) + ("f" * 999 + "\n") * 70 + PAGE),
    ("tag in a later flushed chunk", HTML + "echo '<html><head>'; ob_flush(); echo '</head>';",
     "<html><head>" + SNIPPET + "</head>"),
    ("tag split between chunks", HTML + "echo '<html><head></he'; ob_flush(); echo 'ad>';", "<html><head></head>"),
    ("cleaned by the application", HTML + "echo '<head></head>junk'; ob_clean(); echo $page;", inject(PAGE)),
    ("own buffer discarded", HTML + "ob_start(); echo '<head></head>'; ob_end_clean(); echo $page;", inject(PAGE)),
    ("own buffer flushed", HTML + "ob_start(); echo $page; ob_end_flush();", inject(PAGE)),
    ("handler removed", HTML + "while (ob_get_level()) { ob_end_clean(); } echo $page;", PAGE),
    # Once the headers went out, the default type is among them.
    ("default type, tag after the headers went out", "echo '<html><head>'; ob_flush(); echo '</head>';",
     "<html><head>" + SNIPPET + "</head>"),
    ("default type, tag in the first chunk only",
     "echo $page; for ($i = 0; $i < 70; $i++) { " + FILLER + " } echo $page;",
     PAGE + ("f" * 999 + "\n") * 70 + inject(PAGE)),
]


@pytest.fixture
def rum_server(tmp_path, exporter):
    def start(sources, snippet=SNIPPET, **more):
        for name, source in sources.items():
            write_script(tmp_path, name, "<?php " + PHP_PAGE + source)
        exporter.set_reply(reply(snippet))
        return php_server(tmp_path, settings=settings(exporter, **more))
    return start


def test_pages(rum_server, exporter):
    sources = {f"p{i}.php": c[1] for i, c in enumerate(PAGES)}
    with rum_server(sources) as server:
        bodies = [server.request(f"/p{i}.php").body for i in range(len(PAGES))]
    for (name, _, expect), body in zip(PAGES, bodies):
        assert body == expect.encode(), name
    # Every page was a tracked request.
    assert len(exporter.wait_data(len(PAGES))) == len(PAGES)


@pytest.mark.parametrize("snippet,more,status", [
    ("", {}, 911),
    (SNIPPET, {"enable_auto_rum": 0}, 911),
    (SNIPPET, {}, 0),
], ids=["empty snippet", "disabled", "untracked"])
def test_pages_left_alone(rum_server, exporter, snippet, more, status):
    with rum_server({"p.php": HTML + "echo implode(',', ob_list_handlers()), $page;"}, snippet=snippet,
                    **more) as server:
        exporter.set_reply(reply(snippet, **{"instance.status": status}))
        body = server.request("/p.php").body
    assert body == PAGE.encode()


def test_handler_is_registered_with_its_name_chunk_size_and_flags(rum_server):
    code = "$s = ob_get_status(true); echo json_encode($s);"
    with rum_server({"s.php": code}) as server:
        status = json.loads(server.request("/s.php").body)
    assert len(status) == 1
    assert (status[0]["name"], status[0]["type"], status[0]["chunk_size"]) == ("RUM Injection", 0, 66560)
    assert status[0]["flags"] & 0x70 == 0x70  # cleanable, flushable, removable


def test_default_type_follows_default_mimetype(tmp_path, exporter):
    write_script(tmp_path, "p.php", "<?php " + PHP_PAGE + " echo $page;")
    exporter.set_reply(reply())
    ini = dict(settings(exporter), default_mimetype="text/plain")
    with php_server(tmp_path, settings=ini) as server:
        r = server.request("/p.php")
    assert r.header("Content-type").startswith("text/plain")
    assert r.body == PAGE.encode()


def test_background_run_is_left_alone(tmp_path, exporter):
    script = write_script(tmp_path, "bg.php", "<?php " + PHP_PAGE + " echo $page;")
    exporter.set_reply(reply())
    r = run_cli(script, settings=settings(exporter, capture_clirequest=1))
    assert r.stdout == PAGE
    assert len(exporter.wait_data(1)) == 1


@pytest.mark.parametrize("code,expect", [
    ("", PAGE),
    (HTML, inject(PAGE)),
], ids=["default type", "html header"])
def test_cgi_page(tmp_path, exporter, code, expect):
    script = write_script(tmp_path, "p.php", "<?php " + PHP_PAGE + code + " echo $page;")
    exporter.set_reply(reply())
    r = run_cgi(script, env={"REQUEST_URI": "/p.php"}, settings=settings(exporter))
    assert r.cgi_header("Content-type").startswith("text/html")
    assert r.body == expect.encode()
    assert len(exporter.wait_data(1)) == 1


def test_only_one_injection_per_request_across_requests(rum_server):
    with rum_server({"p.php": HTML + "echo $page, $page;"}) as server:
        bodies = [server.request("/p.php").body for _ in range(3)]
    assert bodies == [(inject(PAGE) + PAGE).encode()] * 3


def test_injection_under_valgrind(tmp_path, exporter):
    cases = [PAGES[i] for i in (0, 4, 5, 9, 13, 16)]
    for i, c in enumerate(cases):
        write_script(tmp_path, f"p{i}.php", "<?php " + PHP_PAGE + c[1])
    exporter.set_reply(reply())
    with php_server(tmp_path, settings=settings(exporter), valgrind=True) as server:
        bodies = [server.request(f"/p{i}.php").body for i in range(len(cases))]
    assert server.valgrind_errors == []
    assert bodies == [c[2].encode() for c in cases]
