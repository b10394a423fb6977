"""SIGTERM and SIGINT on the real server: a call in progress is answered completely, every
registration deregisters at the gateway, and the process ends with exit code 0."""

import json
import signal
import unittest

from e2e_support import (START_TIMEOUT, STOP_TIMEOUT, GatewayEmulator, HeldCall, Server,
                         gateway_environment)

REGISTRATIONS = 3


class OrderlyShutdown(unittest.TestCase):
    def test_sigterm_during_a_call_answers_it_then_deregisters_everything_and_exits_0(self):
        with GatewayEmulator() as gw:
            server = Server(["--db", ":memory:"],
                            env=gateway_environment(gw, REGISTRATIONS, KAVO_NOX_LOG_FORMAT="json"))
            self.addCleanup(server.kill)
            server.wait_listening()
            gw.wait_active(REGISTRATIONS, START_TIMEOUT)

            sql = "SELECT i, repeat('x', 40) AS pad FROM range(300) t(i) ORDER BY i"
            held = HeldCall(gw, "Z_DUCKDB_QUERY", {"IV_SQL": sql})
            server.process.send_signal(signal.SIGTERM)
            shutting_down, _ = server.wait_line(r'"msg":"shutting down"')
            reply = held.finish()

            rows = json.loads(reply.exports["EV_ROWS"])
            self.assertEqual(reply.exports["EV_ERROR"], "")
            self.assertEqual(reply.exports["EV_ROW_COUNT"], "300")
            self.assertEqual([row["i"] for row in rows], list(range(300)))
            request, _ = server.wait_line(r'"msg":"Z_DUCKDB_QUERY"')
            self.assertGreater(request, shutting_down, "the call was taken after the shutdown began")

            gw.wait_deregistrations(REGISTRATIONS, STOP_TIMEOUT)
            self.assertEqual(server.wait_exit(), 0, server.stderr)
            self.assertEqual(gw.active(), [])

    def test_sigint_stops_an_idle_server_with_exit_0_after_deregistering(self):
        with GatewayEmulator() as gw:
            server = Server(["--db", ":memory:"], env=gateway_environment(gw, 2))
            self.addCleanup(server.kill)
            server.wait_listening()
            gw.wait_active(2, START_TIMEOUT)
            self.assertEqual(server.terminate(signal.SIGINT), 0, server.stderr)
            gw.wait_deregistrations(2, STOP_TIMEOUT)
            self.assertIn("shutting down", server.stderr)

    def test_cursors_left_open_with_a_page_read_ahead_are_released_at_shutdown(self):
        with GatewayEmulator() as gw:
            server = Server(["--db", ":memory:"], env=gateway_environment(gw, 2))
            self.addCleanup(server.kill)
            server.wait_listening()
            gw.wait_active(2, START_TIMEOUT)
            big = gw.call("Z_DUCKDB_OPEN", {"IV_SQL": "SELECT i, repeat('y', 50) AS pad FROM range(3000000) t(i)"})
            handle = big.exports["EV_HANDLE"]
            page = gw.call("Z_DUCKDB_FETCH", {"IV_HANDLE": handle, "IV_PAGE_ROWS": "100000"})
            self.assertEqual(page.exports["EV_DONE"], "")  # the next page is being read ahead
            self.assertEqual(gw.call("Z_DUCKDB_OPEN", {"IV_SQL": "SELECT 1 AS one"}).exports["EV_ERROR"], "")
            self.assertEqual(server.stop_quickly(gw), 0, server.stderr)

    def test_a_signal_during_the_registration_still_launches_then_shuts_down_at_once(self):
        with GatewayEmulator(answer="silent") as gw:
            server = Server(["--db", ":memory:"], env=gateway_environment(gw, 1))
            self.addCleanup(server.kill)
            gw.wait_connections(1, START_TIMEOUT)
            server.process.send_signal(signal.SIGTERM)
            listening, _ = server.wait_listening()
            shutting_down, _ = server.wait_line(r"shutting down")
            self.assertEqual(shutting_down, listening + 1)
            gw.close()
            self.assertEqual(server.wait_exit(), 0, server.stderr)


if __name__ == "__main__":
    unittest.main()
