"""A database that DuckDB invalidates while the real server serves it: the disk is full when a
checkpoint must be written. The server logs one fatal line with DuckDB's text, gives up every
registration, exits with 75 for the service manager to restart it, and the restart on the same
file serves what was committed before."""

import json
import os
import resource
import signal
import unittest

from e2e_support import (CALL_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, GatewayEmulator, Server,
                         TemporaryDirectory, gateway_environment)

EXIT_DATABASE_FAILED = 75
REGISTRATIONS = 3
# Room for the write-ahead log of the table below, not for the blocks of a checkpoint.
FILE_SIZE_LIMIT = 256 * 1024


def full_disk():
    """In the server's process: no file may grow past FILE_SIZE_LIMIT, a write past it fails
    as on a full disk (SIGXFSZ, which would end the process instead, is ignored)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, resource.RLIM_INFINITY))


class DatabaseInvalidated(unittest.TestCase):
    def start(self, scratch, gw):
        """The server on a full disk with a table whose checkpoint cannot be written."""
        path = os.path.join(scratch, "served.duckdb")
        env = gateway_environment(gw, REGISTRATIONS, KAVO_NOX_LOG_FORMAT="json")
        server = Server(["--db", path], env=env, preexec_fn=full_disk)
        self.addCleanup(server.kill)
        server.wait_listening()
        gw.wait_active(REGISTRATIONS, START_TIMEOUT)
        created = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "CREATE TABLE kept AS SELECT i, "
                                             "md5(i::VARCHAR) AS s FROM range(3000) t(i)"},
                          timeout=CALL_TIMEOUT)
        self.assertEqual(created.exports["EV_ERROR"], "")
        return server, path, env

    def test_a_stop_asked_for_right_after_the_failure_still_asks_for_a_restart(self):
        with TemporaryDirectory() as scratch, GatewayEmulator() as gw:
            server, _, _ = self.start(scratch, gw)
            failed = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "CHECKPOINT"}, timeout=CALL_TIMEOUT)
            server.process.send_signal(signal.SIGTERM)
            self.assertTrue(failed.exports["EV_ERROR"].startswith("DuckDB query failed: FATAL "),
                            failed.exports["EV_ERROR"])
            self.assertEqual(server.wait_exit(), EXIT_DATABASE_FAILED, server.stderr)
            self.assertEqual([r["msg"] for r in server.records() if r["msg"] == "fatal"],
                             ["fatal"])

    def test_a_failed_checkpoint_stops_the_server_for_a_restart_on_the_same_file(self):
        with TemporaryDirectory() as scratch, GatewayEmulator() as gw:
            server, path, env = self.start(scratch, gw)
            failed = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "CHECKPOINT"}, timeout=CALL_TIMEOUT)
            error = failed.exports["EV_ERROR"]
            self.assertTrue(error.startswith("DuckDB query failed: FATAL Error: "), error)

            gw.wait_deregistrations(REGISTRATIONS, STOP_TIMEOUT)
            self.assertEqual(server.wait_exit(), EXIT_DATABASE_FAILED, server.stderr)
            records = server.records()
            fatal = [r for r in records if r["msg"] == "fatal"]
            self.assertEqual([(r["level"], r["component"]) for r in fatal], [("ERROR", "server")])
            # The server's watch may see the invalidated database before the failed call has
            # handed in its error: either way the line carries DuckDB's own text.
            if fatal[0]["error"] != error:
                self.assertTrue(fatal[0]["error"].startswith("DuckDB invalidated the database: "),
                                fatal[0]["error"])
            self.assertNotIn("shutting down", [r["msg"] for r in records])

            restarted = Server(["--db", path], env=env)
            self.addCleanup(restarted.kill)
            restarted.wait_listening()
            counted = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "SELECT count(*) AS n FROM kept"},
                              timeout=CALL_TIMEOUT)
            self.assertEqual(json.loads(counted.exports["EV_ROWS"]), [{"n": 3000}])
            self.assertEqual(restarted.stop_quickly(gw), 0, restarted.stderr)


if __name__ == "__main__":
    unittest.main()
