"""Setting a machine up: scripts/install-deps.sh waits, within a bound, for apt's locks
that another apt or dpkg holds (on a fresh machine the system's automatic upgrades often
do), where apt-get alone fails at once. apt runs on its own state in a temporary folder
(APT_CONFIG), with no package sources, so nothing of the machine's apt changes."""

import fcntl
import os
import re
import subprocess
import threading
import time

import pytest

from conftest import ROOT

INSTALL_DEPS = ROOT / "scripts" / "install-deps.sh"
MISSING = "wyr-no-such-package"


@pytest.fixture
def apt_state(tmp_path):
    """An apt configuration whose locks, lists, cache and dpkg status are under tmp_path;
    the machine's configuration parts (cleaning hooks and the like) are not read."""
    for d in ("lists/partial", "cache/archives/partial", "parts"):
        (tmp_path / d).mkdir(parents=True)
    (tmp_path / "status").touch()
    (tmp_path / "sources.list").touch()
    conf = tmp_path / "apt.conf"
    conf.write_text("".join(f'{k} "{v}";\n' for k, v in {
        "Dir::Etc::Parts": tmp_path / "parts", "Dir::Etc::Main": tmp_path / "none.conf",
        "Dir::Etc::SourceList": tmp_path / "sources.list", "Dir::Etc::SourceParts": tmp_path / "none",
        "Dir::State::Lists": tmp_path / "lists", "Dir::Cache": tmp_path / "cache",
        "Dir::State::status": tmp_path / "status"}.items()))
    return tmp_path, conf


def hold(path):
    """Takes the lock as apt and dpkg do (an fcntl write lock); closing the file frees it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    return fd


def install_missing_package(conf, wait):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "APT_CONFIG": str(conf), "WYR_APT_LOCK_WAIT": str(wait)}
    start = time.monotonic()
    r = subprocess.run([str(INSTALL_DEPS), MISSING], env=env, capture_output=True, text=True, timeout=120)
    return r, time.monotonic() - start


# The lock held and what takes it: `apt-get update` the package lists', `apt-get install`
# dpkg's (the lists' lock is free then, and the update before it passes).
@pytest.mark.parametrize("lock", ["lists/lock", "lock-frontend", "lock"])
def test_a_lock_held_throughout_is_waited_for_then_given_up_on(apt_state, lock):
    if os.geteuid() != 0:
        pytest.skip("install-deps.sh runs apt-get through sudo for an ordinary user")
    folder, conf = apt_state
    fd = hold(folder / lock)
    try:
        r, took = install_missing_package(conf, wait=2)
    finally:
        os.close(fd)
    assert r.returncode != 0, r
    assert took >= 2, (took, r.stderr)
    held = re.escape(f"Could not get lock {folder / lock}. It is held by process {os.getpid()}")
    assert re.search(rf"waiting up to [12] s for apt's lock: {held}", r.stderr), r.stderr
    assert re.search(rf"gave up after 2 s waiting for apt's lock: {held}", r.stderr), r.stderr
    assert "WYR_APT_LOCK_WAIT=" in r.stderr, r.stderr


@pytest.mark.parametrize("lock", ["lists/lock", "lock-frontend"])
def test_a_lock_freed_within_the_bound_lets_apt_go_on(apt_state, lock):
    if os.geteuid() != 0:
        pytest.skip("install-deps.sh runs apt-get through sudo for an ordinary user")
    folder, conf = apt_state
    fd = hold(folder / lock)
    freed = threading.Timer(2, os.close, [fd])
    freed.start()
    try:
        r, took = install_missing_package(conf, wait=60)
    finally:
        freed.join()
    # Past the lock apt goes on, to the package no source has.
    assert f"Unable to locate package {MISSING}" in r.stderr, r.stderr
    assert "waiting up to" in r.stderr and "gave up" not in r.stderr, r.stderr
    assert 2 <= took < 30, (took, r.stderr)
