"""Admitted web requests whose SAPI lacks getallheaders (the CLI) or has it disabled run
exactly as without the extension: the agent's call of a missing function never raises
"Invalid callback" nor changes the output."""

import pytest

from conftest import php_server, run_cgi, run_cli, settings, write_script

SCRIPT = r"""<?php
echo "exists:", function_exists('getallheaders') ? 'yes' : 'no', "\n";
try {
    echo "uri:", $_SERVER['REQUEST_URI'] ?? '-', "\n";
    echo "json:", json_encode(['a' => 0.5, 'b' => [1, 2]]), "\n";
} catch (Throwable $e) {
    echo "caught:", get_class($e), "\n";
}
echo "end\n";
"""


def check_same(with_ext, without_ext, what):
    assert "Invalid callback" not in with_ext, with_ext
    assert "Fatal" not in with_ext, with_ext
    assert with_ext == without_ext, what


@pytest.mark.parametrize("sapi,disabled", [
    ("cli", ""),
    ("cli", "getallheaders"),
    ("cgi", "getallheaders"),
    ("cgi", ""),
])
def test_single_request_runs_as_without_extension(tmp_path, exporter, sapi, disabled):
    script = write_script(tmp_path, "t.php", SCRIPT)
    ini = dict(settings(exporter), disable_functions=disabled)
    env = {"REQUEST_URI": "/x"}
    run = run_cli if sapi == "cli" else run_cgi
    with_ext = run(script, env=env, settings=ini)
    without_ext = run(script, env=env, settings={"disable_functions": disabled}, load_extension=False)
    assert with_ext.returncode == 0, with_ext
    assert without_ext.returncode == 0, without_ext
    out_with = with_ext.stdout if sapi == "cli" else with_ext.body.decode()
    out_without = without_ext.stdout if sapi == "cli" else without_ext.body.decode()
    check_same(out_with + with_ext.stderr, out_without + without_ext.stderr, f"{sapi} {disabled!r}")
    assert "uri:/x\n" in out_with and out_with.endswith("end\n"), out_with
    if disabled:
        assert "exists:no" in out_with


def test_builtin_server_with_getallheaders_disabled(tmp_path, exporter):
    write_script(tmp_path, "index.php", SCRIPT)
    bodies = []
    for load in (True, False):
        ini = settings(exporter) if load else {}
        ini["disable_functions"] = "getallheaders"
        with php_server(tmp_path, settings=ini, load_extension=load) as server:
            responses = [server.request(p) for p in ("/index.php", "/index.php?q=1")]
            log = server.output()
        assert all(r.status == 200 for r in responses), responses
        assert "Invalid callback" not in log and "Fatal" not in log, log
        bodies.append([r.body for r in responses])
    assert bodies[0] == bodies[1]
    assert bodies[0][0].startswith(b"exists:no\nuri:/index.php\n"), bodies[0][0]


def test_cli_request_is_clean_under_valgrind(tmp_path, exporter):
    script = write_script(tmp_path, "t.php", SCRIPT)
    r = run_cli(script, env={"REQUEST_URI": "/x"}, settings=settings(exporter), valgrind=True)
    assert r.returncode == 0, r
    assert r.stdout.endswith("end\n"), r
    assert r.valgrind == [], r.valgrind
