"""Database client calls against real servers: MySQLi, PDO (MySQL, PostgreSQL, SQLite) and
the pgsql functions record host, port, database, query text and operation flag; argument
mismatches change nothing the application sees; failed queries carry the error flags, slow
ones their stack text; a bailout inside a query keeps the query and ends the run as it
would without the agent; passwords never reach the exporter."""

import json
import urllib.parse

import pytest

from conftest import (ADMIT, NO_MEMORY_LIMIT, client_extensions, engine_version_id, run_cli, settings,
                      skip_under_valgrind, write_script)
from servers_db import _db_launch, mariadb, postgres  # noqa: F401 (fixtures)
from spans_util import check_tree, only_payload, spans_of

DB_COMPONENTS = {"MySQL", "MySQLi", "PDO", "Postgres", "Oracle", "MSSQL"}
DETAIL_KEYS = ("fn", "cn", "ex", "qs", "hn", "pn", "dn")
EXTENSIONS = ("mysqli", "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "pgsql")


def db_env(mariadb, postgres):
    return {
        "MY_HOST": mariadb.host, "MY_PORT": mariadb.port, "MY_USER": mariadb.user, "MY_PASS": mariadb.password,
        "MY_DB": mariadb.database, "PG_HOST": postgres.host, "PG_PORT": postgres.port, "PG_USER": postgres.user,
        "PG_PASS": postgres.password, "PG_DB": postgres.database,
    }


PREAMBLE = r"""<?php
$H = getenv('MY_HOST'); $P = (int)getenv('MY_PORT'); $U = getenv('MY_USER'); $W = getenv('MY_PASS');
$D = getenv('MY_DB');
$pgh = getenv('PG_HOST'); $pgp = getenv('PG_PORT'); $pgu = getenv('PG_USER'); $pgw = getenv('PG_PASS');
$pgd = getenv('PG_DB');
function pg_quote_value($v) { return "'" . addcslashes($v, "'\\") . "'"; }
$PG_CONN = "host=$pgh port=$pgp dbname=$pgd user=$pgu password=" . pg_quote_value($pgw);
"""


def run_php(tmp_path, source, env, exporter=None, agent=True, extensions=EXTENSIONS, ini=None, name="t.php"):
    """Runs PREAMBLE + source with the client extensions; with the agent tracked by the
    exporter, or without the agent at all (agent=False). `ini`: other php.ini values."""
    script = write_script(tmp_path, name, PREAMBLE + source)
    s = settings(exporter) if agent else {}
    s.update(ini or {})
    s.update(client_extensions(*extensions))
    return run_cli(script, settings=s, env=env, load_extension=agent)


def db_spans(exporter):
    spans = spans_of(only_payload(exporter))
    check_tree(spans)
    return [s for s in spans if s.get("cn") in DB_COMPONENTS]


def detail(span):
    return {k: span[k] for k in DETAIL_KEYS if k in span}


def d(fn, cn, ex=None, **fields):
    out = {"fn": fn, "cn": cn}
    if ex:
        out["ex"] = ex
    out.update(fields)
    return out


# ---- what each call records --------------------------------------------------------------

MYSQLI_CALLS = r"""
mysqli_report(MYSQLI_REPORT_OFF);
$m = mysqli_connect($H, $U, $W, $D, $P);
mysqli_query($m, "SELECT 1");
mysqli_query($m, "SELECT 2", MYSQLI_STORE_RESULT);
mysqli_real_query($m, "SELECT 3"); mysqli_store_result($m);
mysqli_multi_query($m, "SELECT 4; SELECT 5");
do { if ($r = mysqli_store_result($m)) $r->free(); } while (mysqli_more_results($m) && mysqli_next_result($m));
$st = mysqli_prepare($m, "SELECT ?");
$one = 1;
mysqli_stmt_bind_param($st, "i", $one);
mysqli_stmt_execute($st);
$st2 = mysqli_stmt_init($m);
mysqli_stmt_prepare($st2, "SELECT 6");
mysqli_select_db($m, $D);
mysqli_commit($m);
mysqli_options($m, MYSQLI_OPT_CONNECT_TIMEOUT, 5);
mysqli_close($m);

$o = new mysqli($H, $U, $W, $D, $P);
$o->query("SELECT 7");
$o->query("SELECT 8", MYSQLI_USE_RESULT)->free();
$o->real_query("SELECT 9"); $o->store_result();
$o->multi_query("SELECT 10");
do { if ($r = $o->store_result()) $r->free(); } while ($o->more_results() && $o->next_result());
$s = $o->prepare("SELECT ?");
$s->bind_param("i", $one);
$s->execute();
$s3 = $o->stmt_init();
$s3->prepare("SELECT 11");
$s4 = new mysqli_stmt($o, "SELECT 12");
$o->select_db($D);
$o->commit();
$o->close();

$i = mysqli_init();
$i->options(MYSQLI_OPT_CONNECT_TIMEOUT, 5);
$i->real_connect($H, $U, $W, $D, $P);
$i->close();
$l = mysqli_init();
mysqli_real_connect($l, $H, $U, $W, $D, $P);
$l->close();
$c = mysqli_init();
$c->connect($H, $U, $W, $D, $P);
echo "done\n";
"""


def test_mysqli_calls_record_connection_query_and_database(exporter, tmp_path, mariadb, postgres):
    r = run_php(tmp_path, MYSQLI_CALLS, db_env(mariadb, postgres), exporter)
    assert r.returncode == 0 and r.stdout == "done\n", r
    H, P, D = mariadb.host, mariadb.port, mariadb.database
    conn = {"hn": H, "pn": P, "dn": D}
    assert [detail(s) for s in db_spans(exporter)] == [
        d("mysqli_connect", "MySQLi", 1, **conn),
        d("mysqli_query", "MySQLi", 1, qs="SELECT 1"),
        d("mysqli_query", "MySQLi", 1, qs="SELECT 2"),
        d("mysqli_real_query", "MySQLi", 1, qs="SELECT 3"),
        d("mysqli_multi_query", "MySQLi", 1, qs="SELECT 4; SELECT 5"),
        d("mysqli_prepare", "MySQLi", qs="SELECT ?"),
        d("mysqli_stmt_bind_param", "MySQLi"),
        d("mysqli_stmt_execute", "MySQLi", 1),
        d("mysqli_stmt_init", "MySQLi"),
        d("mysqli_stmt_prepare", "MySQLi", qs="SELECT 6"),
        d("mysqli_select_db", "MySQLi", 1, dn=D),
        d("mysqli_commit", "MySQLi", 1),
        d("mysqli_options", "MySQLi"),
        d("mysqli_close", "MySQLi"),
        d("mysqli::__construct", "MySQLi", 1, **conn),
        d("mysqli::query", "MySQLi", 1, qs="SELECT 7"),
        d("mysqli::query", "MySQLi", 1, qs="SELECT 8"),
        d("mysqli::real_query", "MySQLi", 1, qs="SELECT 9"),
        d("mysqli::multi_query", "MySQLi", 1, qs="SELECT 10"),
        d("mysqli::prepare", "MySQLi", qs="SELECT ?"),
        d("mysqli_stmt::bind_param", "MySQLi"),
        d("mysqli_stmt::execute", "MySQLi", 1),
        d("mysqli::stmt_init", "MySQLi"),
        d("mysqli_stmt::prepare", "MySQLi", qs="SELECT 11"),
        d("mysqli_stmt::__construct", "MySQLi", 1),
        d("mysqli::select_db", "MySQLi", 1, dn=D),
        d("mysqli::commit", "MySQLi", 1),
        d("mysqli::close", "MySQLi"),
        d("mysqli_init", "MySQLi"),
        d("mysqli::options", "MySQLi"),
        d("mysqli::real_connect", "MySQLi", 1, **conn),
        d("mysqli::close", "MySQLi"),
        d("mysqli_init", "MySQLi"),
        d("mysqli_real_connect", "MySQLi", 1, **conn),
        d("mysqli::close", "MySQLi"),
        d("mysqli_init", "MySQLi"),
        d("mysqli::connect", "MySQLi", 1, **conn),
    ]


PDO_AND_PG_CALLS = r"""
error_reporting(E_ALL & ~E_DEPRECATED); // pg_* without a connection
$my = new PDO("mysql:host=$H;port=$P;dbname=$D", $U, $W);
$my->exec("UPDATE items SET name = 'one' WHERE id = 1");
$my->query("SELECT name FROM items")->fetchAll();
$my->query("SELECT id FROM items", PDO::FETCH_COLUMN, 0)->fetchAll();
$st = $my->prepare("SELECT name FROM items WHERE id = ?", [PDO::ATTR_CURSOR => PDO::CURSOR_FWDONLY]);
$st->execute([2]);
$st->fetch();
$pg = new PDO("pgsql:host=$pgh;port=$pgp;dbname=$pgd", $pgu, $pgw);
$pg->query("SELECT name FROM items WHERE id = 1")->fetch();
$lite = new PDO("sqlite::memory:");
$lite->exec("CREATE TABLE t (x)");

$c = pg_connect($PG_CONN);
pg_query($c, "SELECT 1");
pg_query("SELECT 2");
pg_query_params($c, 'SELECT $1::int', [3]);
pg_query_params('SELECT $1::int', [4]);
pg_prepare($c, "s1", 'SELECT $1::int');
pg_prepare("s2", "SELECT 5");
pg_execute($c, "s1", [6]);
pg_send_query($c, "SELECT 7");
while (pg_get_result($c)) {}
pg_close($c);
$p = pg_pconnect($PG_CONN);
echo "done\n";
"""


def test_pdo_and_pgsql_calls_record_connection_and_query(exporter, tmp_path, mariadb, postgres):
    r = run_php(tmp_path, PDO_AND_PG_CALLS, db_env(mariadb, postgres), exporter)
    assert r.returncode == 0 and r.stdout == "done\n", r
    my, pg = mariadb, postgres
    pg_conn = f"host={pg.host} port={pg.port} dbname={pg.database} user={pg.user}"
    assert [detail(s) for s in db_spans(exporter)] == [
        # A DSN is the host, port 0, no database: it is recorded as written.
        d("PDO::__construct", "PDO", 1, hn=f"mysql:host={my.host};port={my.port};dbname={my.database}"),
        d("PDO::exec", "PDO", 1, qs="UPDATE items SET name = 'one' WHERE id = 1"),
        d("PDO::query", "PDO", 1, qs="SELECT name FROM items"),
        d("PDO::query", "PDO", 1, qs="SELECT id FROM items"),
        d("PDO::prepare", "PDO", qs="SELECT name FROM items WHERE id = ?"),
        d("PDOStatement::execute", "PDO", 1),
        d("PDOStatement::fetch", "PDO"),
        d("PDO::__construct", "PDO", 1, hn=f"pgsql:host={pg.host};port={pg.port};dbname={pg.database}"),
        d("PDO::query", "PDO", 1, qs="SELECT name FROM items WHERE id = 1"),
        d("PDOStatement::fetch", "PDO"),
        d("PDO::__construct", "PDO", 1, hn="sqlite::memory:"),
        d("PDO::exec", "PDO", 1, qs="CREATE TABLE t (x)"),
        d("pg_connect", "Postgres", 1, hn=pg_conn),
        d("pg_query", "Postgres", 1, qs="SELECT 1"),
        d("pg_query", "Postgres", 1, qs="SELECT 2"),
        d("pg_query_params", "Postgres", 1, qs="SELECT $1::int"),
        d("pg_query_params", "Postgres", 1, qs="SELECT $1::int"),
        d("pg_prepare", "Postgres", qs="SELECT $1::int"),
        d("pg_prepare", "Postgres", qs="SELECT 5"),
        d("pg_execute", "Postgres", 1),
        d("pg_send_query", "Postgres", 1, qs="SELECT 7"),
        d("pg_close", "Postgres"),
        d("pg_pconnect", "Postgres", 1, hn=pg_conn),
    ]


# ---- argument mismatches: recorded as the engine would read them, reported only by it --------

MYSQLI_LINK = "mysqli_report(MYSQLI_REPORT_OFF); $m = mysqli_connect($H, $U, $W, $D, $P);\n"
PDO_LINK = "$pdo = new PDO(\"sqlite::memory:\");\n"
PG_LINK = "$c = pg_connect($PG_CONN);\n"
# A text argument given as an object: the engine makes its text, once; `made` counts.
STRINGABLE = """
class Text { static $made = 0; private $t; function __construct($t) { $this->t = $t; }
             function __toString(): string { self::$made++; return $this->t; } }
"""

# (id, set-up, the call, the span it leaves: fn plus the fields expected beside fn, cn, ex)
MISMATCHES = [
    ("mysqli_prepare with an array: names only", MYSQLI_LINK, 'mysqli_prepare($m, ["SELECT 1"]);',
     d("mysqli_prepare", "MySQLi")),
    ("mysqli_query with null: deprecated once, empty query", MYSQLI_LINK, "mysqli_query($m, null);",
     d("mysqli_query", "MySQLi", 1, qs="")),
    ("mysqli_query with an integer: its text", MYSQLI_LINK, "var_dump(mysqli_query($m, 1));",
     d("mysqli_query", "MySQLi", 1, qs="1")),
    ("mysqli_query with an object: its text, made once", MYSQLI_LINK + STRINGABLE,
     'var_dump(mysqli_query($m, new Text("SELECT 1")) instanceof mysqli_result); echo Text::$made, "\\n";',
     d("mysqli_query", "MySQLi", 1, qs="SELECT 1")),
    ("mysqli_prepare with an object: its text", MYSQLI_LINK + STRINGABLE,
     'var_dump((bool)mysqli_prepare($m, new Text("SELECT ?"))); echo Text::$made, "\\n";',
     d("mysqli_prepare", "MySQLi", qs="SELECT ?")),
    ("mysqli_real_query with three arguments: empty query", MYSQLI_LINK, 'mysqli_real_query($m, "SELECT 1", 1);',
     d("mysqli_real_query", "MySQLi", 1, qs="")),
    ("mysqli_multi_query with the query alone", MYSQLI_LINK, 'mysqli_multi_query("SELECT 1");',
     d("mysqli_multi_query", "MySQLi", 1, qs="SELECT 1")),
    ("mysqli_multi_query with an array: empty query", MYSQLI_LINK, "mysqli_multi_query($m, []);",
     d("mysqli_multi_query", "MySQLi", 1, qs="")),
    ("mysqli_connect with an empty host and port 3307", "mysqli_report(MYSQLI_REPORT_OFF);",
     'mysqli_connect("", $U, $W, $D, 3307);', d("mysqli_connect", "MySQLi", 1, hn="localhost", pn=3307, dn="wyr_shop")),
    ("mysqli_connect with a fractional port: deprecated once", "mysqli_report(MYSQLI_REPORT_OFF);",
     "var_dump((bool)mysqli_connect($H, $U, $W, $D, $P + 0.5));",
     d("mysqli_connect", "MySQLi", 1, hn="127.0.0.1", pn="MY_PORT", dn="wyr_shop")),
    ("mysqli_connect with the port as a numeric text", "mysqli_report(MYSQLI_REPORT_OFF);",
     'mysqli_connect("", $U, $W, $D, "3307");', d("mysqli_connect", "MySQLi", 1, hn="localhost", pn=3307, dn="wyr_shop")),
    ("mysqli_connect with a text port: names only", "mysqli_report(MYSQLI_REPORT_OFF);",
     'var_dump(mysqli_connect($H, $U, $W, $D, "eleven"));', d("mysqli_connect", "MySQLi", 1)),
    ("mysqli::__construct with a database object", "mysqli_report(MYSQLI_REPORT_OFF);" + STRINGABLE,
     "var_dump((new mysqli($H, $U, $W, new Text($D), $P))->connect_errno); echo Text::$made, \"\\n\";",
     d("mysqli::__construct", "MySQLi", 1, hn="127.0.0.1", pn="MY_PORT", dn="wyr_shop")),
    ("mysqli_real_connect with the link only", "mysqli_report(MYSQLI_REPORT_OFF); $l = mysqli_init();",
     "mysqli_real_connect($l);", d("mysqli_real_connect", "MySQLi", 1, hn="localhost")),
    ("mysqli::__construct with a null database", "mysqli_report(MYSQLI_REPORT_OFF);",
     "new mysqli($H, $U, $W, null, $P);",
     d("mysqli::__construct", "MySQLi", 1, hn="127.0.0.1", pn="MY_PORT", dn="NULL_DATABASE")),
    ("mysqli::select_db with null: deprecated once", MYSQLI_LINK, "var_dump($m->select_db(null));",
     d("mysqli::select_db", "MySQLi", 1, dn="")),
    # The test double accepts anything and reports nothing: any diagnostic is the agent's.
    ("mysql_query with null (test double)", "", "var_dump(mysql_query(null));", d("mysql_query", "MySQL", 1, qs="")),
    ("mysql_query with an integer (test double)", "", "var_dump(mysql_query(7));", d("mysql_query", "MySQL", 1, qs="7")),
    ("mysql_connect with fractional flags (test double)", "",
     'var_dump(is_resource(mysql_connect("db", "u", "p", 1.5)));', d("mysql_connect", "MySQL", 1, hn="db")),
    ("PDO::query without arguments: names only", PDO_LINK, "$pdo->query();", d("PDO::query", "PDO", 1)),
    ("PDO::query with an array: empty query", PDO_LINK, "$pdo->query([1]);", d("PDO::query", "PDO", 1, qs="")),
    ("PDO::query with a fetch mode and its argument", PDO_LINK,
     'var_dump($pdo->query("SELECT 1", PDO::FETCH_COLUMN, 0)->fetchAll());', d("PDO::query", "PDO", 1, qs="SELECT 1")),
    ("PDO::__construct with an array: names only", "", "new PDO([]);", d("PDO::__construct", "PDO", 1)),
    ("PDO::exec with a fractional number: its text", PDO_LINK, "var_dump($pdo->exec(1.5));",
     d("PDO::exec", "PDO", 1, qs="1.5")),
    ("PDO::__construct with a DSN object", STRINGABLE,
     'var_dump(get_class(new PDO(new Text("sqlite::memory:")))); echo Text::$made, "\\n";',
     d("PDO::__construct", "PDO", 1, hn="sqlite::memory:")),
    ("pg_query whose first argument is no connection: empty query", PG_LINK, 'pg_query("x", "SELECT 1");',
     d("pg_query", "Postgres", 1, qs="")),
    ("pg_query with a null query: deprecated once", PG_LINK, "var_dump(pg_query($c, null));",
     d("pg_query", "Postgres", 1, qs="")),
    ("pg_prepare with one argument: no query", PG_LINK, 'pg_prepare("s");', d("pg_prepare", "Postgres")),
    ("pg_prepare with four arguments: no query", PG_LINK, 'pg_prepare($c, "s", "SELECT 1", 1);',
     d("pg_prepare", "Postgres")),
    ("pg_connect with an array: localhost", "", "pg_connect([]);", d("pg_connect", "Postgres", 1, hn="localhost")),
    ("pg_connect with a fractional connect type: deprecated once", "",
     "var_dump((bool)pg_connect($PG_CONN, 1.5));", d("pg_connect", "Postgres", 1, hn="PG_CONN")),
]


@pytest.mark.parametrize("setup,call,expected", [c[1:] for c in MISMATCHES], ids=[c[0] for c in MISMATCHES])
def test_argument_mismatches_change_nothing_the_application_sees(exporter, tmp_path, mariadb, postgres,
                                                                setup, call, expected):
    source = setup + "\ntry { " + call + " } catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(), \"\\n\"; }\necho \"end\\n\";\n"
    env = db_env(mariadb, postgres)
    extensions = EXTENSIONS + ("fake_mysql",)
    bare = run_php(tmp_path, source, env, agent=False, extensions=extensions, name="bare.php")
    r = run_php(tmp_path, source, env, exporter, extensions=extensions, name="bare.php")
    assert (r.stdout, r.stderr, r.returncode) == (bare.stdout, bare.stderr, bare.returncode)
    assert r.stdout.endswith("end\n"), r
    expected = dict(expected)
    for k, v in list(expected.items()):
        if v == "MY_PORT":
            expected[k] = mariadb.port
        elif v == "NULL_DATABASE":
            # Before PHP 8.1 the arguments are read without "!": null becomes "".
            if engine_version_id() >= 80100:
                del expected[k]
            else:
                expected[k] = ""
        elif v == "PG_CONN":
            expected[k] = (f"host={postgres.host} port={postgres.port} dbname={postgres.database} "
                           f"user={postgres.user}")
    spans = [s for s in db_spans(exporter) if s["fn"] == expected["fn"]]
    assert spans and detail(spans[-1]) == expected, db_spans(exporter)


# ---- failures, slow queries, bailouts ------------------------------------------------------------

FAILING = [
    ("mysqli exception", MYSQLI_LINK + "mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);",
     'try { mysqli_query($m, "SELEC broken"); } catch (mysqli_sql_exception $e) {}', "mysqli_query", "if"),
    ("mysqli warning", MYSQLI_LINK + "mysqli_report(MYSQLI_REPORT_ERROR);",
     '@mysqli_query($m, "SELEC broken");', "mysqli_query", "ie"),
    ("PDO exception", "$pdo = new PDO(\"mysql:host=$H;port=$P;dbname=$D\", $U, $W);"
     "$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);",  # PHP 7's default is silent
     'try { $pdo->query("SELEC broken"); } catch (PDOException $e) {}', "PDO::query", "if"),
    ("PDO warning", "$pdo = new PDO(\"pgsql:host=$pgh;port=$pgp;dbname=$pgd\", $pgu, $pgw);"
     "$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_WARNING);",
     '@$pdo->exec("SELEC broken");', "PDO::exec", "ie"),
    ("pgsql warning", PG_LINK, '@pg_query($c, "SELEC broken");', "pg_query", "ie"),
]


@pytest.mark.parametrize("setup,call,fn,flag", [c[1:] for c in FAILING], ids=[c[0] for c in FAILING])
def test_failed_queries_carry_the_error_flags(exporter, tmp_path, mariadb, postgres, setup, call, fn, flag):
    r = run_php(tmp_path, setup + "\n" + call + "\n" + call.replace("SELEC broken", "SELECT 1") + "\n",
                db_env(mariadb, postgres), exporter)
    assert r.returncode == 0, r
    failed, fine = [s for s in db_spans(exporter) if s["fn"] == fn]
    assert failed[flag] == 1 and failed["qs"] == "SELEC broken"
    assert "if" not in fine and "ie" not in fine and fine["qs"] == "SELECT 1"


SLOW = [
    ("MySQLi", MYSQLI_LINK, 'mysqli_query($m, "SELECT SLEEP(%s)");', "mysqli_query"),
    ("PDO", "$pdo = new PDO(\"pgsql:host=$pgh;port=$pgp;dbname=$pgd\", $pgu, $pgw);",
     '$pdo->query("SELECT pg_sleep(%s)");', "PDO::query"),
    ("Postgres", PG_LINK, 'pg_query($c, "SELECT pg_sleep(%s)");', "pg_query"),
]


@pytest.mark.parametrize("setup,call,fn", [c[1:] for c in SLOW], ids=[c[0] for c in SLOW])
def test_a_query_slower_than_the_exporters_threshold_carries_its_stack(exporter, tmp_path, mariadb, postgres,
                                                                       setup, call, fn):
    exporter.set_reply({**ADMIT, "transaction.trace.sql.stacktrace.threshold": 0.25})
    source = (setup + "\nfunction slow_report() { global $m, $pdo, $c; " + call % "0.4" + " }\n"
              + "slow_report();\n" + call % "0" + "\n")
    r = run_php(tmp_path, source, db_env(mariadb, postgres), exporter)
    assert r.returncode == 0, r
    slow, fast = [s for s in db_spans(exporter) if s["fn"] == fn]
    assert slow["et"] - slow["st"] >= 390
    assert any(frame[1] == "slow_report" for frame in slow["mst"]), slow["mst"]
    assert "mst" not in fast


BAILOUTS = [
    # mysqlnd buffers the result in request memory: the limit strikes inside mysqli_query.
    ("memory limit inside mysqli_query", MYSQLI_LINK, 'mysqli_query($m, "SELECT REPEAT(\'x\', 3000000)");',
     d("mysqli_query", "MySQLi", 1, qs="SELECT REPEAT('x', 3000000)"), {"memory_limit": "4M"}, EXTENSIONS),
    # A fatal error in a user function that SQLite calls back while PDO::query runs.
    ("fatal in a callback inside PDO::query",
     "$pdo = new PDO('sqlite::memory:');"
     "$pdo->sqliteCreateFunction('boom', function () { trigger_error('boom', E_USER_ERROR); });",
     '$pdo->query("SELECT boom()");', d("PDO::query", "PDO", 1, qs="SELECT boom()"), {}, EXTENSIONS),
    # The test doubles raise a fatal error when their first argument is "FATAL".
    ("fatal inside mysql_query (test double)", "", 'mysql_query("FATAL");', d("mysql_query", "MySQL", 1, qs="FATAL"),
     {}, ("fake_mysql",)),
    ("fatal on the bypass path of sqlsrv_connect (test double)", "", 'sqlsrv_connect("FATAL");',
     d("sqlsrv_connect", "MSSQL", 1), {}, ("fake_sqlsrv",)),
]


@pytest.mark.parametrize("setup,call,expected,ini,extensions", [c[1:] for c in BAILOUTS],
                         ids=[c[0] for c in BAILOUTS])
def test_a_bailout_inside_a_query_keeps_the_query_and_ends_the_run_as_without_agent(
        exporter, tmp_path, mariadb, postgres, setup, call, expected, ini, extensions):
    if "memory_limit" in ini:
        skip_under_valgrind(NO_MEMORY_LIMIT)
    source = setup + "\necho \"before\\n\";\n" + call + "\necho \"not reached\\n\";\n"
    env = db_env(mariadb, postgres)
    bare = run_php(tmp_path, source, env, agent=False, ini=ini, extensions=extensions, name="bail.php")
    r = run_php(tmp_path, source, env, exporter, ini=ini, extensions=extensions, name="bail.php")
    assert "Fatal error" in bare.stdout and "not reached" not in bare.stdout, bare
    assert (r.stdout, r.stderr, r.returncode) == (bare.stdout, bare.stderr, bare.returncode)
    assert [detail(s) for s in db_spans(exporter) if s["fn"] == expected["fn"]] == [expected]


# ---- secrets ---------------------------------------------------------------------------------

SECRET_CONNECTIONS = r"""
$pw = pg_quote_value($pgw);
$enc = rawurlencode($pgw);
$c1 = pg_connect("host=$pgh port=$pgp dbname=$pgd user=$pgu password = $pw");
$c2 = pg_connect("password=$pw host=$pgh port=$pgp dbname=$pgd user=$pgu");
$c3 = pg_connect("postgresql://$pgu:$enc@$pgh:$pgp/$pgd?connect_timeout=5");
$c4 = pg_connect("postgresql://$pgu@$pgh:$pgp/$pgd?password=$enc");
$p1 = new PDO("pgsql:host=$pgh;port=$pgp;dbname=$pgd;user=$pgu;password=$pw");
$p2 = new PDO("pgsql:host=$pgh port=$pgp dbname=$pgd user=$pgu password=$pw");
// A DSN read from a URI: what a data: URI carries is the DSN itself, password and all.
$dsn = "pgsql:host=$pgh;port=$pgp;dbname=$pgd;user=$pgu;password=$pw";
$p3 = new PDO("uri:data:;base64," . base64_encode($dsn));
$p4 = new PDO("uri:data:text/plain," . rawurlencode($dsn));
file_put_contents(__DIR__ . "/dsn.txt", $dsn);
$p5 = new PDO("uri:file://" . __DIR__ . "/dsn.txt");
// The other drivers' name for it: libpq refuses the setting, the text is still recorded.
try { new PDO("pgsql:host=$pgh;port=$pgp;PWD=pwd-secret-3;user=$pgu"); } catch (PDOException $e) {}
@pg_connect("host=$pgh port=$pgp pwd=pwd-secret-4 user=$pgu");
foreach ([$c1, $c2, $c3, $c4] as $c) { echo pg_fetch_result(pg_query($c, "SELECT current_user"), 0, 0), "\n"; }
foreach ([$p1, $p2, $p3, $p4, $p5] as $p) { echo $p->query("SELECT current_user")->fetchColumn(), "\n"; }
"""


def test_connection_texts_lose_their_passwords_and_still_connect(exporter, tmp_path, mariadb, postgres):
    pg = postgres
    r = run_php(tmp_path, SECRET_CONNECTIONS, db_env(mariadb, pg), exporter)
    # The server checks passwords: every connection used the one in its text.
    assert r.returncode == 0 and r.stdout == f"{pg.user}\n" * 9, r
    kv = f"host={pg.host} port={pg.port} dbname={pg.database} user={pg.user}"
    assert [s["hn"] for s in db_spans(exporter) if "hn" in s] == [
        kv,
        f"host={pg.host} port={pg.port} dbname={pg.database} user={pg.user}",
        f"postgresql://{pg.user}@{pg.host}:{pg.port}/{pg.database}?connect_timeout=5",
        f"postgresql://{pg.user}@{pg.host}:{pg.port}/{pg.database}",
        f"pgsql:host={pg.host};port={pg.port};dbname={pg.database};user={pg.user}",
        f"pgsql:{kv}",
        "uri:data:",
        "uri:data:",
        f"uri:file://{tmp_path}/dsn.txt",
        f"pgsql:host={pg.host};port={pg.port};user={pg.user}",
        f"host={pg.host} port={pg.port} user={pg.user}",
    ]
    sent = json.dumps(exporter.payloads())
    for secret in ("secret", urllib.parse.quote(pg.password), "password", "pwd-secret", "base64", "pgsql%3A"):
        assert secret not in sent


# ---- test doubles: clients Debian does not ship ---------------------------------------------------

DOUBLES = r"""
$l = mysql_connect("db.example:3307", "u", "p");
mysql_connect();
mysql_connect("db2", "u", "p", true, 0);
mysql_connect(["db3"]);
mysql_select_db("shop", $l);
mysql_query("SELECT 1", $l);
mysql_db_query("shop", "SELECT 2", $l);
mysql_unbuffered_query("SELECT 3");
mysql_query(["SELECT 4"]);
mysql_pconnect("db4");
mysql_close($l);

$o = oci_connect("u", "p", "//ora/XE");
$st = oci_parse($o, "SELECT 5 FROM dual");
oci_parse("not a connection", "SELECT 6 FROM dual");
oci_execute($st);

$s = sqlsrv_connect("mssql.example,1433", ["Database" => "shop", "PWD" => "sqlsrv-secret"]);
sqlsrv_connect("mssql-alone");
$q = sqlsrv_query($s, "SELECT 7", [1], ["Scrollable" => "static"]);
sqlsrv_query($s, ["SELECT 8"]);
$pr = sqlsrv_prepare($s, "SELECT 9");
sqlsrv_execute($pr);
sqlsrv_fetch_array($q);
sqlsrv_close($s);
echo "done\n";
"""


def test_legacy_mysql_oracle_and_mssql_through_test_doubles(exporter, tmp_path):
    """These client extensions are not in Debian: test-only doubles (tests/fake_clients)
    register their functions with canned results, so the real engine runs the agent's
    handlers over them."""
    r = run_php(tmp_path, DOUBLES, {}, exporter, extensions=("fake_mysql", "fake_oci8", "fake_sqlsrv"))
    assert r.returncode == 0 and r.stdout == "done\n", r
    assert [detail(s) for s in db_spans(exporter)] == [
        d("mysql_connect", "MySQL", 1, hn="db.example:3307"),
        d("mysql_connect", "MySQL", 1, hn="localhost"),
        d("mysql_connect", "MySQL", 1, hn="db2"),
        d("mysql_connect", "MySQL", 1),
        d("mysql_select_db", "MySQL", 1),
        d("mysql_query", "MySQL", 1, qs="SELECT 1"),
        d("mysql_db_query", "MySQL", 1, qs="SELECT 2"),
        d("mysql_unbuffered_query", "MySQL", 1, qs="SELECT 3"),
        d("mysql_query", "MySQL", 1),
        d("mysql_pconnect", "MySQL", 1),
        d("mysql_close", "MySQL"),
        # oci_connect is never instrumented
        d("oci_parse", "Oracle", 1, qs="SELECT 5 FROM dual"),
        d("oci_parse", "Oracle", 1, qs=""),
        d("oci_execute", "Oracle", 1),
        d("sqlsrv_connect", "MSSQL", 1, hn="mssql.example,1433"),
        d("sqlsrv_connect", "MSSQL", 1),
        d("sqlsrv_query", "MSSQL", 1, qs="SELECT 7"),
        d("sqlsrv_query", "MSSQL", 1),
        d("sqlsrv_prepare", "MSSQL", qs="SELECT 9"),
        d("sqlsrv_execute", "MSSQL", 1),
        d("sqlsrv_fetch_array", "MSSQL"),
        d("sqlsrv_close", "MSSQL"),
    ]
    assert "sqlsrv-secret" not in json.dumps(only_payload(exporter))


def test_database_calls_under_valgrind_leak_nothing(exporter, tmp_path, mariadb, postgres):
    source = (MYSQLI_LINK + 'mysqli_query($m, "SELECT 1");\n' + SECRET_CONNECTIONS
              + '$pdo = new PDO("sqlite::memory:"); $pdo->query([1]);\n')
    s = settings(exporter)
    s.update(client_extensions(*EXTENSIONS))
    script = write_script(tmp_path, "vg.php", PREAMBLE + "try {\n" + source + "\n} catch (Throwable $e) {}\n")
    r = run_cli(script, settings=s, env=db_env(mariadb, postgres), valgrind=True)
    assert r.returncode == 0, r
    assert r.valgrind == []
    assert len(db_spans(exporter)) >= 10
