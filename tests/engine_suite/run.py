#!/usr/bin/env python3
"""Runs the engine's own test suite (run-tests.php from Debian's php8.2 source package)
with php_wyr loaded and every test request admitted by a fake exporter, then runs the
tests that did not pass with the agent once more with the same PHP alone. Fails when a
test that passes alone fails with the agent, unless known.txt lists it with its reason.
Only the tests the agent did not pass can be such a test, so only they run alone.

Each pass runs in its own copy of the test tree (run-tests.php writes its scripts and
results next to the tests, and many tests write files there), so neither they nor another
run of this script on the machine share a file. A test that passes alone and fails with
the agent is run once more in both ways, one test at a time: a few tests bind fixed ports
or measure time and can fail when the machine's load gets in the way. It counts as a
regression only if it fails with the agent again and not alone; the ones that do not
repeat are printed."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import FakeExporter, DEFAULT_LICENSE_KEY  # noqa: E402

CACHE = Path(os.environ.get("WYR_PHP_SRC_CACHE", "/var/cache/php-src-tests"))
SRC_LIST = Path("/etc/apt/sources.list.d/wyr-deb-src.sources")
# apt-get, waiting (bounded) for apt's locks, which the system's own upgrades may hold.
APT_GET = ROOT / "scripts" / "apt-get-waiting"


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def add_deb_src():
    """Adds deb-src lines for the suites the machine already uses, from its own apt
    configuration (no mirror is named here)."""
    if SRC_LIST.exists():
        return
    stanzas = []
    for f in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        for block in f.read_text().split("\n\n"):
            if re.search(r"^Types:.*\bdeb\b", block, re.M) and "deb-src" not in block:
                stanzas.append(re.sub(r"^Types:.*$", "Types: deb-src", block.strip(), flags=re.M))
    lines = []
    legacy = Path("/etc/apt/sources.list")
    if legacy.exists():
        for line in legacy.read_text().splitlines():
            if line.startswith("deb "):
                lines.append("deb-src " + line[4:])
    if stanzas:
        SRC_LIST.write_text("\n\n".join(stanzas) + "\n")
    if lines:
        Path("/etc/apt/sources.list.d/wyr-deb-src.list").write_text("\n".join(lines) + "\n")
    sh([str(APT_GET), "update", "-qq"])


def fetch_tests(package):
    """Downloads the source package (the newest version whose files are served) and
    extracts run-tests.php and the test folders. Returns the source folder."""
    CACHE.mkdir(parents=True, exist_ok=True)
    found = sorted(CACHE.glob("php-*/run-tests.php"))
    if found:
        return found[-1].parent
    add_deb_src()
    out = subprocess.run(["apt-cache", "showsrc", package], text=True, capture_output=True).stdout
    versions = [v for v in re.findall(r"^Version: (\S+)", out, re.M)]
    for version in sorted(set(versions), reverse=True):
        r = subprocess.run([str(APT_GET), "source", "--download-only", "-qq", f"{package}={version}"],
                           cwd=CACHE, capture_output=True, text=True)
        tarballs = sorted(CACHE.glob("*.orig.tar.xz"))
        if r.returncode == 0 and tarballs:
            break
    else:
        sys.exit(f"no source of {package} could be downloaded")
    with tarfile.open(tarballs[-1]) as tar:
        members = [m for m in tar.getmembers()
                   if re.match(r"[^/]+/(run-tests\.php|tests/|Zend/tests/|ext/standard/tests/)", m.name)]
        tar.extractall(CACHE, members=members)
    return sorted(CACHE.glob("php-*/run-tests.php"))[-1].parent


def private_tree(src, dest):
    """A fresh copy of the extracted sources (some 40 MB) for one pass."""
    if dest.exists():
        shutil.rmtree(dest)
    shutil.copytree(src, dest, symlinks=True)
    return dest


def start_suite(tree, php, dirs, jobs, extra_ini, junit, log):
    env = dict(os.environ, NO_INTERACTION="1", TEST_PHP_EXECUTABLE=php, TEST_PHP_JUNIT=str(junit))
    env.pop("TEST_PHP_ARGS", None)
    cmd = [php, "-n", "run-tests.php", "-n", "-q", f"-j{jobs}", "-p", php]
    for d in extra_ini:
        cmd += ["-d", d]
    cmd += dirs
    return subprocess.Popen(cmd, cwd=tree, env=env, stdout=log, stderr=subprocess.STDOUT)


def wait_suite(proc, start):
    """Waits for a pass; returns its wall time."""
    proc.wait()
    return time.monotonic() - start


def results(junit):
    """Maps each test file to 'pass', 'fail', 'skip' (errors and warnings count as fail)."""
    out = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name", "")
        # "Zend/tests/x.phpt (its title)"; older run-tests.php wrote "title [Zend/tests/x.phpt]".
        m = re.match(r"(\S+\.phpt)\b", name) or re.search(r"\[([^\]]+\.phpt)\]", name)
        key = m.group(1) if m else (case.get("file") or name)
        state = "pass"
        if case.find("skipped") is not None:
            state = "skip"
        elif case.find("failure") is not None or case.find("error") is not None or case.find("warning") is not None:
            state = "fail"
        out[key] = state
    return out


def known_exceptions():
    known = {}
    path = Path(__file__).with_name("known.txt")
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            test, _, reason = line.partition(" ")
            known[test] = reason.strip()
    return known


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--php", default="/usr/bin/php")
    ap.add_argument("--ext", default=str(ROOT / "build" / "php_wyr.so"))
    ap.add_argument("--jobs", type=int, default=max(2, os.cpu_count() or 2),
                    help="run-tests.php workers of each pass")
    ap.add_argument("dirs", nargs="*", default=["Zend/tests", "ext/standard/tests"])
    args = ap.parse_args()

    src = fetch_tests("php8.2")
    work = Path(os.environ.get("TMPDIR", "/tmp")) / f"wyr-engine-suite-{os.getpid()}"
    work.mkdir(parents=True, exist_ok=True)
    plain_xml, agent_xml = work / "plain.xml", work / "agent.xml"
    plain_tree = private_tree(src, work / "plain")
    agent_tree = private_tree(src, work / "agent")

    exporter = FakeExporter()
    try:
        ini = [f"extension={args.ext}", f"wyr.license_key={DEFAULT_LICENSE_KEY}",
               f"wyr.status_port={exporter.status_port}", f"wyr.data_port={exporter.data_port}"]
        with open(work / "agent.log", "w") as log:
            start = time.monotonic()
            t_agent = wait_suite(start_suite(agent_tree, args.php, args.dirs, args.jobs, ini, agent_xml, log), start)
        exporter.settle(quiet=1.0, timeout=30)
        payloads = sum(1 for m in exporter.data_messages if not m.startswith(b"message:\t"))
        handshakes = len(exporter.status_requests)
        agent = results(agent_xml)
        not_passed = sorted(t for t, s in agent.items() if s != "pass")
        plain, t_plain = {}, 0.0
        if not_passed:
            with open(work / "plain.log", "w") as log:
                start = time.monotonic()
                t_plain = wait_suite(start_suite(plain_tree, args.php, not_passed, args.jobs, [], plain_xml, log),
                                     start)
            plain = results(plain_xml)

        known = known_exceptions()
        regressions = sorted(t for t in not_passed if plain.get(t) == "pass")
        # Once more, one test at a time, those not explained.
        retried = [t for t in regressions if t not in known]
        not_repeated = []
        if retried:
            with open(work / "retry.log", "w") as log:
                start = time.monotonic()
                p = start_suite(plain_tree, args.php, retried, 1, [], work / "plain-retry.xml", log)
                wait_suite(p, start)
                a = start_suite(agent_tree, args.php, retried, 1, ini, work / "agent-retry.xml", log)
                wait_suite(a, start)
            plain_again, agent_again = results(work / "plain-retry.xml"), results(work / "agent-retry.xml")
            not_repeated = [t for t in retried if plain_again.get(t) != "pass" or agent_again.get(t) == "pass"]
    finally:
        exporter.stop()

    regressions = [t for t in regressions if t not in not_repeated]
    unexplained = [t for t in regressions if t not in known]
    count = lambda r, s: sum(1 for v in r.values() if v == s)  # noqa: E731
    print(f"engine suite {src.name} {' '.join(args.dirs)}, {args.jobs} jobs")
    print(f"  with agent: {count(agent, 'pass')} passed, {count(agent, 'fail')} failed, "
          f"{count(agent, 'skip')} skipped in {t_agent:.0f} s; "
          f"{handshakes} handshakes, {payloads} payloads received")
    print(f"  alone, the {len(not_passed)} not passed with the agent: {count(plain, 'pass')} passed, "
          f"{count(plain, 'fail')} failed, {count(plain, 'skip')} skipped in {t_plain:.0f} s")
    for t in regressions:
        print(f"  {'known' if t in known else 'REGRESSION'}: {t} {known.get(t, '')}")
    for t in not_repeated:
        print(f"  did not repeat one at a time (alone {plain_again.get(t)}, with agent {agent_again.get(t)}): {t}")
    print(f"  results and logs in {work}" + ("; the failing tests' diffs beside them in plain/ and agent/"
                                               if unexplained else ""))
    if payloads < len(agent) // 2:
        print("  the agent tracked too few test requests: the run did not exercise it")
        return 1
    if unexplained:
        return 1
    # Green: the two trees (80 MB) go, the results and logs stay.
    shutil.rmtree(plain_tree)
    shutil.rmtree(agent_tree)
    return 0


if __name__ == "__main__":
    sys.exit(main())
