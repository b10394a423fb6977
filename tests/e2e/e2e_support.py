"""Starts the real kavo_nox_server binary against the gateway emulator on 127.0.0.1 and watches
its output. Every wait has a time-out and fails with the server's whole output in its text;
nothing here synchronises by sleeping.

The server always runs with telemetry off (flag and environment) and with no KAVO_NOX_* or CI
variable inherited from the caller, so each test states its whole configuration."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.environ["KAVO_SOURCE_DIR"]
BUILD_DIR = os.environ["KAVO_BUILD_DIR"]
BINARY = os.path.join(BUILD_DIR, "bridge", "kavo_nox_server")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_codec  # noqa: E402
from gateway_emulator import GatewayEmulator  # noqa: E402,F401  (re-exported)

# Upper bounds only: under AddressSanitizer everything is slower, and a wait returns as soon as
# what it waits for has happened.
START_TIMEOUT = 30.0
CALL_TIMEOUT = 30.0
# An idle registration notices a stop at its next 5 s read time-out.
STOP_TIMEOUT = 30.0

# Variables a developer's or CI runner's environment may hold that change what the server does.
_DROPPED_PREFIXES = ("KAVO_NOX_", "LUMETRA_")
_DROPPED = ("CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "JENKINS_URL", "TEAMCITY_VERSION",
            "DUCKDB_TEST_RUNNER", "NO_BANNER", "NO_COLOR", "USERPROFILE", "APPDATA")


def server_environment(**variables):
    """The caller's environment without the server's own variables, telemetry off, console
    colour off, then `variables` (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(_DROPPED_PREFIXES) and k not in _DROPPED}
    env.update(KAVO_NOX_NO_TELEMETRY="1", LUMETRA_DISABLE_TELEMETRY="1",
               KAVO_NOX_LOG_COLOR="never")
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def gateway_environment(gw, reg_count=1, **variables):
    """server_environment pointed at the emulator `gw`."""
    return server_environment(KAVO_NOX_GWHOST="127.0.0.1", KAVO_NOX_GWSERV=str(gw.port),
                              KAVO_NOX_REG_COUNT=str(reg_count), **variables)


def run_once(args, env, timeout=START_TIMEOUT, cwd=None):
    """Runs the binary to its end; returns the CompletedProcess (texts)."""
    return subprocess.run([BINARY, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def json_lines(text):
    """The JSON log records among the lines of `text` (other lines skipped)."""
    records = []
    for line in text.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            records.append(record)
    return records


class Server:
    """One running server process; stderr lines are collected as they come."""

    def __init__(self, args=(), env=None, cwd=None, binary=BINARY, preexec_fn=None):
        """`binary`: another build of the server; `preexec_fn`: run in the server's process
        before the binary starts."""
        self.args = ["--no-telemetry", *args]
        self._cond = threading.Condition()
        self.stderr_lines = []
        self.stdout_lines = []
        self.process = subprocess.Popen([binary, *self.args], env=env, cwd=cwd,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stderr, self.stderr_lines),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.process.stdout, self.stdout_lines),
                             daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stderr(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    def records(self):
        """The JSON log records so far (with KAVO_NOX_LOG_FORMAT=json)."""
        return json_lines(self.stderr)

    def wait_line(self, pattern, timeout=START_TIMEOUT, start=0):
        """The first stderr line from index `start` on that matches the regular expression;
        fails when the process ends or `timeout` passes first. Returns (index, line)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout

        def found():
            for index in range(start, len(self.stderr_lines)):
                if regex.search(self.stderr_lines[index]):
                    return index, self.stderr_lines[index]
            return None

        with self._cond:
            while True:
                hit = found()
                if hit is not None:
                    return hit
                ended = self.process.poll() is not None and not any(r.is_alive() for r in self._readers)
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    state = f"exited with {self.process.returncode}" if ended else "still running"
                    raise AssertionError(f"no stderr line matching {pattern!r} ({state}); "
                                         f"stderr:\n" + "\n".join(self.stderr_lines))
                self._cond.wait(min(left, 0.2))

    def wait_listening(self, timeout=START_TIMEOUT):
        return self.wait_line(r"listening \(Ctrl-C to stop\)", timeout)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the server did not exit within {timeout}s; stderr:\n{self.stderr}")
        self._close_pipes()
        return code

    def _close_pipes(self):
        for reader in self._readers:
            reader.join(5)
        for stream in (self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()

    def terminate(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends `sig` and waits for the exit; returns the exit code."""
        self.process.send_signal(sig)
        return self.wait_exit(timeout)

    def stop_quickly(self, gw, timeout=STOP_TIMEOUT):
        """SIGTERM, then, once the server logs its shutdown, the gateway goes away, so no worker
        waits out its read time-out. Returns the exit code."""
        self.process.send_signal(signal.SIGTERM)
        self.wait_line(r"shutting down", timeout)
        gw.close()
        return self.wait_exit(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close_pipes()


class TemporaryDirectory:
    """A scratch directory under the build tree, removed afterwards."""

    def __enter__(self):
        base = os.path.join(BUILD_DIR, "e2e-scratch")
        os.makedirs(base, exist_ok=True)
        self.path = tempfile.mkdtemp(dir=base)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False


class HeldCall:
    """A call whose last data record the caller holds back: the server has the call half
    received until `finish` sends the rest and reads the reply. Built on the emulator's own
    conversation steps, so the reply is checked as strictly as by `GatewayEmulator.call`."""

    def __init__(self, gw, function, imports, split=64):
        codec = gateway_codec
        self._gw = gw
        self._function = function
        self._reg = gw._acquire(None, CALL_TIMEOUT)
        stream = codec.build_call_stream(function, gw._encode_imports(function, imports), None,
                                         program_id=self._reg.program_id or "")
        self._conversation = gw._next_conversation_id()
        records = codec.build_call_records(self._conversation, stream, split, True)
        assert len(records) >= 3, "the call must span more than one data record"
        self._last = records[-1]
        self._reg.send_frames(records[:-1])

    def finish(self, timeout=CALL_TIMEOUT):
        failed = True
        try:
            self._reg.send_frames([self._last])
            reply = self._gw._read_reply(self._reg, self._conversation, self._function,
                                         time.monotonic() + timeout, None)
            failed = False
            return reply
        finally:
            self._gw._release(self._reg, failed)
