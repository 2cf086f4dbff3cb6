"""The agent's cost table: each row measured in one run beside PHP alone (and, for the
per-call rows and the application, beside an observer with empty handlers, the floor of
any extension that observes every call). With WYR_BENCH_BEFORE naming an older build,
that build is measured in the same run, so the table gives both columns.

Instructions come from callgrind and repeat from run to run even on a loaded machine;
CPU times and peak memory are from the kernel and vary with the machine's load.
Beside every tracked figure the spans the run kept (besides the root), under thresholds
that keep all or none of the user calls, as the row says: a run under callgrind is 50 to
100 times slower, and the default wyr.method_threshold would keep more of its calls.

Rows:
  1 one mysqli_query("SELECT 1") kept as a span: the whole cost per query, split into
    the call itself and its share of request end (the record, its encoding, the send);
  2 the fixed cost of an admitted request (`<?php echo 1;` through php-cgi -T): per
    request, instructions and CPU time, the CPU split into user and system time (mostly
    the exporter protocol's two loopback exchanges);
  3 a call past wyr.span_limit with the opcache JIT on (recursive and mixed fixtures);
  4 peak memory per kept span (100,000 kept spans);
  5 a tracked user call on the recursive fixture, JIT off, no span kept;
  6 the WordPress front page with a warm opcache (Debian's wordpress package, against a
    MariaDB set up here), per request.

Usage: python3 bench/cost_bench.py [--rows 1,2,...] [--cpu-requests N] [--rounds N]"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from bench_util import (BEFORE, EMPTY_OBSERVER, EXT, EXT_DIR, FIXTURES, JIT, KEEP_ALL, KEEP_NONE, PHP,  # noqa: E402
                        PHP_CGI, ROOT, SMOKE, Exporter, callgrind, callgrind_requests, client_flags, fib_calls,
                        kept_spans, pick_cpu, run_rusage, user_calls)

WORDPRESS = Path("/usr/share/wordpress")
WP_CONTENT = WORDPRESS / "wp-content"
ENV = {"PATH": "/usr/bin:/bin"}


def builds():
    """(column label, extension path) for every build of the agent measured."""
    out = []
    if BEFORE:
        out.append(("before", BEFORE))
    out.append(("after" if BEFORE else "agent", EXT))
    return out


def cgi_env(script, uri):
    return dict(ENV, REDIRECT_STATUS="200", REQUEST_METHOD="GET", REQUEST_URI=uri, SCRIPT_FILENAME=str(script),
                SCRIPT_NAME=uri.split("?")[0], HTTP_HOST="localhost", SERVER_NAME="localhost",
                SERVER_PORT="80", GATEWAY_INTERFACE="CGI/1.1")


class Table:
    def __init__(self):
        self.labels = ["PHP alone"] + (["empty observer"] if EMPTY_OBSERVER.exists() else []) + \
            [label for label, _ in builds()]

    def header(self):
        cols = "".join(f"{label:>22}" for label in self.labels)
        print(f"{'':44}{cols}", flush=True)

    @staticmethod
    def title(text):
        print(text, flush=True)

    def line(self, name, alone, others, unit="", fmt="{:,.0f}"):
        """`others`: label -> (value, kept spans or None); printed as the extra beside PHP
        alone, or the plain value when PHP alone has none for this line."""
        cells = [fmt.format(alone) + unit if alone is not None else ""]
        for label in self.labels[1:]:
            if label not in others:
                cells.append("")
                continue
            value, kept = others[label]
            if value is None:
                cells.append("")
                continue
            text = ("+" if alone is not None and value >= 0 else "") + fmt.format(value) + unit
            if alone is None and value < 0:
                text = fmt.format(value) + unit
            if kept is not None:
                text += f" ({kept:,})"
            cells.append(text)
        print(f"  {name:42}" + "".join(f"{c:>22}" for c in cells), flush=True)


# ---- 1: a database query ------------------------------------------------------------------

def row_database(table):
    from servers_db import MariaDB
    table.title('1 one mysqli_query("SELECT 1") kept as a span, instructions per query')
    script = FIXTURES / "db_queries.php"
    sizes = (20, 40) if SMOKE else (500, 1500)
    base = tempfile.mkdtemp(prefix="wyr-bench-mariadb-")
    db = MariaDB(base)
    try:
        env = dict(ENV, MY_HOST=db.host, MY_PORT=str(db.port), MY_USER=db.user, MY_PASS=db.password,
                   MY_DB=db.database)
        ext_flags = client_flags("mysqli")

        def slope(flags, end_fn=None, exporter=None):
            totals, ends, kept = [], [], None
            for n in sizes:
                mark = exporter.mark() if exporter else 0
                total, inc = callgrind([PHP, "-n"] + ext_flags + flags + [str(script), str(n)], env=env,
                                       inclusive=(end_fn,) if end_fn else ())
                totals.append(total)
                ends.append(inc.get(end_fn, 0))
                if exporter:
                    kept = kept_spans(exporter.payloads_since(mark, 1)[-1])
            per = (sizes[1] - sizes[0])
            return (totals[1] - totals[0]) / per, (ends[1] - ends[0]) / per, kept

        alone, _, _ = slope([])
        whole, at_call, at_end = {}, {}, {}
        for label, ext in builds():
            exporter = Exporter(True)
            total, end, kept = slope(exporter.flags(ext) + KEEP_NONE, "request_shutdown", exporter)
            whole[label] = (total - alone, kept)
            at_end[label] = (end, None)
            at_call[label] = (total - alone - end, None)
        table.line(f"call + record + send (spans: {sizes[1]} queries)", alone, whole)
        table.line("  at the call", None, at_call)
        table.line("  at request end", None, at_end)
    finally:
        db.stop()
        shutil.rmtree(base, ignore_errors=True)


# ---- 2: the fixed cost of an admitted request ---------------------------------------------

def row_fixed_cost(table, requests, rounds):
    table.title("2 fixed cost of an admitted request (<?php echo 1;, php-cgi -T), per request")
    with tempfile.TemporaryDirectory() as d:
        echo = Path(d) / "echo.php"
        echo.write_text("<?php echo 1;")
        env = cgi_env(echo, "/echo.php")
        sizes = (5, 25)
        configs = {"PHP alone": []}
        if EMPTY_OBSERVER.exists():
            # What the engine does per request for any call observer (it sets up a run-time
            # cache for every internal function) is part of the agent's cost too.
            configs["empty observer"] = ["-d", f"extension={EMPTY_OBSERVER}"]
        exporters = {}
        for label, ext in builds():
            exporters[label] = Exporter(True)
            configs[label] = exporters[label].flags(ext) + KEEP_NONE

        ir, kept = {}, {}
        for label, flags in configs.items():
            counts = []
            for n in sizes:
                mark = exporters[label].mark() if label in exporters else 0
                counts.append(callgrind([PHP_CGI, "-n"] + flags + ["-T", str(n), str(echo)], env=env)[0])
                if label in exporters:
                    docs = exporters[label].payloads_since(mark, n)
                    assert len(docs) == n, f"{label}: {len(docs)} of {n} requests tracked"
                    kept[label] = kept_spans(docs[-1])
            ir[label] = (counts[1] - counts[0]) / (sizes[1] - sizes[0])
        table.line("instructions", ir["PHP alone"],
                   {label: (ir[label] - ir["PHP alone"], kept.get(label)) for label in configs if label != "PHP alone"})

        # CPU: best of interleaved rounds, the process alone, pinned to one CPU (the one
        # WYR_BENCH_CPU names, else the least busy one now). System time is mostly the
        # kernel's side of the exporter protocol's two loopback exchanges; user time the
        # agent's work and the engine's, much of it refilling the caches after the wait for
        # the exporter's reply.
        best = {}
        pinned = pick_cpu()
        cpu_pin = ["taskset", "-c", str(pinned)]
        for _ in range(rounds):
            for label, flags in configs.items():
                u = run_rusage(cpu_pin + [PHP_CGI, "-n"] + flags + ["-T", str(requests), str(echo)], env=env)
                cpu = (u.ru_utime / requests * 1e6, u.ru_stime / requests * 1e6)
                if label not in best or sum(cpu) < sum(best[label]):
                    best[label] = cpu
        alone = best["PHP alone"]
        others = [label for label in configs if label != "PHP alone"]
        table.line(f"CPU µs (best of {rounds} x {requests}, CPU {pinned})", sum(alone),
                   {label: (sum(best[label]) - sum(alone), None) for label in others}, fmt="{:,.1f}")
        table.line("  user", alone[0], {label: (best[label][0] - alone[0], None) for label in others},
                   fmt="{:,.1f}")
        table.line("  system (mostly the two loopback exchanges)", alone[1],
                   {label: (best[label][1] - alone[1], None) for label in others}, fmt="{:,.1f}")


# ---- 3 and 5: user calls ------------------------------------------------------------------

def per_call(table, name, script, sizes, calls, jit, agent_flags):
    """One line: instructions per user call, the slope between two fixture sizes."""
    def slope(flags, exporter=None):
        counts, kept = [], None
        for n in sizes:
            mark = exporter.mark() if exporter else 0
            counts.append(callgrind([PHP, "-n"] + (JIT if jit else []) + flags + [str(script), str(n)], jit=jit)[0])
            if exporter:
                kept = kept_spans(exporter.payloads_since(mark, 1)[-1])
        return (counts[1] - counts[0]) / calls, kept

    alone, _ = slope([])
    others = {}
    if EMPTY_OBSERVER.exists():
        others["empty observer"] = (slope(["-d", f"extension={EMPTY_OBSERVER}"])[0] - alone, None)
    for label, ext in builds():
        exporter = Exporter(True)
        value, kept = slope(exporter.flags(ext) + agent_flags, exporter)
        others[label] = (value - alone, kept)
    table.line(name, alone, others)


FIB_SIZES = (8, 10) if SMOKE else (18, 22)
MIXED_SIZES = (100, 200) if SMOKE else (2000, 8000)


def row_past_limit_jit(table):
    table.title("3 a call past wyr.span_limit, opcache JIT on (tracing), instructions per call")
    fib = FIXTURES / "fib.php"
    f0, f1 = FIB_SIZES
    per_call(table, "recursive (fib)", fib, FIB_SIZES, fib_calls(f1) - fib_calls(f0), True,
             ["-d", "wyr.span_limit=0"] + KEEP_NONE)
    mixed = FIXTURES / "mixed.php"
    c0, c1 = user_calls(mixed, MIXED_SIZES[0]), user_calls(mixed, MIXED_SIZES[1])
    per_call(table, "mixed", mixed, MIXED_SIZES, c1 - c0, True, ["-d", "wyr.span_limit=0"] + KEEP_NONE)


def row_tracked_call(table):
    table.title("5 a tracked user call, recursive fixture, JIT off, instructions per call")
    fib = FIXTURES / "fib.php"
    f0, f1 = FIB_SIZES
    per_call(table, "recursive (fib), no span kept", fib, FIB_SIZES, fib_calls(f1) - fib_calls(f0), False,
             KEEP_NONE)


# ---- 4: memory per kept span ---------------------------------------------------------------

def peak_rss(cmd):
    """Peak resident memory of a run, in bytes, as GNU time reports it for its child: a
    child forked from this (large) process would carry this process's peak into its own."""
    with tempfile.NamedTemporaryFile(suffix=".rss") as out:
        subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M"] + cmd, env=ENV, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(Path(out.name).read_text().split()[-1]) * 1024


def row_memory(table):
    spans = 1000 if SMOKE else 100000
    table.title(f"4 peak memory per kept span ({spans:,} kept spans), bytes")
    script = FIXTURES / "many_calls.php"
    alone = peak_rss([PHP, "-n", str(script), str(spans)])
    others = {}
    for label, ext in builds():
        exporter = Exporter(True)
        mark = exporter.mark()
        peak = peak_rss([PHP, "-n"] + exporter.flags(ext) + KEEP_ALL +
                        ["-d", f"wyr.span_limit={2 * spans}", str(script), str(spans)])
        kept = kept_spans(exporter.payloads_since(mark, 1)[-1])
        others[label] = ((peak - alone) / kept, kept)
    table.line(f"peak RSS beside PHP alone ({alone / 1048576:.1f} MiB)", None, others, fmt="{:,.0f}")


# ---- 6: WordPress ------------------------------------------------------------------------------

WP_FRONT = """<?php
// The blog's front page with its settings here rather than in /etc/wordpress.
define('DB_NAME', getenv('WP_DB_NAME'));
define('DB_USER', getenv('WP_DB_USER'));
define('DB_PASSWORD', getenv('WP_DB_PASSWORD'));
define('DB_HOST', getenv('WP_DB_HOST'));
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('ABSPATH', '/usr/share/wordpress/');
define('WP_CONTENT_DIR', getenv('WP_CONTENT'));
define('WP_HOME', 'http://localhost');
define('WP_SITEURL', 'http://localhost');
foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
          'LOGGED_IN_SALT', 'NONCE_SALT'] as $salt) {
    define($salt, 'bench-' . $salt);
}
// Nothing leaves the machine and nothing runs in the background.
define('DISABLE_WP_CRON', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_AUTO_UPDATE_CORE', false);
$table_prefix = 'wp_';
if (getenv('WP_BENCH_INSTALL')) {
    define('WP_INSTALLING', true);
    require ABSPATH . 'wp-settings.php';
    require ABSPATH . 'wp-admin/includes/upgrade.php';
    wp_install('Bench blog', 'admin', 'admin@example.com', true, '', 'Bench-Passw0rd-long');
    $id = wp_insert_post(['post_title' => 'A second post', 'post_content' => str_repeat('<p>Some words.</p>', 20),
                          'post_status' => 'publish']);
    echo "installed\\n";
    exit;
}
define('WP_USE_THEMES', true);
require ABSPATH . 'wp-settings.php';
wp();
require ABSPATH . WPINC . '/template-loader.php';
"""


def wordpress_ready():
    return (WORDPRESS / "wp-settings.php").exists() and any((WP_CONTENT / "themes").glob("*/style.css"))


def row_wordpress(table):
    from servers_db import MariaDB
    table.title("6 WordPress front page, warm opcache (no JIT), instructions per request")
    if not wordpress_ready():
        table.title("  skipped: Debian's wordpress and wordpress-theme-twentytwentythree are not installed"
                    " (bench/run.sh installs them)")
        return
    base = Path(tempfile.mkdtemp(prefix="wyr-bench-wordpress-"))
    db = MariaDB(base)
    try:
        content = base / "wp-content"
        content.mkdir()
        for sub in ("themes", "plugins"):
            (content / sub).symlink_to(WP_CONTENT / sub)
        (content / "uploads").mkdir()
        front = base / "index.php"
        front.write_text(WP_FRONT)
        wanted = ["mysqli"] + [e for e in ("mbstring", "curl", "xml", "gd") if (Path(EXT_DIR) / f"{e}.so").exists()]
        flags = client_flags(*wanted)
        opcache = ["-d", "zend_extension=opcache", "-d", "opcache.enable=1", "-d", "opcache.jit=disable",
                   "-d", "opcache.file_update_protection=0", "-d", "memory_limit=256M"]
        env = dict(cgi_env(front, "/"), WP_DB_NAME=db.database, WP_DB_USER=db.user, WP_DB_PASSWORD=db.password,
                   WP_DB_HOST=f"{db.host}:{db.port}", WP_CONTENT=str(content))
        r = subprocess.run([PHP, "-n"] + flags + [str(front)], env=dict(env, WP_BENCH_INSTALL="1"),
                           capture_output=True, text=True, timeout=600)
        if "installed" not in r.stdout:
            raise RuntimeError("WordPress install failed:\n" + r.stdout[-3000:] + r.stderr[-3000:])
        page = subprocess.run([PHP_CGI, "-n"] + flags + opcache + [str(front)], env=env, capture_output=True,
                              text=True, timeout=120).stdout
        if "A second post" not in page or "</html>" not in page:
            raise RuntimeError("the front page did not render:\n" + page[-3000:])
        # Requests write to the database (options, transients): every run starts from the
        # state after the first page, so each does the same work.
        root = ["mariadb", "--no-defaults", "-S", db.socket, "-u", "root"]
        dump = subprocess.run(["mariadb-dump"] + root[1:] + [db.database], check=True, capture_output=True,
                              timeout=120).stdout

        def restore():
            subprocess.run(root + [db.database], input=dump, check=True, capture_output=True, timeout=120)

        # The first fills the opcache; the median of the warm ones counts (the last one's
        # count also holds the process's end, so it is not one of them). A smoke run makes
        # two and counts the first.
        requests = 2 if SMOKE else 5

        def per_request(extra, exporter=None):
            restore()
            mark = exporter.mark() if exporter else 0
            counts = callgrind_requests([PHP_CGI, "-n"] + flags + opcache + extra + ["-T", str(requests), str(front)],
                                        env=env)
            warm = sorted(counts[1:] or counts)
            if os.environ.get("WYR_BENCH_DEBUG"):
                print("   ", extra[:2], counts, flush=True)
            kept = None
            if exporter:
                docs = exporter.payloads_since(mark, requests)
                assert len(docs) == requests, f"{len(docs)} of {requests} requests tracked"
                kept = kept_spans(docs[-1])
            return warm[len(warm) // 2], kept

        slope = per_request
        alone, _ = slope([])
        if os.environ.get("WYR_BENCH_DEBUG"):
            slope([])
        others = {}
        if EMPTY_OBSERVER.exists():
            others["empty observer"] = (slope(["-d", f"extension={EMPTY_OBSERVER}"])[0] - alone, None)
        for label, ext in builds():
            exporter = Exporter(True)
            value, kept = slope(exporter.flags(ext) + KEEP_NONE, exporter)
            if os.environ.get("WYR_BENCH_DEBUG"):
                slope(exporter.flags(ext) + KEEP_NONE, exporter)
            others[label] = (value - alone, kept)
        table.line("instructions", alone, others)
        table.line("  beside PHP alone, %", None,
                   {label: (100 * v / alone, None) for label, (v, _) in others.items()}, fmt="{:+.1f}")
    finally:
        db.stop()
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=textwrap.dedent(__doc__),
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", default="1,2,3,4,5,6")
    ap.add_argument("--cpu-requests", type=int, default=20 if SMOKE else 1000)
    ap.add_argument("--rounds", type=int, default=1 if SMOKE else 5)
    args = ap.parse_args()
    for _, ext in builds():
        if not ext.exists():
            sys.exit(f"{ext} is missing: run make build")
    rows = {int(r) for r in args.rows.split(",")}
    table = Table()
    print("agent: " + ", ".join(f"{label} {ext}" for label, ext in builds()))
    print("figures: the extra beside PHP alone; in brackets the spans kept besides the root")
    table.header()
    if 1 in rows:
        row_database(table)
    if 2 in rows:
        row_fixed_cost(table, args.cpu_requests, args.rounds)
    if 3 in rows:
        row_past_limit_jit(table)
    if 4 in rows:
        row_memory(table)
    if 5 in rows:
        row_tracked_call(table)
    if 6 in rows:
        row_wordpress(table)


if __name__ == "__main__":
    os.environ.setdefault("WYR_TEST_EXTENSION", str(EXT))
    main()
