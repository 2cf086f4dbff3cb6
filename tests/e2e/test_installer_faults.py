"""The installer under faults: broken php.ini files, an untrusted stored file, values
that would add lines, the account key, probes that wait for input, folders that are not
its own, and permission failures of an ordinary user."""
import json
import os
import subprocess

import pytest

from installer_support import BOX, Machine, mode, read, windows_info, write

NOBODY = 65534


@pytest.fixture
def machine():
    m = Machine()
    yield m
    m.cleanup()


def test_unreadable_php_ini_is_never_appended_to(machine):
    m = machine
    phps = []

    def add(name, ini, ini_path=None):
        folder, ini_default, ext = m.php_install(name, ini, deployed=True)
        path = ini_path if ini_path is not None else ini_default
        phps.append(m.fake_php(m.p("php", name, "php"), windows_info(ini=path, ext=ext)))
        return path

    as_dir = add("dir", None, m.p("php", "dir", "php.ini.d"))
    os.makedirs(as_dir)
    missing = add("missing", None)
    long_before = b"a=1\nwyr.data_port=1\n" + b"x" * 65536 + b"\n"
    too_long = add("long", long_before)
    good = add("good", b"a=1\n")
    add("none", None, "(none)")
    add("empty", None, "")

    r = m.run("configure", "-wan", "5", "-php.install_path", ",".join(phps))
    assert r.rc == 1
    assert r.stdout == "".join(p + "\n" for p in phps[:4]) + BOX
    assert os.listdir(as_dir) == []
    assert not os.path.exists(missing)
    assert read(too_long) == long_before
    assert read(good) == b"a=1\n\nextension=php_wyr.dll\nwyr.data_port=5"
    assert os.listdir(m.work) == []
    log = r.log
    assert "Cannot clear INI entries from file [read %s: Is a directory]" % as_dir in log
    assert "Cannot clear INI entries from file [open %s: No such file or directory]" % missing in log
    assert "Cannot clear INI entries from file [read %s: line 3 is longer than 65535 bytes]" % too_long in log
    assert "No loaded php.ini for %s [(none)], skipped" % phps[4] in log
    assert "No loaded php.ini for %s [], skipped" % phps[5] in log
    assert not any(line.startswith("Added INI entry") and good not in line for line in log)


def test_stored_file_and_values_cannot_add_lines(machine):
    m = machine
    _, ini, ext = m.php_install("a", b"[PHP]\nextension=mysqli\ndisplay_errors=Off\n", deployed=True)
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    m.write_conf(json.dumps({"php.install_path": "", "agent_configuration": {
        "": "x", "auto_prepend_file": "/tmp/evil.php", "extension": "",
        "wyr.application_group": "g\nauto_prepend_file=/tmp/evil.php", "wyr.span_limit": True,
        "wyr.data_port": 5, "wyr.license_key": "file-secret-key"}}).encode())
    r = m.run("configure", "-wyr.exclude_ports", "1\n2", "-wab", "ok app",
              env={"WYR_APPLICATION_NAME": "app\r\nauto_prepend_file=x", "WYR_INCLUDE_PORTS": "80",
                   "WYR_USE_STATIC_PORT": "8080\nx=1"})
    # Values php.ini cannot carry are refused, and php.ini is left as it was rather than
    # written without them.
    assert (r.rc, r.stdout) == (1, BOX)
    assert read(ini) == b"[PHP]\nextension=mysqli\ndisplay_errors=Off\n"
    assert "No php.ini is edited [a setting was refused, see above]" in r.log
    assert not any(line.startswith("Getting phpinfo") for line in r.log)
    refused = [line for line in r.log if "not valid" in line or "Cannot unmarshal" in line]
    assert refused == [
        'Cannot unmarshal agent configuration [agent_configuration member "" is not a known setting, ignored]',
        'Cannot unmarshal agent configuration [agent_configuration member "auto_prepend_file" is not a known '
        'setting, ignored]',
        'Cannot unmarshal agent configuration [agent_configuration member "extension" is empty, ignored]',
        'Cannot unmarshal agent configuration [agent_configuration member "wyr.application_group" holds a line '
        'break or NUL, ignored]',
        'Cannot unmarshal agent configuration [agent_configuration member "wyr.span_limit" is not a string or a '
        'number, ignored]',
        "Application name : Provided value [app\\r\\nauto_prepend_file=x] is not valid [holds a line break or NUL]",
        "Use static port : Provided value [8080\\nx=1] is not valid [holds a line break or NUL]",
        "Excluded ports : Provided value [1\\n2] is not valid [holds a line break or NUL]",
    ]
    # The stored file keeps the key for later runs, readable by its owner only.
    assert read(m.conf_path()) == (
        b'{"php.install_path":"","agent_configuration":{"extension":"php_wyr.dll",'
        b'"wyr.application_name":"ok app","wyr.data_port":5,"wyr.include_ports":"80",'
        b'"wyr.license_key":"file-secret-key"}}')
    assert mode(m.conf_path()) == 0o600
    assert b"file-secret-key" not in read(m.log_path())


def test_account_key_stays_out_of_log_and_console(machine):
    m = machine
    _, ini, ext = m.php_install("a", b"", deployed=True)
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    # A broken stored file around the key: the decoder's message would quote it.
    m.write_conf(b'{"agent_configuration":{"wyr.license_key":"stored-secret-1" x}}')
    r = m.run("configure", "-lk", "cli-secret-2\nx", env={"DORNVALE_LICENSE_KEY": "env-secret-3\r"})
    assert r.rc == 1
    text = read(m.log_path())
    for secret in (b"stored-secret-1", b"cli-secret-2", b"env-secret-3"):
        assert secret not in text
        assert secret.decode() not in r.stdout + r.stderr
    assert "Cannot unmarshal agent configuration [invalid JSON at byte 61]" in r.log
    assert r.log.count("License key : Provided value [***] is not valid [holds a line break or NUL]") == 2
    assert read(ini) == b""


def test_probe_gets_no_console_input(machine):
    """A PHP that reads its input must not wait on the installer's console."""
    m = machine
    _, ini, ext = m.php_install("a", b"", deployed=True)
    m.fake_php("php", windows_info(ini=ini, ext=ext), before="/bin/cat >/dev/null")
    proc = subprocess.Popen([m.installer, "configure"], cwd=m.work, env={"PATH": m.path},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        rc = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert rc == 0
    assert proc.stdout.read().decode() == "php\n" + BOX
    proc.stdin.close()
    proc.stdout.close()
    proc.stderr.close()
    assert read(ini) == b"\nextension=php_wyr.dll"


def test_a_shared_root_keeps_what_is_not_the_installers(machine):
    """An installer copied to a shared folder (/usr/local/bin, say) removes only its own
    executable, the builds it ships, its stored file and its log; folders go only when empty."""
    m = machine
    others = {"bin/tool": b"t", "lib/libfoo.so": b"f", "lib/x64/libbar.so": b"b", "conf/site.json": b"{}",
              "logs/web.log": b"w", "update/keep": b"k"}
    for name, data in others.items():
        os.makedirs(os.path.dirname(os.path.join(m.root, name)), exist_ok=True)
        write(os.path.join(m.root, name), data)
    own_builds = [m.p("root", "lib", "x64", "php_wyr20220829_ts.dll"), m.p("root", "lib", "x86", "php_wyr20170718.dll")]
    m.add_build("20220829", ts=True, arch="x64")
    m.add_build("20170718", arch="x86")
    m.write_conf(b'{"php.install_path":""}')

    r = m.run("uninstall")
    assert (r.rc, r.stdout) == (0, BOX)
    assert not os.path.exists(m.conf_path())
    for name, data in others.items():
        assert read(os.path.join(m.root, name)) == data, name

    r = m.run("remove_bundled")
    assert r.rc == 0
    assert not os.path.exists(m.installer)
    assert not any(os.path.exists(b) for b in own_builds)
    assert not os.path.exists(m.p("root", "lib", "x86"))
    for name, data in others.items():
        assert read(os.path.join(m.root, name)) == data, name
    assert "Not removing %s [it holds 1 entries the installer did not put there]" % m.p("root", "bin") in r.log
    assert "Not removing %s [it holds 2 entries the installer did not put there]" % m.p("root", "lib") in r.log


def test_planted_links_are_replaced_not_followed(machine):
    """A link planted in the extension folder, at the library's name or at any temporary
    name, never makes the copy write through it."""
    m = machine
    build = m.add_build("20220829", ts=True)
    _, ini, ext = m.php_install("a", b"")
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    victims = {}
    for name in ("php_wyr.dll", "php_wyr.dll.wyr-new", "php_wyr.dll.tmp"):
        victim = m.p("victim-" + name)
        write(victim, b"root-owned file")
        os.symlink(victim, os.path.join(ext, name))
        victims[name] = victim
    r = m.run("install")
    assert r.rc == 0, r.log
    target = os.path.join(ext, "php_wyr.dll")
    assert not os.path.islink(target) and read(target) == build
    assert oct(mode(target)) == oct(0o644)
    for victim in victims.values():
        assert read(victim) == b"root-owned file"
    assert sorted(os.listdir(ext)) == ["php_wyr.dll", "php_wyr.dll.tmp", "php_wyr.dll.wyr-new"]


def test_flooding_probe_is_killed_and_the_next_php_handled(machine):
    """A probe writing without end is cut at 4 MiB, logged as failed and killed."""
    m = machine
    pids = m.p("pids")
    m.fake_php("php", "", before="echo $$ > %s; exec /usr/bin/yes" % pids)
    _, ini, ext = m.php_install("b", b"", deployed=True)
    php_b = m.fake_php(m.p("php", "b", "php"), windows_info(ini=ini, ext=ext))
    r = m.run("configure", "-php.install_path", php_b, timeout=60)
    assert (r.rc, r.stdout) == (0, php_b + "\n" + BOX)
    assert r.elapsed < 30
    assert r.log[r.log.index("Getting phpinfo for php") + 1] == \
        "Cannot get phpinfo [output longer than 4194304 bytes, killed]"
    assert read(ini) == b"\nextension=php_wyr.dll"
    pid = int(read(pids))
    assert not os.path.exists("/proc/%d" % pid) or \
        read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()[0] == b"Z"


@pytest.mark.parametrize("stored,reason,line", [
    (b"1e300", "is out of range", None),
    (b"-1e300", "is out of range", None),
    (b"18446744073709551615", "is out of range", None),
    (b"2147483648", "is out of range", None),
    (b"2147483647", None, b"2147483647"),
    (b"-2147483648", None, b"-2147483648"),
    # Stored integers are checked as the command line's are.
    (b'"abc; x"', "is not a decimal number", None),
    (b'"5 "', "is not a decimal number", None),
    (b'""', "is not a decimal number", None),
    (b'"2147483648"', "is out of range", None),
    (b"2.5", "is not a whole number", None),
    (b'"+5"', None, b"5"),
    (b'"-1"', None, b"-1"),
])
def test_stored_integers_are_checked(machine, stored, reason, line):
    m = machine
    _, ini, ext = m.php_install("a", b"", deployed=True)
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    m.write_conf(b'{"agent_configuration":{"wyr.span_limit":' + stored + b'}}')
    r = m.run("configure")
    assert r.rc == 0
    if reason:
        assert ('Cannot unmarshal agent configuration [agent_configuration member "wyr.span_limit" %s, ignored]'
                % reason) in r.log
        assert read(ini) == b"\nextension=php_wyr.dll"
        assert b"span_limit" not in read(m.conf_path())
    else:
        assert read(ini) == b"\nextension=php_wyr.dll\nwyr.span_limit=" + line
        assert b'"wyr.span_limit":' + line + b"}" in read(m.conf_path())


@pytest.fixture
def user_machine():
    m = Machine(world_readable=True)
    yield m
    m.cleanup()


def chown_tree(top, uid):
    for folder, dirs, files in os.walk(top):
        os.chown(folder, uid, uid)
        for name in files:
            os.lchown(os.path.join(folder, name), uid, uid)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to another user")
def test_permission_failures_of_an_ordinary_user(user_machine):
    m = user_machine
    build = m.add_build("20220829", ts=True)
    # a: php.ini read-only to its owner, in a folder the user may write to
    _, ini_a, ext_a = m.php_install("a", b"[PHP]\nwyr.data_port=1\n")
    m.fake_php("php", windows_info(ini=ini_a, ext=ext_a))
    # b: extension folder the user may not write to
    _, ini_b, ext_b = m.php_install("b", b"[PHP]\n")
    php_b = m.fake_php(m.p("php", "b", "php"), windows_info(ini=ini_b, ext=ext_b))
    chown_tree(m.top, NOBODY)
    os.chmod(ini_a, 0o444)
    os.chown(ext_b, 0, 0)
    os.chmod(ext_b, 0o755)

    r = m.run("install", "-wan", "5", "-php.install_path", php_b, user=NOBODY)
    assert r.rc == 1
    assert r.stdout == "php\n%s\n" % php_b + BOX
    assert read(ini_a) == b"[PHP]\nwyr.data_port=1\n"
    assert mode(ini_a) == 0o444
    assert "Cannot clear INI entries from file [open %s: Permission denied]" % ini_a in r.log
    assert read(os.path.join(ext_a, "php_wyr.dll")) == build
    assert read(ini_b) == b"[PHP]\n\nextension=php_wyr.dll\nwyr.data_port=5"
    target_b = os.path.join(ext_b, "php_wyr.dll")
    assert "Copying to %s failed [create %s.wyr-XXXXXX: Permission denied]" % (target_b, target_b) in r.log
    assert os.listdir(ext_b) == []

    # uninstall: the read-only php.ini stays, a library in a protected folder cannot go
    write(target_b, b"root's copy")
    r = m.run("uninstall", user=NOBODY)
    assert r.rc == 1
    assert read(ini_a) == b"[PHP]\nwyr.data_port=1\n"
    assert read(target_b) == b"root's copy"
    assert read(ini_b) == b"[PHP]\n\n"


@pytest.mark.parametrize("fault", ["protected folder", "folder at the name"])
def test_failed_copy_keeps_the_old_library_and_logs_each_step(user_machine, fault):
    """The old library is replaced only by a complete new one: when the copy fails it stays,
    and the log says so rather than blaming its removal for the copy's error."""
    m = user_machine
    m.add_build("20220829", ts=True)
    _, ini, ext = m.php_install("a", b"", deployed=fault == "protected folder")
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    target = os.path.join(ext, "php_wyr.dll")
    user = None
    if fault == "protected folder":
        if os.geteuid() != 0:
            pytest.skip("needs root to switch to another user")
        chown_tree(m.top, NOBODY)
        os.chown(ext, 0, 0)
        os.chmod(ext, 0o755)
        user = NOBODY
        error = "create %s.wyr-XXXXXX: Permission denied" % target
        kept = lambda: read(target)  # noqa: E731
    else:
        os.makedirs(os.path.join(target, "inside"))
        error = "rename %s: Is a directory" % target
        kept = lambda: os.listdir(target)  # noqa: E731
    before = kept()
    r = m.run("install", user=user)
    assert r.rc == 1
    assert kept() == before
    assert read(ini) == b"\nextension=php_wyr.dll"
    assert r.log[r.log.index("Added INI entry extension into %s" % ini) + 1:][:2] == [
        "Remove old lib skipped [%s is kept: the new one was not copied]" % target,
        "Copying to %s failed [%s]" % (target, error)]
    assert not any(line.startswith("Remove old lib failed") for line in r.log)
    assert sorted(os.listdir(ext)) == ["php_wyr.dll"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to another user")
def test_unwritable_log_folder_ends_with_status_2(user_machine):
    m = user_machine
    chown_tree(m.top, NOBODY)
    logs = os.path.join(m.root, "logs")
    os.makedirs(logs)
    os.chmod(logs, 0o755)  # still root's
    for args in ([], ["install", "-lk", "k"]):
        r = m.run(*args, user=NOBODY)
        assert r.rc == 2
        assert r.stdout == ""
        assert r.stderr == "panic: open %s: Permission denied\n" % m.log_path()
        assert os.listdir(logs) == []
        assert not os.path.exists(os.path.join(m.root, "conf"))


def test_probe_that_never_ends_is_killed(machine):
    """One PHP that hangs costs the run its time limit (60 s), not the run itself."""
    m = machine
    pids = m.p("pids")
    m.fake_php("php", "PHP API => 20220829", before="/bin/sleep 600 & echo $! > %s; echo $$ >> %s; wait" % (pids, pids))
    _, ini, ext = m.php_install("b", b"", deployed=True)
    php_b = m.fake_php(m.p("php", "b", "php"), windows_info(ini=ini, ext=ext))
    r = m.run("configure", "-php.install_path", php_b, timeout=180)
    assert r.rc == 0
    assert 59 <= r.elapsed < 90
    assert r.stdout == php_b + "\n" + BOX
    assert r.log[r.log.index("Getting phpinfo for php") + 1] == "Cannot get phpinfo [no answer within 60 s, killed]"
    assert read(ini) == b"\nextension=php_wyr.dll"
    for pid in read(pids).split():
        try:
            state = read("/proc/%d/stat" % int(pid)).rsplit(b")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        assert state == b"Z", "probe left running"  # killed, waiting to be reaped by init
