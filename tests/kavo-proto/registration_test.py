"""Registration at the gateway, end to end: how each kind of gateway answer ends the launch.

Every scenario runs its own emulator and server; all of them run at once in setUpClass and the
tests below read their outcomes.
"""

import socket
import unittest

from server_harness import (LAUNCHED, PROGRAM_ID, GatewayEmulator, TestServer,
                            define_test_functions, result_of, run_parallel)
import gateway_codec

ECHO_IMPORTS = {"IV_CHAR": "abc", "IV_STRING": "s", "IV_XSTRING": b"x"}
HOSTILE_REASON = "denied\x1b[2J by\x07 policy"


def hex_dump(data, focus, radius):
    """The diagnostic dump the server puts into an unrecognised-answer text, built here from
    its description so that the test does not share the server's code."""
    first = 0 if focus < radius else (focus - radius) & ~0xF
    last = min(len(data) - 1, focus + radius)
    lines = []
    for row in range(first, last + 1, 16):
        cells = ""
        for col in range(16):
            at = row + col
            if at < len(data):
                cells += (">" if at == focus else " ") + f"{data[at]:02x}"
            else:
                cells += "   "
            if col == 7:
                cells += " "
        text = "".join(chr(b) if 0x20 <= b <= 0x7E else "." for b in data[row:row + 16])
        lines.append(f"{row:08x}  {cells}  |{text}|")
    return "\n".join(lines)


def sanitized(data):
    return "".join("." if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c
                   for c in data.decode("utf-8", "replace"))


def launch_against(answer, reg_count=1, reason=None, calls=0, deregistrations=0):
    """Starts a server against a gateway that answers every registration with `answer` and
    waits for `deregistrations` records after a failed launch; returns the launch text, the exit
    code, the emulator's counters and the replies of `calls` echo calls."""
    with GatewayEmulator(answer=answer, reason=reason) as gw:
        define_test_functions(gw)
        with TestServer(gw.port, reg_count) as server:
            text = server.start()
            replies = []
            if text == LAUNCHED:
                gw.wait_registrations(reg_count, timeout=30)
                replies = [gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30) for _ in range(calls)]
                server.stop()
                gw.wait_deregistrations(reg_count, timeout=30)
            else:
                gw.wait_deregistrations(deregistrations, timeout=30)
            return {"text": text, "code": server.returncode, "replies": replies,
                    "connections": gw.connections_count, "refusals": gw.refusals_count,
                    "deregistrations": gw.deregistrations_count}


def launch_against_nothing():
    """A gateway port that nobody listens on."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with TestServer(port) as server:
        return {"text": server.start(), "code": server.returncode}


def refused_on_reregistration():
    """Accepted first; the gateway then drops the connection and refuses twice: the worker keeps
    trying every second and serves again once the gateway accepts."""
    with GatewayEmulator() as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 1) as server:
            text = server.start()
            gw.wait_registrations(1, timeout=30)
            gw.queue_answers(["refuse", "refuse"])
            gw.active()[0].close()
            gw.wait_refusals(2, timeout=30)
            gw.wait_registrations(2, timeout=30)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            server.stop()
            return {"text": text, "reply": reply, "code": server.returncode}


def over_ipv6():
    with GatewayEmulator(host="::1") as gw:
        define_test_functions(gw)
        with TestServer(gw.port, 1, host="::1") as server:
            text = server.start()
            gw.wait_registrations(1, timeout=30)
            reply = gw.call("Z_TEST_ECHO", ECHO_IMPORTS, timeout=30)
            server.stop()
            return {"text": text, "reply": reply}


class RegistrationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = run_parallel({
            "accept": lambda: launch_against("accept", reg_count=3, calls=3),
            "silent": lambda: launch_against("silent", reg_count=2, calls=1),
            "announce": lambda: launch_against("announce", reg_count=1, calls=2),
            "refuse": lambda: launch_against("refuse", reg_count=2, reason=HOSTILE_REASON,
                                             deregistrations=2),
            "garbage": lambda: launch_against("garbage", deregistrations=1),
            "close": lambda: launch_against("close"),
            "oversize": lambda: launch_against("oversize"),
            "nothing": launch_against_nothing,
            "reregistration": refused_on_reregistration,
            "ipv6": over_ipv6,
        })

    def outcome(self, key):
        return result_of(self.results, key)

    def test_accepted_registrations_all_serve_and_all_deregister_at_shutdown(self):
        r = self.outcome("accept")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertEqual(r["connections"], 3)
        self.assertEqual(r["deregistrations"], 3)
        self.assertEqual(r["code"], 0)
        self.assertEqual([x.exports["EV_STRING"] for x in r["replies"]], ["s"] * 3)

    def test_a_silent_gateway_counts_as_acceptance(self):
        r = self.outcome("silent")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertTrue(r["replies"][0].ok)
        self.assertEqual(r["code"], 0)

    def test_a_call_announcement_as_the_answer_is_served_as_the_first_call(self):
        r = self.outcome("announce")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertEqual([x.exports["EV_CHAR"] for x in r["replies"]], ["abc       "] * 2)

    def test_a_refusal_fails_the_launch_with_the_gateway_reason_made_printable(self):
        r = self.outcome("refuse")
        self.assertEqual(
            r["text"],
            f"launch failed: registering {PROGRAM_ID}: the gateway refused program ID {PROGRAM_ID}: "
            "denied.[2J by. policy (usually a missing reginfo entry)")
        self.assertEqual(r["code"], 2)
        self.assertEqual(r["refusals"], 2)
        self.assertEqual(r["deregistrations"], 2)

    def test_an_answer_that_is_neither_acceptance_nor_refusal_is_shown_with_a_hex_dump(self):
        r = self.outcome("garbage")
        payload = gateway_codec.DEFAULT_GARBAGE
        self.assertEqual(
            r["text"],
            f"launch failed: registering {PROGRAM_ID}: unexpected record during gateway "
            f"registration: a {len(payload)}-byte answer that is neither an acceptance nor a "
            f"refusal: {sanitized(payload)} / {hex_dump(payload, 0, min(len(payload), 64))}")
        self.assertEqual(r["code"], 2)
        self.assertEqual(r["deregistrations"], 1)

    def test_a_gateway_that_closes_instead_of_answering_fails_the_launch(self):
        r = self.outcome("close")
        self.assertEqual(r["text"], f"launch failed: registering {PROGRAM_ID}: connection closed by "
                                    "peer during gateway registration")

    def test_an_answer_longer_than_the_frame_limit_fails_the_launch(self):
        r = self.outcome("oversize")
        self.assertEqual(r["text"], f"launch failed: registering {PROGRAM_ID}: NI payload of "
                                    "268435457 bytes exceeds the configured limit of 268435456")

    def test_an_unreachable_gateway_fails_the_launch_with_an_io_error(self):
        r = self.outcome("nothing")
        self.assertTrue(r["text"].startswith(f"launch failed: registering {PROGRAM_ID}: I/O error: "),
                        r["text"])
        self.assertEqual(r["code"], 2)

    def test_a_refusal_after_the_launch_is_retried_until_the_gateway_accepts(self):
        r = self.outcome("reregistration")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertTrue(r["reply"].ok)
        self.assertEqual(r["code"], 0)

    def test_an_ipv6_gateway_address_is_reached(self):
        r = self.outcome("ipv6")
        self.assertEqual(r["text"], LAUNCHED)
        self.assertTrue(r["reply"].ok)


if __name__ == "__main__":
    unittest.main()
