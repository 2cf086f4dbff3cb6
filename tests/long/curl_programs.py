"""A seeded generator of PHP programs that send HTTP requests through curl, for the
differential check of test_curl_programs.py: curl handles made, cloned, copied, reset,
reused, dropped and replaced; request header lists of every kind set through curl_setopt
and curl_setopt_array by every coercion; curl_exec and multi transfers; callbacks;
failures; the agent's directives changed mid-program. A program prints only what is the
same in every run (no timing, no trace ids) and runs with the argv
[base URL of host a, base URL of host b, a URL nobody listens on] (recording_http.py).

A program is a list of statements, each in a try block of its own, so one can be taken
away and the rest still runs: that is how a failing program is made small. A statement
may have items (a header list's elements) that can be taken away one by one too. Each
transfer's URL names a path of its own ("/t7"). A change of wyr.capture_distributed_trace
is followed by a request for /_mark/trace0 or /_mark/trace1, so the check knows, from the
order the server saw requests in, which setting each transfer started under; a multi
transfer takes its headers when added, so a change between adding and running it is
told after it ran."""

import random

ITEMS = "@@ITEMS@@"
MARK = "file_get_contents(\"$A/_mark/trace%s\");"

PROLOGUE = r"""<?php
%(declare)s// curl program %(seed)s: argv holds the base URLs of two hosts and one nobody listens on
[, $A, $B, $R] = $argv;
$seen = [];
$thrown = [];
class Noisy { public function __construct(public string $n) {} public function __destruct() { echo "destruct {$this->n}\n"; } }
class Str {
    public function __construct(public string $s) {}
    public function __toString(): string {
        echo 'toString ', $this->s, ' via ', implode('<', array_column(debug_backtrace(), 'function')), "\n";
        return $this->s;
    }
}
function shown($v) {
    if (is_string($v)) return json_encode($v);
    if (is_array($v)) { $o = []; foreach ($v as $k => $x) $o[] = "$k=>" . shown($x); return '[' . implode(', ', $o) . ']'; }
    if (is_object($v)) return get_class($v);
    return var_export($v, true);
}
function out(...$xs) { echo implode(' ', array_map('shown', $xs)), "\n"; }
function failed(Throwable $e, bool $trace = false) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
    if ($trace) {
        echo $e->getTraceAsString(), "\n";
        foreach ($e->getTrace() as $i => $f) echo "#$i ", $f['function'], ' ', shown($f['args'] ?? []), "\n";
    }
}
function line_of($line) { $t = rtrim($line, "\r\n"); $c = strpos($t, ':'); return $c === false ? $t : substr($t, 0, $c); }
function seen() { global $seen; sort($seen); foreach ($seen as $s) echo "  $s\n"; $seen = []; }
function done($h, $r) {
    out('exec', $r, curl_errno($h), curl_getinfo($h, CURLINFO_RESPONSE_CODE), curl_getinfo($h, CURLINFO_REDIRECT_COUNT));
    seen();
}
function tag($h) { return preg_replace('#^[a-z]+://[^/]+#', '', (string) curl_getinfo($h, CURLINFO_EFFECTIVE_URL)); }
// Runs a multi handle until curl runs no transfer any more; what finished, sorted, as the
// order transfers finish in is not the program's.
// A callback's exception leaves curl_multi_exec at whatever point the other transfers are:
// it is noted and the handle driven on, so that every transfer ends as it would anyway.
function drive($m) {
    global $thrown;
    $until = microtime(true) + 20;
    do {
        try {
            $st = curl_multi_exec($m, $running);
        } catch (Throwable $e) {
            $thrown[] = get_class($e) . ': ' . $e->getMessage();
            $st = CURLM_OK;
            $running = 1;
        }
        if ($running) curl_multi_select($m, 0.5);
    } while ($running > 0 && $st === CURLM_OK && microtime(true) < $until);
    $thrown = array_unique($thrown);
    sort($thrown);
    foreach ($thrown as $t) echo "thrown $t\n";
    $thrown = [];
    $done = [];
    while ($info = curl_multi_info_read($m)) $done[] = tag($info['handle']) . ' ' . $info['result'];
    sort($done);
    out('multi', $st, $running, $done);
    seen();
}
// Runs a multi handle until the server has the request for $path: a transfer taken away
// after that was surely sent, whatever the machine's speed.
function sent($m, $path) {
    global $A, $thrown;
    $until = microtime(true) + 10;
    do {
        try {
            curl_multi_exec($m, $running);
        } catch (Throwable $e) {
            // Told by drive(), which runs the rest.
            $thrown[] = get_class($e) . ': ' . $e->getMessage();
        }
        curl_multi_select($m, 0.05);
    } while (file_get_contents("$A/_seen$path") !== 'yes' && microtime(true) < $until);
}
echo "start\n";
"""

HANDLES = ["$h0", "$h1", "$h2", "$h3"]
MULTIS = ["$m0", "$m1"]

# Answers a transfer may ask of the server (recording_http.py), with whether curl should
# follow redirects for it.
ANSWERS = [("", False), ("", False), ("s=404", False), ("s=201", False), ("s=500", False),
           ("rd=302b", True), ("rd=301a.307b", True), ("rd=302a", False), ("rd=307b&s=202", True),
           ("sp=150", False), ("d=150", False), ("fail=1", False)]

OPTIONS = ["CURLOPT_HTTPHEADER", "CURLOPT_HTTPHEADER", "10023", "'10023'", "10023.0", "' 10023'", "'1.0023e4'",
           "10023.4", "'10023abc'"]
ARRAY_KEYS = ["CURLOPT_HTTPHEADER", "CURLOPT_HTTPHEADER", "10023", "'10023'", "10023.0", "'10023.0'"]
GOOD_OPTIONS = ["CURLOPT_USERAGENT => 'ua-app'", "CURLOPT_TIMEOUT => 20", "CURLOPT_RETURNTRANSFER => true",
                "CURLOPT_ENCODING => ''", "CURLOPT_PRIVATE => 'p'", "CURLOPT_REFERER => 'http://ref.example/'"]
BAD_OPTIONS = ["99999 => 1", "'x' => 1", "CURLOPT_HTTPHEADER => 'not a list'", "CURLOPT_FILE => 'nope'",
               "CURLOPT_WRITEFUNCTION => 'no_such_function'"]


def header_elements(r, k):
    """PHP expressions for header list elements; `k` keeps names apart."""
    return [
        f"'X-H{k}: v{k}'", f"'x-h{k}:v{k} '", f"'X-H{k}b:  spaced'",
        f"'X-Orvekt-Id: app-id-{k}'", f"'TRACEPARENT: app-tp-{k}'", f"'x-orvekt-origin: app-origin-{k}'",
        "'traceparent;'", "'Traceparent:'", f"' traceparent: folded-{k}'", f"'traceparent : spaced-{k}'",
        f"'X-Orvekt-Id-Extra: {k}'", f"'X-Traceparent: keep-{k}'",
        f"'X-Note{k}: traceparent and X-Orvekt-Id'", "'Access-Control-Request-Headers: traceparent, x-orvekt-origin'",
        f"\"X-A{k}: 1\\r\\nX-B{k}: 2\"", f"\"traceparent: app-tp-{k}\\r\\nX-Next{k}: 1\"",
        f"\"X-A{k}: 1\\r\\ntraceparent: app-tp-{k}\"", f"\"X-Orvekt-Origin: o{k}\\r\\n X-Folded{k}: 1\"",
        f"' X-Lead{k}: blank'", "'NoColon'", f"'X-Semi{k};'", "'Accept:'", "'Expect:'", "'User-Agent:'",
        "'Accept: text/x-app'", f"'Authorization: Bearer tok{k}'", f"'Cookie: c=v{k}'",
        f"'X-Long{k}: {'v' * 300}'", f"'{'X' * 140}: long-name'",
        "42", "1.5", "-0.0", "true", "false", "null", "''", f"['X-In{k}: 1']", "[]",
        f"new Str('X-Obj{k}: 1')",
    ]


def header_items(r, k, count=None, refs=None):
    pool = header_elements(r, k)
    n = count if count is not None else r.randint(1, 6)
    items = []
    for i in range(n):
        if refs is not None and r.random() < 0.15:
            name = f"$ref{k}_{i}"
            refs.append(name)
            items.append("&" + name)
        else:
            items.append(r.choice(pool[:-1] if r.random() < 0.9 else pool))
    if r.random() < 0.15 and items:
        # Keys of its own choice: curl reads the values only.
        items = [f"'k{i}' => {v}" if i % 2 else f"{7 - i} => {v}" for i, v in enumerate(items)]
    return items


class Stmt:
    """One statement: PHP code with an optional list of removable items, joined into the
    code where ITEMS stands."""

    def __init__(self, code, items=()):
        self.code = code
        self.items = list(items)

    def render(self):
        return self.code.replace(ITEMS, ", ".join(self.items))

    def without_item(self, i):
        return Stmt(self.code, self.items[:i] + self.items[i + 1:])


class Program:
    def __init__(self, seed, strict, stmts):
        self.seed = seed
        self.strict = strict
        self.stmts = stmts

    def source(self):
        head = PROLOGUE % {"declare": "declare(strict_types=1);\n" if self.strict else "", "seed": self.seed}
        body = []
        for s in self.stmts:
            body.append("try {\n" + s.render().strip("\n") + "\n} catch (Throwable $e) { failed($e); }")
        return head + "\n".join(body) + "\necho \"end\\n\";\n"

    def replaced(self, stmts):
        return Program(self.seed, self.strict, stmts)


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.n = 0
        self.k = 0
        self.alive = set()
        self.multis = set()

    def path(self, query=""):
        self.n += 1
        return f"/t{self.n}", query

    @staticmethod
    def url(path, query, host="A"):
        return f'"${host}{path}' + (f"?{query}" if query else "") + '"'

    def handle(self, alive=True):
        pool = sorted(self.alive) if alive and self.alive and self.r.random() < 0.85 else HANDLES
        return self.r.choice(pool)

    def key(self):
        self.k += 1
        return self.k

    # ---- statements -------------------------------------------------------------------------

    def make_handle(self):
        h = self.handle(alive=self.r.random() < 0.4)
        path, query = self.path()
        how = self.r.random()
        self.alive.add(h)
        if how < 0.5:
            code = f"{h} = curl_init({self.url(path, query)});\ncurl_setopt({h}, CURLOPT_RETURNTRANSFER, true);"
        elif how < 0.8:
            code = f"{h} = curl_init();\ncurl_setopt_array({h}, [CURLOPT_URL => {self.url(path, query)}, CURLOPT_RETURNTRANSFER => true]);"
        else:
            # Made with its header list at once.
            k = self.key()
            return Stmt(f"{h} = curl_init({self.url(path, query)});\n"
                        f"out('made', curl_setopt_array({h}, [CURLOPT_RETURNTRANSFER => true, CURLOPT_HTTPHEADER => [{ITEMS}]]));",
                        header_items(self.r, k))
        return Stmt(code)

    def set_list(self):
        h = self.handle()
        k = self.key()
        refs = []
        items = header_items(self.r, k, refs=refs)
        r = self.r
        setup = "".join(f"{ref} = 'X-Ref{k}: before';\n" for ref in refs)
        after = "".join(f"{ref} = 'X-Ref{k}: after';\n" for ref in refs)
        how = r.random()
        if how < 0.45:
            opt = r.choice(OPTIONS)
            if r.random() < 0.3:
                call = f"$list{k} = [{ITEMS}];\nout('set', curl_setopt({h}, {opt}, $list{k}));"
            else:
                call = f"out('set', curl_setopt({h}, {opt}, [{ITEMS}]));"
            code = setup + call
        else:
            before = r.sample(GOOD_OPTIONS, r.randint(0, 2))
            later = r.sample(GOOD_OPTIONS, r.randint(0, 2))
            if r.random() < 0.25:
                (before if r.random() < 0.5 else later).append(r.choice(BAD_OPTIONS))
            entries = before + [f"{r.choice(ARRAY_KEYS)} => [{ITEMS}]"] + later
            array = "[" + ", ".join(entries) + "]"
            if r.random() < 0.3:
                call = f"$opts{k} = {array};\nout('set', curl_setopt_array({h}, $opts{k}));"
            elif r.random() < 0.3:
                call = (f"$list{k} = [{ITEMS}];\n"
                        f"out('set', curl_setopt_array({h}, [" + ", ".join(before + [f"CURLOPT_HTTPHEADER => &$list{k}"] + later)
                        + "]));")
            else:
                call = f"out('set', curl_setopt_array({h}, {array}));"
            code = setup + f"try {{\n{call}\n}} catch (Throwable $e) {{ failed($e, true); }}"
        if r.random() < 0.1:
            code = f"@ini_set('precision', '{r.choice(['3', '17'])}');\n" + code
        return Stmt(code + "\n" + after, items)

    def clear_list(self):
        h = self.handle()
        return Stmt(f"out('cleared', curl_setopt({h}, CURLOPT_HTTPHEADER, []));")

    def transfer_options(self, h, query, follow):
        r = self.r
        code = ""
        if follow or r.random() < 0.15:
            code += f"curl_setopt({h}, CURLOPT_FOLLOWLOCATION, {'true' if follow else 'false'});\n"
        if r.random() < 0.15:
            code += f"curl_setopt({h}, CURLOPT_POSTFIELDS, 'a=1&b=2');\n"
        elif r.random() < 0.1:
            code += f"curl_setopt({h}, CURLOPT_NOBODY, true);\n"
        return code

    def exec_(self):
        h = self.handle()
        r = self.r
        query, follow = r.choice(ANSWERS)
        if r.random() < 0.2:
            # Once more where it was: the same path, the same request again.
            path = None
            code = ""
        else:
            path, query = self.path(query)
            host = "B" if r.random() < 0.2 else "A"
            code = f"curl_setopt({h}, CURLOPT_URL, {self.url(path, query, host)});\n"
            code += self.transfer_options(h, query, follow)
        if r.random() < 0.05:
            path, query = self.path("d=4000")
            code = (f"curl_setopt({h}, CURLOPT_URL, {self.url(path, query)});\n"
                    f"curl_setopt({h}, CURLOPT_TIMEOUT_MS, 800);\n")
        code += f"$r = curl_exec({h});\ndone({h}, $r);"
        if "TIMEOUT_MS" in code:
            code += f"\ncurl_setopt({h}, CURLOPT_TIMEOUT_MS, 0);"
        return Stmt(code)

    def exec_fails(self):
        h = self.handle()
        url = self.r.choice(["$R", "'foo://x/y'", "'http://'"])
        return Stmt(f"curl_setopt({h}, CURLOPT_URL, {url});\n$r = curl_exec({h});\ndone({h}, $r);")

    def copy(self):
        src = self.handle()
        dst = self.handle(alive=self.r.random() < 0.3)
        self.alive.add(dst)
        how = self.r.choice([f"clone {src}", f"curl_copy_handle({src})"])
        return Stmt(f"{dst} = {how};")

    def reset(self):
        h = self.handle()
        code = f"curl_reset({h});\necho \"reset\\n\";"
        if self.r.random() < 0.7:
            code += f"\ncurl_setopt({h}, CURLOPT_RETURNTRANSFER, true);"
        return Stmt(code)

    def drop(self):
        h = self.handle()
        self.alive.discard(h)
        how = self.r.choice([f"unset({h});", f"{h} = null;"])
        return Stmt(f"{how}\necho \"dropped\\n\";")

    def callback(self):
        h = self.handle()
        k = self.key()
        r = self.r
        kind = r.choice(["names", "names", "list", "useragent", "reset", "reset-uncaught", "write", "write-stop",
                         "remove"])
        noisy = f"$o{k} = new Noisy('cb{k}');\n"
        if kind == "remove":
            return Stmt(f"curl_setopt({h}, {r.choice(['CURLOPT_HEADERFUNCTION', 'CURLOPT_WRITEFUNCTION'])}, null);\n"
                        "echo \"callback removed\\n\";")
        if kind.startswith("write"):
            ret = "0" if kind == "write-stop" else "strlen($data)"
            return Stmt(noisy + f"curl_setopt({h}, CURLOPT_WRITEFUNCTION, function ($ch, $data) use ($o{k}) "
                        f"{{ global $seen; $seen[] = 'W{k} ' . $data; return {ret}; }});\nunset($o{k});")
        body = f"global $seen; $seen[] = 'H{k} ' . line_of($line);"
        items = []
        if kind == "list":
            body += f" if (str_starts_with($line, 'HTTP/')) curl_setopt($ch, CURLOPT_HTTPHEADER, [{ITEMS}]);"
            items = header_items(r, k)
        elif kind == "useragent":
            body += f" curl_setopt($ch, CURLOPT_USERAGENT, 'ua-cb{k}');"
        elif kind == "reset":
            body += " try { curl_reset($ch); } catch (Error $e) { $seen[] = get_class($e) . ' ' . $e->getMessage(); }"
        elif kind == "reset-uncaught":
            body += " if (str_starts_with($line, 'HTTP/')) curl_reset($ch);"
        return Stmt(noisy + f"curl_setopt({h}, CURLOPT_HEADERFUNCTION, function ($ch, $line) use ($o{k}) "
                    f"{{ {body} return strlen($line); }});\nunset($o{k});", items)

    def ini(self):
        r = self.r
        if r.random() < 0.6:
            v = r.choice(["0", "1"])
            return Stmt(f"@ini_set('wyr.capture_distributed_trace', '{v}');\n" + MARK % v)
        return Stmt(f"@ini_set('wyr.span_limit', '{r.choice(['1', '3', '8', '30'])}');")

    def error_handler(self):
        if self.r.random() < 0.3:
            return Stmt("restore_error_handler();")
        return Stmt("set_error_handler(function ($no, $str, $file, $line) {\n"
                    "    echo \"error $no $str at $line\\n\";\n"
                    "    foreach (debug_backtrace() as $i => $f) echo \"  #$i \", $f['function'], ' ', shown(array_slice($f['args'] ?? [], 0, 3)), \"\\n\";\n"
                    "    return true;\n});")

    def multi(self):
        r = self.r
        m = r.choice(MULTIS)
        items = []
        lines = []
        if m not in self.multis or r.random() < 0.3:
            lines.append(f"{m} = curl_multi_init();")
            self.multis.add(m)
        mid = r.random()
        chosen = []
        cancelled = None
        if 0.4 <= mid < 0.5:
            # A transfer taken away after its request went out, before any answer.
            cancelled = r.choice(HANDLES)
            self.alive.add(cancelled)
            path, query = self.path("d=3000")
            lines += [f"{cancelled} = curl_init({self.url(path, query)});",
                      f"curl_setopt({cancelled}, CURLOPT_RETURNTRANSFER, true);",
                      f"out('add', curl_multi_add_handle({m}, {cancelled}));"]
        for _ in range(r.randint(1, 3)):
            h = self.handle()
            if h in chosen or h == cancelled:
                continue
            chosen.append(h)
            query, follow = r.choice(ANSWERS)
            if h not in self.alive or r.random() < 0.2:
                self.alive.add(h)
                lines.append(f"{h} = curl_init();")
            path, query = self.path(query)
            lines.append(f"curl_setopt({h}, CURLOPT_URL, {self.url(path, query, 'B' if r.random() < 0.2 else 'A')});")
            lines.append(f"curl_setopt({h}, CURLOPT_RETURNTRANSFER, true);")
            opts = self.transfer_options(h, query, follow).strip()
            if opts:
                lines.append(opts)
            lines.append(f"out('add', curl_multi_add_handle({m}, {h}));")
        toggled = None
        if mid < 0.1:
            k = self.key()
            items = header_items(r, k)
            lines.append(f"out('set late', curl_setopt({(chosen or [cancelled])[0]}, CURLOPT_HTTPHEADER, [{ITEMS}]));")
        elif mid < 0.2:
            lines.append(f"@ini_set('wyr.span_limit', '{r.choice(['1', '2', '5'])}');")
        elif mid < 0.3:
            # The transfers took their headers when added: the check hears of the change
            # only after they ran.
            toggled = r.choice(["0", "1"])
            lines.append(f"@ini_set('wyr.capture_distributed_trace', '{toggled}');")
        elif mid < 0.4 and chosen:
            # Taken away before curl_multi_exec ever ran: nothing was sent.
            lines.append(f"out('removed', curl_multi_remove_handle({m}, {chosen[-1]}));")
        elif cancelled:
            lines.append(f"sent({m}, '{path}');")
            lines.append(f"out('cancelled', curl_multi_remove_handle({m}, {cancelled}));")
        if mid < 0.4 and not toggled and r.random() < 0.1:
            lines.append(f"unset({m});\necho \"multi dropped\\n\";")
            self.multis.discard(m)
            return Stmt("\n".join(lines), items)
        lines.append(f"drive({m});")
        if toggled:
            lines.append(MARK % toggled)
        for h in chosen:
            lines.append(f"out('got', curl_multi_getcontent({h}), curl_getinfo({h}, CURLINFO_RESPONSE_CODE));")
        end = r.random()
        if end < 0.4:
            for h in chosen:
                lines.append(f"out('remove', curl_multi_remove_handle({m}, {h}));")
            if r.random() < 0.5:
                lines.append(f"curl_multi_close({m});")
        elif end < 0.6:
            lines.append(f"curl_multi_close({m});")
        elif end < 0.75:
            lines.append(f"unset({m});\necho \"multi dropped\\n\";")
            self.multis.discard(m)
        return Stmt("\n".join(lines), items)

    KINDS = [("make_handle", 4), ("set_list", 6), ("clear_list", 1), ("exec_", 6), ("exec_fails", 1), ("copy", 2),
             ("reset", 2), ("drop", 2), ("callback", 2), ("ini", 2), ("error_handler", 1), ("multi", 3)]

    def statement(self):
        names = [n for n, _ in self.KINDS]
        weights = [w for _, w in self.KINDS]
        if not self.alive:
            return self.make_handle()
        return getattr(self, self.r.choices(names, weights)[0])()


def program(seed):
    """The program of a seed: the same seed always gives the same program."""
    g = Gen(seed)
    strict = g.r.random() < 0.25
    stmts = [g.statement() for _ in range(g.r.randint(4, 16))]
    # Most programs end with the handles' last transfers.
    for h in sorted(g.alive):
        if g.r.random() < 0.5:
            g.alive = {h}
            stmts.append(g.exec_())
    return Program(seed, strict, stmts)
