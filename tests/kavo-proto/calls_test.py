"""Serving calls end to end: one server with four registrations answers every case below."""

import concurrent.futures
import unittest

from server_harness import (LAUNCHED, AbapMessage, GatewayEmulator, TestServer,
                            define_test_functions)

REGISTRATIONS = 4
MAX_PIECE = 28000
SEVERAL_MB = 3 * 1024 * 1024


def echo_bytes(gw, data, split=MAX_PIECE):
    """Echoes `data` as XSTRING and asks for that export alone, so the reply's size follows it."""
    return gw.call("Z_TEST_ECHO", {"IV_CHAR": "", "IV_STRING": "", "IV_XSTRING": data},
                   exports=["EV_XSTRING"], split=split, timeout=60)


class CallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = GatewayEmulator().start()
        define_test_functions(cls.gw)
        cls.server = TestServer(cls.gw.port, REGISTRATIONS)
        if cls.server.start() != LAUNCHED:
            raise RuntimeError("the test server did not launch")
        cls.gw.wait_registrations(REGISTRATIONS, timeout=30)
        # Everything in a reply but the XSTRING value itself.
        cls.overhead = len(echo_bytes(cls.gw, b"").stream)

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        cls.gw.wait_deregistrations(REGISTRATIONS, timeout=30)
        cls.gw.close()
        cls.gw.check()
        assert code == 0, f"the test server ended with {code}"

    def test_char_string_and_xstring_imports_are_echoed(self):
        cases = [
            ("ascii", "abc", "plain", b"\x00\x01\xff"),
            ("latin-1 and full length", "Ärger ÿ 10", "Grüße € 😀", bytes(range(256))),
            ("empty", "", "", b""),
        ]
        for label, chars, text, data in cases:
            with self.subTest(label):
                reply = self.gw.call("Z_TEST_ECHO",
                                     {"IV_CHAR": chars, "IV_STRING": text, "IV_XSTRING": data})
                self.assertEqual(reply.kind, "reply")
                self.assertEqual(reply.exports["EV_CHAR"], chars.ljust(10))
                self.assertEqual(reply.exports["EV_STRING"], text)
                self.assertEqual(reply.exports["EV_XSTRING"], data)

    def test_only_the_requested_exports_are_sent_in_declaration_order(self):
        imports = {"IV_CHAR": "c", "IV_STRING": "s", "IV_XSTRING": b"x"}
        cases = [
            (None, ["EV_CHAR", "EV_STRING", "EV_XSTRING"]),
            (["EV_XSTRING", "EV_CHAR"], ["EV_CHAR", "EV_XSTRING"]),
            (["EV_STRING", "EV_STRING"], ["EV_STRING"]),
            (["ev_string", "EV_NONE"], []),
        ]
        for requested, sent in cases:
            with self.subTest(requested=requested):
                reply = self.gw.call("Z_TEST_ECHO", imports, exports=requested)
                self.assertEqual([name for name, _ in reply.export_list], sent)

    def test_a_call_split_over_many_records_is_reassembled(self):
        data = bytes(i % 251 for i in range(70000))  # also needs the long field length
        for split in (1000, [7, 100, 2000], 65536):
            with self.subTest(split=split):
                self.assertEqual(echo_bytes(self.gw, data, split).exports["EV_XSTRING"], data)

    def test_replies_are_cut_into_pieces_of_at_most_28000_bytes(self):
        cases = [
            ("an empty value", 0),
            ("exactly one full piece", MAX_PIECE - self.overhead),
            ("one byte over a piece", MAX_PIECE + 1 - self.overhead),
            ("several megabytes", SEVERAL_MB),
        ]
        for label, size in cases:
            with self.subTest(label):
                data = bytes((i * 7) % 256 for i in range(size))
                reply = echo_bytes(self.gw, data)
                total = self.overhead + size + (4 if size > 65534 else 0)  # long length form
                full, rest = divmod(total, MAX_PIECE)
                expected = [MAX_PIECE] * full + ([rest] if rest or not full else [])
                self.assertEqual(reply.pieces, expected)
                self.assertEqual(reply.exports["EV_XSTRING"], data)

    def test_handler_failures_are_answered_as_abap_failures(self):
        cases = [
            ("Z_TEST_EXCEPTION", "TEST_FAILED", None),
            ("Z_TEST_MESSAGE", None, AbapMessage("ZK", "W", "042", ["one", "two", "three", "four"])),
            ("Z_TEST_THROW", None, AbapMessage("SR", "E", "023", ["the test handler threw"])),
            ("Z_NOT_THERE", None,
             AbapMessage("SR", "E", "023", ["Z_NOT_THERE is not installed on this server"])),
        ]
        for function, exception, message in cases:
            with self.subTest(function):
                reply = self.gw.call(function, {})
                self.assertEqual(reply.kind, "failure")
                self.assertEqual(reply.exception, exception)
                self.assertEqual(reply.message, message)
                self.assertEqual(reply.export_list, [])

    def test_a_lower_case_function_name_reaches_the_installed_function(self):
        reply = self.gw.call("z_test_echo", {"IV_STRING": "lower"}, exports=["EV_STRING"])
        self.assertEqual(reply.exports["EV_STRING"], "lower")

    def test_every_registration_serves_a_call_at_the_same_time(self):
        with concurrent.futures.ThreadPoolExecutor(REGISTRATIONS) as pool:
            replies = list(pool.map(
                lambda _: self.gw.call("Z_TEST_GATHER", {"IV_COUNT": REGISTRATIONS}, timeout=60),
                range(REGISTRATIONS)))
        self.assertEqual([r.exports["EV_MET"] for r in replies], ["X"] * REGISTRATIONS)
        self.assertEqual(len({r.registration.id for r in replies}), REGISTRATIONS)

    def test_keep_alive_frames_are_answered_while_idle_and_within_a_call(self):
        for registration in self.gw.active():
            self.assertTrue(registration.ping())
        reply = self.gw.call("Z_TEST_ECHO", {"IV_STRING": "kept alive"}, ping=True, split=10)
        self.assertEqual(reply.exports["EV_STRING"], "kept alive")
        self.assertGreater(reply.pongs, 1)


if __name__ == "__main__":
    unittest.main()
