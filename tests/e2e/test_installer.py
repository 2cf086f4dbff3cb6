"""The installer's operations end to end: console output, exit status, php.ini bytes,
the copied library, the stored settings file and the install log."""
import json
import os

import pytest

from installer_support import (BOX, NO_PHP_NOTE, Machine, cannot_run, debian_info, default_candidates,
                               mode, read, windows_info, write)


@pytest.fixture
def machine():
    m = Machine()
    yield m
    m.cleanup()


def probe_failures(candidates, skip=()):
    out = []
    for c in candidates:
        if c in skip:
            continue
        out += ["Getting phpinfo for " + c, cannot_run(c)]
    return out


def added(ini, names):
    return ["Added INI entry %s into %s" % (n, ini) for n in names]


def test_no_argument_leaves_a_two_line_log(machine):
    os.makedirs(os.path.join(machine.root, "logs"))
    write(machine.log_path(), b"INFO:\t2020/01/01 00:00:00 old run\n")
    r = machine.run()
    assert (r.rc, r.stdout, r.stderr) == (0, "", "")
    assert r.log == ["Logger Started", "Logger Stopped"]
    assert not os.path.exists(machine.conf_path())


@pytest.mark.parametrize("word", ["Install", "UNINSTALL", "update", "-lk"])
def test_other_words_read_settings_and_do_nothing(machine, word):
    r = machine.run(word, "-lk", "the-key-1234", "-wan", "9", env={"WYR_STATUS_PORT": "8"})
    assert (r.rc, r.stdout, r.stderr) == (0, "", "")
    assert r.log == [
        "Logger Started",
        "Reading agent configuration file",
        "Cannot read agent configuration file [open %s: No such file or directory]" % machine.conf_path(),
        "Updating PHP configuration from ENV",
        "Status port : 8",
        "Updated PHP configuration from ENV",
        "Updating PHP configuration from CLI",
        "License key : ***",
        "Data port : 9",
        "Updated PHP configuration from CLI",
        "Logger Stopped",
    ]
    assert not os.path.exists(machine.conf_path())


def test_install_over_many_phps(machine):
    """One install: settings from file < environment < command line, every kind of
    candidate (handled, relative extension folder, unsupported, already handled,
    failing, without php.ini, without API line), and the exact results."""
    m = machine
    build_a = m.add_build("20220829", ts=True, arch="x64")
    build_b = m.add_build("20170718", ts=False, arch="x86")
    build_h = m.add_build("20220829", ts=False, arch="x64")

    _, ini_a, ext_a = m.php_install("a", (b"[PHP]\r\n;extension=php_wyr.dll\r\nextension = php_wyr.dll\r\n"
                                          b"wyr.capture_httpcall_metadata=0\r\nWYR.DATA_PORT=1\r\n"
                                          b"wyr.prune_intermediate_spans=1\r\nwyr.data_port=20022 ; old\r\n"
                                          b"memory_limit=128M\r\n"))
    write(os.path.join(ext_a, "php_wyr.dll"), b"old library")
    old_inode = os.stat(os.path.join(ext_a, "php_wyr.dll")).st_ino
    info_a = windows_info(ini=ini_a, ext=ext_a)
    m.fake_php("php", info_a)
    m.fake_php("C:\\xampp\\php\\php", info_a)  # the same PHP again under the second fixed name

    dir_b, ini_b, ext_b = m.php_install("b", b"[PHP]\nb=1")
    php_b = m.fake_php(m.p("php", "b", "php"), windows_info(api="20170718", arch="x86", ts="disabled",
                                                           ini=ini_b, ext="ext"))
    _, ini_c, _ = m.php_install("c")
    php_c = m.fake_php(m.p("php", "c", "php"), windows_info(api="20131226", ini=ini_c, ext=m.p("php", "c", "ext")))
    _, ini_d, _ = m.php_install("d")
    php_d = m.fake_php(m.p("php", "d", "php"), windows_info(ini=ini_d, ext=ext_a))
    php_e = m.fake_php(m.p("php", "e", "php"), windows_info(), status=3)
    php_f = m.fake_php(m.p("php", "f", "php"), windows_info(ini="(none)", ext=m.p("php", "f", "ext")))
    _, ini_g, _ = m.php_install("g")
    php_g = m.fake_php(m.p("php", "g", "php"), windows_info(api=None, ini=ini_g, ext=m.p("php", "g", "ext")))
    _, ini_h, ext_h = m.php_install("h", b"")
    php_h = m.fake_php(m.p("php", "h", "php"), windows_info(ts="enabled ", ini=ini_h, ext=ext_h))
    php_a_again = os.path.join(m.path, "php")

    install_path = " %s , %s,%s ,%s,%s,%s,%s,%s," % (php_b, php_c, php_d, php_e, php_f, php_g, php_h, php_a_again)
    m.write_conf(json.dumps({"php.install_path": install_path, "agent_configuration": {
        "wyr.span_limit": 1000000, "wyr.stack_depth": 7, "wyr.data_port": 1, "wyr.status_port": 9}}).encode())
    env = {"WYR_DATA_PORT": "2", "WYR_STATUS_PORT": "3", "WYR_EXCLUDE_PORTS": "", "WYR_APPLICATION_NAME": "",
           "ORVK_LICENSE_KEY": "env-secret-key", "WYR_SPAN_LIMIT": ""}
    r = m.run("install", "-wan", "4", "-lk", "cli-secret-key", "-war", "abc", "-waf", "1",
              "-wyr.application_group", "A&B <g>", env=env)

    assert r.rc == 0, r.log
    assert r.stderr == ""
    assert r.stdout == "php\n%s\n%s\n" % (php_b, php_h) + BOX
    assert r.elapsed >= 3

    settings = ["extension", "wyr.application_group", "wyr.capture_http", "wyr.data_port", "wyr.exclude_ports",
                "wyr.license_key", "wyr.span_limit", "wyr.stack_depth", "wyr.status_port"]
    lines = (b"\nextension=php_wyr.dll\nwyr.application_group=A&B <g>\nwyr.capture_http=1\nwyr.data_port=4"
             b"\nwyr.exclude_ports=\nwyr.license_key=cli-secret-key\nwyr.span_limit=1000000\nwyr.stack_depth=7"
             b"\nwyr.status_port=3")
    assert read(ini_a) == (b"[PHP]\nextension = php_wyr.dll\nWYR.DATA_PORT=1\nwyr.prune_intermediate_spans=1\n"
                           b"memory_limit=128M\n" + lines)
    assert read(ini_b) == b"[PHP]\nb=1\n" + lines
    assert read(ini_h) == lines
    for untouched in (ini_c, ini_d, ini_g):
        assert read(untouched) == b"[PHP]\nmemory_limit=128M\n"
    assert read(os.path.join(ext_a, "php_wyr.dll")) == build_a
    assert read(os.path.join(ext_b, "php_wyr.dll")) == build_b
    assert read(os.path.join(ext_h, "php_wyr.dll")) == build_h
    assert sorted(os.listdir(ext_a)) == ["php_wyr.dll"]
    # renamed into place, not rewritten: a PHP holding the old file keeps a whole one
    assert os.stat(os.path.join(ext_a, "php_wyr.dll")).st_ino != old_inode
    assert os.listdir(m.work) == []  # nothing written for the PHP without php.ini

    assert read(m.conf_path()) == (
        b'{"php.install_path":"' + install_path.encode() + b'","agent_configuration":{"extension":"php_wyr.dll",'
        b'"wyr.application_group":"A\\u0026B \\u003cg\\u003e","wyr.capture_http":1,"wyr.data_port":4,'
        b'"wyr.exclude_ports":"","wyr.license_key":"cli-secret-key","wyr.span_limit":1000000,'
        b'"wyr.stack_depth":7,"wyr.status_port":3}}')
    assert mode(m.conf_path()) == 0o600

    fixed = default_candidates()
    expected = [
        "Logger Started",
        "Reading agent configuration file",
        "Updating PHP configuration from ENV",
        "Data port : 2",
        "Status port : 3",
        "Span limit : Provided value [] is not valid [not a decimal number]",
        "Excluded ports : ",
        "License key : ***",
        "Updated PHP configuration from ENV",
        "Updating PHP configuration from CLI",
        "Data port : 4",
        "License key : ***",
        "Stack depth : Provided value [abc] is not valid [not a decimal number]",
        "Capture HTTP : 1",
        "Application group : A&B <g>",
        "Updated PHP configuration from CLI",
        "Installation started",
        "Creating agent configuration file",
        "Created agent configuration file [%s]" % m.conf_path(),
        "Getting phpinfo for php",
        "Updating INI file " + ini_a,
    ] + added(ini_a, settings) + [
        "Remove old lib successful",
        "Copied %s to %s successfully" % (m.p("root", "lib", "x64", "php_wyr20220829_ts.dll"),
                                          os.path.join(ext_a, "php_wyr.dll")),
        "Getting phpinfo for C:\\xampp\\php\\php",
        "Agent already loaded [%s]" % ext_a,
    ] + probe_failures(fixed[2:]) + [
        "Getting phpinfo for " + php_b,
        "Updating INI file " + ini_b,
    ] + added(ini_b, settings) + [
        "Remove old lib failed [remove %s: No such file or directory]" % os.path.join(ext_b, "php_wyr.dll"),
        "Copied %s to %s successfully" % (m.p("root", "lib", "x86", "php_wyr20170718.dll"),
                                          os.path.join(ext_b, "php_wyr.dll")),
        "Getting phpinfo for " + php_c,
        "PHP version [20131226] is not supported",
        "Getting phpinfo for " + php_d,
        "Agent already loaded [%s]" % ext_a,
        "Getting phpinfo for " + php_e,
        "Cannot get phpinfo [exit status 3]",
        "Getting phpinfo for " + php_f,
        "No loaded php.ini for %s [(none)], skipped" % php_f,
        "Getting phpinfo for " + php_g,
        "PHP version [] is not supported",
        "Getting phpinfo for " + php_h,
        "Updating INI file " + ini_h,
    ] + added(ini_h, settings) + [
        "Remove old lib failed [remove %s: No such file or directory]" % os.path.join(ext_h, "php_wyr.dll"),
        "Copied %s to %s successfully" % (m.p("root", "lib", "x64", "php_wyr20220829.dll"),
                                          os.path.join(ext_h, "php_wyr.dll")),
        "Getting phpinfo for " + php_a_again,
        "Agent already loaded [%s]" % ext_a,
        "Getting phpinfo for ",
        cannot_run(""),
        "Logger Stopped",
    ]
    assert r.log == expected
    log_text = read(m.log_path())
    for secret in (b"cli-secret-key", b"env-secret-key"):
        assert secret not in log_text
        assert secret.decode() not in r.stdout + r.stderr


def test_install_configure_uninstall_remove_bundled(machine):
    m = machine
    build = m.add_build("20220829", ts=True)
    base = b"[PHP]\nmemory_limit=128M\n"
    _, ini_a, ext_a = m.php_install("a", base)
    m.fake_php("php", windows_info(ini=ini_a, ext=ext_a))
    # An engine install refuses, which uninstall still cleans.
    _, ini_c, ext_c = m.php_install("c", b"[PHP]\nextension=wyr.so\nwyr.prune_intermediate_spans=1\n"
                                         b"wyr.additional_buffer=5\n;wyr.license_key=x\nkeep=1\n")
    write(os.path.join(ext_c, "php_wyr.dll"), b"stale")
    php_c = m.fake_php(m.p("php", "c", "php"), windows_info(api="20131226", ini=ini_c, ext=ext_c))
    os.makedirs(os.path.join(m.root, "update", "x"))

    r = m.run("install", "-lk", "key1", "-wan", "7", "-wyr.application_name", "My App", "-php.install_path", php_c)
    assert (r.rc, r.stdout, r.stderr) == (0, "php\n" + BOX, "")
    first = b"\nextension=php_wyr.dll\nwyr.application_name=My App\nwyr.data_port=7\nwyr.license_key=key1"
    assert read(ini_a) == base + first
    target = os.path.join(ext_a, "php_wyr.dll")
    assert read(target) == build
    installed = os.stat(target)

    # configure: one changed setting, the others kept from the stored file; the library is not touched.
    m.add_build("20220829", ts=True)
    write(os.path.join(m.root, "lib", "x64", "php_wyr20220829_ts.dll"), b"newer build")
    r = m.run("configure", "-was", "8")
    assert (r.rc, r.stdout, r.stderr) == (0, "php\n" + BOX, "")
    assert r.elapsed < 3
    assert read(ini_a) == base + b"\n" + first + b"\nwyr.status_port=8"
    assert read(target) == build
    assert os.stat(target).st_ino == installed.st_ino
    assert "Updating INI configurations" in r.log
    assert not any("lib" in line and "Cop" in line for line in r.log)
    assert json.loads(read(m.conf_path()))["agent_configuration"] == {
        "extension": "php_wyr.dll", "wyr.application_name": "My App", "wyr.data_port": 7,
        "wyr.license_key": "key1", "wyr.status_port": 8}

    r = m.run("uninstall")
    assert (r.rc, r.stdout, r.stderr) == (0, "php\n%s\n" % php_c + BOX, "")
    assert r.elapsed >= 3
    assert read(ini_a) == base + b"\n\n"
    assert read(ini_c) == b"[PHP]\nwyr.prune_intermediate_spans=1\nkeep=1\n"
    assert os.listdir(ext_a) == [] and os.listdir(ext_c) == []
    assert sorted(os.listdir(m.root)) == ["bin", "lib"]  # conf, update and logs removed

    r = m.run("remove_bundled", "-wan", "1")
    assert (r.rc, r.stdout, r.stderr) == (0, "", "")
    assert sorted(os.listdir(m.root)) == ["logs"]
    assert r.log[-4:] == ["Removing bundled folders", "Removed %s successfully" % m.p("root", "bin"),
                          "Removed %s successfully" % m.p("root", "lib"), "Logger Stopped"]
    assert "Data port : 1" in r.log


def test_nothing_supported(machine):
    m = machine
    _, ini, ext = m.php_install("old")
    m.fake_php("php", windows_info(api="20131226", ini=ini, ext=ext))
    r = m.run("install", "-wan", "5")
    assert (r.rc, r.stdout, r.stderr) == (0, NO_PHP_NOTE, "")
    assert r.elapsed >= 3
    assert read(m.conf_path()) == (b'{"php.install_path":"","agent_configuration":'
                                   b'{"extension":"php_wyr.dll","wyr.data_port":5}}')
    i = r.log.index("Getting phpinfo for php")
    assert r.log[i + 1] == "PHP version [20131226] is not supported"
    assert r.log[-1] == "Logger Stopped"

    r = m.run("configure")
    assert (r.rc, r.stdout, r.stderr) == (0, BOX, "")
    assert read(ini) == b"[PHP]\nmemory_limit=128M\n"


def test_missing_build_skips_that_php(machine):
    """The matching build must exist before php.ini is edited or the old library is replaced."""
    m = machine
    before = b"[PHP]\nextension=php_wyr.dll\nwyr.data_port=1\n"
    _, ini_a, ext_a = m.php_install("a", before)
    write(os.path.join(ext_a, "php_wyr.dll"), b"working old library")
    m.fake_php("php", windows_info(ini=ini_a, ext=ext_a, arch="arm64"))
    # Debian's output has no Architecture line: its build is looked up in lib itself.
    build_b = m.add_build("20230831", arch=None)
    _, ini_b, ext_b = m.php_install("b")
    php_b = m.fake_php(m.p("php", "b", "php"), debian_info(api="20230831", ini=ini_b, ext=ext_b))

    r = m.run("install", "-php.install_path", php_b)
    assert r.rc == 1
    assert r.stdout == php_b + "\n" + BOX
    assert read(ini_a) == before
    assert read(os.path.join(ext_a, "php_wyr.dll")) == b"working old library"
    assert "No agent library %s for php, skipped" % m.p("root", "lib", "arm64", "php_wyr20220829_ts.dll") in r.log
    assert read(os.path.join(ext_b, "php_wyr.dll")) == build_b
    assert read(ini_b) == b"[PHP]\nmemory_limit=128M\n\nextension=php_wyr.dll"


@pytest.mark.parametrize("stored,env,cli,expected", [
    (11, None, None, b"11"),
    (11, "12", None, b"12"),
    (11, "12", "13", b"13"),
    (None, None, "13", b"13"),
    (None, "12", None, b"12"),
    (11, "", None, b"11"),        # an empty integer is not valid: the stored one stays
    (11, "12", "x", b"12"),       # so is a word on the command line
    (None, "", None, None),
])
def test_settings_precedence(machine, stored, env, cli, expected):
    m = machine
    _, ini, ext = m.php_install("a", b"")
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    if stored is not None:
        m.write_conf(b'{"php.install_path":"","agent_configuration":{"wyr.stack_depth":%d}}' % stored)
    r = m.run("configure", *(["-war", cli] if cli is not None else []),
              env={"WYR_STACK_DEPTH": env} if env is not None else {})
    assert r.rc == 0
    want = b"\nextension=php_wyr.dll" + (b"\nwyr.stack_depth=" + expected if expected is not None else b"")
    assert read(ini) == want


def test_stored_text_settings_precedence(machine):
    """Text settings: an empty environment value clears; the application name, the key
    and the path list ignore empty values."""
    m = machine
    _, ini, ext = m.php_install("a", b"")
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    m.write_conf(b'{"php.install_path":"/nowhere/php","agent_configuration":{"wyr.exclude_ports":"80",'
                 b'"wyr.application_name":"Shop","wyr.license_key":"stored-key","wyr.include_ports":"1"}}')
    r = m.run("configure", "-php.install_path", "", "-wbc", "2",
              env={"WYR_EXCLUDE_PORTS": "", "WYR_APPLICATION_NAME": "", "WYR_LICENSE_KEY": "",
                   "PHP_INSTALL_PATH": ""})
    assert r.rc == 0
    assert read(ini) == (b"\nextension=php_wyr.dll\nwyr.application_name=Shop\nwyr.exclude_ports=\n"
                         b"wyr.include_ports=2\nwyr.license_key=stored-key")
    assert "Getting phpinfo for /nowhere/php" in r.log
    assert b"stored-key" not in read(m.log_path())
