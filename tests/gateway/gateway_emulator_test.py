"""Tests of the gateway emulator: its byte codecs against known record images, and loopback
sessions with a small fake server written here."""

import os
import select
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gateway_codec as codec  # noqa: E402
from gateway_emulator import (  # noqa: E402
    BCD, CHAR, FLOAT, INT, INT1, INT2, NUMC, STRING, XSTRING, CallFailed, GatewayEmulator,
    ProtocolViolation, Raw)

CONV = b"12345678"

def utf16(text):
    return text.encode("utf-16-le")


def field(tag, value):
    """Hand-written field encoder for the fake server (short lengths only)."""
    assert len(value) < 0xFFFF
    return struct.pack(">HH", tag, len(value)) + value + struct.pack(">H", tag)


# The fixed fields that open every reply.
REPLY_HEADER = b"".join([
    field(0x0101, bytes.fromhex("0301010504010003")),
    field(0x0103, bytes.fromhex("00000e0b")),
    field(0x0106, bytes.fromhex("04010003000a0200000023")),
    field(0x0007, utf16("127.0.0.1")),
    field(0x0018, utf16("::1")),
    field(0x0011, utf16("E")),
    field(0x0012, utf16("753")),
    field(0x0013, utf16("793 127.0.0.1")),
])


def reply_stream(program_id, body_fields):
    return (REPLY_HEADER + field(0x0130, utf16(program_id)) + b"".join(body_fields)
            + field(0x0667, bytes(8)) + b"\xff\xff\x00\x00\xff\xff")


class FakeServer:
    """The server side of one registration, just enough to drive the emulator."""

    def __init__(self, port, program_id="KAVO_NOX", host="testhost"):
        self.program_id = program_id
        self.answer_pings = True
        self.piece = 28000
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.host = host

    def send(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read(self):
        """Next frame; answers keep-alives."""
        while True:
            payload = self._exact(struct.unpack(">I", self._exact(4))[0])
            if payload != b"NI_PING\x00":
                return payload
            if self.answer_pings:
                self.send(b"NI_PONG\x00")

    def answer_ping(self):
        payload = self._exact(struct.unpack(">I", self._exact(4))[0])
        assert payload == b"NI_PING\x00", payload
        self.send(b"NI_PONG\x00")

    def register(self, header=None, read_answer=True):
        """Sends the registration records and returns the gateway's answer frame."""
        self.send(header or codec.expected_registration_header(self.program_id, self.host,
                                                               socket.inet_aton("127.0.0.1")))
        self.read()  # handshake, never examined
        self.send(codec.expected_registration_block(self.program_id, self.host))
        self.send(codec.expected_control(0xD1))
        return self.read() if read_answer else None

    def read_call(self, announced=None):
        """Reads one call: announcement (unless given), data records; returns (conv, stream)."""
        conv = announced
        if conv is None:
            ann = self.read()
            assert len(ann) == 80 and ann[1] == 0xCF, ann.hex()
            conv = ann[40:48]
        parts, code = [], 0x03
        while True:
            rec = self.read()
            assert rec[1] == code and rec[40:48] == conv, rec[:80].hex()
            length = struct.unpack(">I", rec[56:60])[0]
            parts.append(rec[80:80 + length])
            code = 0x09
            if struct.unpack(">I", rec[60:64])[0] != 0:
                return conv, b"".join(parts)

    def reply(self, conv, stream, trailer=b"\xff\xff\x00\x09"):
        for pos in range(0, max(len(stream), 1), self.piece):
            piece = stream[pos:pos + self.piece]
            head = bytearray(80)
            head[0:6] = b"\x06\x08\x07\x00\xff\xff"
            head[40:48] = conv
            head[48:52] = struct.pack(">I", len(piece))
            head[76:80] = trailer
            self.send(bytes(head) + piece)
        self.send(codec.expected_end_of_conversation(conv))
        self.send(codec.expected_close(conv))
        self.send(codec.expected_control(0xD1))

    def deregister(self):
        self.send(codec.expected_control(0xD0))
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


def in_thread(fn, *args, **kwargs):
    result = {}

    def run():
        try:
            result["value"] = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the test thread
            result["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def join():
        t.join(10)
        assert not t.is_alive(), "worker thread hung"
        if "error" in result:
            raise result["error"]
        return result.get("value")
    return join


class FramesAndRecords(unittest.TestCase):
    def test_frames_are_length_prefixed_and_split_back_in_order(self):
        self.assertEqual(codec.frame(b""), b"\x00\x00\x00\x00")
        s = codec.FrameSplitter(100)
        self.assertEqual(s.feed(b"\x00\x00\x00\x02ab\x00\x00\x00\x00\x00\x00"), [b"ab", b""])
        self.assertEqual(s.feed(b"\x00"), [])
        self.assertEqual(s.feed(b"\x01z"), [b"z"])

    def test_a_length_above_the_limit_fails_before_any_payload_arrives(self):
        self.assertEqual(codec.FrameSplitter(codec.NI_PAYLOAD_LIMIT).feed(b"\x10\x00\x00\x00"), [])
        with self.assertRaises(ProtocolViolation):
            codec.FrameSplitter(codec.NI_PAYLOAD_LIMIT).feed(b"\x10\x00\x00\x01")

    def test_server_record_images_match_the_layout(self):
        self.assertEqual(codec.expected_close(CONV), bytes.fromhex(
            "06d20700ffff" + "00" * 24 + "01" + "00" * 9 + CONV.hex() + "00000050" + "00" * 24 + "ffff0004"))
        self.assertEqual(codec.expected_control(0xD1), bytes.fromhex(
            "06d10700ffff" + "00" * 24 + "01" + "00" * 9 + b"H0000001".hex() + "00000050" + "00" * 24 + "ffffffff"))
        self.assertEqual(codec.expected_end_of_conversation(CONV), bytes.fromhex(
            "060b0700ffff" + "00" * 34 + CONV.hex() + "00" * 28 + "ffff0009"))
        for failure, trailer in ((False, "ffff0009"), (True, "ffff0005")):
            self.assertEqual(codec.expected_data_header(CONV, 28000, failure), bytes.fromhex(
                "06080700ffff" + "00" * 34 + CONV.hex() + "00006d60" + "00" * 24 + trailer))

    def test_call_records_put_length_and_last_flag_where_the_server_reads_them(self):
        records = codec.build_call_records(CONV, bytes(56001))
        self.assertEqual([(r[1], len(r) - 80) for r in records], [(0xCF, 0), (0x03, 28000), (0x09, 28000), (0x09, 1)])
        for rec in records:
            self.assertEqual(rec[40:48], CONV)
        self.assertEqual([r[56:64].hex() for r in records[1:]],
                         ["00006d6000000000", "00006d6000000000", "0000000100000001"])
        self.assertEqual(len(codec.build_call_records(CONV, b"", 5, announce=False)), 1)

    def test_registration_header_follows_the_layout(self):
        expected = bytes.fromhex(
            "020b" "7f000001" "00000000" + b"KAVO_NOX\x00 ".hex() + b"1100".hex() + "0000000000" "06"
            + b"myhost  ".hex() + b"KAVO_NOX".hex() + "20" * 8 + "06cbffff" + "00" * 6)
        self.assertEqual(codec.expected_registration_header("KAVO_NOX", "myhost", b"\x7f\x00\x00\x01"), expected)

    def test_registration_texts_are_cut_at_character_boundaries(self):
        header = codec.expected_registration_header("ABCDEFGHIJ", "h", None)
        self.assertEqual(header[2:6], bytes(4))
        self.assertEqual(header[10:20], b"ABCDEFGHI\x00")
        self.assertEqual(header[38:46], b"ABCDEFGH")
        self.assertEqual(codec.expected_registration_header("ABCDEFGHI", "h", None)[10:20], b"ABCDEFGHI\x00")
        self.assertEqual(codec.expected_registration_header("ABCDEFGH\u00c4", "h", None)[10:20], b"ABCDEFGH\x00 ")
        block = codec.expected_registration_block("P", "x" * 128)
        self.assertEqual((block[:127], block[127:130]), (b"x" * 127, b"\x00P\x00"))
        self.assertEqual(codec.parse_registration_block(block), ("x" * 127, "P"))

    def test_a_registration_block_with_a_wrong_filler_is_rejected(self):
        block = bytearray(codec.expected_registration_block("KAVO_NOX", "h"))
        block[300] = 0
        with self.assertRaisesRegex(ProtocolViolation, "byte 300"):
            codec.parse_registration_block(bytes(block))

    def test_refusal_answer_carries_the_reason_as_first_long_field_after_the_marker(self):
        answer = codec.build_refusal_answer("denied")
        self.assertEqual(answer[80:].split(b"*ERR*", 1)[1].split(b"\x00")[:2], [b"", b"denied"])


class FieldStream(unittest.TestCase):
    def test_length_form_switches_above_65534_bytes(self):
        self.assertEqual(codec.put_field(0x0203, bytes(65534))[:4], b"\x02\x03\xff\xfe")
        self.assertEqual(codec.put_field(0x0203, bytes(65535))[:8], b"\x02\x03\xff\xff\x00\x00\xff\xff")
        big = codec.put_field(0x0203, bytes(65535)) + codec.END_MARKER
        self.assertEqual(codec.parse_fields(big), [(0x0203, bytes(65535))])

    def test_call_stream_is_tag_length_value_tag_then_end_marker(self):
        stream = codec.build_call_stream("F", [("A", b"x")], ["E"], header=False, pad_names=False, noise=False)
        self.assertEqual(stream, bytes.fromhex(
            "0102000146" "0102" "0201000141" "0201" "0203000178" "0203" "0205000145" "0205" "ffff0000ffff"))
        padded = codec.build_call_stream("F", [], None, header=True, noise=False)
        self.assertEqual(padded[:3], b"\xd9\xc6\xc3")
        self.assertEqual(padded[12:16], b"\x01\x02\x00\x1e")

    def test_malformed_server_streams_are_violations(self):
        cases = {
            "only the end marker": (codec.END_MARKER, []),
            "no end marker": (field(0x0201, b"A"), "without an end marker"),
            "tag mismatch": (b"\x02\x01\x00\x01A\x02\x03" + codec.END_MARKER, "closed with 0x0203"),
            "truncated": (b"\x02\x01\x00\x09A\x02\x01", "truncated"),
            "bytes after the end marker": (codec.END_MARKER + b"\x00", "after the end marker"),
            "long form for a short value": (b"\x02\x01\xff\xff\x00\x00\x00\x01A\x02\x01" + codec.END_MARKER,
                                            "long length form"),
        }
        for name, (stream, expected) in cases.items():
            with self.subTest(name):
                if isinstance(expected, list):
                    self.assertEqual(codec.parse_fields(stream), expected)
                else:
                    with self.assertRaisesRegex(ProtocolViolation, expected):
                        codec.parse_fields(stream)

    def test_reply_streams_decode_into_exports_exceptions_and_messages(self):
        reply = reply_stream("KAVO_NOX", [field(0x0201, utf16("ECHOTEXT")), field(0x0203, utf16("hi"))])
        self.assertEqual(codec.parse_reply_stream(reply, False, "KAVO_NOX"), ([("ECHOTEXT", utf16("hi"))], None, None))
        exc = reply_stream("KAVO_NOX", [field(0x0401, utf16("NOT_FOUND"))])
        self.assertEqual(codec.parse_reply_stream(exc, True)[1], "NOT_FOUND")
        msg = reply_stream("P", [field(0x0415, utf16("SR")), field(0x0416, utf16("E")), field(0x0417, utf16("023")),
                                 field(0x0411, utf16("v1")), field(0x0412, b""), field(0x0402, b"")])
        self.assertEqual(codec.parse_reply_stream(msg, True)[2], codec.AbapMessage("SR", "E", "023", ["v1", ""]))

    def test_replies_that_break_the_layout_are_violations(self):
        cases = {
            "wrong program ID": (reply_stream("OTHER", []), False, "program ID"),
            "header field changed": (reply_stream("KAVO_NOX", []).replace(utf16("753"), utf16("754")), False,
                                     "header field 6"),
            "no closing 0x0667": (REPLY_HEADER + field(0x0130, utf16("KAVO_NOX")) + codec.END_MARKER, False, "0x0667"),
            "export name without value": (reply_stream("KAVO_NOX", [field(0x0201, utf16("X"))]), False, "pairs"),
            "message without its end field": (reply_stream("KAVO_NOX", [field(0x0415, b""), field(0x0416, b""),
                                                                        field(0x0417, b"")]), True, "neither"),
        }
        for name, (stream, failure, expected) in cases.items():
            with self.subTest(name), self.assertRaisesRegex(ProtocolViolation, expected):
                codec.parse_reply_stream(stream, failure, "KAVO_NOX")


class Values(unittest.TestCase):
    def test_imports_are_encoded_as_an_abap_caller_sends_them(self):
        cases = [
            (CHAR(4), "H\u00c9", "48c92020"),
            (NUMC(5), 42, "3030303432"),
            (STRING, "\u00e4b", "c3a462"),
            (XSTRING, b"\x00\xff", "00ff"),
            (BCD(2), 123, "123c"),
            (BCD(2), -123, "123d"),
            (BCD(3), 1, "00001c"),
            (BCD(0), "-0", "0d"),
            (INT1, 255, "ff"),
            (INT2, -1, "ffff"),
            (INT, 1, "01000000"),
            (FLOAT, 1.0, "000000000000f03f"),
            (None, "abc", "616263"),
            (CHAR(2), Raw(b"\x00"), "00"),
        ]
        for abap_type, value, expected in cases:
            with self.subTest(abap_type=abap_type, value=value):
                self.assertEqual(codec.encode_import(abap_type, value).hex(), expected)
        with self.assertRaises(ValueError):
            codec.encode_import(CHAR(2), "abc")

    def test_exports_are_decoded_by_declared_type(self):
        cases = [
            (CHAR(1), "c400", "\u00c4"),
            (CHAR(2), "3dd800de", "\U0001F600"),
            (STRING, "61626300", "abc"),
            (STRING, "00", ""),
            (INT, "ffffff7f", 2147483647),
            (INT, "ffffffff", -1),
            (XSTRING, "0001", b"\x00\x01"),
            (None, "4100", b"A\x00"),
        ]
        for abap_type, raw, expected in cases:
            with self.subTest(abap_type=abap_type, raw=raw):
                self.assertEqual(codec.decode_export(abap_type, bytes.fromhex(raw)), expected)
        for abap_type, raw in ((STRING, "616263"), (CHAR(1), "41"), (INT, "0100")):
            with self.subTest(bad=raw), self.assertRaises(ProtocolViolation):
                codec.decode_export(abap_type, bytes.fromhex(raw))


class LoopbackSession(unittest.TestCase):
    def setUp(self):
        self.gw = GatewayEmulator().start()
        self.addCleanup(self.gw.close)

    def server(self, **kwargs):
        server = FakeServer(self.gw.port, **kwargs)
        self.addCleanup(server.sock.close)
        return server

    def test_registration_call_keepalive_and_deregistration(self):
        gw = self.gw
        gw.ping_on_register = True
        server = self.server()
        answer = server.register()
        self.assertEqual((len(answer) >= 80, answer[1] != 0xCF, set(answer[80:]) <= {0}), (True, True, True))
        gw.wait_registrations(1, timeout=5)
        self.assertEqual(gw.active()[0].program_id, "KAVO_NOX")

        def serve():
            conv, stream = server.read_call()
            fields = codec.parse_fields(stream[12:])
            long_text = "\u00e9" * 20000
            server.reply(conv, reply_stream("KAVO_NOX", [field(0x0201, utf16("ECHOTEXT")),
                                                         field(0x0203, utf16(long_text))]))
            return fields
        done = in_thread(serve)
        reply = gw.call("STFC_CONNECTION", {"REQUTEXT": "hi", "IV_X": (NUMC(3), 7)}, ["ECHOTEXT"],
                        split=[40, 7], ping=True, timeout=5)
        fields = done()
        self.assertIn((0x0201, b"REQUTEXT".ljust(30)), fields)
        self.assertIn((0x0203, b"hi".ljust(255)), fields)
        self.assertIn((0x0203, b"007"), fields)
        self.assertIn((0x0205, b"ECHOTEXT".ljust(30)), fields)
        self.assertEqual(reply.exports, {"ECHOTEXT": "\u00e9" * 20000})
        stream_length = len(reply.stream)
        self.assertGreater(stream_length, 40000)
        self.assertEqual((reply.ok, reply.kind, reply.pieces), (True, "reply", [28000, stream_length - 28000]))
        self.assertGreater(reply.pongs, 2)
        self.assertEqual(reply.registration.pongs, reply.registration.pings_sent)

        done = in_thread(server.answer_ping)
        self.assertTrue(gw.active()[0].ping(timeout=5))
        done()
        server.deregister()
        gw.wait_deregistrations(1, timeout=5)
        gw.wait_closed(1, timeout=5)
        gw.check()

    def test_answer_modes_reach_the_server_as_described(self):
        def all_zero(a):
            return len(a) >= 80 and a[1] != 0xCF and not any(a[80:])

        def refusal(a):
            return a[80:].split(b"*ERR*")[1].split(b"\x00")[1] == b"denied"

        def garbage(a):
            return any(a[80:]) and b"*ERR*" not in a

        def announcement(a):
            return len(a) == 80 and a[1] == 0xCF

        for mode, check in (("accept", all_zero), ("refuse", refusal), ("garbage", garbage), ("announce", announcement)):
            with self.subTest(mode):
                self.gw.set_answer(mode, reason="denied")
                server = self.server()
                self.assertTrue(check(server.register()))
                server.deregister()
        self.gw.queue_answers(["close"])
        with self.assertRaises(EOFError):
            self.server().register()
        self.gw.set_answer("oversize")
        server = self.server()
        server.register(read_answer=False)
        self.assertEqual(server._exact(4), b"\x10\x00\x00\x01")
        server.deregister()
        self.gw.wait_closed(6, timeout=5)
        self.assertEqual((self.gw.refusals_count, self.gw.registrations_count), (1, 2))
        self.gw.check()

    def test_a_call_announced_in_the_registration_answer_is_continued_without_a_new_announcement(self):
        self.gw.set_answer("announce")
        server = self.server()
        conv = server.register()[40:48]
        self.gw.wait_registrations(1, timeout=5)
        done = in_thread(lambda: server.reply(server.read_call(announced=conv)[0], reply_stream(
            "KAVO_NOX", [field(0x0401, utf16("BOOM"))]), trailer=b"\xff\xff\x00\x05"))
        reply = self.gw.call("STFC_CONNECTION", {"REQUTEXT": "x"}, timeout=5)
        done()
        self.assertEqual((reply.kind, reply.exception, reply.conversation_id), ("failure", "BOOM", conv))
        done = in_thread(lambda: server.reply(server.read_call()[0], reply_stream("KAVO_NOX", [])))
        self.assertNotEqual(self.gw.call("STFC_CONNECTION", timeout=5).conversation_id, conv)
        done()

    def test_an_announcement_fault_on_a_preannounced_registration_first_finishes_that_call(self):
        self.gw.set_answer("announce")
        server = self.server()
        conv = server.register()[40:48]
        self.gw.wait_registrations(1, timeout=5)

        def react():
            _, stream = server.read_call(announced=conv)
            server.reply(conv, reply_stream("KAVO_NOX", [field(0x0401, utf16("X"))]), trailer=b"\xff\xff\x00\x05")
            fault = server.read()
            server.deregister()
            return stream, fault
        done = in_thread(react)
        result = self.gw.misbehave("short_announcement", timeout=5)
        stream, fault = done()
        self.assertIn(b"Z_GATEWAY_EMULATOR_NOOP", stream)
        self.assertEqual((len(fault), fault[1]), (79, 0xCF))
        self.assertEqual((result.deregistered, result.closed), (True, True))

    def test_a_silent_registration_counts_once_the_server_wait_has_passed(self):
        for silent_wait, counted in ((60.0, False), (0.2, True)):
            gw = GatewayEmulator(answer="silent", silent_wait=silent_wait).start()
            self.addCleanup(gw.close)
            server = FakeServer(gw.port)
            self.addCleanup(server.sock.close)
            server.register(read_answer=False)
            if counted:
                gw.wait_registrations(1, timeout=5)
            else:
                self.assertRaises(TimeoutError, gw.wait_registrations, 1, timeout=0.3)
            self.assertEqual(select.select([server.sock], [], [], 0)[0], [])  # nothing was answered

    def test_keep_alives_go_out_from_the_answer_on_at_the_chosen_pace(self):
        gw = GatewayEmulator(answer="silent", silent_wait=60.0, ping_every=0.05).start()
        self.addCleanup(gw.close)
        server = FakeServer(gw.port)
        self.addCleanup(server.sock.close)
        server.register(read_answer=False)
        for _ in range(3):
            server.answer_ping()  # the silent answer wait is pinged through too
        reg = gw._regs[0]
        with reg._cond:
            self.assertTrue(reg._cond.wait_for(lambda: reg.pongs >= 3, 5))

    def test_a_continuation_flood_stops_when_the_server_drops_the_call(self):
        server = self.server()
        server.register()
        self.gw.wait_registrations(1, timeout=5)

        def take_some_then_drop():
            ann = server.read()
            first = server.read()
            second = server.read()
            server.deregister()
            return ann[1], first[1], first[60:64], second[1], len(second) - 80
        done = in_thread(take_some_then_drop)
        result, sent = self.gw.flood_continuations(64 << 20, piece=1000, timeout=5)
        self.assertEqual(done(), (0xCF, 0x03, b"\x00\x00\x00\x00", 0x09, 1000))
        self.assertLess(sent, 64 << 20)
        self.assertEqual((result.reply_records, result.deregistered, result.closed), (0, True, True))

    def test_calls_run_concurrently_on_separate_registrations(self):
        servers = [self.server(host=f"h{i}") for i in range(3)]
        for s in servers:
            s.register()
        self.gw.wait_registrations(3, timeout=5)
        barrier = threading.Barrier(3, timeout=5)

        def serve(server):
            conv, _ = server.read_call()
            barrier.wait()  # all three calls are in flight at once
            server.reply(conv, reply_stream("KAVO_NOX", [field(0x0201, utf16("EV_ERROR")), field(0x0203, b"ok\x00")]))
        serving = [in_thread(serve, s) for s in servers]
        calls = [in_thread(self.gw.call, "Z_DUCKDB_CLOSE", {"IV_HANDLE": "1"}, timeout=5) for _ in servers]
        replies = [c() for c in calls]
        for s in serving:
            s()
        self.assertEqual([r.exports for r in replies], [{"EV_ERROR": "ok"}] * 3)
        self.assertEqual(len({r.registration.id for r in replies}), 3)

    def test_malformed_replies_and_registrations_are_reported(self):
        server = self.server()
        server.register()
        self.gw.wait_registrations(1, timeout=5)
        done = in_thread(lambda: server.reply(server.read_call()[0], reply_stream(
            "KAVO_NOX", [field(0x0201, utf16("EV_ERROR")), field(0x0203, b"no zero byte")])))
        with self.assertRaisesRegex(ProtocolViolation, "EV_ERROR"):
            self.gw.call("Z_DUCKDB_CLOSE", {"IV_HANDLE": "1"}, timeout=5)
        done()
        bad = bytearray(codec.expected_registration_header("KAVO_NOX", "testhost", socket.inet_aton("127.0.0.1")))
        bad[29] = 0x07
        with self.assertRaises(EOFError):
            self.server().register(bytes(bad))
        self.gw.wait_closed(2, timeout=5)
        self.assertTrue(any("byte 29" in v for v in self.gw.violations), self.gw.violations)
        with self.assertRaises(ProtocolViolation):
            self.gw.check()
        self.gw.violations.clear()

    def test_replies_cut_into_wrong_pieces_or_unanswered_keepalives_are_violations(self):
        def small_pieces(server):
            server.piece = 1000

        def deaf(server):
            server.answer_pings = False

        for name, (spoil, expected) in {"pieces": (small_pieces, "pieces"),
                                        "keep-alive": (deaf, "NI_PING")}.items():
            with self.subTest(name):
                server = self.server()
                spoil(server)
                server.register()
                self.gw.wait_active(1, timeout=5)
                long_reply = reply_stream("KAVO_NOX", [field(0x0201, utf16("EV_ERROR")), field(0x0203, bytes(1500))])
                done = in_thread(lambda: server.reply(server.read_call()[0], long_reply))
                with self.assertRaisesRegex(ProtocolViolation, expected):
                    self.gw.call("Z_DUCKDB_CLOSE", ping=True, timeout=5)
                done()
                self.gw.wait_closed(len(self.gw.violations), timeout=5)
        server = self.server()
        server.register()
        self.gw.wait_active(1, timeout=5)
        server.send(codec.expected_end_of_conversation(CONV))
        server.deregister()
        self.gw.wait_closed(3, timeout=5)
        self.assertEqual(len(self.gw.violations), 3)
        self.assertIn("unsolicited", self.gw.violations[-1])
        self.gw.violations.clear()

    def test_faults_send_what_they_name_and_report_the_server_reaction(self):
        cases = {
            "wrong_first_record": [0xCF, 0x09],
            "conversation_mismatch": [0xCF, 0x03],
            "short_announcement": [0xCF],
            "malformed_fields": [0xCF, 0x03],
        }
        for kind, codes in cases.items():
            with self.subTest(kind):
                server = self.server()
                server.register()
                self.gw.wait_active(1, timeout=5)

                def react():
                    got = [server.read() for _ in codes]
                    server.deregister()
                    return got
                done = in_thread(react)
                result = self.gw.misbehave(kind, timeout=5)
                got = done()
                self.assertEqual([f[1] for f in got], codes)
                self.assertEqual((result.deregistered, result.closed, result.reply_records), (True, True, 0))
                if kind == "conversation_mismatch":
                    self.assertNotEqual(got[0][40:48], got[1][40:48])
                if kind == "short_announcement":
                    self.assertEqual(len(got[0]), 79)
        server = self.server()
        server.register()
        self.gw.wait_active(1, timeout=5)
        self.gw.misbehave("oversize_length", timeout=0.2)
        self.assertEqual(server._exact(4), b"\x10\x00\x00\x01")

    def test_a_server_that_drops_the_connection_fails_the_call(self):
        server = self.server()
        server.register()
        self.gw.wait_registrations(1, timeout=5)
        done = in_thread(lambda: (server.read_call(), server.deregister()))
        with self.assertRaises(CallFailed):
            self.gw.call("STFC_CONNECTION", {"REQUTEXT": "x"}, timeout=5)
        done()


if __name__ == "__main__":
    unittest.main()
