"""Spans of the Cassandra driver's calls. Debian does not ship the driver, so these run
against its test double (tests/fake_clients/cassandra.c): the driver's classes and
methods under their own names with canned results, called through the real engine."""

import pytest

from conftest import ADMIT, client_extensions, run_cli, settings, write_script
from spans_util import check_tree, only_payload, spans_of

COMPARED = ("fn", "cn", "ex", "pr", "hn", "pn", "qs", "dn")

CALLS = """<?php
$builder = Cassandra::cluster();
$builder->withContactPoints("10.0.0.1", "10.0.0.2");
$builder->withPort(9042);
$cluster = $builder->build();
$session = $cluster->connect("shop");
$session->execute("SELECT * FROM orders");
$statement = new Cassandra\\SimpleStatement("SLOW SELECT * FROM items");
$session->execute($statement, ["page_size" => 10]);
$session->executeAsync("INSERT INTO t (a) VALUES (?)", ["arguments" => [1]]);
$batch = new Cassandra\\BatchStatement();
$batch->add("UPDATE t SET a = ? WHERE b = ?", [1, 2]);
$batch->add($statement);
Cassandra::cluster()->withContactPoints("h1,h2,h3");
Cassandra::cluster()->withContactPoints(["h4"]);
Cassandra::cluster()->withContactPoints();
$session->execute();
$session->execute($statement, [], 3);
echo "done\\n";
"""

BUILDER, CLUSTER, SESSION = "Cassandra\\Cluster\\Builder", "Cassandra\\DefaultCluster", "Cassandra\\DefaultSession"
BATCH, SIMPLE = "Cassandra\\BatchStatement", "Cassandra\\SimpleStatement"


def span(fn, **more):
    return dict({"fn": fn, "cn": "Cassandra", "ex": 1, "pr": 1}, **more)


EXPECTED = [
    span(f"{BUILDER}::withContactPoints", hn="10.0.0.1"),
    span(f"{BUILDER}::withPort"),
    span(f"{BUILDER}::build"),
    span(f"{CLUSTER}::connect"),
    span(f"{SESSION}::execute", qs="SELECT * FROM orders"),
    span(f"{SIMPLE}::__construct", qs="SLOW SELECT * FROM items"),
    span(f"{SESSION}::execute"),  # a statement object: a query span without text
    span(f"{SESSION}::executeAsync", qs="INSERT INTO t (a) VALUES (?)"),
    span(f"{BATCH}::add", qs="UPDATE t SET a = ? WHERE b = ?"),
    span(f"{BATCH}::add"),
    span(f"{BUILDER}::withContactPoints", hn="h1,h2,h3"),
    span(f"{BUILDER}::withContactPoints"),
    span(f"{BUILDER}::withContactPoints"),
    span(f"{SESSION}::execute"),  # no statement: the driver's own argument handling
    span(f"{SESSION}::execute"),
]

# Slow statements get a stack text when their span is a query span.
SLOW_QUERY = dict(ADMIT, **{"transaction.trace.sql.stacktrace.threshold": 0.25})


def cassandra_run(exporter, tmp_path, source, valgrind=False):
    exporter.set_reply(SLOW_QUERY)
    script = write_script(tmp_path, "cassandra.php", source)
    run_settings = settings(exporter)
    run_settings.update(client_extensions("fake_cassandra"))
    r = run_cli(script, settings=run_settings, valgrind=valgrind)
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    return r, [s for s in spans if s.get("cn") == "Cassandra"]


@pytest.mark.parametrize("valgrind", [False, True], ids=["plain", "valgrind"])
def test_cassandra_calls(exporter, tmp_path, valgrind):
    r, spans = cassandra_run(exporter, tmp_path, CALLS, valgrind)
    assert (r.returncode, r.stdout) == (0, "done\n"), r
    assert r.valgrind == [], "\n\n".join(r.valgrind)
    assert [{k: s[k] for k in COMPARED if k in s} for s in spans] == EXPECTED
    # The slow execute of a statement object is a query span, the one with three
    # arguments took the bypass and is not: only the first has a stack text.
    slow = [s for s in spans if "mst" in s]
    assert slow == [spans[6]] and slow[0]["mst"][0][1] == "execute", spans


def test_fatal_error_in_a_statement_keeps_its_text(exporter, tmp_path):
    source = '<?php\n$s = Cassandra::cluster()->build()->connect();\n$s->execute("FATAL", []);\necho "not reached";\n'
    r, spans = cassandra_run(exporter, tmp_path, source)
    assert r.returncode == 255 and "Fatal error: fake client: fatal error on request" in r.stdout, r
    assert "not reached" not in r.stdout
    assert [{k: s[k] for k in COMPARED if k in s} for s in spans] == [
        span(f"{BUILDER}::build"), span(f"{CLUSTER}::connect"), span(f"{SESSION}::execute", qs="FATAL")]
