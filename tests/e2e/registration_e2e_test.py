"""Registrations of the real server at the gateway emulator: a refusal of the first
registration, several registrations serving calls at once, a registration the gateway drops,
and a call larger than the server takes."""

import threading
import unittest

from e2e_support import (CALL_TIMEOUT, START_TIMEOUT, GatewayEmulator, Server,
                         gateway_environment, run_once)


class FirstRegistrationRefused(unittest.TestCase):
    def test_a_refused_first_registration_is_fatal_with_the_refusal_then_the_report_line(self):
        reason = "ZE2E_REFUSED is not registered"
        with GatewayEmulator(answer="refuse", reason=reason) as gw:
            done = run_once(["--no-telemetry", "--db", ":memory:"],
                            gateway_environment(gw, 2, KAVO_NOX_PROGRAM_ID="ZE2E_REFUSED"))
            refusals = gw.refusals_count
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stderr.splitlines()
        fatal = [i for i, line in enumerate(lines) if "[server] fatal" in line]
        self.assertEqual(len(fatal), 1, done.stderr)
        self.assertIn("RfcLaunchServer", lines[fatal[0]])
        self.assertIn(reason, lines[fatal[0]])
        self.assertRegex(lines[fatal[0] + 1], r"\[server\] -> Unexpected\? Please report it: \S+/issues$")
        self.assertNotIn("listening", done.stderr)
        self.assertGreaterEqual(refusals, 1)


class ServingSeveralRegistrations(unittest.TestCase):
    REGISTRATIONS = 4

    def setUp(self):
        self.gw = GatewayEmulator().start()
        self.addCleanup(self.gw.close)
        self.server = Server(["--db", ":memory:"], env=gateway_environment(self.gw, self.REGISTRATIONS))
        self.addCleanup(self.server.kill)
        self.server.wait_listening()
        self.gw.wait_active(self.REGISTRATIONS, START_TIMEOUT)

    def stop(self):
        self.assertEqual(self.server.stop_quickly(self.gw), 0, self.server.stderr)
        self.gw.check()

    def test_concurrent_callers_are_served_across_the_registrations_with_their_own_answers(self):
        callers, rounds = self.REGISTRATIONS, 6
        failures, used = [], set()
        lock = threading.Lock()

        def caller(n):
            try:
                table = f"e2e_parallel_{n}"
                for r in range(rounds):
                    text = f"caller {n} round {r}"
                    stfc = self.gw.call("STFC_CONNECTION", {"REQUTEXT": text}, timeout=CALL_TIMEOUT)
                    assert stfc.exports["ECHOTEXT"] == text, stfc.exports
                    ingest = self.gw.call("Z_DUCKDB_INGEST", {
                        "IV_TARGET": table, "IV_DATA": f'[{{"caller":{n},"round":{r}}}]',
                        "IV_DDL": f"CREATE TABLE IF NOT EXISTS {table}(caller INTEGER, round INTEGER)"},
                        timeout=CALL_TIMEOUT)
                    assert ingest.exports["EV_ERROR"] == "", ingest.exports
                    query = self.gw.call("Z_DUCKDB_QUERY", {
                        "IV_SQL": f"SELECT count(*) AS n, max(round) AS r FROM {table}"}, timeout=CALL_TIMEOUT)
                    assert query.exports["EV_ROWS"] == f'[{{"n":{r + 1},"r":{r}}}]', query.exports
                    with lock:
                        used.update({stfc.registration.id, ingest.registration.id, query.registration.id})
            except BaseException as exc:  # reported by the main thread
                with lock:
                    failures.append(f"caller {n}: {exc!r}")

        threads = [threading.Thread(target=caller, args=(n,)) for n in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CALL_TIMEOUT * rounds)
        self.assertEqual(failures, [])
        self.assertGreater(len(used), 1, "every call went through one registration")
        self.stop()

    def test_a_registration_the_gateway_drops_is_registered_again_and_serves(self):
        dropped = self.gw.active()[0]
        dropped.close()
        self.gw.wait_registrations(self.REGISTRATIONS + 1, START_TIMEOUT)
        self.gw.wait_active(self.REGISTRATIONS, START_TIMEOUT)
        newest = max(self.gw.active(), key=lambda reg: reg.id)
        self.assertNotEqual(newest.id, dropped.id)
        reply = self.gw.call("STFC_CONNECTION", {"REQUTEXT": "after the drop"}, registration=newest,
                             timeout=CALL_TIMEOUT)
        self.assertEqual(reply.exports["RESPTEXT"], "PONG from kavo-nox: after the drop")
        self.assertEqual(self.gw.registrations_count, self.REGISTRATIONS + 1)
        self.stop()

    def test_a_gateway_that_goes_away_and_returns_gets_every_registration_back(self):
        self.gw.call("STFC_CONNECTION", {"REQUTEXT": "before"}, timeout=CALL_TIMEOUT)
        port = self.gw.port
        self.gw.close()  # every connection reset under the server: writes to them must not kill it
        self.gw = GatewayEmulator(port=port).start()
        self.addCleanup(self.gw.close)
        self.gw.wait_active(self.REGISTRATIONS, START_TIMEOUT)
        reply = self.gw.call("STFC_CONNECTION", {"REQUTEXT": "after"}, timeout=CALL_TIMEOUT)
        self.assertEqual(reply.exports["ECHOTEXT"], "after")
        self.assertIsNone(self.server.process.poll())
        self.stop()


class CallSizeLimit(unittest.TestCase):
    LIMIT = 200000
    PIECE = 28000

    def test_a_call_past_the_limit_is_dropped_with_one_warning_and_the_others_serve_on(self):
        with GatewayEmulator() as gw:
            server = Server(["--db", ":memory:"],
                            env=gateway_environment(gw, 2, KAVO_NOX_MAX_CALL_BYTES=str(self.LIMIT)))
            self.addCleanup(server.kill)
            server.wait_listening()
            gw.wait_active(2, START_TIMEOUT)
            fault, _ = gw.flood_continuations(2 * self.LIMIT, piece=self.PIECE, timeout=CALL_TIMEOUT)
            self.assertEqual((fault.reply_records, fault.deregistered, fault.closed), (0, True, True))
            reached = (self.LIMIT // self.PIECE + 1) * self.PIECE
            _, line = server.wait_line(r"gave a call up")
            self.assertRegex(
                line, r"\bWARN\b.*\[server\] registration [12] of program ID KAVO_NOX gave a call up: "
                rf"an inbound call reached {reached} bytes, over the limit of {self.LIMIT} bytes; "
                r"it registers anew$")
            gw.wait_registrations(3, START_TIMEOUT)
            gw.wait_active(2, START_TIMEOUT)
            reply = gw.call("STFC_CONNECTION", {"REQUTEXT": "after the flood"}, timeout=CALL_TIMEOUT)
            self.assertEqual(reply.exports["ECHOTEXT"], "after the flood")
            self.assertEqual(server.stderr.count("gave a call up"), 1, server.stderr)
            self.assertEqual(server.stop_quickly(gw), 0, server.stderr)


if __name__ == "__main__":
    unittest.main()
