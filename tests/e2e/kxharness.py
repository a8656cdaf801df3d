"""Shared harness of the end-to-end suites.

A Sandbox is a temporary directory that the sandbox (tools/sandbox) mounts as
"/opt/korvanex" (ROOT/korvanex) and "/vair" (ROOT/vair) inside a private
mount namespace; programs placed in ROOT/fakebin appear in "/usr/bin" there,
and a directory below "/vair" can be made a share mounted from a source text
of the test's choice (add_share).
The program under test is copied to its installed place,
"/opt/korvanex/modules/kx_module_aerodisk-vm", and run from there, so every
fixed path it uses is the real one. Tests read and write the sandbox's files
through Sandbox.host_path("/opt/korvanex/...").

Time: every bound of the suites (a run's time-out, a wait for the program or
for a stand-in, the end of a run after a signal) is written as the seconds
it may take on an idle machine and multiplied by TIME_SCALE through
scaled(). A bound only says when a test stops waiting for what does not
come, so a larger factor makes no passing test slower; nothing is checked
against the clock. KX_TIME_SCALE sets the factor (the default leaves room
for a busy machine; 10 suits one at a load average of 50).
"""
import json
import os
import py_compile
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Absolute, as the program runs in another working directory.
SOURCE_DIR = os.path.abspath(os.environ.get("KX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = os.path.abspath(os.environ.get("KX_PROGRAM") or os.path.join(
    SOURCE_DIR, "build", "aerodisk_vm", "kx_module_aerodisk-vm"))
BINARY_DIR = os.path.abspath(os.environ.get("KX_BINARY_DIR") or os.path.join(SOURCE_DIR, "build"))
# The sandbox program itself (tools/sandbox.c), not its launcher script: the
# tests start it for every run of the program.
SANDBOX = os.path.join(BINARY_DIR, "tests", "kx_sandbox")
STANDINS = os.path.join(SOURCE_DIR, "tests", "standins")
# The modules that stand-ins import from their own directory.
STANDIN_MODULES = ("standin_json.py", "virsh_standin.py", "kxfd_standin.py", "ssh_standin.py")

INSTALLED_PROGRAM = "/opt/korvanex/modules/kx_module_aerodisk-vm"
MODULE_CONFIG = "/opt/korvanex/etc/kx_module_aerodisk-vm.conf"
LOGGER_CONFIG = "/opt/korvanex/etc/kx_logger.config"
LOG_FILE = "/opt/korvanex/log/kx_module_aerodisk-vm.log"

DEFAULT_TIME_SCALE = 5.0


def _time_scale():
    text = os.environ.get("KX_TIME_SCALE", "")
    if not text:
        return DEFAULT_TIME_SCALE
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value >= 1:
        raise SystemExit("KX_TIME_SCALE must be a number of at least 1, not %r" % text)
    return value


# The factor of every bound (see the module's comment); read once, here.
TIME_SCALE = _time_scale()


def scaled(seconds):
    """`seconds`, a bound on an idle machine, as the bound on this one."""
    return seconds * TIME_SCALE


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kx-e2e-")
        self.fakebin = os.path.join(self.root, "fakebin")
        for d in ("korvanex/modules", "korvanex/etc", "korvanex/log", "korvanex/bin",
                  "korvanex/var/tasks", "vair", "fakebin", "work"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        shutil.copy2(PROGRAM, self.host_path(INSTALLED_PROGRAM))
        # Scratch space of the test (temporary operation directories, stand-in
        # records); /tmp is shared with the namespace, so the same path works
        # inside and outside.
        self.work = os.path.join(self.root, "work")
        self.shares = []  # (mount-table source, fixed path), see add_share

    def add_share(self, source, fixed_path):
        """Makes the directory `fixed_path` (below "/vair") a mount of its own
        in every later run, whose source in the program's mount table is the
        text `source`, as a node mounts an NFS share or an ACFS; its files are
        those of host_path(fixed_path), which this returns."""
        path = self.host_path(fixed_path)
        os.makedirs(path, exist_ok=True)
        self.shares.append((source, fixed_path))
        return path

    def host_path(self, fixed_path):
        """Where a path of the sandboxed machine lies on this machine."""
        for prefix, sub in (("/opt/korvanex", "korvanex"), ("/vair", "vair")):
            if fixed_path == prefix or fixed_path.startswith(prefix + "/"):
                return os.path.join(self.root, sub, fixed_path[len(prefix):].lstrip("/"))
        return fixed_path

    def write(self, fixed_path, text, mode=0o644):
        path = self.host_path(fixed_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(path, mode)
        return path

    def read(self, fixed_path):
        with open(self.host_path(fixed_path), "rb") as f:
            return f.read().decode(errors="replace")

    def exists(self, fixed_path):
        return os.path.lexists(self.host_path(fixed_path))

    def log(self, fixed_path=LOG_FILE):
        """The program's log file as text; "" while it does not exist (a
        test may look before the program has written its first line)."""
        try:
            return self.read(fixed_path)
        except FileNotFoundError:
            return ""

    def write_logger_config(self, level="Info"):
        """The logger's settings file, so no warning about a missing one."""
        self.write(LOGGER_CONFIG, "log_level %s\nlog_file_max_size 10\nlog_file_max_rotate 3\n" % level)

    def write_module_config(self, url, username="admin", password="pw", **extra):
        """The VM module's configuration file; `extra` adds "key value" lines
        (a "timeout" given there replaces the default request time-out of
        10 s, scaled)."""
        extra.setdefault("timeout", int(scaled(10)))
        lines = ["url %s" % url, "username %s" % username, "password %s" % password,
                 "timeout %s" % extra.pop("timeout")]
        lines += ["%s %s" % (k, v) for k, v in extra.items()]
        self.write(MODULE_CONFIG, "\n".join(lines) + "\n", mode=0o600)

    def install_backup_standins(self):
        """What a backup meets on the node: virsh and ssh in /usr/bin, the
        data mover, the task's secret and the logger's settings."""
        self.add_fakebin("virsh", os.path.join(STANDINS, "fake_virsh"))
        self.add_fakebin("ssh", os.path.join(STANDINS, "fake_ssh"))
        install_standin(os.path.join(STANDINS, "fake_kxfd"), self.host_path("/opt/korvanex/bin/kxfd"))
        self.write("/opt/korvanex/var/tasks/task_secret_77", "task secret\n", mode=0o600)
        self.write_logger_config()

    def add_fakebin(self, name, source_path):
        """Puts a stand-in program into /usr/bin of the sandbox."""
        install_standin(source_path, os.path.join(self.fakebin, name))

    def command(self, args, program=INSTALLED_PROGRAM):
        shares = [word for source, path in self.shares for word in ("--share", source, path)]
        return [SANDBOX, "--root", self.root, "--fakebin", self.fakebin] + shares + ["--",
                program] + list(args)

    def run(self, args, timeout=120, env=None, program=INSTALLED_PROGRAM):
        """Runs the program with `args`; returns a CompletedProcess with text
        output. `timeout` is a bound on an idle machine (see scaled())."""
        return subprocess.run(self.command(args, program), capture_output=True, text=True,
                              timeout=scaled(timeout), env=self._env(env), cwd=self.work,
                              stdin=subprocess.DEVNULL)

    def popen(self, args, env=None, program=INSTALLED_PROGRAM, **popen_args):
        """Starts the program; its pid is the program's own (the sandbox execs).
        `popen_args` go to subprocess.Popen (process_group=0, say)."""
        return subprocess.Popen(self.command(args, program), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self._env(env),
                                cwd=self.work, stdin=subprocess.DEVNULL, **popen_args)

    @staticmethod
    def _env(extra):
        return environment(extra)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def install_standin(source_path, dest):
    """Puts the stand-in program `source_path` at `dest` (mode 0755), with
    the modules that stand-ins import from their own directory. Each call
    of a stand-in starts a new interpreter, and the tests start thousands of
    them: the modules are placed compiled (NAME.pyc, which the interpreter
    loads without a source beside it), so that no call compiles them (a
    copy of the sandbox's /usr/bin would not keep a __pycache__ valid). They
    are compiled by this interpreter, which environment() puts first in PATH
    for the stand-ins; tracebacks show the lines of the sources here."""
    directory = os.path.dirname(dest)
    os.makedirs(directory, exist_ok=True)
    shutil.copy2(source_path, dest)
    os.chmod(dest, 0o755)
    for name in STANDIN_MODULES:
        with open(os.path.join(directory, name + "c"), "wb") as f:
            f.write(_compiled_standin_module(name))


_COMPILED_STANDIN_MODULES = {}  # name -> bytecode file, compiled once per test process


def _compiled_standin_module(name):
    if name not in _COMPILED_STANDIN_MODULES:
        source = os.path.join(STANDINS, name)
        with tempfile.TemporaryDirectory() as scratch:
            compiled = py_compile.compile(source, cfile=os.path.join(scratch, name + "c"), dfile=source,
                                          doraise=True)
            with open(compiled, "rb") as f:
                _COMPILED_STANDIN_MODULES[name] = f.read()
    return _COMPILED_STANDIN_MODULES[name]


def environment(extra=None):
    """The environment of a program that a test starts: this one, plus
    `extra`. The interpreter that runs the tests comes first in PATH, so
    the stand-ins ("#!/usr/bin/env python3") start it directly rather than
    through a launcher (a version manager's shim) that may cost a second
    and more at every start."""
    env = dict(os.environ)
    here = os.path.dirname(sys.executable)
    if sys.executable and os.path.exists(os.path.join(here, "python3")):
        env["PATH"] = here + os.pathsep + env.get("PATH", os.defpath)
    if extra:
        env.update(extra)
    return env


def read_records(path):
    """The JSON-lines record of a stand-in (its calls, the signals it got),
    one dict a line; [] while the file does not exist. A last line without
    its line feed is being appended right now and is left for the next look."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


def kxfd_signals(calls_file):
    """The names of the signals that the fake data mover recorded ("TERM",
    "TSTP", ...), in order."""
    return [e["signal"] for e in read_records(calls_file) if "signal" in e]


def wait_while_running(proc, condition, what):
    """Polls `condition` until it holds; raises AssertionError (`what`) when
    the program ends first."""
    while not condition():
        if proc.poll() is not None:
            raise AssertionError(what)
        time.sleep(0.02)


def wait_until(proc, condition, what, bound=60.0):
    """Polls `condition`; fails when `proc` (None: no program) ends first or
    after `bound` seconds (scaled)."""
    deadline = time.monotonic() + scaled(bound)
    while not condition():
        if proc is not None and proc.poll() is not None:
            raise AssertionError("the program ended before: " + what)
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.02)


def holds_within(condition, bound):
    """Polls `condition` for up to `bound` seconds (scaled); whether it
    held. For an end that must come (processes gone, a file removed), where
    the test then asserts the outcome itself."""
    deadline = time.monotonic() + scaled(bound)
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def ended_within(proc, seconds):
    """Waits for the end of `proc` (up to `seconds`, scaled) without reading
    its output; whether it ended."""
    try:
        proc.wait(timeout=scaled(seconds))
        return True
    except subprocess.TimeoutExpired:
        return False


def drain_and_kill(proc):
    """Reads what is left (so a hung program can go on) and makes sure it ends."""
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


def collect(proc, timeout=120):
    """Waits for the end of `proc` (up to `timeout` seconds, scaled) and
    returns a CompletedProcess with its output; a program that does not end
    in time is killed and subprocess.TimeoutExpired raised."""
    try:
        out, err = proc.communicate(timeout=scaled(timeout))
    except subprocess.TimeoutExpired:
        drain_and_kill(proc)
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def main_thread_waits_in(pid, kernel_function):
    """True while the program's main thread sleeps in `kernel_function`
    ("pipe_write": writing to a full pipe, "pipe_read": waiting for input,
    in read(2) or, as the data mover's runner waits, in poll(2))."""
    waits = [kernel_function]
    if kernel_function == "pipe_read":
        waits.append("poll_schedule_timeout")
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read()
        return any(w in wchan for w in waits)
    except OSError:
        return False


def signal_and_collect(proc, sig=signal.SIGTERM, timeout=60):
    """Sends `sig` to the running program and waits for its end (up to
    `timeout` seconds, scaled); returns a CompletedProcess. A program that
    does not end in time is killed, so no test leaves one behind."""
    try:
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=scaled(timeout))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


class SandboxTestCase:
    """Mixin for unittest.TestCase: a fresh sandbox per test in self.sb."""

    def setUp(self):
        super().setUp()
        self.sb = Sandbox()
        self.addCleanup(self.sb.cleanup)

    def renew_sandbox(self):
        """Replaces self.sb by a fresh sandbox (for the next case of a
        table): the old one is removed now, the new one when the test ends."""
        self.sb.cleanup()
        self.sb = Sandbox()
        self.addCleanup(self.sb.cleanup)
        return self.sb
