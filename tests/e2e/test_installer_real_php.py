"""install and uninstall against Debian's own PHP CLI, through a wrapper that gives it a
temporary php.ini and extension folder. Debian's `php -i` has no "Architecture" line, so
the wrapper appends one; the build goes to lib/x86_64 as the non-thread-safe API 20220829
build (PHP on Linux loads extension=php_wyr.dll from extension_dir like any file name)."""
import json
import os
import subprocess

import pytest

from installer_support import BOX, BUILD, Machine, read, write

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
