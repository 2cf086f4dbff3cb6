"""install and uninstall against Debian's own PHP CLI, through a wrapper that gives it a
temporary php.ini and extension folder. Debian's `php -i` has no "Architecture" line, so
the wrapper appends one; the build goes to lib/x86_64 as the non-thread-safe API 20220829
build (PHP on Linux loads extension=php_wyr.dll from extension_dir like any file name)."""
import json
import os
import subprocess

import pytest

from installer_support import BOX, BUILD, Machine, read, windows_info, write

REAL_PHP = "/usr/bin/php"
EXTENSION = os.path.join(BUILD, "php_wyr.so")


@pytest.fixture
def machine():
    m = Machine()
    yield m
    m.cleanup()


def run_php(wrapper, *args):
    p = subprocess.run([wrapper] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env={"PATH": "/usr/bin:/bin"}, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.mark.skipif(not os.path.exists(REAL_PHP) or not os.path.exists(EXTENSION), reason="needs php and the build")
def test_real_php_loads_what_install_wrote(machine):
    m = machine
    folder, ini, ext = m.php_install("real", b"[PHP]\nmemory_limit=64M\n")
    wrapper = os.path.join(m.path, "php")
    write(wrapper, ("#!/bin/sh\nPHP_INI_SCAN_DIR= %s -c %s -d extension_dir=%s \"$@\"\nstatus=$?\n"
                    "if [ \"$1\" = \"-i\" ]; then echo 'Architecture => x86_64'; fi\nexit $status\n"
                    % (REAL_PHP, ini, ext)).encode())
    os.chmod(wrapper, 0o755)
    os.makedirs(os.path.join(m.root, "lib", "x86_64"))
    build = read(EXTENSION)
    write(os.path.join(m.root, "lib", "x86_64", "php_wyr20220829.dll"), build)

    rc, out, _ = run_php(wrapper, "-m")
    assert rc == 0 and "wyr" not in out.split("\n")

    r = m.run("install", "-wan", "21000", "-wab", "Real App", "-lk", "real-key-123456789012",
              "-wbb", "8080,8081", "-wat", "2", "-waa", "4")
    assert (r.rc, r.stdout, r.stderr) == (0, "php\n" + BOX, "")
    assert read(os.path.join(ext, "php_wyr.dll")) == build

    rc, out, err = run_php(wrapper, "-m")
    assert rc == 0 and "wyr" in out.split("\n"), err
    assert "Warning" not in out + err
    code = ('echo json_encode([ini_get("wyr.data_port"), ini_get("wyr.application_name"), '
            'ini_get("wyr.exclude_ports"), ini_get("wyr.track_errors"), ini_get("wyr.license_key"), '
            'ini_get("wyr.status_port"), extension_loaded("wyr")]);')
    rc, out, err = run_php(wrapper, "-r", code)
    assert rc == 0, err
    assert json.loads(out) == ["21000", "Real App", "8080,8081", "2", "real-key-123456789012", "20021", True]

    r = m.run("uninstall")
    assert (r.rc, r.stdout, r.stderr) == (0, "php\n" + BOX, "")
    assert os.listdir(ext) == []
    text = read(ini)
    assert b"wyr." not in text and b"php_wyr.dll" not in text
    assert text.startswith(b"[PHP]\nmemory_limit=64M\n")
    rc, out, err = run_php(wrapper, "-m")
    assert rc == 0 and "wyr" not in out.split("\n")
    assert "Warning" not in out + err


def read_back(ini, ext, names):
    """What Debian's PHP reads from the php.ini the installer wrote (the built extension
    loaded from the extension folder, as the installer's line asks)."""
    code = "echo json_encode([extension_loaded('wyr'), %s]);" % ", ".join("ini_get('%s')" % n for n in names)
    p = subprocess.run([REAL_PHP, "-n", "-c", ini, "-d", "extension_dir=" + ext, "-r", code],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"}, timeout=60)
    assert p.returncode == 0 and p.stderr == b"", p.stderr
    return json.loads(p.stdout.decode("utf-8", "surrogateescape"))


@pytest.mark.skipif(not os.path.exists(REAL_PHP) or not os.path.exists(EXTENSION), reason="needs php and the build")
@pytest.mark.parametrize("value,line", [
    ("My App", b"My App"),                # no quotes needed: the line stays as before
    ("PHP-Application", b"PHP-Application"),
    ("Shop (EU)", None),
    ("a=b", None),
    ('Shop "EU"', None),
    ("Shop;EU", None),
    ("Tom & Jerry", None),
    ("None", None),
    ("off", None),
    ("yes", None),
    ("~a", None),
    ("${HOME}", None),
    ("$HOME \\${x} a\\", None),
    ("E_ALL", None),
    ("x PHP_OS", None),
    (" padded ", None),
    ("a!b|c^d", None),
    ("it's", None),
    ("caf\u00e9 \u20ac", None),
])
def test_php_reads_back_every_value(machine, value, line):
    m = machine
    _, ini, ext = m.php_install("a", b"[PHP]\nmemory_limit=64M\n")
    write(os.path.join(ext, "php_wyr.dll"), read(EXTENSION))
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    r = m.run("configure", "-wab", value, "-way", value, "-lk", "key-after-the-values", "-wan", "21000")
    assert (r.rc, r.stdout) == (0, "php\n" + BOX), r.log
    if line is not None:
        assert b"\nwyr.application_name=" + line + b"\n" in read(ini)
    assert read_back(ini, ext, ["wyr.application_name", "wyr.application_group", "wyr.license_key",
                                "wyr.data_port"]) == [True, value, value, "key-after-the-values", "21000"]


@pytest.mark.parametrize("source", ["cli", "stored"])
def test_a_value_php_ini_cannot_carry_is_refused(machine, source):
    """A line longer than the installer itself reads back would lock it out of the file."""
    m = machine
    before = b"[PHP]\nwyr.data_port=1\n"
    _, ini, ext = m.php_install("a", before, deployed=True)
    m.fake_php("php", windows_info(ini=ini, ext=ext))
    long_value = "v" * 65535
    if source == "cli":
        r = m.run("configure", "-way", long_value, "-wan", "5")
    else:
        m.write_conf(json.dumps({"agent_configuration": {"wyr.application_group": long_value}}).encode())
        r = m.run("configure", "-wan", "5")
    assert (r.rc, r.stdout) == (1, "php\n" + BOX)
    assert read(ini) == before
    assert ("Cannot add INI entry wyr.application_group into %s [the line would be longer than 65535 bytes], "
            "the file is left unchanged" % ini) in r.log
