"""The quack network server, with nothing downloaded: extensions are installed from a local
repository folder only.

- Where the extension cannot be installed (an empty repository), the start fails, the failure is
  logged and the server goes on serving RFC calls and shuts down normally.
- With the stand-in quack extension of tests/quack_extension (which records every call it gets)
  in the repository, and a build of the server that accepts its missing signature: the start,
  its log line with the token hidden, the owner-only token file, the stop at shutdown and on the
  fatal path, and the token file removed at exit."""

import os
import signal
import stat
import unittest

from e2e_support import (BUILD_DIR, CALL_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, GatewayEmulator,
                         Server, TemporaryDirectory, gateway_environment, json_lines)

PINNED_TOKEN = "e2e-pinned-token-5f3a"
STAND_IN_DIR = os.path.join(BUILD_DIR, "tests", "quack_extension")
STAND_IN_REPOSITORY = os.path.join(STAND_IN_DIR, "repository")
SERVER_WITH_UNSIGNED_EXTENSIONS = os.path.join(STAND_IN_DIR,
                                               "kavo_nox_server_with_unsigned_extensions")
EXIT_DATABASE_FAILED = 75


def offline_extensions(scratch, repository=None):
    """Boot SQL that keeps every extension install on this machine: from `repository` (a new
    empty folder when None) into a folder of the scratch directory."""
    if repository is None:
        repository = os.path.join(scratch, "repository")
        os.makedirs(repository)
    extensions = os.path.join(scratch, "extensions")
    return (f"SET GLOBAL custom_extension_repository='{repository}';"
            f"SET GLOBAL extension_directory='{extensions}';"
            "SET GLOBAL autoinstall_known_extensions=false;")


class QuackCannotStart(unittest.TestCase):
    def test_a_failed_quack_start_is_logged_and_the_rfc_server_keeps_serving(self):
        cases = {
            "--quack with a generated token": (["--quack"], {}, "quack:localhost"),
            "--quack-token pinned, listen URI from the environment": (
                [f"--quack-token={PINNED_TOKEN}"], {"KAVO_NOX_QUACK_LISTEN": "quack:127.0.0.1:0"},
                "quack:127.0.0.1:0"),
            "KAVO_NOX_QUACK switched on with ON": ([], {"KAVO_NOX_QUACK": "ON"}, "quack:localhost"),
        }
        for name, (flags, variables, listen) in cases.items():
            with self.subTest(name), TemporaryDirectory() as scratch, GatewayEmulator() as gw:
                env = gateway_environment(gw, 1, KAVO_NOX_LOG_FORMAT="json", **variables)
                server = Server(["--db", ":memory:", "--init-sql", offline_extensions(scratch), *flags],
                                env=env)
                self.addCleanup(server.kill)
                server.wait_line(r"failed to start \(continuing without it\)", START_TIMEOUT)

                reply = gw.call("STFC_CONNECTION", {"REQUTEXT": "still here"}, timeout=CALL_TIMEOUT)
                self.assertEqual(reply.exports["ECHOTEXT"], "still here")
                self.assertEqual(server.stop_quickly(gw), 0, server.stderr)

                records = json_lines(server.stderr)
                failure = [r for r in records if r["msg"] == "failed to start (continuing without it)"]
                self.assertEqual(len(failure), 1)
                self.assertEqual((failure[0]["level"], failure[0]["component"], failure[0]["listen"]),
                                 ("ERROR", "quack", listen))
                self.assertTrue(failure[0]["error"].startswith("DuckDB execute failed: "), failure[0])
                messages = [r["msg"] for r in records]
                self.assertLess(messages.index("listening (Ctrl-C to stop)"),
                                messages.index("failed to start (continuing without it)"))
                self.assertNotIn("network server started", messages)
                self.assertNotIn("stop failed", messages)
                self.assertNotIn(PINNED_TOKEN, server.stderr)
                self.assertEqual(os.listdir(os.path.join(scratch, "repository")), [])


class QuackServes(unittest.TestCase):
    """The stand-in extension writes one line per call into a record file."""

    def start(self, gw, scratch, flags, **variables):
        self.record = os.path.join(scratch, "quack-calls.tsv")
        env = gateway_environment(gw, 2, KAVO_NOX_LOG_FORMAT="json",
                                  QUACK_STAND_IN_RECORD=self.record, **variables)
        server = Server(["--db", ":memory:",
                         "--init-sql", offline_extensions(scratch, STAND_IN_REPOSITORY), *flags],
                        env=env, binary=SERVER_WITH_UNSIGNED_EXTENSIONS)
        self.addCleanup(server.kill)
        server.wait_line(r'"msg":"network server started"', START_TIMEOUT)
        gw.wait_active(2, START_TIMEOUT)
        return server

    def calls(self):
        with open(self.record, encoding="utf-8") as record:
            return [line.rstrip("\n").split("\t") for line in record]

    def started_line(self, server):
        started = [r for r in server.records() if r["msg"] == "network server started"]
        self.assertEqual(len(started), 1, server.stderr)
        return started[0]

    def test_a_generated_token_goes_to_quack_and_an_owner_only_file_and_never_to_the_log(self):
        with TemporaryDirectory() as scratch, GatewayEmulator() as gw:
            server = self.start(gw, scratch, ["--quack"])
            [(kind, listen, allow_other_hostname, token)] = self.calls()
            self.assertEqual((kind, listen, allow_other_hostname), ("serve", "quack:localhost", "false"))
            self.assertRegex(token, r"^[0-9a-f]{48}$")

            started = self.started_line(server)
            token_file = started["token_file"]
            self.assertEqual(stat.S_IMODE(os.stat(token_file).st_mode), 0o600)
            with open(token_file, encoding="utf-8") as held:
                self.assertEqual(held.read(), token + "\n")
            self.assertEqual((started["level"], started["component"], started["listen"],
                              started["allow_other_host"], started["token_source"]),
                             ("INFO", "quack", "quack:localhost", False, "generated"))
            self.assertEqual(started["connect"],
                             '[{"listen":"quack:localhost","connect":"quack:localhost?token=<redacted>"}]')

            reply = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "SELECT 1 AS still_served"},
                            timeout=CALL_TIMEOUT)
            self.assertEqual(reply.exports["EV_ERROR"], "")
            self.assertEqual(server.stop_quickly(gw), 0, server.stderr)
            self.assertEqual(self.calls()[1:], [["stop", "quack:localhost"]])
            self.assertFalse(os.path.exists(token_file), "the token file outlived the server")
            self.assertNotIn(token, server.stderr)

    def test_a_pinned_token_for_other_hosts_is_passed_as_one_literal_and_hidden(self):
        pinned = "pinned'tok-3c9"
        with TemporaryDirectory() as scratch, GatewayEmulator() as gw:
            server = self.start(gw, scratch, [f"--quack-token={pinned}"],
                                KAVO_NOX_QUACK_LISTEN="quack:0.0.0.0:0")
            self.assertEqual(self.calls(), [["serve", "quack:0.0.0.0:0", "true", pinned]])
            started = self.started_line(server)
            self.assertEqual((started["allow_other_host"], started["token_source"]),
                             (True, "supplied (redacted)"))
            self.assertNotIn("token_file", started)
            self.assertEqual(started["connect"],
                             '[{"listen":"quack:0.0.0.0:0","connect":"quack:0.0.0.0:0?token=<redacted>"}]')
            self.assertEqual(server.terminate(signal.SIGINT), 0, server.stderr)
            self.assertEqual(self.calls()[1:], [["stop", "quack:0.0.0.0:0"]])
            self.assertNotIn(pinned, server.stderr)

    def test_an_internal_duckdb_error_stops_quack_and_the_server_for_a_restart(self):
        with TemporaryDirectory() as scratch, GatewayEmulator() as gw:
            server = self.start(gw, scratch, ["--quack"])
            token_file = self.started_line(server)["token_file"]
            failed = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": "SELECT * FROM quack_test_internal_error()"},
                             timeout=CALL_TIMEOUT)
            error = failed.exports["EV_ERROR"]
            self.assertTrue(error.startswith("DuckDB query failed: INTERNAL Error: "), error)

            gw.wait_deregistrations(2, STOP_TIMEOUT)
            self.assertEqual(server.wait_exit(), EXIT_DATABASE_FAILED, server.stderr)
            self.assertEqual([call[0] for call in self.calls()], ["serve", "stop"])
            self.assertFalse(os.path.exists(token_file), "the token file outlived the server")
            fatal = [r for r in server.records() if r["msg"] == "fatal"]
            self.assertEqual([r["error"] for r in fatal], [error])


if __name__ == "__main__":
    unittest.main()
