"""Runs the agent end to end: a fake exporter admits every request, a sample shop is
served by `php -S` with the extension loaded (its page queries SQLite through PDO and calls
the shop's stock service, another of its pages, with curl and outgoing trace headers on),
one CLI job runs, and everything the exporter received is printed, payloads base64-decoded
and pretty-printed, then how the requests' traces join up."""

import base64
import json
import re
import signal
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from conftest import ADMIT, FakeExporter, client_extensions, php_server, run_cli, settings  # noqa: E402

SNIPPET = "<script>/* browser monitoring */</script>"


def show(messages):
    payloads = []
    for i, m in enumerate(messages, 1):
        if m.startswith(b"message:\t"):
            print(f"--- data message {i}: notice")
            print(m.decode("utf-8", "replace").rstrip("\n"))
        else:
            print(f"--- data message {i}: transaction payload ({len(m)} bytes of base64)")
            try:
                payload = json.loads(base64.b64decode(m.strip()))
            except ValueError as e:
                print(f"(not a payload: {e}) {m[:200]!r}")
                continue
            print(json.dumps(payload, indent=2))
            payloads.append(payload)
    return payloads


def spans(payload):
    return payload["apm"].get("method_info", {}).get("span_info", [])


def show_traces(payloads):
    """Each request's trace, and the outgoing calls another tracked request answered."""
    print("\n== traces")
    by_parent = {}
    for p in payloads:
        root = spans(p)[0] if spans(p) else {}
        if "psi" in root:
            by_parent[root["psi"]] = p
    for p in payloads:
        info = p["apm"]["transaction_info"]
        print(f"{info['t_name']}: trace {info['trace_id']}")
        for s in spans(p):
            if s.get("cn") == "HTTP" and s.get("fn") == "curl_exec":
                callee = by_parent.get(s["si"])
                answered = (f"answered by {callee['apm']['transaction_info']['t_name']}, same trace "
                            f"{callee['apm']['transaction_info']['trace_id']}, parent span {s['si']}"
                            if callee else "no tracked request answered it")
                print(f"  curl_exec {s.get('hn')} -> {s.get('esc')}: {answered}")


def stop_on_signals():
    """A terminal's hang-up or a plain kill ends the demo as Ctrl-C does, through the
    clean-up that stops its servers; a signal ignored on purpose (nohup) stays ignored."""
    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, interrupted)


def main():
    stop_on_signals()
    exporter = FakeExporter()
    exporter.set_reply(dict(ADMIT, **{"webtransaction.rum.snippet": SNIPPET}))
    try:
        conf = settings(exporter, application_name="Demo-Shop", capture_distributed_trace=1)
        conf.update(client_extensions("pdo_sqlite", "curl"))
        print("== php -S: three requests to the sample application (each shop page calls its stock service)")
        # The stock service is the same application served apart, so it answers while the
        # shop page waits for it.
        with php_server(HERE / "app", settings=conf) as stock, \
             php_server(HERE / "app", settings=conf, env={"STOCK_SERVICE": f"http://127.0.0.1:{stock.port}"}) as srv:
            for path in ["/", "/index.php?page=2", "/missing-page/"]:
                r = srv.request(path)
                injected = "snippet injected" if SNIPPET.encode() in r.body else "no snippet"
                print(f"GET {path} -> {r.status}, {len(r.body)} bytes, {injected}")
                received = re.search(rb"trace headers the stock service received: (.*) -->", r.body)
                if received:
                    print(f"  the stock service received: {received.group(1).decode()}")
        print("== php CLI: one background job")
        r = run_cli(HERE / "worker.php", args=["--batch", "7"], settings=conf)
        print(r.stdout.rstrip())
        # One record per request: three shop pages, their three stock calls, the job.
        exporter.wait_data(7, timeout=60)
        msgs = exporter.settle()
        print(f"\n== the exporter received {len(exporter.status_requests)} handshake request(s)")
        for req in exporter.status_requests:
            print(req.decode("utf-8", "replace").rstrip("\n"))
        print(f"\n== and {len(msgs)} data message(s)")
        show_traces(show(msgs))
    finally:
        exporter.stop()


if __name__ == "__main__":
    main()
