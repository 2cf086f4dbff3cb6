"""Spans of the cache clients: Debian's memcache, memcached and redis extensions talking to
a real memcached and redis-server on loopback. Each instrumented call leaves one span
with the call's names, the family's component and operation flag; the connection calls
also carry the server they were given. Calls with arguments the client rejects behave
exactly as without the agent."""

import json
import uuid

import pytest

from conftest import client_extensions, run_cli, settings, write_script
from servers_cache import memcached_server, redis_server  # noqa: F401 (fixtures)
from spans_util import check_tree, only_payload, spans_of

CACHE_COMPONENTS = ("Memcache", "Memcached", "Redis")
COMPARED = ("fn", "cn", "ex", "pr", "hn", "pn", "qs", "dn")


def client_settings(exporter=None, agent=True, **more):
    """Settings of a run with the cache clients loaded; with agent=False, the clients alone."""
    out = settings(exporter, **more) if agent else {}
    out.update(client_extensions("memcache", "memcached", "redis"))
    return out


def run_clients(script, args=(), agent=True, exporter=None, **kw):
    return run_cli(script, args=args, settings=client_settings(exporter, agent), load_extension=agent, **kw)


def client_spans(exporter, components=CACHE_COMPONENTS):
    """The recorded client calls, in call order, reduced to the members compared here."""
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    return [{k: s[k] for k in COMPARED if k in s} for s in spans if s.get("cn") in components]


def span(fn, cn, ex=1, hn=None, pn=None):
    """The expected members of one client call's span."""
    out = {"fn": fn, "cn": cn, "pr": 1}
    if ex:
        out["ex"] = ex
    if hn is not None:
        out["hn"] = hn
    if pn:
        out["pn"] = pn
    return out


# ---- each instrumented call, against the real servers ---------------------------------------

MEMCACHE = """<?php
[, $host, $port, $k] = $argv; $port = (int)$port;
$out = [];
$m = memcache_connect($host, $port);
$out[] = memcache_add_server($m, $host, $port);
$out[] = memcache_set($m, "$k.a", "1");
$out[] = memcache_add($m, "$k.b", "1");
$out[] = memcache_replace($m, "$k.a", "2");
$out[] = memcache_get($m, "$k.a");
$out[] = memcache_increment($m, "$k.a", 3);
$out[] = memcache_decrement($m, "$k.a", 1);
$out[] = memcache_delete($m, "$k.a");
$out[] = (bool)memcache_pconnect($host, $port);
$o = new Memcache;
$out[] = $o->connect($host, $port);
$out[] = $o->pconnect($host, $port);
$out[] = $o->addserver($host, $port);
$out[] = $o->set("$k.o", "10");
$out[] = $o->add("$k.p", "1");
$out[] = $o->replace("$k.o", "20");
$out[] = $o->get("$k.o");
$out[] = $o->increment("$k.o", 5);
$out[] = $o->decrement("$k.o");
$out[] = $o->delete("$k.o");
echo json_encode($out), "\\n";
"""


def memcache_expected(host, port):
    proc = [span("memcache_connect", "Memcache", 1, host, port), span("memcache_add_server", "Memcache", 0)]
    proc += [span(f"memcache_{op}", "Memcache") for op in
             ("set", "add", "replace", "get", "increment", "decrement", "delete")]
    proc += [span("memcache_pconnect", "Memcache", 1, host, port)]
    oo = [span("memcache::connect", "Memcache", 1, host, port), span("memcache::pconnect", "Memcache", 1, host, port),
          span("memcache::addserver", "Memcache", 0, host, port)]
    oo += [span(f"memcache::{op}", "Memcache") for op in
           ("set", "add", "replace", "get", "increment", "decrement", "delete")]
    return proc + oo


MEMCACHED = """<?php
[, $host, $port, $k] = $argv;
$m = new Memcached;
$m->setOption(Memcached::OPT_COMPRESSION, false);
$out = [];
$out[] = $m->addServer($host, (int)$port);
$out[] = $m->set("$k.a", "1");
$out[] = $m->setByKey("s", "$k.b", "2");
$out[] = $m->setMulti(["$k.c" => "3", "$k.d" => "4"]);
$out[] = $m->setMultiByKey("s", ["$k.e" => "5"]);
$out[] = $m->add("$k.f", "6");
$out[] = $m->addByKey("s", "$k.g", "7");
$out[] = $m->append("$k.a", "x");
$out[] = $m->appendByKey("s", "$k.b", "y");
$out[] = $m->prepend("$k.a", "p");
$out[] = $m->prependByKey("s", "$k.b", "q");
$out[] = $m->replace("$k.c", "30");
$out[] = $m->replaceByKey("s", "$k.e", "50");
$out[] = $m->get("$k.a");
$out[] = $m->getByKey("s", "$k.b");
$out[] = array_values($m->getMulti(["$k.c", "$k.d"]));
$out[] = array_values($m->getMultiByKey("s", ["$k.e"]));
$f = $m->get("$k.f", null, Memcached::GET_EXTENDED);
$out[] = $m->cas($f["cas"], "$k.f", "60");
$g = $m->getByKey("s", "$k.g", null, Memcached::GET_EXTENDED);
$out[] = $m->casByKey($g["cas"], "s", "$k.g", "70");
$out[] = $m->increment("$k.c", 5);
$out[] = $m->decrement("$k.c", 2);
$out[] = $m->getDelayed(["$k.f"]);
$out[] = array_column($m->fetchAll(), "value");
$out[] = $m->getDelayedByKey("s", ["$k.g"]);
$out[] = array_column($m->fetchAll(), "value");
$out[] = $m->delete("$k.a");
$out[] = $m->deleteByKey("s", "$k.b");
echo json_encode($out), "\\n";
"""


def memcached_expected(host, port):
    names = ["set", "setByKey", "setMulti", "setMultiByKey", "add", "addByKey", "append", "appendByKey",
             "prepend", "prependByKey", "replace", "replaceByKey", "get", "getByKey", "getMulti",
             "getMultiByKey", "get", "cas", "getByKey", "casByKey", "increment", "decrement", "getDelayed",
             "getDelayedByKey", "delete", "deleteByKey"]
    return [span("memcached::addServer", "Memcached", 0, host, port)] + [
        span(f"memcached::{n}", "Memcached") for n in names]


REDIS = """<?php
[, $host, $port, $k] = $argv; $port = (int)$port;
$r = new Redis;
$out = [];
$out[] = $r->connect($host, $port);
$out[] = $r->select(1);
$out[] = $r->set("$k.a", "1");
$out[] = $r->setex("$k.b", 100, "2");
$out[] = $r->setnx("$k.c", "3");
$out[] = $r->get("$k.a");
$out[] = $r->incr("$k.a");
$out[] = $r->incrBy("$k.a", 5);
$out[] = $r->decr("$k.a");
$out[] = $r->decrBy("$k.a", 2);
$r->rPush("$k.l", "x", "y", "x");
$out[] = $r->lSet("$k.l", 1, "z");
$out[] = $r->lRem("$k.l", "x", 0);
$out[] = $r->lIndex("$k.l", 0);
$out[] = $r->hSet("$k.h", "f", "v");
$out[] = $r->hSetNx("$k.h", "g", "w");
$out[] = $r->hGet("$k.h", "f");
$out[] = $r->hMSet("$k.h", ["i" => "1", "j" => "2"]);
$out[] = $r->hMGet("$k.h", ["f", "i"]);
$out[] = $r->del("$k.a");
$out[] = @$r->delete("$k.b");
$out[] = $r->close();
$p = new Redis;
$out[] = $p->pconnect($host, $port);
$q = new Redis;
$out[] = @$q->open($host, $port);
$s = new Redis;
$out[] = @$s->popen($host, $port);
$out[] = $s->select(1);
$out[] = $s->get("$k.c");
echo json_encode($out), "\\n";
"""


def redis_expected(host, port):
    first = [span("redis::connect", "Redis", 1, host, port)]
    cmds = [span(f"redis::{n}", "Redis") for n in
            ("select", "set", "setex", "setnx", "get", "incr", "incrby", "decr", "decrby", "lset", "lrem",
             "lindex", "hset", "hsetnx", "hget", "hmset", "hmget", "del", "delete")]
    rest = [span("redis::close", "Redis", 0)] + [span(f"redis::{n}", "Redis", 1, host, port)
                                                 for n in ("pconnect", "open", "popen")]
    return first + cmds + rest + [span("redis::select", "Redis"), span("redis::get", "Redis")]


FAMILIES = {
    "memcache": (MEMCACHE, "memcached_server", memcache_expected,
                 [True, True, True, True, "2", 5, 4, True, True, True, True, True, True, True, True, "20",
                  25, 24, True]),
    "memcached": (MEMCACHED, "memcached_server", memcached_expected,
                  [True, True, True, True, True, True, True, True, True, True, True, True, True, "p1x",
                   "q2y", ["30", "4"], ["50"], True, True, 35, 33, True, ["60"], True, ["70"], True, True]),
    "redis": (REDIS, "redis_server", redis_expected,
              [True, True, True, True, True, "1", 2, 7, 6, 4, True, 2, "z", 1, True, "v", True,
               {"f": "v", "i": "1"}, 1, 1, True, True, True, True, True, "3"]),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_every_call_leaves_its_span(exporter, tmp_path, request, family):
    source, server_fixture, expected, output = FAMILIES[family]
    server = request.getfixturevalue(server_fixture)
    script = write_script(tmp_path, f"{family}.php", source)
    r = run_clients(script, [server.host, server.port, uuid.uuid4().hex[:12]], exporter=exporter)
    assert r.returncode == 0, r
    # The calls did their work against the server, through the agent.
    assert json.loads(r.stdout.splitlines()[-1]) == output, r.stdout
    assert client_spans(exporter) == expected(server.host, server.port)


# ---- the arguments of the connection calls ---------------------------------------------------

CLIENTS = """$o = new Memcache;
$d = new Memcached;
$r = new Redis;
// A host given as an object: its client makes the text; `made` counts how often.
class Host { static $made = 0; private $t; function __construct($t) { $this->t = $t; }
             function __toString(): string { self::$made++; return $this->t; } }
class Unprintable { function __toString(): string { throw new RuntimeException("no text"); } }
"""

TRY_CALL = """try {
    $v = %s;
    echo "returned: ", json_encode($v), "\\n";
} catch (Throwable $e) {
    for (; $e; $e = $e->getPrevious()) {
        echo get_class($e), ": ", $e->getMessage(), "\\n";
    }
}
"""

ONE_CALL = "<?php\n[, $host, $port, $sock] = $argv; $port = (int)$port;\n" + CLIENTS + TRY_CALL

H, P, S = "<host>", "<port>", "<socket>"

# (server, call, expected span with H/P/S for the server's host, port and Unix socket)
CONNECT_CASES = {
    "memcache_connect host only": (
        "memcached", "memcache_connect($host)", span("memcache_connect", "Memcache", 1, H)),
    "memcache_connect port as numeric text": (
        "memcached", "(bool)memcache_connect($host, (string)$port, 1)", span("memcache_connect", "Memcache", 1, H, P)),
    "memcache_connect port as a float": (
        "memcached", "(bool)memcache_connect($host, (float)$port)", span("memcache_connect", "Memcache", 1, H, P)),
    "memcache_connect more arguments than its format": (
        "memcached", "memcache_connect($host, $port, 1, 1, 1)", span("memcache_connect", "Memcache")),
    "Memcache::connect more arguments than its format": (
        "memcached", "$o->connect($host, $port, 1, 1, 1)", span("memcache::connect", "Memcache")),
    "memcache_connect array host": (
        "memcached", "memcache_connect([], $port)", span("memcache_connect", "Memcache")),
    "memcache_connect text port": (
        "memcached", "memcache_connect($host, 'eleven')", span("memcache_connect", "Memcache")),
    "memcache_connect no arguments": (
        "memcached", "memcache_connect()", span("memcache_connect", "Memcache")),
    "memcache_pconnect array host": (
        "memcached", "memcache_pconnect([])", span("memcache_pconnect", "Memcache")),
    "Memcache::connect": (
        "memcached", "$o->connect($host, $port)", span("memcache::connect", "Memcache", 1, H, P)),
    "Memcache::pconnect array host": (
        "memcached", "$o->pconnect([], $port)", span("memcache::pconnect", "Memcache")),
    "Memcache::addserver host only": (
        "memcached", "$o->addserver($host)", span("memcache::addserver", "Memcache", 0, H)),
    "Memcache::addserver client first": (
        "memcached", "$o->addserver($o, $host, $port)", span("memcache::addserver", "Memcache", 0, H, P)),
    "Memcache::addserver array host": (
        "memcached", "$o->addserver([])", span("memcache::addserver", "Memcache", 0)),
    "Memcache::addserver text port": (
        "memcached", "$o->addserver($host, 'x')", span("memcache::addserver", "Memcache", 0)),
    "Memcached::addServer port as numeric text": (
        "memcached", "$d->addServer($host, (string)$port)", span("memcached::addServer", "Memcached", 0, H, P)),
    "Memcached::addServer without port": (
        "memcached", "$d->addServer($host)", span("memcached::addServer", "Memcached", 0)),
    "Memcached::addServer text port": (
        "memcached", "$d->addServer($host, 'x')", span("memcached::addServer", "Memcached", 0)),
    "Redis::connect Unix socket": (
        "redis", "$r->connect($sock)", span("redis::connect", "Redis", 1, S)),
    "Redis::connect read timeout and context": (
        "redis", "$r->connect($host, $port, 1.5, null, 0, 2.5, ['stream' => []])",
        span("redis::connect", "Redis", 1, H, P)),
    "Redis::connect port as numeric text": (
        "redis", "$r->connect($host, (string)$port)", span("redis::connect", "Redis", 1, H, P)),
    "Redis::connect text port": (
        "redis", "$r->connect($host, 'six')", span("redis::connect", "Redis", 1, H)),
    "Redis::connect more arguments than its client takes": (
        "redis", "$r->connect($host, $port, 1.5, null, 0, 2.5, [], 8)", span("redis::connect", "Redis", 1, H, P)),
    "Redis::connect array host": (
        "redis", "$r->connect([], $port)", span("redis::connect", "Redis", 1, "localhost")),
    # A host given as an object: recorded with the text its client made (once) and the port.
    "memcache_connect host object": (
        "memcached", "[(bool)memcache_connect(new Host($host), $port), Host::$made]",
        span("memcache_connect", "Memcache", 1, H, P)),
    "memcache_pconnect host object": (
        "memcached", "[(bool)memcache_pconnect(new Host($host), $port), Host::$made]",
        span("memcache_pconnect", "Memcache", 1, H, P)),
    "Memcache::connect host object": (
        "memcached", "[$o->connect(new Host($host), $port), Host::$made]",
        span("memcache::connect", "Memcache", 1, H, P)),
    "Memcache::pconnect host object": (
        "memcached", "[$o->pconnect(new Host($host), $port), Host::$made]",
        span("memcache::pconnect", "Memcache", 1, H, P)),
    "Memcache::addserver host object": (
        "memcached", "[$o->addserver(new Host($host), $port), Host::$made]",
        span("memcache::addserver", "Memcache", 0, H, P)),
    "Memcached::addServer host object": (
        "memcached", "[$d->addServer(new Host($host), $port), $d->getServerList(), Host::$made]",
        span("memcached::addServer", "Memcached", 0, H, P)),
    "Redis::connect host object": (
        "redis", "[$r->connect(new Host($host), $port), $r->ping(), Host::$made]",
        span("redis::connect", "Redis", 1, H, P)),
    "Redis::pconnect host object": (
        "redis", "[$r->pconnect(new Host($host), $port), Host::$made]", span("redis::pconnect", "Redis", 1, H, P)),
    # One whose text fails: a call the client refused.
    "Memcached::addServer host object without text": (
        "memcached", "$d->addServer(new Unprintable, $port)", span("memcached::addServer", "Memcached", 0)),
    "Redis::connect host object without text": (
        "redis", "$r->connect(new Unprintable, $port)", span("redis::connect", "Redis", 1, "localhost")),
    # A port that is a number followed by more: the clients refuse it. Memcache and
    # Memcached calls reach their client untouched (names only); Redis keeps its host.
    "memcache_connect leading-numeric port": (
        "memcached", "memcache_connect($host, \"{$port}abc\")", span("memcache_connect", "Memcache")),
    "Memcache::connect leading-numeric port": (
        "memcached", "$o->connect($host, \"{$port}abc\")", span("memcache::connect", "Memcache")),
    "Memcache::addserver leading-numeric port": (
        "memcached", "$o->addserver($host, \"{$port}abc\")", span("memcache::addserver", "Memcache", 0)),
    "Memcached::addServer leading-numeric port": (
        "memcached", "$d->addServer($host, \"{$port}abc\")", span("memcached::addServer", "Memcached", 0)),
    "Redis::connect leading-numeric port": (
        "redis", "$r->connect($host, \"{$port}abc\")", span("redis::connect", "Redis", 1, H)),
}


@pytest.mark.parametrize("case", sorted(CONNECT_CASES))
def test_connection_arguments(exporter, tmp_path, request, case):
    server_name, call, expected = CONNECT_CASES[case]
    server = request.getfixturevalue(f"{server_name}_server")
    socket_path = getattr(server, "socket", "")
    script = write_script(tmp_path, "one.php", ONE_CALL % call)
    args = [server.host, server.port, socket_path]
    plain = run_clients(script, args, agent=False)
    traced = run_clients(script, args, exporter=exporter)
    # What the application sees, errors and exceptions included, is the client's own.
    assert (traced.returncode, traced.stdout, traced.stderr) == (plain.returncode, plain.stdout, plain.stderr)
    assert client_spans(exporter) == [served_by(expected, server)], traced.stdout


def served_by(expected, server):
    """The expected span with the server's host, port and Unix socket put in."""
    fill = {H: server.host, P: server.port, S: getattr(server, "socket", "")}
    return {k: fill.get(v, v) for k, v in expected.items()}


def test_connection_arguments_under_valgrind(exporter, tmp_path, memcached_server, redis_server):
    servers = {"memcached": memcached_server, "redis": redis_server}
    source, expected = ["<?php\n", CLIENTS], []
    for case in sorted(CONNECT_CASES):
        server_name, call, span_expected = CONNECT_CASES[case]
        server = servers[server_name]
        source.append(f"[$host, $port, $sock] = ['{server.host}', {server.port}, '{getattr(server, 'socket', '')}'];\n")
        source.append(TRY_CALL % call)
        expected.append(served_by(span_expected, server))
    script = write_script(tmp_path, "all_cases.php", "".join(source))
    r = run_cli(script, settings=client_settings(exporter), valgrind=True)
    assert r.returncode == 0, r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    assert client_spans(exporter) == expected, r.stdout


# ---- directives, and memory under valgrind ---------------------------------------------------

ALL_FAMILIES = "<?php\nforeach (json_decode($argv[1], true) as $run) {\n    $argv = $run;\n    include $run[0];\n}\n"


def run_all_families(exporter, tmp_path, memcached, redis, valgrind=False, **more):
    """Runs the three family scripts in one request; returns the run and the spans that
    the whole run would record."""
    plan, outputs, spans = [], [], []
    for family, server in (("memcache", memcached), ("memcached", memcached), ("redis", redis)):
        source, _, expected, output = FAMILIES[family]
        script = write_script(tmp_path, f"{family}.php", source)
        plan.append([str(script), server.host, str(server.port), uuid.uuid4().hex[:12]])
        outputs.append(output)
        spans += expected(server.host, server.port)
    driver = write_script(tmp_path, "all.php", ALL_FAMILIES)
    r = run_cli(driver, args=[json.dumps(plan)], settings=client_settings(exporter, **more), valgrind=valgrind)
    assert r.returncode == 0, r
    assert [json.loads(line) for line in r.stdout.splitlines() if line.startswith("[")] == outputs, r.stdout
    return r, spans


@pytest.mark.parametrize("directive,still_recorded", [
    ("capture_memcached", ("Redis",)),
    ("capture_redis", ("Memcache", "Memcached")),
])
def test_a_family_can_be_left_alone(exporter, tmp_path, memcached_server, redis_server, directive, still_recorded):
    _, spans = run_all_families(exporter, tmp_path, memcached_server, redis_server, **{directive: 0})
    expected = [s for s in spans if s["cn"] in still_recorded]
    assert expected and client_spans(exporter) == expected


def test_cache_calls_under_valgrind(exporter, tmp_path, memcached_server, redis_server):
    r, spans = run_all_families(exporter, tmp_path, memcached_server, redis_server, valgrind=True)
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    assert client_spans(exporter) == spans
