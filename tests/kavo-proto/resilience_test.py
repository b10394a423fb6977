"""A gateway that breaks the protocol, drops connections or sees the server shut down mid-call.

Whatever the gateway does wrong, the server sends no reply to a call it did not understand,
gives the connection up (deregistration record, close), registers again and serves the next
call; the other registrations keep serving. A shutdown finishes the call in progress first.
"""

import threading
import unittest

from server_harness import (LAUNCHED, GatewayEmulator, TestServer, define_test_functions,
                            result_of, run_parallel)
from gateway_emulator import FAULT_KINDS, MALFORMED_STREAMS

REGISTRATIONS = 2
ECHO_IMPORTS = {"IV_CHAR": "abc", "IV_STRING": "after the fault", "IV_XSTRING": b"\x01"}
# The gateway itself closes the connection in these; the others are the server's to close.
CLOSED_BY_GATEWAY = {"close_after_announcement", "close_mid_call", "close_before_reply"}


def faults():
    """Every fault kind (and every malformed field stream) on one server, one after the other,
    each followed by a call that must be served."""
    outcomes = []
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, REGISTRATIONS) as server:
            if server.start() != LAUNCHED:
                raise RuntimeError("the test server did not launch")
            gw.wait_registrations(REGISTRATIONS, timeout=30)
            cases = [(kind, None) for kind in FAULT_KINDS if kind != "malformed_fields"]
            cases += [("malformed_fields", name) for name in MALFORMED_STREAMS]
            for kind, stream_name in cases:
                stream = MALFORMED_STREAMS[stream_name] if stream_name else None
                result = gw.misbehave(kind, "Z_TEST_ECHO", ECHO_IMPORTS, stream=stream, timeout=30)
                gw.wait_active(REGISTRATIONS, timeout=30)
                reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
                outcomes.append((kind, stream_name, result, reply))
            registrations = gw.registrations_count
            server.stop()
            return {"outcomes": outcomes, "registrations": registrations,
                    "code": server.returncode}


def shutdown_during_call():
    """A call is running in its handler when the server is told to stop."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 3) as server:
            if server.start() != LAUNCHED:
                raise RuntimeError("the test server did not launch")
            gw.wait_registrations(3, timeout=30)
            replies = []
            caller = threading.Thread(target=lambda: replies.append(
                gw.call("Z_TEST_SLOW", {"IV_MILLIS": 1500}, timeout=60)))
            caller.start()
            server.wait_for_line("slow call started")
            code = server.stop()
            caller.join(60)
            gw.wait_deregistrations(3, timeout=30)
            return {"replies": replies, "code": code,
                    "deregistrations": gw.deregistrations_count}


class ResilienceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = run_parallel({"faults": faults, "shutdown": shutdown_during_call})

    def test_no_fault_of_the_gateway_gets_a_reply_and_each_is_followed_by_a_new_registration(self):
        r = result_of(self.results, "faults")
        for kind, stream_name, result, reply in r["outcomes"]:
            with self.subTest(kind=kind, stream=stream_name):
                self.assertEqual(result.reply_records, 0)
                self.assertTrue(result.closed)
                if kind not in CLOSED_BY_GATEWAY:
                    self.assertTrue(result.deregistered)
                self.assertEqual(reply.exports["EV_STRING"], "after the fault")
        self.assertEqual(r["registrations"], REGISTRATIONS + len(r["outcomes"]))
        self.assertEqual(r["code"], 0)

    def test_a_shutdown_answers_the_call_in_progress_then_every_connection_deregisters(self):
        r = result_of(self.results, "shutdown")
        self.assertEqual([reply.exports["EV_DONE"] for reply in r["replies"]], ["done"])
        self.assertEqual(r["code"], 0)
        self.assertEqual(r["deregistrations"], 3)


if __name__ == "__main__":
    unittest.main()
