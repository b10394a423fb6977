"""Settings of the real server from flags, environment and defaults: a flag wins over the
environment even when empty, an empty variable counts as unset. Every case starts its own
server against its own emulator; the cases run side by side and are checked one by one."""

import concurrent.futures
import json
import os
import unittest

from e2e_support import (CALL_TIMEOUT, START_TIMEOUT, GatewayEmulator, Server,
                         TemporaryDirectory, gateway_environment)

SCRATCH = None  # set by setUpModule
RESULTS = {}

ORIGIN_MACRO = "CREATE MACRO origin() AS '{}'"


def case_table(scratch):
    """name -> (flags, environment, expected observations)."""
    env_db = os.path.join(scratch, "from_env.duckdb")
    init_file = os.path.join(scratch, "boot.sql")
    with open(init_file, "w") as f:
        f.write(ORIGIN_MACRO.format("file") + ";\r\nCREATE TABLE booted(x INTEGER);\r\n")
    empty_file = os.path.join(scratch, "empty.sql")
    open(empty_file, "w").close()
    return {
        "program ID from the environment": (
            [], {"KAVO_NOX_PROGRAM_ID": "ZE2E_PROG"},
            {"program": "ZE2E_PROG", "database": "kavo-nox", "workdir_files": ["kavo-nox.duckdb"]}),
        "an empty program ID variable gives the default": (
            ["--db", ":memory:"], {"KAVO_NOX_PROGRAM_ID": ""}, {"program": "KAVO_NOX"}),
        "--db wins over KAVO_NOX_DB_PATH": (
            ["--db", os.path.join(scratch, "from_flag.duckdb")], {"KAVO_NOX_DB_PATH": env_db},
            {"database": "from_flag", "files": ["from_flag.duckdb"]}),
        "an empty --db is in memory whatever KAVO_NOX_DB_PATH says": (
            ["--db="], {"KAVO_NOX_DB_PATH": env_db}, {"database": "memory", "files": []}),
        "KAVO_NOX_DB_PATH names the file without a flag": (
            [], {"KAVO_NOX_DB_PATH": os.path.join(scratch, "env_only.duckdb")},
            {"database": "env_only", "files": ["env_only.duckdb"]}),
        "KAVO_NOX_DB_PATH of :memory: is in memory": (
            [], {"KAVO_NOX_DB_PATH": ":memory:"}, {"database": "memory"}),
        "--init-sql wins over KAVO_NOX_DUCKDB_INIT": (
            ["--db", ":memory:", "--init-sql", ORIGIN_MACRO.format("flag")],
            {"KAVO_NOX_DUCKDB_INIT": ORIGIN_MACRO.format("env")}, {"origin": "flag"}),
        "an empty --init-sql falls back to KAVO_NOX_DUCKDB_INIT": (
            ["--db", ":memory:", "--init-sql="],
            {"KAVO_NOX_DUCKDB_INIT": ORIGIN_MACRO.format("env")}, {"origin": "env"}),
        "--init-file wins over --init-sql, carriage returns and all": (
            ["--db", ":memory:", "--init-sql", ORIGIN_MACRO.format("flag"), "--init-file", init_file],
            {}, {"origin": "file"}),
        "an empty --init-file falls back to KAVO_NOX_DUCKDB_INIT": (
            ["--db", ":memory:", "--init-file", empty_file],
            {"KAVO_NOX_DUCKDB_INIT": ORIGIN_MACRO.format("env")}, {"origin": "env"}),
        "three registrations from KAVO_NOX_REG_COUNT": (
            ["--db", ":memory:"], {"KAVO_NOX_REG_COUNT": "3"}, {"registrations": 3}),
        "an empty KAVO_NOX_REG_COUNT gives five registrations": (
            ["--db", ":memory:"], {"KAVO_NOX_REG_COUNT": ""}, {"registrations": 5}),
    }


def observe(flags, variables, expected, workdir):
    """Starts the server, asks it what the expectations are about, stops it."""
    seen = {}
    with GatewayEmulator() as gw:
        env = gateway_environment(gw, 1)
        env.update(variables)
        server = Server(flags, env=env, cwd=workdir)
        try:
            server.wait_listening()
            gw.wait_registrations(expected.get("registrations", 1), START_TIMEOUT)

            def scalar(sql):
                reply = gw.call("Z_DUCKDB_QUERY", {"IV_SQL": sql}, timeout=CALL_TIMEOUT)
                if reply.exports["EV_ERROR"]:
                    return "error: " + reply.exports["EV_ERROR"]
                return next(iter(json.loads(reply.exports["EV_ROWS"])[0].values()))

            if "database" in expected:
                seen["database"] = scalar("SELECT current_database() AS d")
            if "origin" in expected:
                seen["origin"] = scalar("SELECT origin() AS o")
            seen["program"] = gw.answer_log[0][1]
            seen["registrations"] = len(gw.active())
            seen["exit"] = server.stop_quickly(gw)
        finally:
            server.kill()
        seen["stderr"] = server.stderr
    return seen


def setUpModule():
    global SCRATCH
    SCRATCH = TemporaryDirectory()
    scratch = SCRATCH.__enter__()
    cases = case_table(scratch)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = {}
        for name, (flags, variables, expected) in cases.items():
            workdir = os.path.join(scratch, f"case{len(futures)}")
            os.makedirs(workdir)
            futures[name] = (pool.submit(observe, flags, variables, expected, workdir), expected, workdir)
        for name, (future, expected, workdir) in futures.items():
            try:
                RESULTS[name] = (future.result(), expected, workdir)
            except Exception as exc:  # reported by the test for that case
                RESULTS[name] = (exc, expected, workdir)


def tearDownModule():
    SCRATCH.__exit__(None, None, None)


class SettingsPrecedence(unittest.TestCase):
    def test_each_setting_comes_from_the_flag_then_the_environment_then_the_default(self):
        self.assertEqual(len(RESULTS), len(case_table(SCRATCH.path)))
        for name, (seen, expected, workdir) in RESULTS.items():
            with self.subTest(name):
                if isinstance(seen, Exception):
                    self.fail(f"{type(seen).__name__}: {seen}")
                self.assertEqual(seen["exit"], 0, seen["stderr"])
                for key, value in expected.items():
                    if key in ("files", "workdir_files"):
                        continue
                    self.assertEqual(seen[key], value, f"{key}; stderr:\n{seen['stderr']}")

    def test_only_the_chosen_database_file_is_created_and_the_default_in_the_working_directory(self):
        scratch_files = sorted(f for f in os.listdir(SCRATCH.path) if f.endswith(".duckdb"))
        expected_files = sorted(f for _, expected, _ in RESULTS.values() for f in expected.get("files", []))
        self.assertEqual(scratch_files, expected_files)
        for name, (seen, expected, workdir) in RESULTS.items():
            with self.subTest(name):
                self.assertEqual([f for f in os.listdir(workdir) if f.endswith(".duckdb")],
                                 expected.get("workdir_files", []))


if __name__ == "__main__":
    unittest.main()
