"""The nine function modules called through the gateway emulator on the real server binary,
as an ABAP program calls them, with their answers checked end to end."""

import json
import unittest

from e2e_support import (CALL_TIMEOUT, GatewayEmulator, Server, gateway_environment)
from asxml_page import read_page

REGISTRATIONS = 2


class NineModulesEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = GatewayEmulator().start()
        env = gateway_environment(cls.gw, REGISTRATIONS, KAVO_NOX_LOG_FORMAT="json",
                                  KAVO_NOX_LOG_LEVEL="debug")
        cls.server = Server(["--db", ":memory:"], env=env)
        try:
            cls.server.wait_listening()
            cls.gw.wait_active(REGISTRATIONS, CALL_TIMEOUT)
        except BaseException:
            cls.server.kill()
            cls.gw.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            code = cls.server.stop_quickly(cls.gw)
        finally:
            cls.server.kill()
            cls.gw.close()
        assert code == 0, f"exit code {code}; stderr:\n{cls.server.stderr}"
        cls.gw.check()

    def call(self, function, **imports):
        reply = self.gw.call(function, imports, timeout=CALL_TIMEOUT)
        self.assertTrue(reply.ok, f"{function}: {reply.exception} {reply.message}")
        return reply.exports

    def sql(self, text):
        exports = self.call("Z_DUCKDB_QUERY", IV_SQL=text)
        self.assertEqual(exports["EV_ERROR"], "", text)
        return json.loads(exports["EV_ROWS"])

    def test_the_connection_test_echoes_the_request_text_and_answers_pong(self):
        exports = self.call("STFC_CONNECTION", REQUTEXT="hello from ABAP")
        self.assertEqual(exports["ECHOTEXT"], "hello from ABAP")
        self.assertEqual(exports["RESPTEXT"], "PONG from kavo-nox: hello from ABAP")

    def test_a_query_answers_columns_rows_and_the_row_count_as_json(self):
        exports = self.call("Z_DUCKDB_QUERY",
                            IV_SQL="SELECT 42 AS n, 'Grüße' AS s UNION ALL SELECT 7, NULL ORDER BY n")
        self.assertEqual(json.loads(exports["EV_COLUMNS"]),
                         [{"name": "n", "type": "INTEGER"}, {"name": "s", "type": "VARCHAR"}])
        self.assertEqual(json.loads(exports["EV_ROWS"]), [{"n": 7, "s": None}, {"n": 42, "s": "Grüße"}])
        self.assertEqual(exports["EV_ROW_COUNT"], "2")
        self.assertEqual(exports["EV_ERROR"], "")

    def test_a_query_answer_stops_at_the_default_cap_of_10000_rows(self):
        exports = self.call("Z_DUCKDB_QUERY", IV_SQL="SELECT i FROM range(10050) t(i)")
        rows = json.loads(exports["EV_ROWS"])
        self.assertEqual(len(rows), 10000)
        self.assertEqual(rows[-1], {"i": 9999})
        self.assertGreater(int(exports["EV_ROW_COUNT"]), 10000)

    def test_a_failing_query_answers_the_duckdb_error_and_no_rows(self):
        exports = self.call("Z_DUCKDB_QUERY", IV_SQL="SELECT * FROM no_such_table")
        self.assertIn("no_such_table", exports["EV_ERROR"])
        self.assertEqual((exports["EV_COLUMNS"], exports["EV_ROWS"], exports["EV_ROW_COUNT"]),
                         ("", "", ""))

    def test_json_rows_are_ingested_then_upserted_by_key(self):
        first = self.call("Z_DUCKDB_INGEST", IV_TARGET="e2e_ingest",
                          IV_DATA='[{"id":1,"name":"a"},{"id":2,"name":"b"}]',
                          IV_DDL="CREATE TABLE e2e_ingest(id INTEGER PRIMARY KEY, name VARCHAR)")
        self.assertEqual((first["EV_ROWS_AFFECTED"], first["EV_ERROR"]), ("2", ""))
        second = self.call("Z_DUCKDB_INGEST", IV_TARGET="e2e_ingest", IV_MODE="upsert",
                           IV_KEYS="id", IV_DATA='[{"id":2,"name":"B"},{"id":3,"name":"c"}]')
        self.assertEqual(second["EV_ERROR"], "")
        self.assertEqual(self.sql("SELECT id, name FROM e2e_ingest ORDER BY id"),
                         [{"id": 1, "name": "a"}, {"id": 2, "name": "B"}, {"id": 3, "name": "c"}])

    def test_a_call_spanning_many_data_records_is_ingested_whole(self):
        rows = [{"id": i, "text": f"row {i} " + "ü" * (i % 30)} for i in range(5000)]
        data = json.dumps(rows, ensure_ascii=False)
        self.assertGreater(len(data.encode()), 5 * 28000)
        exports = self.call("Z_DUCKDB_INGEST", IV_TARGET="e2e_bulk", IV_DATA=data,
                            IV_DDL="CREATE TABLE e2e_bulk(id INTEGER, text VARCHAR)")
        self.assertEqual((exports["EV_ROWS_AFFECTED"], exports["EV_ERROR"]), ("5000", ""))
        self.assertEqual(self.sql("SELECT count(*) AS n, sum(id) AS s, sum(length(text)) AS l FROM e2e_bulk"),
                         [{"n": 5000, "s": sum(range(5000)), "l": sum(len(r["text"]) for r in rows)}])

    def test_an_ingest_of_broken_json_answers_the_parse_error_and_writes_nothing(self):
        exports = self.call("Z_DUCKDB_INGEST", IV_TARGET="e2e_broken", IV_DATA='[{"id":1')
        self.assertNotEqual(exports["EV_ERROR"], "")
        self.assertEqual(exports["EV_ROWS_AFFECTED"], "")

    def test_a_cursor_is_fetched_page_by_page_to_the_end_and_closed(self):
        total = 2500
        opened = self.call("Z_DUCKDB_OPEN", IV_SQL=f"SELECT i AS id, 'row ' || i AS label, "
                                                   f"CASE WHEN i % 2 = 0 THEN NULL ELSE i * 0.5 END AS half "
                                                   f"FROM range({total}) t(i) ORDER BY i")
        self.assertEqual(opened["EV_ERROR"], "")
        handle = opened["EV_HANDLE"]
        self.assertNotEqual(handle, "")
        self.assertEqual([c["name"] for c in json.loads(opened["EV_COLUMNS"])], ["ID", "LABEL", "HALF"])

        rows, pages = [], 0
        while True:
            page = self.call("Z_DUCKDB_FETCH", IV_HANDLE=handle, IV_PAGE_ROWS="1000")
            self.assertEqual(page["EV_ERROR"], "")
            columns, page_rows = read_page(page["EV_XDATA"])
            self.assertEqual(int(page["EV_FETCHED"]), len(page_rows))
            if page_rows:
                self.assertEqual(columns, ["ID", "LABEL", "HALF"])
            rows += page_rows
            pages += 1
            if page["EV_DONE"] == "X":
                break
            self.assertLess(pages, 10, "the cursor never reported done")
        self.assertEqual(len(rows), total)
        self.assertEqual([int(r[0]) for r in rows], list(range(total)))
        self.assertEqual(rows[1][1:], ["row 1", "0.5"])
        self.assertEqual(rows[2][2], "")

        self.assertEqual(self.call("Z_DUCKDB_CLOSE", IV_HANDLE=handle)["EV_ERROR"], "")
        after = self.call("Z_DUCKDB_FETCH", IV_HANDLE=handle)
        self.assertEqual(after["EV_ERROR"], "unknown cursor handle: " + handle)

    def test_a_fetched_page_ingested_as_an_xstring_payload_recreates_the_rows(self):
        self.sql("CREATE TABLE e2e_page_source(id INTEGER, name VARCHAR, price DECIMAL(8,2));"
                 "INSERT INTO e2e_page_source VALUES (1,'Ä long name',1.50),(2,NULL,0),(3,'c',300.25)")
        handle = self.call("Z_DUCKDB_OPEN", IV_SQL="SELECT * FROM e2e_page_source ORDER BY id")["EV_HANDLE"]
        page = self.call("Z_DUCKDB_FETCH", IV_HANDLE=handle)
        self.assertEqual((page["EV_FETCHED"], page["EV_DONE"]), ("3", "X"))
        self.call("Z_DUCKDB_CLOSE", IV_HANDLE=handle)

        ingest = self.call("Z_DUCKDB_INGEST", IV_TARGET="e2e_page_copy", IV_XDATA=page["EV_XDATA"],
                           IV_DATA="[not used when a payload is sent",
                           IV_DDL="CREATE TABLE e2e_page_copy(id INTEGER, name VARCHAR, price DECIMAL(8,2))")
        self.assertEqual((ingest["EV_ROWS_AFFECTED"], ingest["EV_ERROR"]), ("3", ""))
        copied = self.sql("SELECT id, name, CAST(price AS VARCHAR) AS price FROM e2e_page_copy ORDER BY id")
        # asXML has no NULL: an element without text arrives as the empty text.
        self.assertEqual(copied, [{"id": 1, "name": "Ä long name", "price": "1.50"},
                                  {"id": 2, "name": "", "price": "0.00"},
                                  {"id": 3, "name": "c", "price": "300.25"}])

    def test_a_snapshot_merge_inserts_updates_and_deletes_by_key_and_drops_the_staging_table(self):
        self.sql("CREATE TABLE e2e_snap(id INTEGER, v VARCHAR);"
                 "INSERT INTO e2e_snap VALUES (1,'keep'),(2,'old'),(3,'gone');"
                 "CREATE TABLE e2e_snap_stage(id INTEGER, v VARCHAR);"
                 "INSERT INTO e2e_snap_stage VALUES (1,'keep'),(2,'new'),(4,'added')")
        exports = self.call("Z_DUCKDB_SNAPSHOT_MERGE", IV_TARGET="e2e_snap",
                            IV_STAGING="e2e_snap_stage", IV_KEYS="id")
        self.assertEqual((exports["EV_INS"], exports["EV_UPD"], exports["EV_DEL"], exports["EV_ERROR"]),
                         ("1", "2", "1", ""))
        self.assertEqual(self.sql("SELECT id, v FROM e2e_snap ORDER BY id"),
                         [{"id": 1, "v": "keep"}, {"id": 2, "v": "new"}, {"id": 4, "v": "added"}])
        self.assertEqual(self.sql("SELECT count(*) AS n FROM duckdb_tables() "
                                  "WHERE table_name = 'e2e_snap_stage'"), [{"n": 0}])

    def test_a_cdc_plan_registers_the_target_and_an_applied_batch_advances_its_position(self):
        self.sql("CREATE TABLE e2e_cdc(id INTEGER, name VARCHAR, day DATE);"
                 "INSERT INTO e2e_cdc VALUES (1,'one','2026-01-01'),(2,'two','2026-01-02')")
        plan = self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="e2e_cdc", IV_SOURCE="SAPHANADB.ZSRC",
                         IV_KEYS="ID", IV_ACTION="provision")
        self.assertEqual(plan["EV_ERROR"], "")
        document = json.loads(plan["EV_PLAN"])
        self.assertEqual(list(document), ["log_table", "seq_name", "op_col", "seq_col", "position",
                                          "key_cols", "provision_ddl", "teardown_ddl", "read_sql",
                                          "read_from", "prune_sql"])
        self.assertEqual(document["position"], 0)
        self.assertEqual(document["key_cols"], ["ID"])
        self.assertTrue(document["provision_ddl"])
        self.assertNotIn("%POS%", document["read_sql"])

        self.sql('CREATE TABLE e2e_cdc_stage("_seq" BIGINT, "_op" VARCHAR, id VARCHAR, name VARCHAR, '
                 "day VARCHAR);"
                 "INSERT INTO e2e_cdc_stage VALUES (11,'U','1','uno','20260301'),(12,'d','2',NULL,NULL),"
                 "(13,'i','3','three','20260303'),(14,'u','3','tres','20260304')")
        applied = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET="e2e_cdc", IV_STAGING="e2e_cdc_stage",
                            IV_KEYS="id")
        self.assertEqual({k: applied[k] for k in ("EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE",
                                                  "EV_APPLIED", "EV_ERROR")},
                         {"EV_INS": "1", "EV_UPD": "1", "EV_DEL": "1", "EV_PRUNE": "14",
                          "EV_APPLIED": "X", "EV_ERROR": ""})
        self.assertEqual(self.sql("SELECT id, name, CAST(day AS VARCHAR) AS day FROM e2e_cdc ORDER BY id"),
                         [{"id": 1, "name": "uno", "day": "2026-03-01"},
                          {"id": 3, "name": "tres", "day": "2026-03-04"}])

        replanned = json.loads(self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="e2e_cdc",
                                         IV_ACTION="replan")["EV_PLAN"])
        self.assertEqual(replanned["position"], 14)
        self.assertIn("14", replanned["read_sql"])

    def test_a_function_module_that_is_not_installed_is_answered_as_a_failure(self):
        self.gw.define_function("Z_NOT_INSTALLED", imports={}, exports={})
        reply = self.gw.call("Z_NOT_INSTALLED", {}, timeout=CALL_TIMEOUT)
        self.assertEqual(reply.kind, "failure")
        self.assertEqual(reply.message.variables[0], "Z_NOT_INSTALLED is not installed on this server")
        # The registration is still usable afterwards.
        self.assertEqual(self.call("STFC_CONNECTION", REQUTEXT="again")["ECHOTEXT"], "again")

    def test_every_log_line_is_one_json_object_with_the_fixed_keys_first(self):
        self.call("Z_DUCKDB_QUERY", IV_SQL="SELECT 'a\"b\\c' AS quoted")
        self.call("Z_DUCKDB_QUERY", IV_SQL="SELECT syntax error here")
        lines = self.server.stderr.splitlines()
        self.assertTrue(lines)
        for line in lines:
            record = json.loads(line)
            self.assertEqual(list(record)[:4], ["ts", "level", "component", "msg"], line)
            self.assertRegex(record["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        messages = [(r["level"], r["component"], r["msg"]) for r in map(json.loads, lines)]
        self.assertIn(("INFO", "server", "listening (Ctrl-C to stop)"), messages)
        self.assertIn(("ERROR", "rfc", "Z_DUCKDB_QUERY failed"), messages)
        listening = next(json.loads(l) for l in lines if "listening" in l)
        self.assertEqual((listening["program_id"], listening["gwhost"], listening["gwserv"]),
                         ("KAVO_NOX", "127.0.0.1", str(self.gw.port)))


if __name__ == "__main__":
    unittest.main()
