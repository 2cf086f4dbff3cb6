"""A seeded generator of PHP programs that exercise what the agent hooks: fibers,
generators, destructors, exceptions (caught, rethrown, uncaught), errors, deep calls,
ini_set of the agent's directives and the agent's own functions (but those that print by design). A program prints the
same text and ends with the same status whether the agent is loaded or not; calls to
the agent's functions are guarded and their results never printed."""

import random

DIRECTIVES = {
    "wyr.method_threshold": ["0", "10", "-1", "abc", "99999999999999999999"],
    "wyr.stack_depth": ["0", "1", "15", "-5", ""],
    "wyr.span_limit": ["0", "1", "3", "10000", "x"],
    "wyr.prune_intermediate_spans": ["0", "1", "yes"],
    "wyr.track_exceptions": ["0", "1"],
    "wyr.track_errors": ["0", "1"],
    "wyr.track_zend_execute": ["0", "1"],
    "wyr.application_name": ["", "app", "x" * 300],
    "wyr.capture_distributed_trace": ["0", "1"],
    "wyr.license_key": ["", "short", "0123456789abcdef-key-abc123456789"],
}

AGENT_CALLS = [
    "wyr_custom_params('k{n}', 'v{n}')",
    "wyr_custom_params('k{n}', {n})",
    "wyr_app_param_increment('c{n}')",
    "wyr_app_param_avg('a{n}', {n})",
    "wyr_set_appname('name{n}')",
    "wyr_set_session_id('s{n}')",
    "wyr_transaction_name('/t/{n}')",
    "wyr_trace_id()",
    "wyr_span_id()",
    "wyr_agent_version()",
    "wyr_store_curl_response_headers(null, 'H: {n}')",
]


def _fiber(r, n):
    inner = r.choice(["", "throw new RuntimeException('in fiber {n}');", "return $y * 2;"])
    caught = "RuntimeException" in inner
    body = f"""
$f{n} = new Fiber(function ($x) {{
    echo "fiber {n} start $x\\n";
    $y = Fiber::suspend($x + 1);
    echo "fiber {n} got $y\\n";
    {inner.format(n=n)}
    return $y;
}});
$v{n} = $f{n}->start({n});
echo "fiber {n} suspended $v{n}\\n";"""
    resume = f"$f{n}->resume({n * 3});"
    if caught:
        body += f"\ntry {{ {resume} }} catch (RuntimeException $e) {{ echo 'fiber {n} threw ', $e->getMessage(), \"\\n\"; }}"
    elif r.random() < 0.8:
        body += f"\n{resume}\necho 'fiber {n} returned ', $f{n}->getReturn(), \"\\n\";"
    else:
        body += f"\nunset($f{n});   // left suspended\n"
    return body


def _generator(r, n):
    stop = r.randint(0, 5)
    return f"""
function gen{n}($m) {{
    for ($i = 0; $i < $m; $i++) {{
        try {{ $got = yield $i => $i * $i; if ($got) echo "gen {n} sent $got\\n"; }}
        finally {{ echo "gen {n} finally $i\\n"; }}
    }}
    return $m;
}}
foreach (gen{n}({r.randint(0, 6)}) as $k => $v) {{ echo "gen {n} $k=$v\\n"; if ($k >= {stop}) break; }}
$g{n} = gen{n}(3); $g{n}->current(); $g{n}->send('x'); echo "gen {n} key ", var_export($g{n}->key(), true), "\\n";
unset($g{n});"""


def _destructor(r, n):
    how = r.choice(["unset", "cycle", "scope", "late"])
    code = f"""
class D{n} {{ public $o; function __construct(public $name) {{ echo "make $name\\n"; }}
    function __destruct() {{ echo "destroy {{$this->name}}\\n"; }} }}"""
    if how == "unset":
        code += f"\n$d{n} = new D{n}('d{n}'); unset($d{n});"
    elif how == "cycle":
        code += f"\n$a = new D{n}('a{n}'); $b = new D{n}('b{n}'); $a->o = $b; $b->o = $a; unset($a, $b);" \
                f"\necho 'collected ', gc_collect_cycles() > 0 ? 'some' : 'none', \"\\n\";"
    elif how == "scope":
        code += f"\n(function () {{ $x = new D{n}('s{n}'); echo \"in scope {n}\\n\"; }})();"
    else:
        code += f"\n$late{n} = new D{n}('late{n}');   // destroyed at shutdown"
    return code


def _exception(r, n):
    depth = r.randint(1, 6)
    kind = r.choice(["catch", "rethrow", "finally", "nested"])
    code = f"""
function thrower{n}($d) {{ if ($d <= 0) {{ throw new LogicException("deep {n}"); }} return thrower{n}($d - 1) + 1; }}"""
    if kind == "catch":
        code += f"\ntry {{ thrower{n}({depth}); }} catch (LogicException $e) {{ echo 'caught ', $e->getMessage(), ' at ', count($e->getTrace()), \"\\n\"; }}"
    elif kind == "rethrow":
        code += (f"\ntry {{ try {{ thrower{n}({depth}); }} catch (Exception $e) {{ throw new RuntimeException('wrapped', {n}, $e); }} }}"
                 f"\ncatch (RuntimeException $e) {{ echo 'rethrown ', $e->getCode(), ' ', $e->getPrevious()->getMessage(), \"\\n\"; }}")
    elif kind == "finally":
        code += f"\nfunction fin{n}() {{ try {{ return thrower{n}({depth}); }} catch (Exception $e) {{ return -1; }} finally {{ echo \"finally {n}\\n\"; }} }}\necho fin{n}(), \"\\n\";"
    else:
        code += (f"\ntry {{ array_map(function ($x) {{ return thrower{n}($x); }}, [{depth}]); }}"
                 f"\ncatch (Throwable $t) {{ echo get_class($t), ' via map\\n'; }}")
    return code


def _errors(r, n):
    return r.choice([
        f"\n$u{n} = @$undefined{n}; echo 'undef ', var_export($u{n}, true), \"\\n\";",
        f"\ntrigger_error('notice {n}', E_USER_NOTICE); echo \"after notice {n}\\n\";",
        f"\nset_error_handler(function ($no, $str) {{ echo \"handled $str\\n\"; return true; }}); trigger_error('w{n}', E_USER_WARNING); restore_error_handler();",
        f"\necho intdiv({n + 1}, 1), \"\\n\"; try {{ echo intdiv(1, 0); }} catch (DivisionByZeroError $e) {{ echo 'div by zero\\n'; }}",
    ])


def _deep(r, n):
    depth = r.randint(10, 3000)
    return f"\nfunction rec{n}($d) {{ return $d ? rec{n}($d - 1) + 1 : 0; }} echo 'depth ', rec{n}({depth}), \"\\n\";"


def _ini(r, n):
    name = r.choice(sorted(DIRECTIVES))
    value = r.choice(DIRECTIVES[name])
    return f"\n@ini_set('{name}', {value!r}); @ini_restore('{name}') ;" if r.random() < 0.3 else \
        f"\n@ini_set('{name}', {value!r});"


def _agent(r, n):
    call = r.choice(AGENT_CALLS).format(n=n)
    fn = call.split("(", 1)[0]
    return f"\nif (function_exists('{fn}')) {{ try {{ @{call}; }} catch (Throwable $t) {{ }} }}"


FRAGMENTS = [_fiber, _generator, _destructor, _exception, _errors, _deep, _ini, _agent, _agent, _ini]


def _ending(r):
    return r.choice([
        "\necho \"end\\n\";",
        "\necho \"end\\n\"; exit(3);",
        "\nregister_shutdown_function(function () { echo \"shutdown\\n\"; }); echo \"end\\n\";",
        "\nthrow new DomainException('uncaught at the end');",
        "\nfunction fatal_end() { undefined_function_here(); } fatal_end();",
    ])


def program(seed):
    """The PHP source for a seed: the same seed always gives the same program."""
    r = random.Random(seed)
    parts = ["<?php", f"// program {seed}", "echo \"start\\n\";"]
    body = [r.choice(FRAGMENTS)(r, n) for n in range(r.randint(2, 9))]
    if r.random() < 0.3:
        # The same code run inside a fiber (declarations inside it are conditional).
        parts.append("$outer = new Fiber(function () {" + "\n".join(body) + "\n});\n$outer->start();")
    else:
        parts += body
    parts.append(_ending(r))
    return "\n".join(parts) + "\n"
