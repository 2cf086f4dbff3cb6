"""MediaWiki (Debian's mediawiki package) against a MariaDB server started here, served
through `php -S`: its main page, an edit form, an edit and the edited page, once with PHP
alone and once with the agent tracking. The pages must be the same once the per-run
values are normalised, and the agent must have sent one transaction per request with
the application's database work in it."""

import difflib
import html
import re
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from e2e_harness import EXT, PHP, _clean_env, free_port, settings

MEDIAWIKI = Path("/usr/share/mediawiki")
EXT_DIR = subprocess.run(["php-config", "--extension-dir"], capture_output=True, text=True).stdout.strip()
# What MediaWiki needs beyond the engine's built-in modules, in load order.
EXTENSIONS = ["mysqlnd", "mysqli", "mbstring", "intl", "ctype", "iconv", "fileinfo", "tokenizer",
              "xml", "dom", "xmlreader", "simplexml", "posix"]
DB_USER, DB_PASS, DB_NAME = "wiki", "wiki-pass-1", "wiki"

pytestmark = pytest.mark.skipif(not (MEDIAWIKI / "maintenance" / "install.php").exists(),
                                reason="Debian's mediawiki package is not installed")


def php_args(agent_settings=None):
    args = [PHP, "-n", "-d", f"extension_dir={EXT_DIR}"]
    for name in EXTENSIONS:
        args += ["-d", f"extension={name}"]
    if agent_settings is not None:
        args += ["-d", f"extension={EXT}"]
        for k, v in agent_settings.items():
            args += ["-d", f"{k}={v}"]
    return args + ["-d", "memory_limit=512M", "-d", "display_errors=1"]


def wait_port(port, proc, seconds):
    import socket
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("did not start listening")


class MariaDB:
    def __init__(self, folder):
        self.folder = folder
        self.data = folder / "data"
        self.socket = folder / "mysqld.sock"
        self.port = free_port()
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={self.data}", "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True, timeout=300)
        self.log = open(folder / "mysqld.log", "wb")
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", f"--datadir={self.data}", f"--socket={self.socket}",
             f"--port={self.port}", "--bind-address=127.0.0.1", "--user=root", "--skip-log-bin",
             f"--pid-file={folder / 'mysqld.pid'}", "--innodb-buffer-pool-size=64M"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc, 60)
        self.sql(f"CREATE USER '{DB_USER}'@'127.0.0.1' IDENTIFIED BY '{DB_PASS}';"
                 f" GRANT ALL ON *.* TO '{DB_USER}'@'127.0.0.1' WITH GRANT OPTION;")

    def sql(self, statements, database=None, stdin=None):
        cmd = ["mariadb", "--no-defaults", "-S", str(self.socket), "-u", "root"]
        if database:
            cmd.append(database)
        if stdin is None:
            cmd += ["-e", statements]
        return subprocess.run(cmd, check=True, capture_output=True, input=stdin, timeout=120).stdout

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture(scope="module")
def wiki(tmp_path_factory):
    """An installed wiki: its settings file, the web port it was installed for, the
    database server and a dump of the fresh database to start each run from."""
    folder = tmp_path_factory.mktemp("mediawiki")
    db = MariaDB(folder)
    try:
        web_port = free_port()
        conf = folder / "conf"
        conf.mkdir()
        r = subprocess.run(php_args() + [
            str(MEDIAWIKI / "maintenance" / "install.php"), "--dbtype=mysql",
            f"--dbserver=127.0.0.1:{db.port}", f"--dbname={DB_NAME}", f"--dbuser={DB_USER}",
            f"--dbpass={DB_PASS}", f"--confpath={conf}", "--pass=Admin-Passw0rd-long",
            f"--server=http://127.0.0.1:{web_port}", "--scriptpath=", "--lang=en",
            "TestWiki", "Admin"], capture_output=True, text=True, timeout=600, env=_clean_env({}))
        assert r.returncode == 0 and (conf / "LocalSettings.php").exists(), r.stdout[-3000:] + r.stderr[-3000:]
        # Each run starts from the same database; no cache outlives a run.
        with open(conf / "LocalSettings.php", "a") as f:
            f.write("\n$wgMainCacheType = CACHE_NONE;\n$wgParserCacheType = CACHE_NONE;\n"
                    "$wgMessageCacheType = CACHE_NONE;\n$wgSessionCacheType = CACHE_DB;\n"
                    f"$wgCacheDirectory = false;\n$wgUploadDirectory = '{folder}/images';\n")
        router = folder / "router.php"
        router.write_text(f"""<?php
define('MW_CONFIG_FILE', '{conf}/LocalSettings.php');
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$file = '{MEDIAWIKI}' . $path;
if ($path !== '/' && is_file($file) && substr($file, -4) !== '.php') {{ return false; }}
$entry = ($path !== '/' && is_file($file)) ? $file : '{MEDIAWIKI}/index.php';
$_SERVER['SCRIPT_NAME'] = $_SERVER['PHP_SELF'] = '/' . basename($entry);
$_SERVER['SCRIPT_FILENAME'] = $entry;
chdir(dirname($entry));
require $entry;
""")
        dump = subprocess.run(
            ["mariadb-dump", "--no-defaults", "-S", str(db.socket), "-u", "root", DB_NAME],
            check=True, capture_output=True, timeout=120).stdout
        yield {"db": db, "port": web_port, "router": router, "dump": dump}
    finally:
        db.stop()


def session(port):
    """A browser: keeps cookies, follows nothing."""
    import http.client
    jar = {}

    def request(method, path, form=None):
        headers = {"Host": f"127.0.0.1:{port}", "Accept-Encoding": "identity"}
        if jar:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in jar.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            for value in resp.headers.get_all("Set-Cookie") or []:
                name, _, rest = value.partition("=")
                jar[name.strip()] = rest.split(";", 1)[0]
            return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8", "replace")
        finally:
            conn.close()
    return request


def form_fields(page):
    """The edit form's hidden and text inputs, unescaped."""
    fields = {}
    for tag in re.findall(r"<input\b[^>]*>", page):
        name = re.search(r'\bname="([^"]*)"', tag)
        value = re.search(r'\bvalue="([^"]*)"', tag)
        if name and name.group(1).startswith("wp"):
            fields[name.group(1)] = html.unescape(value.group(1)) if value else ""
    return fields


def browse(wiki, agent_settings):
    """Restores the fresh database, serves the wiki and walks it; the statuses, the
    Location headers and the pages in order."""
    db = wiki["db"]
    db.sql(f"DROP DATABASE IF EXISTS {DB_NAME}; CREATE DATABASE {DB_NAME};")
    db.sql("", database=DB_NAME, stdin=wiki["dump"])
    port = wiki["port"]
    out = open(wiki["router"].parent / "server.log", "ab")
    proc = subprocess.Popen(php_args(agent_settings) + ["-S", f"127.0.0.1:{port}", str(wiki["router"])],
                            stdout=out, stderr=subprocess.STDOUT, env=_clean_env({}),
                            cwd=str(MEDIAWIKI))
    try:
        wait_port(port, proc, 30)
        get = session(port)
        pages = []
        status, headers, main = get("GET", "/index.php?title=Main_Page")
        pages.append(("main", status, main))
        status, headers, form = get("GET", "/index.php?title=Sandbox&action=edit")
        pages.append(("edit form", status, form))
        fields = form_fields(form)
        fields.update({"wpTextbox1": "Hello from the test. [[Main Page]] '''bold'''\n", "wpSummary": "test edit",
                       "wpSave": "Save page"})
        status, headers, saved = get("POST", "/index.php?title=Sandbox&action=submit", fields)
        pages.append(("save", status, headers.get("Location", "") + saved))
        status, headers, page = get("GET", "/index.php?title=Sandbox")
        pages.append(("edited page", status, page))
        return pages
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()


# Per-run values in the pages: the request id, the back end's time, the parser's limit
# report with its CPU and wall times and cache times, the edit form's start time and
# session token, and the times of the edit, made during the run ("last edited on ...").
NORMALISE = [
    (r'"wgRequestId":"[^"]*"', '"wgRequestId":"*"'),
    (r'"wgBackendResponseTime":\d+', '"wgBackendResponseTime":0'),
    (r'<!--\s*NewPP limit report.*?-->', "<!-- limit report -->"),
    (r'<!--\s*Transclusion expansion time report.*?-->', "<!-- expansion report -->"),
    (r'<!-- Saved in parser cache.*?-->', "<!-- saved -->"),
    (r'"(cputime|walltime|timestamp|cachereport-timestamp)":"[^"]*"', r'"\1":"*"'),
    (r'"cachereport":\{[^}]*\}', '"cachereport":{}'),
    (r'(name="wp(?:Starttime|Edittime|EditToken|AutoSummary)"[^>]*value=")[^"]*"', r'\1*"'),
    (r'(value=")[^"]*("[^>]*name="wp(?:Starttime|Edittime|EditToken|AutoSummary)")', r'\1*\2'),
    (r'"wgCurRevisionId":\d+', '"wgCurRevisionId":0'),
    (r'"wgRevisionId":\d+', '"wgRevisionId":0'),
    (r'\d{1,2}:\d{2}, \d{1,2} \w+ \d{4}', "TIME"),
    (r'\d{1,2} \w+ \d{4}, at \d{1,2}:\d{2}', "TIME"),
    (r'"wgCSPNonce":"[^"]*"', '"wgCSPNonce":"*"'),
    (r'nonce="[^"]*"', 'nonce="*"'),
]


def normalised(text):
    for pattern, repl in NORMALISE:
        text = re.sub(pattern, repl, text, flags=re.S)
    return text


def test_mediawiki_pages_are_the_same_with_the_agent(wiki, exporter):
    alone = browse(wiki, None)
    assert [(n, s) for n, s, _ in alone] == [("main", 200), ("edit form", 200), ("save", 302),
                                              ("edited page", 200)], [(n, s, t[:2000]) for n, s, t in alone]
    assert "Hello from the test." in alone[3][2]
    # Every call a span (up to the span limit), so the database layer's are all there.
    agent = browse(wiki, settings(exporter, method_threshold=0))
    for (name, status_a, text_a), (_, status_b, text_b) in zip(alone, agent):
        assert status_b == status_a, name
        a, b = normalised(text_a), normalised(text_b)
        assert b == a, (name, "\n".join(list(difflib.unified_diff(a.splitlines(), b.splitlines(), lineterm=""))[:40]))

    exporter.wait_data(4, timeout=30)
    payloads = exporter.payloads()
    assert len(payloads) == 4
    assert [p["apm"]["transaction_info"]["t_name"] for p in payloads] == ["/index.php"] * 4
    assert [p["apm"]["transaction_info"]["httpcode"] for p in payloads] == [200, 200, 302, 200]
    assert payloads[2]["apm"]["transaction_info"]["http_input_params"]["wpEditToken"] == "[masked]"
    for payload in payloads:
        spans = payload["apm"]["method_info"]["span_info"]
        functions = {s.get("fn") for s in spans}
        # MediaWiki's entry and its database layer: every request reads the database.
        assert "MediaWiki::run" in functions
        queries = [s for s in spans if s.get("fn") == "Wikimedia\\Rdbms\\DatabaseMysqli::doSingleStatementQuery"]
        assert queries, sorted(f for f in functions if f and "Rdbms" in f)
        # Under it, the client's own calls: the connection with its server, the queries
        # with their text.
        connects = [s for s in spans if s.get("fn") == "mysqli::real_connect"]
        assert connects and all(s.get("hn") == "127.0.0.1" and s.get("pn") for s in connects), connects
        mysqli = [s for s in spans if s.get("cn") == "MySQLi" and s.get("qs")]
        assert any(s["qs"].lstrip().upper().startswith("SELECT") for s in mysqli), mysqli[:3]
