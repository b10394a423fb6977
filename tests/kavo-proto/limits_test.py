"""What bounds a registration, on the wire: how long it waits and pauses, what a keep-alive
changes of that, what a refusal of the first attempt ends, and how large a call may be.

The time-outs are set short through the test server's options, so that each scenario idles
through many of them in a few seconds. Every scenario runs its own emulator and server; all of
them run at once in setUpClass and the tests below read their outcomes.
"""

import time
import unittest

from server_harness import (LAUNCHED, PROGRAM_ID, GatewayEmulator, TestServer,
                            define_test_functions, result_of, run_parallel)

ECHO_IMPORTS = {"IV_CHAR": "abc", "IV_STRING": "s", "IV_XSTRING": b"x"}
# Short enough to idle through several in a few seconds, long enough for a busy emulator to
# answer the registration handshake, which the server reads by the same time-out.
SHORT_IO_MS = 1000
CALL_LIMIT = 100000
FLOOD_PIECE = 10000  # the limit is passed by the record after CALL_LIMIT bytes
# A generous guard for a stop: a stop that a gateway can hold off never ends.
STOP_GUARD = 20.0


def idling(reg_count=2, idle=3.2):
    """Registrations that stay idle through several read time-outs, then serve a call."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, reg_count, io_timeout_ms=SHORT_IO_MS) as server:
            text = server.start()
            gw.wait_registrations(reg_count, timeout=30)
            time.sleep(idle)
            seen = {"connections": gw.connections_count, "registrations": gw.registrations_count,
                    "deregistrations": gw.deregistrations_count}
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            server.stop()
            return {"text": text, "seen": seen, "reply": reply}


def pausing_mid_call():
    """A short answer wait, a longer read time-out, and a gateway that pauses between the
    records of a call for longer than the answer wait."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 1, io_timeout_ms=3000, registration_wait_ms=300) as server:
            text = server.start()
            gw.wait_registrations(1, timeout=30)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, split=150, pause=1.0, timeout=30)
            server.stop()
            return {"text": text, "reply": reply, "registrations": gw.registrations_count}


def refused_after_the_launch(window=2.5):
    """Accepted, then dropped, then refused on every attempt for `window` seconds."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 1) as server:
            text = server.start()
            gw.wait_registrations(1, timeout=30)
            gw.set_answer("refuse")
            gw.active()[0].close()
            gw.wait_refusals(1, timeout=30)
            time.sleep(window)
            refusals = gw.refusals_count
            gw.set_answer("accept")
            gw.wait_registrations(2, timeout=30)
            server.stop()
            return {"text": text, "refusals": refusals}


def first_attempt_refused():
    """Two workers: one refused at once, the other's answer wait outlasting the 1 s pause that
    would follow a failed attempt."""
    with GatewayEmulator() as gw:
        gw.queue_answers(["refuse", "silent"])
        with TestServer(gw.port, 2, registration_wait_ms=2500) as server:
            text = server.start()
            return {"text": text, "connections": gw.connections_count}


def stopping_under_keep_alives():
    """A gateway that pings every 50 ms, far more often than the read time-out."""
    with GatewayEmulator(ping_every=0.05) as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 2, io_timeout_ms=SHORT_IO_MS) as server:
            text = server.start()
            gw.wait_registrations(2, timeout=30)
            time.sleep(1.0)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            code = server.stop(timeout=STOP_GUARD)
            gw.wait_deregistrations(2, timeout=30)
            return {"text": text, "reply": reply, "code": code}


def answer_wait_under_keep_alives():
    """A gateway that stays silent after a registration but pings every 100 ms."""
    with GatewayEmulator(answer="silent", silent_wait=1.0, ping_every=0.1) as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 1, registration_wait_ms=500) as server:
            text = server.start()
            gw.wait_registrations(1, timeout=30)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            server.stop()
            return {"text": text, "reply": reply}


def flooded_with_continuations():
    """A call whose continuation records go on to twice the server's limit."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 2, max_call_bytes=CALL_LIMIT) as server:
            text = server.start()
            gw.wait_registrations(2, timeout=30)
            fault, sent = gw.flood_continuations(2 * CALL_LIMIT, piece=FLOOD_PIECE, timeout=30)
            warning = server.next_line()
            gw.wait_active(2, timeout=30)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            server.stop()
            return {"text": text, "fault": fault, "sent": sent, "warning": warning,
                    "reply": reply, "registrations": gw.registrations_count}


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = run_parallel({
            "idle": idling,
            "pause": pausing_mid_call,
            "refused": refused_after_the_launch,
            "first": first_attempt_refused,
            "stop": stopping_under_keep_alives,
            "answer": answer_wait_under_keep_alives,
            "flood": flooded_with_continuations,
        })

    def outcome(self, key):
        return result_of(self.results, key)

    def test_an_idle_registration_waits_on_through_its_read_time_outs(self):
        r = self.outcome("idle")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertEqual(r["seen"], {"connections": 2, "registrations": 2, "deregistrations": 0})
        self.assertTrue(r["reply"].ok)

    def test_the_answer_wait_is_not_the_read_time_out_of_the_calls_that_follow(self):
        r = self.outcome("pause")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertEqual(r["reply"].exports["EV_STRING"], "s")
        self.assertEqual(r["registrations"], 1)

    def test_a_failed_attempt_is_followed_by_a_pause_of_a_second(self):
        r = self.outcome("refused")
        self.assertEqual(r["text"], LAUNCHED)
        # A new attempt at most every second: the window of 2.5 s holds four at the very most.
        self.assertGreaterEqual(r["refusals"], 1)
        self.assertLessEqual(r["refusals"], 4)

    def test_a_refusal_of_the_first_attempt_ends_that_worker(self):
        r = self.outcome("first")
        self.assertTrue(r["text"].startswith(
            f"launch failed: registering {PROGRAM_ID}: the gateway refused program ID"), r["text"])
        self.assertEqual(r["connections"], 2)

    def test_keep_alives_do_not_hold_off_a_stop(self):
        r = self.outcome("stop")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertTrue(r["reply"].ok)
        self.assertEqual(r["code"], 0)

    def test_keep_alives_do_not_stretch_the_wait_for_the_registration_answer(self):
        r = self.outcome("answer")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertTrue(r["reply"].ok)

    def test_a_call_past_the_limit_is_given_up_with_a_warning_and_the_registration_renewed(self):
        r = self.outcome("flood")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertEqual(r["fault"].reply_records, 0)
        self.assertTrue(r["fault"].deregistered)
        self.assertTrue(r["fault"].closed)
        self.assertRegex(
            r["warning"],
            rf"^server error: registration [12] of program ID {PROGRAM_ID} gave a call up: an "
            rf"inbound call reached {CALL_LIMIT + FLOOD_PIECE} bytes, over the limit of {CALL_LIMIT} "
            r"bytes; it registers anew$")
        self.assertEqual(r["registrations"], 3)
        self.assertTrue(r["reply"].ok)


if __name__ == "__main__":
    unittest.main()
