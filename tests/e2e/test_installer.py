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


class ManyPhps:
    """One install over every kind of candidate (handled, relative extension folder,
    unsupported, already handled, failing, without php.ini, without API line, thread
    safety with a trailing blank), with settings from file < environment < command line.
    Run once per test module; each test below checks one kind of result."""

    def __init__(self):
        self.m = m = Machine()
        self.build_a = m.add_build("20220829", ts=True, arch="x64")
        self.build_b = m.add_build("20170718", ts=False, arch="x86")
        self.build_h = m.add_build("20220829", ts=False, arch="x64")

        _, self.ini_a, self.ext_a = m.php_install("a", (
            b"[PHP]\r\n;extension=php_wyr.dll\r\nextension = php_wyr.dll\r\n"
            b"wyr.capture_httpcall_metadata=0\r\nWYR.DATA_PORT=1\r\n"
            b"wyr.prune_intermediate_spans=1\r\nwyr.data_port=20022 ; old\r\nmemory_limit=128M\r\n"))
        write(os.path.join(self.ext_a, "php_wyr.dll"), b"old library")
        self.old_inode = os.stat(os.path.join(self.ext_a, "php_wyr.dll")).st_ino
        info_a = windows_info(ini=self.ini_a, ext=self.ext_a)
        m.fake_php("php", info_a)
        m.fake_php("C:\\xampp\\php\\php", info_a)  # the same PHP again under the second fixed name

        _, self.ini_b, self.ext_b = m.php_install("b", b"[PHP]\nb=1")
        self.php_b = m.fake_php(m.p("php", "b", "php"), windows_info(api="20170718", arch="x86", ts="disabled",
                                                                    ini=self.ini_b, ext="ext"))
        _, self.ini_c, _ = m.php_install("c")
        self.php_c = m.fake_php(m.p("php", "c", "php"),
                                windows_info(api="20131226", ini=self.ini_c, ext=m.p("php", "c", "ext")))
        _, self.ini_d, _ = m.php_install("d")
        self.php_d = m.fake_php(m.p("php", "d", "php"), windows_info(ini=self.ini_d, ext=self.ext_a))
        self.php_e = m.fake_php(m.p("php", "e", "php"), windows_info(), status=3)
        self.php_f = m.fake_php(m.p("php", "f", "php"), windows_info(ini="(none)", ext=m.p("php", "f", "ext")))
        _, self.ini_g, _ = m.php_install("g")
        self.php_g = m.fake_php(m.p("php", "g", "php"),
                                windows_info(api=None, ini=self.ini_g, ext=m.p("php", "g", "ext")))
        _, self.ini_h, self.ext_h = m.php_install("h", b"")
        self.php_h = m.fake_php(m.p("php", "h", "php"), windows_info(ts="enabled ", ini=self.ini_h, ext=self.ext_h))
        self.php_a_again = os.path.join(m.path, "php")

        self.install_path = " %s , %s,%s ,%s,%s,%s,%s,%s," % (self.php_b, self.php_c, self.php_d, self.php_e,
                                                              self.php_f, self.php_g, self.php_h, self.php_a_again)
        m.write_conf(json.dumps({"php.install_path": self.install_path, "agent_configuration": {
            "wyr.span_limit": 1000000, "wyr.stack_depth": 7, "wyr.data_port": 1, "wyr.status_port": 9}}).encode())
        env = {"WYR_DATA_PORT": "2", "WYR_STATUS_PORT": "3", "WYR_EXCLUDE_PORTS": "", "WYR_APPLICATION_NAME": "",
               "ORVK_LICENSE_KEY": "env-secret-key", "WYR_SPAN_LIMIT": ""}
        self.r = m.run("install", "-wan", "4", "-lk", "cli-secret-key", "-war", "abc", "-waf", "1",
                       "-wyr.application_group", "A&B <g>", env=env)

    def log_of(self, candidate):
        """The log lines of one candidate: from its probe to the next probe or the end."""
        log = self.r.log
        i = log.index("Getting phpinfo for " + candidate)
        j = i + 1
        while j < len(log) and not log[j].startswith("Getting phpinfo for ") and log[j] != "Logger Stopped":
            j += 1
        return log[i + 1:j]


@pytest.fixture(scope="module")
def many():
    run = ManyPhps()
    yield run
    run.m.cleanup()


SETTINGS = ["extension", "wyr.application_group", "wyr.capture_http", "wyr.data_port", "wyr.exclude_ports",
            "wyr.license_key", "wyr.span_limit", "wyr.stack_depth", "wyr.status_port"]
LINES = (b'\nextension=php_wyr.dll\nwyr.application_group="A&B <g>"\nwyr.capture_http=1\nwyr.data_port=4'
         b"\nwyr.exclude_ports=\nwyr.license_key=cli-secret-key\nwyr.span_limit=1000000\nwyr.stack_depth=7"
         b"\nwyr.status_port=3")


def test_many_phps_console_and_status(many):
    r = many.r
    assert (r.rc, r.stderr) == (0, ""), r.log
    assert r.stdout == "php\n%s\n%s\n" % (many.php_b, many.php_h) + BOX
    assert r.after_output >= 3
    for secret in ("cli-secret-key", "env-secret-key"):
        assert secret not in r.stdout + r.stderr


@pytest.mark.parametrize("which,expected", [
    ("a", b"[PHP]\nextension = php_wyr.dll\nWYR.DATA_PORT=1\nwyr.prune_intermediate_spans=1\nmemory_limit=128M\n"
          + LINES),
    ("b", b"[PHP]\nb=1\n" + LINES),
    ("h", LINES),
    ("c", b"[PHP]\nmemory_limit=128M\n"),   # unsupported
    ("d", b"[PHP]\nmemory_limit=128M\n"),   # extension folder already handled
    ("g", b"[PHP]\nmemory_limit=128M\n"),   # no API line
])
def test_many_phps_ini_files(many, which, expected):
    assert read(getattr(many, "ini_" + which)) == expected
    assert os.listdir(many.m.work) == []  # nothing written for the PHP without php.ini


def test_many_phps_libraries(many):
    assert read(os.path.join(many.ext_a, "php_wyr.dll")) == many.build_a
    assert read(os.path.join(many.ext_b, "php_wyr.dll")) == many.build_b
    assert read(os.path.join(many.ext_h, "php_wyr.dll")) == many.build_h
    assert sorted(os.listdir(many.ext_a)) == ["php_wyr.dll"]
    # renamed into place, not rewritten: a PHP holding the old file keeps a whole one
    assert os.stat(os.path.join(many.ext_a, "php_wyr.dll")).st_ino != many.old_inode


def test_many_phps_stored_file(many):
    m = many.m
    assert read(m.conf_path()) == (
        b'{"php.install_path":"' + many.install_path.encode() + b'","agent_configuration":{"extension":'
        b'"php_wyr.dll","wyr.application_group":"A\\u0026B \\u003cg\\u003e","wyr.capture_http":1,'
        b'"wyr.data_port":4,"wyr.exclude_ports":"","wyr.license_key":"cli-secret-key","wyr.span_limit":1000000,'
        b'"wyr.stack_depth":7,"wyr.status_port":3}}')
    assert mode(m.conf_path()) == 0o600


def test_many_phps_settings_log(many):
    m = many.m
    log = many.r.log
    assert log[:log.index("Getting phpinfo for php")] == [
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
    ]
    assert log[-1] == "Logger Stopped"
    log_text = read(m.log_path())
    for secret in (b"cli-secret-key", b"env-secret-key"):
        assert secret not in log_text


def test_many_phps_probe_order(many):
    """Every candidate is probed once, fixed ones first, then the user's paths in order."""
    probed = [line[len("Getting phpinfo for "):] for line in many.r.log if line.startswith("Getting phpinfo for ")]
    assert probed == default_candidates() + [many.php_b, many.php_c, many.php_d, many.php_e, many.php_f,
                                             many.php_g, many.php_h, many.php_a_again, ""]


@pytest.mark.parametrize("candidate", ["php", "C:\\xampp\\php\\php", "b", "c", "d", "e", "f", "g", "h", "a_again",
                                       "", "fixed"])
def test_many_phps_candidate_log(many, candidate):
    m = many.m
    lib = lambda *parts: m.p("root", "lib", *parts)  # noqa: E731
    missing = "Remove old lib failed [remove %s: No such file or directory]"
    expected = {
        "php": added(many.ini_a, SETTINGS) + [
            "Remove old lib successful",
            "Copied %s to %s successfully" % (lib("x64", "php_wyr20220829_ts.dll"),
                                              os.path.join(many.ext_a, "php_wyr.dll"))],
        "C:\\xampp\\php\\php": ["Agent already loaded [%s]" % many.ext_a],
        "b": added(many.ini_b, SETTINGS) + [
            missing % os.path.join(many.ext_b, "php_wyr.dll"),
            "Copied %s to %s successfully" % (lib("x86", "php_wyr20170718.dll"),
                                              os.path.join(many.ext_b, "php_wyr.dll"))],
        "c": ["PHP version [20131226] is not supported"],
        "d": ["Agent already loaded [%s]" % many.ext_a],
        "e": ["Cannot get phpinfo [exit status 3]"],
        "f": ["No loaded php.ini for %s [(none)], skipped" % many.php_f],
        "g": ["PHP version [] is not supported"],
        "h": added(many.ini_h, SETTINGS) + [
            missing % os.path.join(many.ext_h, "php_wyr.dll"),
            "Copied %s to %s successfully" % (lib("x64", "php_wyr20220829.dll"),
                                              os.path.join(many.ext_h, "php_wyr.dll"))],
        "a_again": ["Agent already loaded [%s]" % many.ext_a],
        "": [cannot_run("")],
    }
    if candidate == "fixed":
        for c in default_candidates()[2:]:
            assert many.log_of(c) == [cannot_run(c)], c
        return
    name = getattr(many, "php_" + candidate, candidate)
    ini = {"php": many.ini_a, "b": many.ini_b, "h": many.ini_h}.get(candidate)
    want = expected[candidate]
    if ini:
        want = ["Updating INI file " + ini] + want
    assert many.log_of(name) == want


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
    assert r.after_output < 1.5  # no closing wait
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
    assert r.after_output >= 3
    assert read(ini_a) == base + b"\n\n"
    assert read(ini_c) == b"[PHP]\nwyr.prune_intermediate_spans=1\nkeep=1\n"
    assert os.listdir(ext_a) == [] and os.listdir(ext_c) == []
    # conf and logs removed; update holds something the installer did not put there
    assert sorted(os.listdir(m.root)) == ["bin", "lib", "update"]
    assert os.listdir(os.path.join(m.root, "update")) == ["x"]

    r = m.run("remove_bundled", "-wan", "1")
    assert (r.rc, r.stdout, r.stderr) == (0, "", "")
    assert sorted(os.listdir(m.root)) == ["logs", "update"]
    build_file = m.p("root", "lib", "x64", "php_wyr20220829_ts.dll")
    assert r.log[-7:] == ["Removing bundled folders",
                          "Removed %s successfully" % m.installer,
                          "Removed %s successfully" % m.p("root", "bin"),
                          "Removed %s successfully" % build_file,
                          "Removed %s successfully" % m.p("root", "lib", "x64"),
                          "Removed %s successfully" % m.p("root", "lib"),
                          "Logger Stopped"]
    assert "Data port : 1" in r.log


def test_nothing_supported(machine):
    m = machine
    _, ini, ext = m.php_install("old")
    m.fake_php("php", windows_info(api="20131226", ini=ini, ext=ext))
    r = m.run("install", "-wan", "5")
    assert (r.rc, r.stdout, r.stderr) == (0, NO_PHP_NOTE, "")
    assert r.after_output >= 3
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
    wanted = m.p("root", "lib", "arm64", "php_wyr20220829_ts.dll")
    assert r.stdout == "No agent library for php [%s not found]\n%s\n" % (wanted, php_b) + BOX
    assert read(ini_a) == before
    assert read(os.path.join(ext_a, "php_wyr.dll")) == b"working old library"
    assert "No agent library %s for php, skipped" % m.p("root", "lib", "arm64", "php_wyr20220829_ts.dll") in r.log
    assert read(os.path.join(ext_b, "php_wyr.dll")) == build_b
    assert read(ini_b) == b"[PHP]\nmemory_limit=128M\n\nextension=php_wyr.dll"


@pytest.mark.parametrize("operation", ["install", "configure"])
def test_no_php_is_pointed_at_a_missing_library(machine, operation):
    """install needs the matching build, configure the library an earlier install left in
    the extension folder; a PHP without it keeps its php.ini, and the console names the PHP
    and the file looked for instead of saying no supported PHP was found."""
    m = machine
    _, ini, ext = m.php_install("a", b"[PHP]\n")
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    r = m.run(operation, "-wan", "5")
    wanted = m.p("root", "lib", "x64", "php_wyr20220829_ts.dll") if operation == "install" \
        else os.path.join(ext, "php_wyr.dll")
    note = "No agent library for php [%s not found]\n" % wanted
    assert (r.rc, r.stdout) == (1, note + ("" if operation == "install" else BOX))
    assert read(ini) == b"[PHP]\n"
    assert os.listdir(ext) == []
    assert "No agent library %s for php, skipped" % wanted in r.log


def test_extension_folder_beside_a_php_ini_of_any_name(machine):
    """A relative extension_dir is the folder "ext" in the folder of php.ini, whatever its name."""
    m = machine
    build = m.add_build("20220829", ts=True)
    folder, _, ext = m.php_install("a", None)
    ini = os.path.join(folder, "php-cli.ini")
    write(ini, b"[PHP]\n")
    m.fake_php("php", windows_info(ini=ini, ext="ext"))
    r = m.run("install")
    assert (r.rc, r.stdout) == (0, "php\n" + BOX), r.log
    assert read(os.path.join(ext, "php_wyr.dll")) == build
    assert read(ini) == b"[PHP]\n\nextension=php_wyr.dll"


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
    _, ini, ext = m.php_install("a", b"", deployed=True)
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
    _, ini, ext = m.php_install("a", b"", deployed=True)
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
