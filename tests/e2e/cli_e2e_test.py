"""The binary's early exits and start-up failures: --help, --smoke, an unreadable --init-file
and a failing boot SQL, with their exit codes and exact output."""

import os
import re
import unittest

from e2e_support import (GatewayEmulator, TemporaryDirectory, gateway_environment, run_once,
                         server_environment)

USAGE_FIRST_LINE = "kavo-nox \u2014 ABAP RFC -> DuckDB bridge server"
CONSOLE_PREFIX = r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
SMOKE_OK = re.compile(r"^kavo-nox smoke ok: RFC backend (\S.*) \((\d+)\.(\d+)\.(\d+)\); "
                      r"DuckDB \{\"v\":\"v\d+\.\d+\.\d+\"\}\n$")


class HelpAndSmoke(unittest.TestCase):
    def test_help_writes_the_50_line_usage_to_stderr_and_exits_0_even_with_smoke(self):
        for args in (["--help"], ["-h"], ["--smoke", "--help=no"]):
            with self.subTest(args=args):
                done = run_once(args, server_environment())
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.split("\n")
                self.assertEqual(lines[-1], "", "the usage ends with a line feed")
                self.assertEqual(len(lines) - 1, 50)
                self.assertEqual(lines[0], USAGE_FIRST_LINE)
                self.assertEqual(lines[2], "Usage: kavo_nox_server [options]")
                self.assertIn("  -h, --help               Show this help and exit.", lines)
                self.assertRegex(lines[-2], r"^Bugs, feedback and stars: \S+$")

    def test_an_unknown_argument_is_warned_about_before_the_usage(self):
        done = run_once(["--QUACK", "--help"], server_environment())
        self.assertEqual(done.returncode, 0)
        first, second = done.stderr.split("\n")[:2]
        self.assertRegex(first, CONSOLE_PREFIX + r'WARN  \[server\] ignoring unknown argument arg="--QUACK"$')
        self.assertEqual(second, USAGE_FIRST_LINE)

    def test_smoke_prints_the_ok_line_on_stdout_and_ignores_the_configuration(self):
        with TemporaryDirectory() as scratch:
            database = os.path.join(scratch, "never.duckdb")
            done = run_once(["--smoke", "--db", database, "--init-sql", "SELECT broken("],
                            server_environment(KAVO_NOX_DB_PATH=database))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, SMOKE_OK)
            self.assertEqual(done.stderr, "")
            self.assertFalse(os.path.exists(database))

    def test_smoke_fails_with_exit_1_when_the_duckdb_boot_sql_fails(self):
        done = run_once(["--smoke"], server_environment(KAVO_NOX_DUCKDB_INIT="SELECT * FROM smoke_missing"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertTrue(done.stderr.startswith("kavo-nox smoke FAILED: DuckDB self-check threw: "),
                        done.stderr)
        self.assertIn("smoke_missing", done.stderr)


class StartUpFailures(unittest.TestCase):
    def run_against_gateway(self, args, **variables):
        with GatewayEmulator() as gw:
            done = run_once(args, gateway_environment(gw, 1, **variables))
            connections = gw.connections_count
        return done, connections

    def test_an_init_file_that_cannot_be_read_ends_the_start_with_exit_1(self):
        with TemporaryDirectory() as scratch:
            missing = os.path.join(scratch, "missing.sql")
            cases = {
                "a directory": ([f"--init-file={scratch}"], scratch),
                "a missing file, with --init-sql too": (["--init-sql", "SELECT 1", "--init-file", missing],
                                                        missing),
                "no path at all": (["--init-file"], ""),
            }
            for name, (args, path) in cases.items():
                with self.subTest(name):
                    done, connections = self.run_against_gateway(["--no-telemetry", *args])
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr, CONSOLE_PREFIX + re.escape(
                        f'ERROR [server] cannot read --init-file path="{path}"') + "$")
                    self.assertNotIn("fatal", done.stderr)
                    self.assertEqual(connections, 0)

    def test_a_store_that_cannot_open_is_fatal_before_any_registration(self):
        with TemporaryDirectory() as scratch:
            # The fatal line's field: the error, or only its length when it names a credential.
            cases = {
                "a failing boot SQL": (["--db", ":memory:", "--init-sql", "SELECT * FROM boot_missing"],
                                       'error=".*boot_missing'),
                "a database in a missing directory": (
                    ["--db", os.path.join(scratch, "missing", "x.duckdb")], 'error=".*missing'),
                # DuckDB's message quotes the statement, the value and the column name included.
                "a failing boot SQL that names a password": (
                    ["--db", ":memory:", "--init-sql",
                     "SELECT CAST('kavo_hidden' AS INTEGER) AS password"], r"error_len=\d+$"),
            }
            for name, (args, field) in cases.items():
                with self.subTest(name):
                    done, connections = self.run_against_gateway(["--no-telemetry", *args])
                    self.assertEqual(done.returncode, 1)
                    lines = done.stderr.splitlines()
                    fatal = [i for i, line in enumerate(lines) if "[server] fatal" in line]
                    self.assertEqual(len(fatal), 1, done.stderr)
                    self.assertRegex(lines[fatal[0]],
                                     CONSOLE_PREFIX + r"ERROR \[server\] fatal " + field)
                    self.assertNotIn("kavo_hidden", done.stderr)
                    self.assertRegex(lines[fatal[0] + 1], CONSOLE_PREFIX +
                                     r"ERROR \[server\] -> Unexpected\? Please report it: \S+/issues$")
                    self.assertNotIn("listening", done.stderr)
                    self.assertEqual(connections, 0)

    def test_the_report_line_and_the_usage_name_the_same_repository(self):
        usage = run_once(["--help"], server_environment()).stderr.splitlines()[-1]
        repository = usage[len("Bugs, feedback and stars: "):]
        done, _ = self.run_against_gateway(["--no-telemetry", "--db", ":memory:",
                                             "--init-sql", "SELECT * FROM nowhere"])
        self.assertIn(f"Please report it: {repository}/issues", done.stderr)
        self.assertIn(f"Feedback, bugs and stars: {repository}", done.stderr)


if __name__ == "__main__":
    unittest.main()
