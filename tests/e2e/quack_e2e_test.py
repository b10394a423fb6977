"""The quack network server on a machine where its extension cannot be installed: the
extension repository is a local, empty folder (nothing is downloaded), the start fails, the
failure is logged and the server goes on serving RFC calls and shuts down normally."""

import os
import unittest

from e2e_support import (CALL_TIMEOUT, START_TIMEOUT, GatewayEmulator, Server,
                         TemporaryDirectory, gateway_environment, json_lines)

PINNED_TOKEN = "e2e-pinned-token-5f3a"


def offline_extensions(scratch):
    """Boot SQL that keeps every extension install on this machine."""
    repository = os.path.join(scratch, "repository")
    extensions = os.path.join(scratch, "extensions")
    os.makedirs(repository)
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


if __name__ == "__main__":
    unittest.main()
