"""One request through each server interface, and reading what the exporter got."""

import json
import re

from conftest import php_server, run_cgi, run_cli, write_script

SAPIS = ("cli", "cgi", "server")

APP_OUTPUT = "hello from the app\n"
APP_SOURCE = "<?php echo 'hello from the app', \"\\n\";\n"


def app_script(directory):
    return write_script(directory, "index.php", APP_SOURCE)


def one_request(sapi, directory, settings_map, uri="/app/page", headers=None, env=None):
    """Runs the app script once as a web request for `uri`; returns the response body.
    Request headers become HTTP_* variables for the CLI and php-cgi."""
    script = app_script(directory)
    headers = dict(headers or {})
    if sapi == "server":
        with php_server(directory, settings=settings_map, env=env) as server:
            return server.request(uri, headers=headers).text
    variables = {"HTTP_" + k.upper().replace("-", "_"): v for k, v in headers.items()}
    variables.update(env or {})
    if uri is not None:
        variables["REQUEST_URI"] = uri
    if sapi == "cli":
        result = run_cli(script, settings=settings_map, env=variables)
        assert result.returncode == 0, result
        return result.stdout
    result = run_cgi(script, settings=settings_map, env=variables)
    assert result.returncode == 0, result
    return result.body.decode()


def the_handshake(exporter):
    """The one request line the status port received: raw bytes and decoded document."""
    assert len(exporter.status_requests) == 1, exporter.status_requests
    raw = exporter.status_requests[0]
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1, raw
    return raw, json.loads(raw)


def port_member_text(raw):
    """The bare text of the "port" member, as written."""
    m = re.search(rb',"port":([^,]*),"host.type"', raw)
    assert m, raw
    return m.group(1).decode()
