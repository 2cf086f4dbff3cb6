"""Runs a PHP program that sends HTTP requests three times through the CLI, against the
recording server of recording_http.py: without the agent, with the agent tracking and
wyr.capture_distributed_trace=0, and with it =1, each traced run against a fake exporter
of its own. `differences` names every way the runs disagree:

- the program's output, errors and exit status differ;
- a traced run did not send exactly one record;
- a request path was asked a different number of times;
- a request's own header lines (all but the agent's trace headers, and, where the agent
  sent its own, those of the trace headers' names it replaces) are not byte for byte
  those of the run without the agent;
- trace headers went out while the setting was off for that transfer;
- a request carries more than one set of trace headers, or an application's line of their
  names beside the agent's, or a line that continues the agent's header (starts with a
  blank) right after it;
- a traceparent names no span of the run's record, a span of another transfer, or the
  same span as another transfer;
- a transfer's span records request headers ("erqh") under a name curl did not send.

The agent's own lines are told by their values: "X-Orvekt-Id: " and the account tag,
"traceparent: 00-" and the record's trace id; application lines of those names have other
values. A request for /_mark/trace0 or /_mark/trace1 says that the program changed the
setting; the requests after it follow the new one."""

import re
import time

from e2e_harness import DEFAULT_LICENSE_KEY, FakeExporter, client_extensions, free_port, run_cli, settings

ACCOUNT_TAG = DEFAULT_LICENSE_KEY[-12:].encode()
TRACE_NAMES = {b"x-orvekt-id", b"traceparent", b"x-orvekt-origin"}
MODES = ("plain", "off", "on")
HOP = re.compile(r"/h\d+")


class Run:
    def __init__(self, mode, result, requests, payloads):
        self.mode = mode
        self.result = result
        self.requests = [q for q in requests if not q.path.startswith("/_mark/")]
        self.payloads = payloads
        self.trace_id = None
        if len(payloads) == 1:
            self.trace_id = payloads[0]["apm"]["transaction_info"]["trace_id"].encode()
        # The setting each request was sent under, as the marks tell.
        self.state = {}
        on = mode == "on"
        for q in requests:
            if q.path.startswith("/_mark/trace"):
                on = q.path.endswith("1")
            else:
                self.state[id(q)] = on

    def spans(self):
        if len(self.payloads) != 1:
            return {}
        return {s["si"]: s for s in self.payloads[0]["apm"]["method_info"]["span_info"]}


def run_three(server, script, args=None, extra_settings=None, timeout=60):
    """The three runs of a script; `args` default to the server's two base URLs and a
    URL nobody listens on."""
    if args is None:
        args = [server.base_a, server.base_b, f"http://127.0.0.1:{free_port()}/refused"]
    runs = {}
    for mode in MODES:
        exporter = FakeExporter() if mode != "plain" else None
        try:
            options = dict(client_extensions("curl"))
            if exporter:
                options.update(settings(exporter, capture_distributed_trace=int(mode == "on")))
            options.update(extra_settings or {})
            server.begin_run()
            result = run_cli(script, args=args, settings=options, load_extension=exporter is not None,
                             timeout=timeout)
            requests = server.end_run()
            payloads = []
            if exporter:
                exporter.wait_data(1, timeout=10)
                # A second record would come at once: the process has ended.
                time.sleep(0.05)
                payloads = exporter.payloads()
        finally:
            if exporter:
                exporter.stop()
        runs[mode] = Run(mode, result, requests, payloads)
    return runs


def header_name(line):
    """The name a line sends under: before the first ":" (or, with none, ";"), without the
    blanks around it, in lower case."""
    sep = line.find(b":")
    if sep < 0:
        sep = line.find(b";")
    return line[:sep].strip(b" \t").lower() if sep >= 0 else None


def is_trace_named(line):
    return header_name(line) in TRACE_NAMES


def agent_parent(line, trace_id):
    """The parent span id of one of the agent's traceparent lines, else None."""
    if trace_id is None:
        return None
    m = re.fullmatch(rb"traceparent: 00-" + re.escape(trace_id) + rb"-([0-9a-f]{16})-01", line)
    return m.group(1).decode() if m else None


def is_agent_line(line, trace_id):
    return (line == b"X-Orvekt-Id: " + ACCOUNT_TAG or agent_parent(line, trace_id) is not None
            or line.startswith(b'X-Orvekt-Origin: {"flow":'))


def by_target(run):
    out = {}
    for q in run.requests:
        out.setdefault(q.target, []).append(q)
    return out


def transfers(run):
    """The requests of the run grouped into transfers: a redirect hop (a path with "/hN")
    belongs to the latest transfer of the path it came from; any other request starts one."""
    groups = []
    latest = {}
    for q in run.requests:
        base = HOP.split(q.path, 1)[0]
        if HOP.search(q.path) and base in latest:
            latest[base].append(q)
        else:
            latest[base] = [q]
            groups.append(latest[base])
    return groups


def show(lines):
    return "\n".join("    " + repr(x)[2:-1] for x in lines)


def differences(runs):
    """[(check, what differed)] for the three runs of one program."""
    found = []
    plain = runs["plain"]

    def fail(check, text):
        found.append((check, text))

    for mode in ("off", "on"):
        run = runs[mode]
        a, b = plain.result, run.result
        if (a.stdout, a.stderr, a.returncode) != (b.stdout, b.stderr, b.returncode):
            fail("output", f"without the agent rc={a.returncode}, with it ({mode}) rc={b.returncode}\n"
                 + first_difference(a.stdout + a.stderr, b.stdout + b.stderr))
        if len(run.payloads) != 1:
            fail("records", f"{mode}: {len(run.payloads)} records")

    plain_requests = by_target(plain)
    for mode in ("off", "on"):
        run = runs[mode]
        mine = by_target(run)
        for target in sorted(set(plain_requests) | set(mine)):
            a, b = plain_requests.get(target, []), mine.get(target, [])
            if len(a) != len(b):
                fail("request count", f"{target}: {len(a)} requests without the agent, {len(b)} with it ({mode})")
                continue
            for qa, qb in zip(a, b):
                compare_request(qa, qb, run, fail)
    if found:
        return found
    check_parents(runs["on"], fail)
    return found


def compare_request(plain, traced, run, fail):
    """One request of a traced run against the same request without the agent."""
    ours = [x for x in traced.lines if is_agent_line(x, run.trace_id)]
    where = f"{run.mode}: {traced.request_line.decode('latin-1')}"
    if ours and not run.state[id(traced)]:
        fail("trace headers while off", f"{where}\n{show(ours)}")
    if ours:
        parents = [x for x in traced.lines if agent_parent(x, run.trace_id)]
        named = [x for x in traced.lines if is_trace_named(x)]
        if len(parents) != 1 or len(named) != len(ours) or len(ours) != len(set(ours)):
            fail("two sets", f"{where}: more than the agent's one set of trace headers\n{show(traced.lines)}")
        for i, x in enumerate(traced.lines[1:], 1):
            if x[:1] in (b" ", b"\t") and traced.lines[i - 1] in ours:
                fail("folded into agent header", f"{where}: {x!r} continues the agent's "
                     f"{traced.lines[i - 1].split(b':')[0]!r} line\n{show(traced.lines)}")
        want = [x for x in plain.lines if not is_trace_named(x)]
        got = [x for x in traced.lines if not is_trace_named(x)]
    else:
        want, got = plain.lines, traced.lines
    if want != got:
        fail("app headers", f"{where}: the application's lines differ\nwithout the agent:\n{show(plain.lines)}\n"
             f"with it:\n{show(traced.lines)}")


def check_parents(run, fail):
    """Every traceparent the agent sent names the span of its own transfer, one span a
    transfer; the span's request headers hold only names curl sent."""
    spans = run.spans()
    owner = {}
    for group in transfers(run):
        first = group[0]
        parents = {p for q in group for p in (agent_parent(x, run.trace_id) for x in q.lines) if p}
        where = f"transfer {first.target}"
        for parent in parents:
            span = spans.get(parent)
            if span is None:
                fail("parent span missing", f"{where}: traceparent names {parent}, no span of the record")
                continue
            earlier = owner.setdefault(parent, group)
            if earlier is not group:
                fail("parent span shared", f"{where}: traceparent names {parent} ({span.get('fn')}), "
                     f"as the transfer of {earlier[0].target} did before")
            if span.get("fn") != "curl_exec" and not (span.get("fn") == "curl_multi_exec" and span.get("ar")):
                fail("parent span of another transfer", f"{where}: traceparent names a {span.get('fn')} span")
            url = span.get("hn")
            if url and re.sub(r"^[a-z]+://[^/]+", "", url) not in {q.target for q in group}:
                fail("parent span of another transfer", f"{where}: traceparent names the span of {url}")
            # Any request of the transfer (a redirect hop may send a list the application
            # set from its header callback); a record keeps a name's first 127 characters.
            sent = {header_name(x)[:127] for q in group for x in q.lines if header_name(x) is not None}
            for name in span.get("erqh", {}):
                if name.strip(" \t").lower().encode("utf-8", "replace")[:127] not in sent:
                    fail("erqh", f"{where}: erqh has {name!r}, which curl did not send\n"
                         f"erqh: {span['erqh']!r}\nsent:\n{show(first.lines)}")
                    break


def first_difference(a, b):
    al, bl = a.splitlines(), b.splitlines()
    for i, (x, y) in enumerate(zip(al, bl)):
        if x != y:
            ctx = "\n".join("    " + z for z in al[max(0, i - 3):i])
            return f"first difference at line {i + 1}, after:\n{ctx}\n  without: {x!r}\n  with:    {y!r}"
    return (f"one output stops first (lines {len(al)} and {len(bl)}); the longer goes on with "
            f"{(al[len(bl):] or bl[len(al):])[:3]!r}")
