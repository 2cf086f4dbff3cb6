"""Debian's Guzzle 7 and Symfony HttpClient 5.4, the HTTP clients applications send their
requests through, driven the way curl_programs.py drives curl itself: each script runs
without the agent, with trace headers off and with them on, and curl_diff.py tells what
must agree. The clients bring what the generated programs lack: handles curl_reset and
reused by the client (Guzzle), redirects followed by the client itself or by curl with a
header callback that sets the list again (Symfony), pools, retries, time-outs, cancelled
and unread responses, "Name;" and "Name:" lines of their own."""

import pytest

from curl_diff import differences, run_three
from e2e_harness import write_script
from recording_http import recording_server  # noqa: F401  (fixture)

GUZZLE = r"""<?php
require '/usr/share/php/GuzzleHttp/autoload.php';
use GuzzleHttp\Client;
use GuzzleHttp\HandlerStack;
use GuzzleHttp\Handler\CurlMultiHandler;
use GuzzleHttp\Middleware;
use GuzzleHttp\Pool;
use GuzzleHttp\Psr7\Request;
[, $A, $B, $R] = $argv;
function shown($r) { return $r->getStatusCode() . ' ' . $r->getBody(); }
"""

SYMFONY = r"""<?php
require '/usr/share/php/Symfony/Component/HttpClient/autoload.php';
use Symfony\Component\HttpClient\CurlHttpClient;
use Symfony\Component\HttpClient\RetryableHttpClient;
use Symfony\Component\HttpClient\Retry\GenericRetryStrategy;
[, $A, $B, $R] = $argv;
function outcome(callable $f) {
    try { return $f(); } catch (Throwable $e) { return get_class($e); }
}
"""

APP_HEADERS = "['X-App' => 'one', 'traceparent' => 'app-tp-1', 'X-Empty' => '', 'Authorization' => 'Bearer t']"

SCENARIOS = {
    # Sync requests go through curl_exec on handles Guzzle keeps, resets and uses again.
    "guzzle sync, redirects across hosts": GUZZLE + r"""
$client = new Client(['http_errors' => false, 'headers' => APP_HEADERS]);
foreach (['/g1?rd=302b', '/g2?rd=301a.307b&s=201', '/g3?s=404', '/g4?rd=302b'] as $p) {
    echo shown($client->get("$A$p", ['allow_redirects' => ['max' => 5]])), "\n";
}
echo shown($client->post("$A/g5?rd=307a", ['form_params' => ['a' => '1'], 'headers' => ['X-Orvekt-Id' => 'app-id']])), "\n";
echo shown($client->request('PUT', "$B/g6", ['body' => '', 'headers' => ['Content-Type' => '']])), "\n";
""",
    "guzzle pool, retries, timeouts": GUZZLE + r"""
$stack = HandlerStack::create(new CurlMultiHandler());
$stack->push(Middleware::retry(function ($n, $req, $resp) { return $n < 3 && $resp && $resp->getStatusCode() == 503; },
                               function () { return 0; }));
$client = new Client(['handler' => $stack, 'http_errors' => false, 'headers' => ['X-Pool' => 'p']]);
$requests = function () use ($A, $B) {
    foreach (['/p1?d=200', '/p2?fail=2', '/p3?sp=150', '/p4?rd=302b', '/p5?d=50&s=500', '/p6'] as $i => $p) {
        yield $i => new Request('GET', ($i % 2 ? $B : $A) . $p, ['X-N' => "$i", 'TraceParent' => "app-$i"]);
    }
};
$done = [];
(new Pool($client, $requests(), ['concurrency' => 3,
    'fulfilled' => function ($r, $i) use (&$done) { $done[$i] = shown($r); },
    'rejected' => function ($e, $i) use (&$done) { $done[$i] = get_class($e); }]))->promise()->wait();
ksort($done);
print_r($done);
try { $client->get("$A/p7?d=3000", ['timeout' => 0.5]); } catch (Throwable $e) { echo get_class($e), "\n"; }
echo shown($client->get("$A/p8")), "\n";
""",
    # A transfer cancelled once its request surely went out, before any answer.
    "guzzle cancelled": GUZZLE + r"""
$multi = new CurlMultiHandler();
$client = new Client(['handler' => HandlerStack::create($multi), 'headers' => ['X-C' => '1']]);
$slow = $client->getAsync("$A/c1?d=3000");
$fast = $client->getAsync("$A/c2");
$until = microtime(true) + 10;
do { $multi->tick(); usleep(10000); } while (file_get_contents("$A/_seen/c1") !== 'yes' && microtime(true) < $until);
$slow->cancel();
echo $slow->getState(), "\n", shown($fast->wait()), "\n";
echo shown($client->get("$A/c3")), "\n";
""",
    # curl follows redirects; the header callback sets the list again for each hop.
    "symfony redirects, concurrency": SYMFONY + r"""
$client = new CurlHttpClient(['headers' => APP_HEADERS]);
$r = $client->request('GET', "$A/s1?rd=302a.301b&s=201", ['max_redirects' => 5]);
echo $r->getStatusCode(), ' ', $r->getContent(), "\n";
$r = $client->request('POST', "$A/s2?rd=307b", ['body' => 'x=1', 'headers' => ['X-Orvekt-Origin' => 'app-origin']]);
echo $r->getStatusCode(), ' ', $r->getContent(), "\n";
$responses = [];
foreach (['/s3?d=200', '/s4?sp=150', '/s5', '/s6?s=201', '/s7?rd=302b'] as $i => $p) {
    $responses[] = $client->request('GET', ($i % 2 ? $B : $A) . $p, ['user_data' => $i, 'headers' => ['X-N' => "$i"]]);
}
$done = [];
foreach ($client->stream($responses) as $response => $chunk) {
    if ($chunk->isLast()) $done[$response->getInfo('user_data')] = $response->getStatusCode() . ' ' . $response->getContent(false);
}
ksort($done);
print_r($done);
""",
    "symfony retries, timeouts, cancelled and unread": SYMFONY + r"""
$curl = new CurlHttpClient(['headers' => ['X-S' => 's']]);
$client = new RetryableHttpClient($curl, new GenericRetryStrategy([503], 1, 1.0, 0, 0.0), 3);
$r = $client->request('GET', "$A/r1?fail=2");
echo $r->getStatusCode(), ' ', $r->getContent(), "\n";
echo outcome(fn () => $curl->request('GET', "$A/r2?d=3000", ['timeout' => 0.5])->getContent()), "\n";
echo outcome(fn () => $curl->request('GET', $R)->getContent()), "\n";
$slow = $curl->request('GET', "$A/r3?d=3000");
$until = microtime(true) + 10;
while (file_get_contents("$A/_seen/r3") !== 'yes' && microtime(true) < $until) {
    foreach ($curl->stream($slow, 0.05) as $chunk) { if ($chunk->isTimeout()) break; }
}
$slow->cancel();
echo outcome(fn () => $slow->getStatusCode()), "\n";
// Never read: the destructor waits for the status, and throws for an error status.
$unread = $curl->request('GET', "$A/r4");
unset($unread);
echo outcome(function () use ($curl, $A) { $r = $curl->request('GET', "$A/r5?s=404"); unset($r); return 'no error'; }), "\n";
$r = $curl->request('GET', "$B/r6");
echo $r->getStatusCode(), "\n";
""",
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_http_clients_send_the_application_headers_and_one_set_of_trace_headers(recording_server, tmp_path, name):
    script = write_script(tmp_path, "client.php", SCENARIOS[name].replace("APP_HEADERS", APP_HEADERS))
    runs = run_three(recording_server, script)
    assert runs["plain"].result.returncode == 0, runs["plain"].result
    assert runs["plain"].requests, "the scenario sent no request"
    found = differences(runs)
    assert not found, "\n\n".join(f"{check}: {text}" for check, text in found)
