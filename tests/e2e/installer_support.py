"""Fixtures for the installer's end-to-end tests: a temporary install root holding the
built installer and small distinct builds, fake `php` executables printing canned
`php -i` output, and a runner that returns console output, exit status and log."""
import os
import re
import select
import shutil
import stat
import subprocess
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build")
# WYR_INSTALLER points the tests at another build of the installer (a sanitizer build, say).
INSTALLER = os.environ.get("WYR_INSTALLER") or os.path.join(BUILD, "installer")

DEPLOYED = b"library of an earlier install\n"

STAMP = re.compile(r"^INFO:\t\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")

BOX = ("-" * 81 + "\n"
       "|\t Note: Restart your Webserver and FastCGI Process Manager (FPM) \t|\n"
       + "-" * 81 + "\n")
NO_PHP_NOTE = ("\nNote:\n-----\n 1. No supported PHP versions found\n"
               " 2. If your PHP installation is located in a non default path, try setting php "
               "installation path during agent installation\n")


def default_candidates():
    """The fixed candidates, as the installer lists them."""
    out = ["php", "C:\\xampp\\php\\php"]
    for base in ("C:\\Program Files\\PHP", "C:\\Program Files (x86)\\PHP",
                 "C:\\Program Files\\IIS Express\\PHP", "C:\\Program Files (x86)\\IIS Express\\PHP"):
        for v in ("7.0", "7.1", "7.2", "7.3", "7.4", "8.0", "8.1", "8.2", "8.3", "8.4", "8.5"):
            out.append(base + "\\v" + v + "\\php")
    return out


def cannot_run(candidate):
    return "Cannot get phpinfo [cannot run %s: No such file or directory]" % candidate


def windows_info(api="20220829", arch="x64", ts="enabled", ini="", ext=""):
    """`php -i` of an official Windows build, trimmed to the lines around the five facts."""
    lines = [
        "phpinfo()",
        "PHP Version => 8.2.12",
        "",
        "System => Windows NT WEB01 10.0 build 20348 (Windows Server 2022) AMD64",
        "Build Date => Oct 24 2023 21:15:15",
        "Build System => Microsoft Windows Server 2019 Datacenter [10.0.17763]",
        "Compiler => Visual C++ 2019",
    ]
    if arch is not None:
        lines.append("Architecture => " + arch)
    lines += [
        'Configure Command => cscript /nologo /e:jscript configure.js  "--enable-snapshot-build"',
        "Server API => Command Line Interface",
        "Virtual Directory Support => enabled",
        "Configuration File (php.ini) Path => ",
    ]
    if ini is not None:
        lines.append("Loaded Configuration File => " + ini)
    lines.append("Scan this dir for additional .ini files => (none)")
    if api is not None:
        lines.append("PHP API => " + api)
    lines += ["PHP Extension => 20220829", "Zend Extension => 420220829", "Debug Build => no"]
    if ts is not None:
        lines.append("Thread Safety => " + ts)
    lines += ["Thread API => Windows Threads", "", "Core", "", "PHP Version => 8.2.12", "",
              "Directive => Local Value => Master Value", "allow_url_fopen => On => On"]
    if ext is not None:
        lines.append("extension_dir => %s => %s" % (ext, ext))
    lines += ["file_uploads => On => On", ""]
    return "\n".join(lines)


def debian_info(api="20220829", ts="disabled", ini="", ext=""):
    """`php -i` of Debian's CLI: no Architecture line."""
    lines = [
        "phpinfo()",
        "PHP Version => 8.2.36",
        "",
        "System => Linux host 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64",
        "Build Date => Nov 18 2026 20:02:04",
        "Server API => Command Line Interface",
        "Virtual Directory Support => disabled",
        "Configuration File (php.ini) Path => /etc/php/8.2/cli",
        "Loaded Configuration File => " + ini,
        "Scan this dir for additional .ini files => /etc/php/8.2/cli/conf.d",
        "PHP API => " + api,
        "PHP Extension => 20220829",
        "Thread Safety => " + ts,
        "",
        "Directive => Local Value => Master Value",
        "extension_dir => %s => %s" % (ext, ext),
        "",
    ]
    return "\n".join(lines)


class Result:
    def __init__(self, rc, stdout, stderr, elapsed, after_output, log):
        self.rc = rc
        self.stdout = stdout.decode("utf-8", "replace")
        self.stderr = stderr.decode("utf-8", "replace")
        self.elapsed = elapsed
        # From the last write to standard output to the end of the process: the closing wait
        # of install and uninstall, whatever the probes before it cost on a loaded machine.
        # Never shorter than the wait the installer made (see Machine.run).
        self.after_output = after_output
        self.log = log


class Machine:
    """A temporary machine: <top>/root is the install root, <top>/path the search path."""

    def __init__(self, world_readable=False):
        self.top = tempfile.mkdtemp(prefix="wyr-installer-", dir="/tmp")
        if world_readable:
            os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.path = os.path.join(self.top, "path")
        self.work = os.path.join(self.top, "work")
        for d in (os.path.join(self.root, "bin"), os.path.join(self.root, "lib"), self.path, self.work):
            os.makedirs(d)
        self.installer = os.path.join(self.root, "bin", "installer")
        shutil.copy2(INSTALLER, self.installer)

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def p(self, *parts):
        return os.path.join(self.top, *parts)

    def add_build(self, api, ts=False, arch="x64"):
        """A small distinct file standing for one build; returns its bytes."""
        folder = os.path.join(self.root, "lib", arch) if arch else os.path.join(self.root, "lib")
        os.makedirs(folder, exist_ok=True)
        name = "php_wyr%s%s.dll" % (api, "_ts" if ts else "")
        data = ("build %s %s %s\n" % (arch, api, "ts" if ts else "nts")).encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        return data

    def php_install(self, name, ini_text=b"[PHP]\nmemory_limit=128M\n", deployed=False):
        """A PHP installation folder with a php.ini and an extension folder; `deployed` puts
        the agent's library there as an earlier install would (configure needs it)."""
        folder = self.p("php", name)
        os.makedirs(os.path.join(folder, "ext"), exist_ok=True)
        ini = os.path.join(folder, "php.ini")
        if ini_text is not None:
            write(ini, ini_text)
        if deployed:
            write(os.path.join(folder, "ext", "php_wyr.dll"), DEPLOYED)
        return folder, ini, os.path.join(folder, "ext")

    def fake_php(self, where, info, status=0, before=""):
        """A shell script answering `-i` with `info`; `where` is a name in the search path or a full path."""
        path = where if os.path.isabs(where) else os.path.join(self.path, where)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        script = "#!/bin/sh\n%s\n/bin/cat <<'PHPINFO_END'\n%s\nPHPINFO_END\nexit %d\n" % (before, info, status)
        write(path, script.encode())
        os.chmod(path, 0o755)
        return path

    def write_conf(self, data):
        os.makedirs(os.path.join(self.root, "conf"), exist_ok=True)
        write(self.conf_path(), data)

    def conf_path(self):
        return os.path.join(self.root, "conf", "configuration.json")

    def log_path(self):
        return os.path.join(self.root, "logs", "install.log")

    def run(self, *args, env=None, user=None, stdin=subprocess.DEVNULL, timeout=120):
        environment = {"PATH": self.path, "HOME": self.top, "TZ": "UTC"}
        environment.update(env or {})
        command = [self.installer] + list(args)
        if user is not None:
            command = ["/usr/bin/setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
            environment["PATH"] = self.path
        start = time.monotonic()
        proc = subprocess.Popen(command, cwd=self.work, env=environment, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errors = []
        reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        # The time the last output arrived is read late when the reader wakes up late (a
        # loaded machine), which would shorten the wait after it. So the pipe is watched:
        # a clock reading taken before a look that found the pipe empty comes before any
        # write still to come, and the end is read after the process ended. Their
        # difference can only be longer than the installer's wait, never shorter.
        out, quiet, before_last_write = [], start, start
        stdout = proc.stdout.fileno()
        try:
            while True:
                looked = time.monotonic()
                if not select.select([stdout], [], [], 0.005)[0]:
                    quiet = looked
                    continue
                chunk = os.read(stdout, 65536)
                if not chunk:
                    break
                out.append(chunk)
                before_last_write = quiet
            proc.wait()
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        ended = time.monotonic()
        reader.join(10)
        proc.stderr.close()
        return Result(proc.returncode, b"".join(out), b"".join(errors), ended - start, ended - before_last_write,
                      self.read_log())

    def read_log(self):
        """The log's messages without their stamps; every line must carry the stamp."""
        try:
            with open(self.log_path(), "rb") as f:
                text = f.read().decode("utf-8")
        except FileNotFoundError:
            return None
        assert text.endswith("\n") or text == ""
        messages = []
        for line in text.split("\n")[:-1]:
            m = STAMP.match(line)
            assert m, "unstamped log line %r" % line
            messages.append(m.group(1))
        return messages


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)
