"""A fake SAP gateway for tests and load runs (see README.md in this folder).

The server connects to it and registers, one registration per TCP connection; the emulator
answers each registration as told (accept, refuse, stay silent, garbage, ...), sends calls on
the registrations as an ABAP caller would, reads the replies to the end of the conversation and
decodes them, and can break the protocol on purpose. One reader thread per connection; callers
take an idle registration each, so several calls run at once.
"""

import argparse
import collections
import itertools
import socket
import sys
import threading
import time
from typing import NamedTuple

import gateway_codec as codec
from gateway_codec import (  # noqa: F401  (re-exported for tests)
    BCD, BYTE, CATALOGUE, CHAR, DATE, FLOAT, INT, INT1, INT2, INT8, MALFORMED_STREAMS, NUMC,
    STRING, TIME, XSTRING, AbapMessage, AbapType, ProtocolViolation, Raw, Signature,
    build_announcement, build_call_stream, build_data_record, end_marker, frame, parse_fields,
    put_field)
from gateway_connection import CallFailed, Registration

ANSWER_MODES = ("accept", "silent", "refuse", "garbage", "announce", "close", "oversize")
FAULT_KINDS = (
    "close_after_announcement", "close_mid_call", "close_before_reply", "oversize_length",
    "wrong_announcement", "wrong_first_record", "wrong_continuation", "short_announcement",
    "short_data_record", "conversation_mismatch", "conversation_mismatch_continuation",
    "declared_length_too_large", "malformed_fields")
DEFAULT_REASON = "program not registered"
JOIN_TIMEOUT = 5.0
DRAIN_FUNCTION = "Z_GATEWAY_EMULATOR_NOOP"  # installed nowhere: the server answers with a message
SILENT_WAIT = 2.5  # a silent registration counts once the server's 2 s answer wait has passed


class Reply(NamedTuple):
    exports: dict
    export_list: list
    exception: object
    message: object
    kind: str
    pieces: list
    stream: bytes
    conversation_id: bytes
    registration: object
    pongs: int

    @property
    def ok(self):
        return self.exception is None and self.message is None


class FaultResult(NamedTuple):
    frames: list
    reply_records: int
    deregistered: bool
    closed: bool
    registration: object


class GatewayEmulator:
    """Listens on a loopback port and plays the SAP gateway for every server that connects.
    All waits take a time-out and raise TimeoutError."""

    def __init__(self, host="127.0.0.1", port=0, answer="accept", reason=DEFAULT_REASON,
                 strict=True, allowed_programs=None, ping_on_register=False,
                 silent_wait=SILENT_WAIT, ping_every=None):
        self.host = host
        self.silent_wait = silent_wait
        self.ping_every = ping_every
        self.strict = strict
        self.ping_on_register = ping_on_register
        self.allowed_programs = None if allowed_programs is None else set(allowed_programs)
        self.violations = []
        self.answer_log = []
        self.connections_count = 0
        self.registrations_count = 0
        self.refusals_count = 0
        self.deregistrations_count = 0
        self.closed_count = 0
        self._requested_port = port
        self._default = (answer, reason, None)
        self._answers = collections.deque()
        self._functions = dict(CATALOGUE)
        self._regs = []
        self._cond = threading.Condition()
        self._ids = itertools.count(1)
        self._conversations = itertools.count(10000001)
        self._listener = None
        self._address = None
        self._thread = None
        self._stopping = False
        self._check_mode(answer)

    # -- life cycle ---------------------------------------------------------------------------
    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self._requested_port))
        self._listener.listen(64)
        self._address = self._listener.getsockname()[:2]
        self._thread = threading.Thread(target=self._accept_loop, name="gw-accept", daemon=True)
        self._thread.start()
        return self

    def close(self):
        with self._cond:
            self._stopping = True
            regs = list(self._regs)
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        for reg in regs:
            reg.close()
        for t in [self._thread] + [r._thread for r in regs]:
            if t is not None and t.is_alive():
                t.join(JOIN_TIMEOUT)

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.close()
        if exc_type is None and self.strict:
            self.check()
        return False

    @property
    def port(self):
        return self._address[1]

    @property
    def address(self):
        return self._address

    def check(self):
        """Raises ProtocolViolation listing every protocol fault the server committed."""
        with self._cond:
            if self.violations:
                raise ProtocolViolation("; ".join(self.violations))

    # -- registration answers -----------------------------------------------------------------
    @staticmethod
    def _check_mode(mode):
        if mode not in ANSWER_MODES:
            raise ValueError(f"unknown answer mode {mode!r}; one of {ANSWER_MODES}")

    def set_answer(self, mode, reason=None, payload=None):
        """How registrations from now on are answered (unless queued answers come first)."""
        self._check_mode(mode)
        with self._cond:
            self._default = (mode, reason or DEFAULT_REASON, payload)

    def queue_answers(self, answers):
        """Answers for the next registrations, in order: a mode, or (mode, reason)."""
        with self._cond:
            for a in answers:
                mode, reason = (a, None) if isinstance(a, str) else a
                self._check_mode(mode)
                self._answers.append((mode, reason or DEFAULT_REASON, None))

    def _next_answer(self, program_id):
        with self._cond:
            if self.allowed_programs is not None and program_id not in self.allowed_programs:
                return ("refuse", f"program {program_id} is not registered", None)
            return self._answers.popleft() if self._answers else self._default

    # -- functions ----------------------------------------------------------------------------
    def define_function(self, name, imports=None, exports=None):
        """Declares the parameter types of a function module (name → AbapType)."""
        self._functions[name.upper()] = Signature(dict(imports or {}), dict(exports or {}))

    def _encode_imports(self, function, imports):
        sig = self._functions.get(function.upper())
        out = []
        for name, value in (imports or {}).items():
            if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], AbapType):
                t, value = value
            else:
                t = (sig.imports.get(name) or sig.exports.get(name)) if sig else None
            out.append((name, codec.encode_import(t, value)))
        return out

    def _export_type(self, function, name, overrides):
        if overrides and name in overrides:
            return overrides[name]
        sig = self._functions.get(function.upper())
        return (sig.exports.get(name) or sig.imports.get(name)) if sig else None

    # -- events from the connection threads ----------------------------------------------------
    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._stopping:
                    sock.close()
                    return
                try:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    reg = Registration(self, sock, next(self._ids))
                except OSError:
                    sock.close()
                    continue
                self._regs.append(reg)
                self.connections_count += 1
                self._cond.notify_all()
            reg._thread.start()

    def _answered(self, reg, mode):
        with self._cond:
            self.answer_log.append((reg.id, reg.program_id, mode))
            if reg.registered:
                self.registrations_count += 1
            if mode == "refuse":
                self.refusals_count += 1
            self._cond.notify_all()

    def _silently_registered(self, reg):
        with self._cond:
            if reg.open and not reg.deregistered:
                reg.registered = True
                self.registrations_count += 1
                self._cond.notify_all()

    def _deregistered(self, reg, n):
        with self._cond:
            self.deregistrations_count += n
            self._cond.notify_all()

    def _closed(self, reg):
        with self._cond:
            self.closed_count += 1
            if reg in self._regs:
                self._regs.remove(reg)
            self._cond.notify_all()

    def _violation(self, reg, text):
        with self._cond:
            self.violations.append(f"registration {reg.id if reg else '-'}: {text}")

    def _next_conversation_id(self):
        return f"{next(self._conversations):08d}".encode("ascii")

    # -- waiting ------------------------------------------------------------------------------
    def _wait(self, what, predicate, timeout):
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise TimeoutError(
                    f"{what} not reached within {timeout}s: connections={self.connections_count} "
                    f"registrations={self.registrations_count} refusals={self.refusals_count} "
                    f"deregistrations={self.deregistrations_count} closed={self.closed_count} "
                    f"active={len(self._active())} answers={self.answer_log[-8:]}")

    def wait_connections(self, n, timeout=10.0):
        self._wait(f"{n} connections", lambda: self.connections_count >= n, timeout)

    def wait_registrations(self, n, timeout=10.0):
        self._wait(f"{n} registrations", lambda: self.registrations_count >= n, timeout)

    def wait_refusals(self, n, timeout=10.0):
        self._wait(f"{n} refusals", lambda: self.refusals_count >= n, timeout)

    def wait_deregistrations(self, n, timeout=10.0):
        self._wait(f"{n} deregistrations", lambda: self.deregistrations_count >= n, timeout)

    def wait_closed(self, n, timeout=10.0):
        self._wait(f"{n} closed connections", lambda: self.closed_count >= n, timeout)

    def wait_active(self, n, timeout=10.0):
        self._wait(f"{n} active registrations", lambda: len(self._active()) >= n, timeout)

    def _active(self):
        return [r for r in self._regs if r.registered and r.open and not r.deregistered]

    def active(self):
        with self._cond:
            return self._active()

    # -- calls --------------------------------------------------------------------------------
    def _acquire(self, registration, timeout):
        def idle():
            if registration is not None:
                return [registration] if not registration.busy or not registration.open else []
            return [r for r in self._active() if not r.busy]

        with self._cond:
            if not self._cond.wait_for(idle, timeout):
                raise TimeoutError(f"no idle registration within {timeout}s "
                                   f"(active={len(self._active())})")
            reg = min(idle(), key=lambda r: r.last_used)
            if not reg.open:
                raise CallFailed(f"registration {reg.id} is closed")
            reg.busy = True
            reg.last_used = time.monotonic()
            return reg

    def _release(self, reg, failed):
        if failed:
            reg.close()
        with self._cond:
            reg.busy = False
            self._cond.notify_all()

    def call(self, function, imports=None, exports=None, *, registration=None, timeout=10.0,
             split=codec.MAX_PIECE, ping=False, pause=0.0, header=True, stream=None,
             export_types=None):
        """Sends one call and returns its decoded Reply (see README.md)."""
        deadline = time.monotonic() + timeout
        encoded = self._encode_imports(function, imports) if stream is None else None
        reg = self._acquire(registration, timeout)
        failed = True
        try:
            if stream is None:
                stream = build_call_stream(function, encoded, exports, header=header,
                                           program_id=reg.program_id or "")
            reply = self._exchange(reg, function, stream, deadline, split, ping, pause, export_types)
            failed = False
            return reply
        finally:
            self._release(reg, failed)

    def _exchange(self, reg, function, stream, deadline, split=codec.MAX_PIECE, ping=False,
                  pause=0.0, export_types=None):
        """One conversation on an acquired registration: the call's records, then the reply."""
        try:
            conv, announce = (reg.pre_announced, False) if reg.pre_announced else \
                (self._next_conversation_id(), True)
            reg.pre_announced = None
            records = codec.build_call_records(conv, stream, split, announce)
            pongs_before = reg.pongs
            if ping or pause:
                for i, rec in enumerate(records):
                    if pause and i:
                        time.sleep(pause)
                    reg.send_frames([codec.NI_PING, rec] if ping else [rec])
            else:
                reg.send_frames(records)
            reply = self._read_reply(reg, conv, function, deadline, export_types)
            pongs = reg.pongs - pongs_before
            if ping and reg.pongs != reg.pings_sent:
                raise ProtocolViolation(f"{reg.pings_sent} NI_PING sent, {reg.pongs} answered "
                                        "by the end of the call")
            reg.calls += 1
            return reply._replace(pongs=pongs)
        except ProtocolViolation as exc:
            self._violation(reg, f"call of {function}: {exc}")
            raise

    def _read_reply(self, reg, conv, function, deadline, export_types):
        pieces, failure = [], None
        while True:
            f = self._next(reg, deadline)
            if len(f) < codec.RECORD_SIZE:
                raise ProtocolViolation(f"{len(f)}-byte record in a reply: {f.hex()}")
            code = f[1]
            if code == codec.FN_DATA:
                kind_failure = f[76:80] == codec.TRAILER_FAILURE
                if failure is None:
                    failure = kind_failure
                length = int.from_bytes(f[48:52], "big")
                codec.expect_image(f[:80], codec.expected_data_header(conv, length, failure),
                                   f"data record {len(pieces) + 1}")
                if len(f) - 80 != length:
                    raise ProtocolViolation(f"data record declares {length} bytes, carries {len(f) - 80}")
                pieces.append(memoryview(f)[80:])
            elif code == codec.FN_END_OF_CONVERSATION and pieces:
                codec.expect_image(f, codec.expected_end_of_conversation(conv), "end-of-conversation record")
                codec.expect_image(self._next(reg, deadline), codec.expected_close(conv), "close record")
                codec.expect_image(self._next(reg, deadline), codec.expected_control(codec.FN_READY),
                                   "ready record after the reply")
                break
            elif code == codec.FN_DEREGISTER:
                raise CallFailed(f"the server deregistered registration {reg.id} during the call "
                                 f"({len(pieces)} reply records received)")
            else:
                raise ProtocolViolation(f"record with function 0x{code:02x} in a reply: {f[:96].hex()}")
        sizes = [len(p) for p in pieces]
        if any(s != codec.MAX_PIECE for s in sizes[:-1]) or sizes[-1] > codec.MAX_PIECE:
            raise ProtocolViolation(f"reply pieces of {sizes} bytes")
        stream = b"".join(pieces)
        export_list, exception, message = codec.parse_reply_stream(stream, failure, reg.program_id)
        exports = {name: codec.decode_export(self._export_type(function, name, export_types), raw, name)
                   for name, raw in export_list}
        return Reply(exports, export_list, exception, message, "failure" if failure else "reply",
                     sizes, stream, conv, reg, 0)

    @staticmethod
    def _next(reg, deadline):
        return reg.next_frame(max(0.0, deadline - time.monotonic()))

    # -- misbehaviour -------------------------------------------------------------------------
    def misbehave(self, kind, function="STFC_CONNECTION", imports=None, *, registration=None,
                  timeout=10.0, stream=None):
        """Breaks the protocol in the way `kind` names (FAULT_KINDS) on an idle registration,
        then collects what the server sends until it closes the connection or `timeout`."""
        if kind not in FAULT_KINDS:
            raise ValueError(f"unknown fault {kind!r}; one of {FAULT_KINDS}")
        if kind == "malformed_fields" and stream is None:
            stream = MALFORMED_STREAMS["truncated"]
        if stream is None:
            stream = build_call_stream(function, self._encode_imports(function, imports or {}), None)
        reg = self._acquire(registration, timeout)
        try:
            if reg.pre_announced and kind in ("wrong_announcement", "short_announcement"):
                # The announcement already went out with the registration answer: finish that
                # conversation with a harmless call so that the fault hits a fresh one.
                self._exchange(reg, DRAIN_FUNCTION, build_call_stream(DRAIN_FUNCTION, [], None),
                               time.monotonic() + timeout)
            conv = reg.pre_announced or self._next_conversation_id()
            ann = [] if reg.pre_announced else [build_announcement(conv)]
            reg.pre_announced = None
            other = b"99999999" if conv != b"99999999" else b"88888888"
            half = max(1, len(stream) // 2)
            first = build_data_record(codec.FN_FIRST_DATA, conv, stream[:half], False)
            second = build_data_record(codec.FN_CONTINUATION, conv, stream[half:], True)
            whole = build_data_record(codec.FN_FIRST_DATA, conv, stream, True)
            close_after = None
            if kind == "close_after_announcement":
                close_after = ann
            elif kind == "close_mid_call":
                close_after = ann + [first]
            elif kind == "close_before_reply":
                close_after = ann + [whole]
            if close_after is not None:
                reg.send_frames(close_after)
                reg.close()
                with reg._cond:
                    reg._cond.wait_for(lambda: not reg.open, timeout)
                return FaultResult([], 0, reg.deregistered, True, reg)
            if kind == "oversize_length":
                reg.send_raw((codec.NI_PAYLOAD_LIMIT + 1).to_bytes(4, "big"))
            else:
                reg.send_frames({
                    "wrong_announcement": lambda: [build_data_record(codec.FN_FIRST_DATA, conv, stream, True)],
                    "wrong_first_record": lambda: ann + [build_data_record(codec.FN_CONTINUATION, conv, stream, True)],
                    "wrong_continuation": lambda: ann + [first, build_data_record(codec.FN_FIRST_DATA, conv,
                                                                                  stream[half:], True)],
                    "short_announcement": lambda: [build_announcement(conv)[:79]],
                    "short_data_record": lambda: ann + [whole[:79]],
                    "conversation_mismatch": lambda: ann + [build_data_record(codec.FN_FIRST_DATA, other,
                                                                              stream, True)],
                    "conversation_mismatch_continuation": lambda: ann + [
                        first, build_data_record(codec.FN_CONTINUATION, other, stream[half:], True)],
                    "declared_length_too_large": lambda: ann + [build_data_record(
                        codec.FN_FIRST_DATA, conv, stream, True, declared=len(stream) + 1)],
                    "malformed_fields": lambda: ann + [whole],
                }[kind]())
            return self._collect_fault(reg, timeout)
        finally:
            self._release(reg, True)


    def _collect_fault(self, reg, timeout):
        """What the server sends after a fault, until it closes the connection or `timeout`."""
        received, closed = [], False
        deadline = time.monotonic() + timeout
        while True:
            try:
                received.append(self._next(reg, deadline))
            except CallFailed:
                closed = True
                break
            except TimeoutError:
                break
        replies = sum(1 for f in received if len(f) >= 2 and f[1] == codec.FN_DATA)
        return FaultResult(received, replies, reg.deregistered, closed, reg)

    def flood_continuations(self, total, *, registration=None, piece=codec.MAX_PIECE,
                            timeout=10.0):
        """Opens a call on an idle registration and sends data records of `piece` bytes, none of
        them the last, until `total` payload bytes have gone out or the server has stopped
        taking them; then collects what the server sends as `misbehave` does. Returns a
        FaultResult and the payload bytes sent."""
        reg = self._acquire(registration, timeout)
        try:
            conv = reg.pre_announced or self._next_conversation_id()
            records = [] if reg.pre_announced else [build_announcement(conv)]
            reg.pre_announced = None
            payload = bytes(piece)
            sent = 0
            try:
                while sent < total:
                    code = codec.FN_FIRST_DATA if sent == 0 else codec.FN_CONTINUATION
                    records.append(build_data_record(code, conv, payload, False))
                    reg.send_frames(records)
                    records = []
                    sent += piece
            except OSError:
                pass  # the server gave the connection up
            return self._collect_fault(reg, timeout), sent
        finally:
            self._release(reg, True)


def _parse_args(argv):
    p = argparse.ArgumentParser(description="Fake SAP gateway for the kavo-nox server's tests.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--answer", default="accept", choices=ANSWER_MODES)
    p.add_argument("--reason", default=DEFAULT_REASON)
    p.add_argument("--wait", type=int, default=1, help="registrations to wait for before calling")
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("--call", help="function module to call")
    p.add_argument("--import", dest="imports", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--export", dest="exports", action="append", default=None, metavar="NAME")
    p.add_argument("--repeat", type=int, default=1)
    return p.parse_args(argv)


def main(argv=None):
    args = _parse_args(argv)
    with GatewayEmulator(args.host, args.port, args.answer, args.reason, strict=False) as gw:
        print(f"listening on {gw.address[0]}:{gw.port}", flush=True)
        try:
            if not args.call:
                while True:
                    time.sleep(3600)
            gw.wait_registrations(args.wait, args.timeout)
            imports = dict(item.split("=", 1) for item in args.imports)
            for _ in range(args.repeat):
                reply = gw.call(args.call, imports, args.exports, timeout=args.timeout)
                print(f"{reply.kind}: exports={reply.exports} exception={reply.exception} "
                      f"message={reply.message}", flush=True)
        except KeyboardInterrupt:
            pass
        for v in gw.violations:
            print(f"violation: {v}", file=sys.stderr)
        return 1 if gw.violations else 0


if __name__ == "__main__":
    sys.exit(main())
