"""One server connection at the fake gateway: the registration exchange, then every frame the
server sends, queued for the conversation that waits for it (see gateway_emulator.py)."""

import collections
import socket
import threading
import time

import gateway_codec as codec
from gateway_codec import ProtocolViolation

HANDSHAKE_TIMEOUT = 10.0  # for each registration record the server owes
EMULATOR_FRAME_LIMIT = 16 << 20  # no server record comes near this
RECV_SIZE = 1 << 18


class CallFailed(Exception):
    """The conversation broke off: the connection closed or the server deregistered."""


class Registration:
    """One server connection. Its reader thread runs the registration exchange, then queues
    every frame the server sends (answering keep-alives, counting deregistrations). `gw`, the
    GatewayEmulator that accepted the connection, chooses the answer and takes the reports."""

    def __init__(self, gw, sock, ident):
        self.id = ident
        self.peer = sock.getpeername()
        self.program_id = None
        self.host = None
        self.local_ip = None
        self.answer = None
        self.registered = False
        self.deregistered = False
        self.open = True
        self.busy = False
        self.calls = 0
        self.last_used = 0.0
        self.pre_announced = None
        self._silent_until = None
        self._pongs = 0
        self.pings_sent = 0
        self._gw = gw
        self._sock = sock
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._queue = collections.deque()
        self._splitter = codec.FrameSplitter(EMULATOR_FRAME_LIMIT)
        self._pending = collections.deque()
        self._thread = threading.Thread(target=self._run, name=f"gw-conn-{ident}", daemon=True)

    def __repr__(self):
        return f"<Registration {self.id} {self.program_id!r} open={self.open}>"

    @property
    def pongs(self):
        with self._cond:
            return self._pongs

    # -- sending ------------------------------------------------------------------------------
    def send_raw(self, data):
        with self._send_lock:
            self._sock.sendall(data)

    def send_frames(self, payloads):
        with self._send_lock:
            self.pings_sent += sum(1 for p in payloads if p == codec.NI_PING)
            self._sock.sendall(codec.frames(payloads))

    def ping(self, timeout=5.0):
        """Sends NI_PING and waits for the server's NI_PONG; raises TimeoutError."""
        with self._cond:
            start = self._pongs
        self.send_frames([codec.NI_PING])
        with self._cond:
            if not self._cond.wait_for(lambda: self._pongs > start or not self.open, timeout):
                raise TimeoutError(f"no NI_PONG within {timeout}s on registration {self.id}")
            if self._pongs == start:
                raise CallFailed(f"registration {self.id} closed before answering NI_PING")
        return True

    def close(self):
        """Drops the connection (the server sees it closed)."""
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- receiving ----------------------------------------------------------------------------
    def next_frame(self, timeout):
        """The next queued frame from the server (keep-alives excluded). Raises CallFailed
        once the connection is closed and nothing is left, TimeoutError after `timeout`."""
        with self._cond:
            if not self._cond.wait_for(lambda: self._queue or not self.open, timeout):
                raise TimeoutError(f"nothing from the server within {timeout:.1f}s on registration {self.id}")
            if self._queue:
                return self._queue.popleft()
        raise CallFailed(f"connection of registration {self.id} closed")

    def _read_frame(self):
        """Blocking read of one frame for the registration exchange; answers keep-alives."""
        while True:
            while not self._pending:
                data = self._sock.recv(RECV_SIZE)
                if not data:
                    raise EOFError
                self._pending.extend(self._splitter.feed(data))
            f = self._pending.popleft()
            if f == codec.NI_PING:
                self.send_frames([codec.NI_PONG])
            elif f == codec.NI_PONG:
                with self._cond:
                    self._pongs += 1
            else:
                return f

    def _run(self):
        try:
            self._sock.settimeout(HANDSHAKE_TIMEOUT)
            if self._register():
                self._sock.settimeout(None)
                self._read_loop()
        except socket.timeout:
            if self.answer is None:
                self._gw._violation(self, f"registration records did not arrive within {HANDSHAKE_TIMEOUT}s")
        except (EOFError, OSError):
            pass
        except ProtocolViolation as exc:
            self._gw._violation(self, str(exc))
        finally:
            try:
                self._sock.close()
            except OSError:
                pass
            with self._cond:
                self.open = False
                self._cond.notify_all()
            self._gw._closed(self)

    def _register(self):
        header = self._read_frame()
        ping = [codec.NI_PING] if self._gw.ping_on_register else []
        self.send_frames(ping + [codec.HANDSHAKE_FRAME])
        block = self._read_frame()
        ready = self._read_frame()
        self.host, self.program_id = codec.parse_registration_block(block)
        ipv4 = socket.inet_aton(self.peer[0]) if self._sock.family == socket.AF_INET else None
        self.local_ip = self.peer[0]
        codec.expect_image(header, codec.expected_registration_header(self.program_id, self.host, ipv4),
                           "registration header record")
        codec.expect_image(ready, codec.expected_control(codec.FN_READY), "registration ready record")
        mode, reason, payload = self._gw._next_answer(self.program_id)
        self.answer = mode
        if ping:
            self.send_frames(ping)
        if mode == "close":
            self._gw._answered(self, mode)
            return False
        if mode == "oversize":
            self.send_raw((codec.NI_PAYLOAD_LIMIT + 1).to_bytes(4, "big"))
        elif mode == "accept":
            self.send_frames([codec.build_accept_answer() if payload is None else
                              codec.build_accept_answer(payload)])
        elif mode == "refuse":
            self.send_frames([codec.build_refusal_answer(reason) if payload is None else
                              codec._answer_header() + payload])
        elif mode == "garbage":
            self.send_frames([codec.build_garbage_answer() if payload is None else
                              codec.build_garbage_answer(payload)])
        elif mode == "announce":
            self.pre_announced = self._gw._next_conversation_id()
            self.send_frames([codec.build_announcement(self.pre_announced)])
        self.registered = mode in ("accept", "announce")
        if mode == "silent":
            # The server takes silence for acceptance only once its answer wait has passed; a
            # call sent earlier would arrive as the answer, so the registration counts from then.
            self._silent_until = time.monotonic() + self._gw.silent_wait
        self._gw._answered(self, mode)
        if self._gw.ping_every:
            threading.Thread(target=self._ping_loop, args=(self._gw.ping_every,),
                             name=f"gw-ping-{self.id}", daemon=True).start()
        return True

    def _ping_loop(self, interval):
        """Sends NI_PING every `interval` seconds for as long as the connection is open: from
        the registration's answer (or its silence) on, through idle times and calls alike."""
        while True:
            with self._cond:
                if self._cond.wait_for(lambda: not self.open, interval):
                    return
            try:
                self.send_frames([codec.NI_PING])
            except OSError:
                return

    def _read_loop(self):
        sock, splitter = self._sock, self._splitter
        leftover = list(self._pending)
        self._pending.clear()
        while True:
            if leftover:
                batch, leftover = leftover, None
            else:
                if self._silent_until is not None:
                    remaining = self._silent_until - time.monotonic()
                    if remaining <= 0:
                        self._silent_until = None
                        sock.settimeout(None)
                        self._gw._silently_registered(self)
                        continue
                    sock.settimeout(remaining)
                try:
                    data = sock.recv(RECV_SIZE)
                except socket.timeout:
                    continue
                if not data:
                    return
                batch = splitter.feed(data)
            queued, pongs, deregistrations = [], 0, 0
            for f in batch:
                if f == codec.NI_PONG:
                    pongs += 1
                    continue
                if f == codec.NI_PING:
                    self.send_frames([codec.NI_PONG])
                    continue
                if len(f) >= 2 and f[1] == codec.FN_DEREGISTER:
                    codec.expect_image(f, codec.expected_control(codec.FN_DEREGISTER), "deregistration record")
                    deregistrations += 1
                elif not self.busy:
                    self._gw._violation(self, f"unsolicited {len(f)}-byte record: {f[:96].hex()}")
                    continue
                queued.append(f)
            with self._cond:
                self._queue.extend(queued)
                self._pongs += pongs
                if deregistrations:
                    self.deregistered = True
                if queued or pongs:
                    self._cond.notify_all()
            if deregistrations:
                self._gw._deregistered(self, deregistrations)
