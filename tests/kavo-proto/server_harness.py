"""Runs the test RFC server (kavo_proto_test_server) against the gateway emulator.

The server binary comes from the build tree that CTest names in KAVO_BUILD_DIR; the emulator
from tests/gateway in the source tree (KAVO_SOURCE_DIR, else this file's tree).
"""

import concurrent.futures
import os
import queue
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KAVO_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway"))

from gateway_emulator import (  # noqa: E402,F401
    CHAR, INT, STRING, XSTRING, AbapMessage, CallFailed, GatewayEmulator, Raw)

PROGRAM_ID = "KAVO_TEST"
LAUNCHED = "launched"
STOPPED = "stopped"
LINE_TIMEOUT = 60.0  # generous: a sanitizer build starts slowly, a silent gateway costs 2 s


def server_binary():
    build_dir = os.environ.get("KAVO_BUILD_DIR")
    if not build_dir:
        raise RuntimeError("KAVO_BUILD_DIR is not set; run the test through ctest")
    return os.path.join(build_dir, "tests", "kavo-proto", "kavo_proto_test_server")


def define_test_functions(gw):
    """Declares the test server's functions to the emulator so it encodes and decodes by type."""
    gw.define_function("Z_TEST_ECHO",
                       imports={"IV_CHAR": CHAR(10), "IV_STRING": STRING, "IV_XSTRING": XSTRING},
                       exports={"EV_CHAR": CHAR(10), "EV_STRING": STRING, "EV_XSTRING": XSTRING})
    gw.define_function("Z_TEST_SLOW", imports={"IV_MILLIS": INT}, exports={"EV_DONE": STRING})
    gw.define_function("Z_TEST_GATHER", imports={"IV_COUNT": INT}, exports={"EV_MET": STRING})


class TestServer:
    """The server process; its standard output is read line by line on a thread."""

    def __init__(self, gw_port, reg_count=1, program_id=PROGRAM_ID, host="127.0.0.1",
                 io_timeout_ms=None, registration_wait_ms=None, max_call_bytes=None):
        self.args = [server_binary(), host, str(gw_port), str(reg_count), program_id]
        for flag, value in (("--io-timeout-ms", io_timeout_ms),
                            ("--registration-wait-ms", registration_wait_ms),
                            ("--max-call-bytes", max_call_bytes)):
            if value is not None:
                self.args += [flag, str(value)]
        self.process = None
        self.lines = queue.Queue()
        self.returncode = None

    def start(self):
        """Starts the server; returns "launched", or the whole launch failure text (which may
        span lines) once the server has ended."""
        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line()
        if first == LAUNCHED:
            return first
        rest = []
        while (line := self.lines.get(timeout=LINE_TIMEOUT)) is not None:
            rest.append(line)
        self.returncode = self.process.wait(LINE_TIMEOUT)
        self.process.stdin.close()
        return "\n".join([first] + rest)

    def _read(self):
        with self.process.stdout:
            for line in self.process.stdout:
                self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=LINE_TIMEOUT):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise RuntimeError(f"the test server ended (code {self.process.wait()})")
        return line

    def wait_for_line(self, text, timeout=LINE_TIMEOUT):
        while True:
            line = self.next_line(timeout)
            if line == text:
                return

    def stop(self, timeout=LINE_TIMEOUT):
        """Closes the server's standard input (its signal to shut down) and returns its exit
        code."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.returncode = self.process.wait(timeout)
        return self.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            try:
                self.stop()
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return False


def run_parallel(functions):
    """Runs independent scenarios at once; returns their results (or raised exceptions) by key."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(functions)) as pool:
        futures = {key: pool.submit(fn) for key, fn in functions.items()}
        results = {}
        for key, future in futures.items():
            try:
                results[key] = future.result()
            except Exception as exc:  # reported by the test that reads it
                results[key] = exc
        return results


def result_of(results, key):
    """A scenario's result; re-raises what the scenario raised."""
    value = results[key]
    if isinstance(value, Exception):
        raise value
    return value
