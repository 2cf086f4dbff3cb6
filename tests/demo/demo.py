"""Runs the agent end to end: a fake exporter admits every request, a sample page is
served by `php -S` with the extension loaded, one CLI job runs, and everything the
exporter received is printed, payloads base64-decoded and pretty-printed."""

import base64
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from conftest import ADMIT, FakeExporter, php_server, run_cli, settings  # noqa: E402

SNIPPET = "<script>/* browser monitoring */</script>"


def show(messages):
    for i, m in enumerate(messages, 1):
        if m.startswith(b"message:\t"):
            print(f"--- data message {i}: notice")
            print(m.decode("utf-8", "replace").rstrip("\n"))
        else:
            print(f"--- data message {i}: transaction payload ({len(m)} bytes of base64)")
            try:
                print(json.dumps(json.loads(base64.b64decode(m.strip())), indent=2))
            except ValueError as e:
                print(f"(not a payload: {e}) {m[:200]!r}")


def main():
    exporter = FakeExporter()
    exporter.set_reply(dict(ADMIT, **{"webtransaction.rum.snippet": SNIPPET}))
    try:
        conf = settings(exporter, application_name="Demo-Shop")
        print("== php -S: three requests to the sample application")
        with php_server(HERE / "app", settings=conf) as srv:
            for path in ["/", "/index.php?page=2", "/missing-page/"]:
                r = srv.request(path)
                injected = "snippet injected" if SNIPPET.encode() in r.body else "no snippet"
                print(f"GET {path} -> {r.status}, {len(r.body)} bytes, {injected}")
        print("== php CLI: one background job")
        r = run_cli(HERE / "worker.php", args=["--batch", "7"], settings=conf)
        print(r.stdout.rstrip())
        msgs = exporter.settle()
        print(f"\n== the exporter received {len(exporter.status_requests)} handshake request(s)")
        for req in exporter.status_requests:
            print(req.decode("utf-8", "replace").rstrip("\n"))
        print(f"\n== and {len(msgs)} data message(s)")
        show(msgs)
    finally:
        exporter.stop()


if __name__ == "__main__":
    main()
