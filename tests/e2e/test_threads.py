"""A thread-safe engine serving requests on two threads at once, as a threaded web server
does (tests/threads/embed_threads, built beside the extension for a thread-safe engine
with the embed SAPI): in each thread's requests a plain instrumented function and a user
function become spans, and requests running side by side each send their own, complete
record."""

import functools
import os
import subprocess
from pathlib import Path

import pytest

import conftest
from conftest import client_extensions, settings, write_script
from servers_http import http_server  # noqa: F401  (fixture)
from spans_util import check_tree, spans_of

PROGRAM = Path(os.environ.get("WYR_TEST_EMBED_THREADS", conftest.EXT.parent / "embed_threads"))
THREADS = ("A", "B")
ROUNDS = 3

SCRIPT = """<?php
function fetch_stock(string $url): string
{
    $ch = curl_init($url);
    curl_setopt($ch, CURLOPT_RETURNTRANSFER, true);
    $body = curl_exec($ch);
    curl_close($ch);
    return (string) $body;
}
$reply = json_decode(fetch_stock('%s?sleep_ms=20&req=' . $_GET['req']), true);
echo $reply['uri'];
"""


@functools.lru_cache(maxsize=None)
def engine_is_thread_safe():
    out = subprocess.run([conftest.PHP, "-n", "-r", "echo PHP_ZTS;"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"}, check=True)
    return out.stdout == "1"


def test_requests_on_two_threads_each_record_their_own_calls(exporter, http_server, tmp_path):  # noqa: F811
    if not engine_is_thread_safe():
        pytest.skip("the engine under test is not thread-safe: it serves one request per process at a time")
    if not PROGRAM.exists():
        pytest.skip(f"{PROGRAM} is not built: the engine has no embed SAPI to serve requests on threads")
    ini = dict(settings(exporter, method_threshold=0), **client_extensions("curl"))
    ini_file = tmp_path / "php.ini"
    ini_file.write_text(f"extension={conftest.EXT}\n" + "".join(
        f"{k}={one}\n" for k, v in ini.items() for one in (v if isinstance(v, list) else [v])))
    script = write_script(tmp_path, "stock.php", SCRIPT % http_server.url("/echo.php"))
    r = subprocess.run([str(PROGRAM), str(ini_file), str(script), str(ROUNDS), *THREADS],
                       env=conftest._clean_env({}), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r
    expected = {(t, n): f"/echo.php?sleep_ms=20&req={t}-{n}" for t in THREADS for n in range(ROUNDS)}
    assert sorted(r.stdout.splitlines()) == sorted(f"{t} {n}: {uri}" for (t, n), uri in expected.items()), r

    # Each request sends its record as it ends: one message each, all of them payloads.
    assert len(exporter.wait_data(len(expected))) == len(expected)
    payloads = {p["apm"]["transaction_info"]["t_name"]: p for p in exporter.payloads()}
    assert sorted(payloads) == sorted(f"/{t}/{n}" for t, n in expected)
    threads_seen = {}
    for (t, n), uri in expected.items():
        payload = payloads[f"/{t}/{n}"]
        spans = spans_of(payload)
        by_id = check_tree(spans)
        calls = [s for s in spans if s["fn"] == "curl_exec"]
        # The request's own call, under the user function that made it.
        assert [(c["hn"], c["esc"]) for c in calls] == [(http_server.url(uri), 200)], spans
        assert by_id[calls[0]["psi"]]["fn"] == "fetch_stock"
        threads_seen.setdefault(t, set()).add(payload["apm"]["transaction_info"]["thread_id"])
    # Each name's requests ran on a thread of their own.
    assert all(len(ids) == 1 for ids in threads_seen.values()) and len(set.union(*threads_seen.values())) == 2
