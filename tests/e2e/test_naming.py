"""Which requests get a transaction name, and what the name is: seen as "txn.name" in
the handshake line, or as the missing-URI notice when there is none."""

import pytest

from conftest import run_cli, settings, write_script
from sapis import APP_OUTPUT, SAPIS, one_request, the_handshake

NO_URI = "message:\tNo request URI Found\n"
DISABLED = "message:\tRequest ended. No data collected since instance is disabled\n"

LONG_PATH = "/" + "p" * 9999

# (X-Original-URL header or None, request URI, expected name or None for no name)
WEB_NAMES = [
    (None, "/shop/cart/?id=3", "/shop/cart"),
    (None, "/", "/"),
    (None, "/?page=2", "/"),
    (None, "/a//", "/a/"),
    (None, "/index.php?x=1/", "/index.php"),
    (None, "/Shop%20Cart//Item", "/Shop%20Cart//Item"),
    ("/orig/path/", "/index.php", "/orig/path"),
    ("/?only=orig", "/index.php", "/"),
    (None, LONG_PATH, LONG_PATH[:8191]),
]


def assert_unnamed(exporter):
    """No handshake; the missing-URI notice, then the disabled notice at request end."""
    exporter.wait_data(2)
    assert exporter.status_requests == []
    assert exporter.notices() == [NO_URI, DISABLED]


@pytest.mark.parametrize("sapi", SAPIS)
@pytest.mark.parametrize("original, uri, name", WEB_NAMES, ids=lambda v: str(v)[:24])
def test_web_request_names(exporter, tmp_path, sapi, original, uri, name):
    headers = {"X-Original-URL": original} if original else {}
    out = one_request(sapi, tmp_path, settings(exporter), uri=uri, headers=headers)
    assert out == APP_OUTPUT
    _, doc = the_handshake(exporter)
    assert doc["misc_info"]["txn.name"] == name


@pytest.mark.parametrize("sapi", ("cli", "cgi"))
def test_a_uri_that_is_only_a_query_names_nothing(exporter, tmp_path, sapi):
    out = one_request(sapi, tmp_path, settings(exporter), uri="?x=1")
    assert out == APP_OUTPUT
    assert_unnamed(exporter)



# ---- background runs ----------------------------------------------------------------------

BACKGROUND = [
    # (how the script is run, capture_clirequest or None for the default, expected name)
    ("file", None, "worker.php"),
    ("file", 1, "worker.php"),
    ("file", 0, None),
    ("query-file", None, "job?x=1/.php"),
    ("code", None, None),
    ("code", 1, None),
    ("stdin", None, None),
]


@pytest.mark.parametrize("how, capture, name", BACKGROUND)
def test_background_run_names(exporter, tmp_path, how, capture, name):
    more = {} if capture is None else {"capture_clirequest": capture}
    source = "<?php echo 'bg', \"\\n\";\n"
    if how in ("file", "query-file"):
        (tmp_path / "job?x=1").mkdir()
        script = "worker.php" if how == "file" else "job?x=1/.php"
        write_script(tmp_path, script, source)
        result = run_cli(script, settings=settings(exporter, **more), cwd=tmp_path)
    elif how == "code":
        result = run_cli(code="echo 'bg', \"\\n\";", settings=settings(exporter, **more))
    else:
        result = run_cli(settings=settings(exporter, **more), stdin=source)
    assert result.returncode == 0, result
    assert result.stdout == "bg\n"
    if name is None:
        assert_unnamed(exporter)
        return
    _, doc = the_handshake(exporter)
    assert doc["misc_info"]["txn.name"] == name


@pytest.mark.parametrize("sapi", ("cli", "cgi"))
def test_named_request_without_account_key_asks_nothing(exporter, tmp_path, sapi):
    out = one_request(sapi, tmp_path, settings(exporter, license_key=None))
    assert out == APP_OUTPUT
    exporter.wait_data(1)
    assert exporter.status_requests == []
    assert exporter.notices() == [DISABLED]
