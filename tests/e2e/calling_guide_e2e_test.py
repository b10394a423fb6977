"""The examples of the caller's guide (docs/calling-from-abap.md), each made on the real server
through the gateway emulator with the calls and values of the guide's ABAP code, and checked
against the answers the guide shows; likewise the failure texts, transactions, type conversions
and waits the guide describes, each text checked both against the server and against the guide.
The asXML payloads are built as ABAP's binary sXML writer writes an internal table; the JSON
texts are those the guide's ABAP code sends."""

import base64
import json
import os
import sys
import threading
import time
import unittest

from e2e_support import (CALL_TIMEOUT, SOURCE_DIR, GatewayEmulator, Server, TemporaryDirectory,
                         gateway_environment)
from asxml_page import read_page
from gateway_codec import CHAR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "soak"))
import asxml_document  # noqa: E402

GUIDE = os.path.join(SOURCE_DIR, "docs", "calling-from-abap.md")
with open(GUIDE, encoding="utf-8") as _guide:
    GUIDE_TEXT = _guide.read()

MATERIALS_DDL = ("CREATE TABLE IF NOT EXISTS materials "
                 "(matnr VARCHAR PRIMARY KEY, maktx VARCHAR, menge INTEGER)")
FIRST_MATERIALS = ('[{"matnr":"M-01","maktx":"Pump","menge":10},'
                   '{"matnr":"M-02","maktx":"Valve","menge":25}]')
SECOND_MATERIALS = ('[{"matnr":"M-02","maktx":"Valve","menge":30},'
                    '{"matnr":"M-03","maktx":"Gasket","menge":500}]')

ORDERS_DDL = ("CREATE TABLE IF NOT EXISTS orders "
              "(vbeln VARCHAR PRIMARY KEY, erdat DATE, netwr DECIMAL(15,2), waerk VARCHAR)")
ORDER_COLUMNS = ["VBELN", "ERDAT", "NETWR", "WAERK"]
# The components of lt_orders as asXML writes them.
ORDERS = [["0000004711", "2026-03-01", "1250.00", "EUR"],
          ["0000004712", "2026-03-02", "80.50", "EUR"],
          ["0000004713", "2026-03-05", "-15.00", "USD"]]

ORDER_ROWS_SQL = "SELECT vbeln, CAST(erdat AS VARCHAR) AS erdat, CAST(netwr AS VARCHAR) AS netwr, " \
                 "waerk FROM orders ORDER BY vbeln"

CHANGES_DDL = ('CREATE OR REPLACE TABLE orders_changes (vbeln VARCHAR, erdat VARCHAR, '
               'netwr VARCHAR, waerk VARCHAR, "_op" VARCHAR, "_seq" BIGINT)')
CHANGES = ('[{"vbeln":"0000004711","erdat":"20260301","netwr":"1300.00","waerk":"EUR","_op":"U","_seq":1},'
           '{"vbeln":"0000004714","erdat":"20260306","netwr":"420.00","waerk":"EUR","_op":"I","_seq":2},'
           '{"vbeln":"0000004712","erdat":"20260302","netwr":"80.50","waerk":"EUR","_op":"D","_seq":3}]')


# The guide's texts, as it shows them, that the tests below get from the server.
NO_TRANSACTION = ("DuckDB query failed: TransactionContext Error: cannot commit - no transaction "
                  "is active")
CHECKPOINT_REFUSED = ("DuckDB query failed: TransactionContext Error: Cannot CHECKPOINT: there are "
                      "other write transactions active. Try using FORCE CHECKPOINT to wait until "
                      "all active transactions are finished")
CDC_NO_KEYS = 'CDC: count failed: Parser Error: syntax error at or near "ORDER"'

# The conversions of the guide's table of types: out of DuckDB in a SELECT, into it in a DDL.
ACTIVE_OUT = "CASE WHEN active THEN 'X' ELSE '' END AS active"
CHANGED_OUT = "strftime(changed, '%Y%m%d%H%M%S') AS changed"
ERDAT_OUT = "strftime(erdat, '%Y%m%d') AS erdat"
CONTENT_OUT = "base64(content) AS content"
ACTIVE_IN = "active_flag VARCHAR, active BOOLEAN AS (active_flag = 'X')"
CHANGED_IN = "changed_ts VARCHAR, changed TIMESTAMP AS (try_strptime(changed_ts, '%Y%m%d%H%M%S'))"
CONTENT_IN = "content_b64 VARCHAR, content BLOB AS (from_base64(content_b64))"
# A staging table's change columns where /ui2/cl_json has no name_mappings.
OP_SEQ_IN = '"_op" VARCHAR AS (op), "_seq" BIGINT AS (seq)'


def flowed(text):
    """`text` with every run of blanks and line ends one blank, as the Markdown reads."""
    return " ".join(text.split())


def documented_plan():
    """The CDC plan the guide shows: its first JSON block."""
    start = GUIDE_TEXT.index("```json\n") + len("```json\n")
    return json.loads(GUIDE_TEXT[start:GUIDE_TEXT.index("```", start)])


def order_rows(rows):
    return [dict(zip(("vbeln", "erdat", "netwr", "waerk"), row)) for row in rows]


class GuideCalls:
    """A server on an in-memory database behind the emulator, called as the guide calls it."""

    def start_server(self, args=("--db", ":memory:"), registrations=1):
        self.gw = GatewayEmulator().start()
        self.addCleanup(self.gw.close)
        server = Server(list(args), env=gateway_environment(self.gw, registrations))
        self.addCleanup(server.kill)
        server.wait_listening()
        self.gw.wait_active(registrations, CALL_TIMEOUT)
        return server

    def stop_server(self, server):
        self.assertEqual(server.stop_quickly(self.gw), 0, server.stderr)
        self.gw.check()

    def reply(self, function, **imports):
        return self.gw.call(function, imports, timeout=CALL_TIMEOUT)

    def call(self, function, **imports):
        """The exports of a call that must succeed, EV_ERROR empty."""
        reply = self.reply(function, **imports)
        self.assertTrue(reply.ok, f"{function}: {reply.exception} {reply.message}")
        self.assertEqual(reply.exports.get("EV_ERROR", ""), "", function)
        return reply.exports

    def rows(self, sql):
        return json.loads(self.call("Z_DUCKDB_QUERY", IV_SQL=sql)["EV_ROWS"])

    def error(self, function, **imports):
        """EV_ERROR of a call that ends normally."""
        reply = self.reply(function, **imports)
        self.assertTrue(reply.ok, f"{function}: {reply.exception} {reply.message}")
        return reply.exports["EV_ERROR"]

    def assertShown(self, text):
        """The guide shows `text`, its line breaks read as blanks."""
        self.assertIn(flowed(text), flowed(GUIDE_TEXT))

    def ingest_materials(self, data):
        return self.call("Z_DUCKDB_INGEST", IV_TARGET="materials", IV_DDL=MATERIALS_DDL,
                         IV_MODE="UPSERT", IV_KEYS="matnr", IV_DATA=data)

    def ingest_orders(self, form="plain"):
        payload = asxml_document.payload(asxml_document.document(ORDER_COLUMNS, ORDERS), form)
        return self.call("Z_DUCKDB_INGEST", IV_TARGET="orders", IV_DDL=ORDERS_DDL,
                         IV_MODE="UPSERT", IV_KEYS="vbeln", IV_XDATA=payload)


class OnOneServer(GuideCalls):
    def setUp(self):
        server = self.start_server()
        self.addCleanup(self.stop_server, server)

    def provision_orders(self):
        """orders loaded from the asXML example and registered as the CDC example registers it."""
        self.ingest_orders()
        self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders", IV_SOURCE="ZORDERS", IV_KEYS="VBELN",
                  IV_MODE="FULL_IUD", IV_ACTION="PROVISION")

    def registration(self):
        sql = "SELECT status, position FROM _kavo_nox_cdc WHERE target = 'orders'"
        self.assertShown(sql)
        return self.rows(sql)


class GuideExamples(OnOneServer, unittest.TestCase):
    def test_the_connection_test_answers_pong_and_the_sm59_ping_is_refused_as_a_system_failure(self):
        for requtext in ((CHAR(255), "hello"), (CHAR(5), "hello")):  # a field, the literal 'hello'
            with self.subTest(length=requtext[0].length):
                exports = self.call("STFC_CONNECTION", REQUTEXT=requtext)
                self.assertEqual((exports["ECHOTEXT"], exports["RESPTEXT"]),
                                 ("hello", "PONG from kavo-nox: hello"))
        # The second name makes a text longer than a message variable's 50 characters.
        for module in ("RFC_PING", "Z_DUCKDB_QUERY_UNDER_A_NAME_THE_SERVER_DOES_NOT_SERVE"):
            with self.subTest(module=module):
                refused = self.reply(module)
                self.assertFalse(refused.ok)
                self.assertEqual((refused.message.cls, refused.message.number,
                                  refused.message.type, refused.message.variables[:1]),
                                 ("SR", "023", "E", [module + " is not installed on this server"]))
        self.assertShown("`<NAME> is not installed on this server`")

    def test_a_misspelt_import_is_ignored_and_the_call_answers_an_empty_result(self):
        exports = self.call("Z_DUCKDB_QUERY", IV_SQLX="SELECT 1")
        self.assertEqual((exports["EV_COLUMNS"], exports["EV_ROWS"], exports["EV_ROW_COUNT"]),
                         ("[]", "[]", "0"))

    def test_the_json_ingest_inserts_two_materials_then_upserts_them_by_matnr(self):
        self.assertEqual(self.ingest_materials(FIRST_MATERIALS)["EV_ROWS_AFFECTED"], "2")
        self.assertEqual(self.ingest_materials(SECOND_MATERIALS)["EV_ROWS_AFFECTED"], "2")
        self.assertEqual(self.rows("SELECT matnr, maktx, menge FROM materials ORDER BY matnr"),
                         [{"matnr": "M-01", "maktx": "Pump", "menge": 10},
                          {"matnr": "M-02", "maktx": "Valve", "menge": 30},
                          {"matnr": "M-03", "maktx": "Gasket", "menge": 500}])

    def test_the_query_answers_the_columns_and_rows_the_guide_shows(self):
        self.ingest_materials(FIRST_MATERIALS)
        self.ingest_materials(SECOND_MATERIALS)
        exports = self.call("Z_DUCKDB_QUERY", IV_SQL="SELECT matnr, maktx, menge FROM materials "
                                                     "WHERE menge >= 20 ORDER BY matnr")
        self.assertEqual(exports["EV_COLUMNS"],
                         '[{"name":"matnr","type":"VARCHAR"},{"name":"maktx","type":"VARCHAR"},'
                         '{"name":"menge","type":"INTEGER"}]')
        self.assertEqual(exports["EV_ROWS"], SECOND_MATERIALS)
        self.assertEqual(exports["EV_ROW_COUNT"], "2")

        cases = [  # the reference's values: how each kind of value is written, repeated names
            ("SELECT 'Pump' AS maktx, 42 AS menge, DATE '2026-03-01' AS erdat, 12.50 AS netwr, "
             "NULL AS note",
             '[{"maktx":"Pump","menge":42,"erdat":"2026-03-01","netwr":12.50,"note":null}]'),
            ("SELECT 1 AS a, 2 AS A", '[{"a":1,"A_2":2}]'),
            ("CREATE TABLE nothing_answered (i INTEGER)", "[]"),
        ]
        for sql, rows in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.call("Z_DUCKDB_QUERY", IV_SQL=sql)["EV_ROWS"], rows)

    def test_the_asxml_ingest_loads_the_three_orders_in_every_payload_form(self):
        for form in asxml_document.FORMS:
            with self.subTest(form=form):
                self.call("Z_DUCKDB_QUERY", IV_SQL="DROP TABLE IF EXISTS orders")
                self.assertEqual(self.ingest_orders(form)["EV_ROWS_AFFECTED"], "3")
                self.assertEqual(self.rows(ORDER_ROWS_SQL), order_rows(ORDERS))
        self.assertEqual(self.ingest_orders()["EV_ROWS_AFFECTED"], "3")
        self.assertEqual(self.rows(ORDER_ROWS_SQL), order_rows(ORDERS), "sent again: no change")

    def test_the_cursor_loop_reads_the_orders_back_in_one_page_and_closes_the_cursor(self):
        self.ingest_orders()
        opened = self.call("Z_DUCKDB_OPEN",
                           IV_SQL="SELECT vbeln, erdat, netwr, waerk FROM orders ORDER BY vbeln")
        self.assertRegex(opened["EV_HANDLE"], r"^cur_[0-9]+$")
        self.assertEqual(opened["EV_COLUMNS"],
                         '[{"name":"VBELN","type":"VARCHAR"},{"name":"ERDAT","type":"DATE"},'
                         '{"name":"NETWR","type":"DECIMAL(15,2)"},{"name":"WAERK","type":"VARCHAR"}]')
        page = self.call("Z_DUCKDB_FETCH", IV_HANDLE=opened["EV_HANDLE"], IV_PAGE_ROWS="1000")
        self.assertEqual((page["EV_FETCHED"], page["EV_DONE"]), ("3", "X"))
        self.assertEqual(read_page(page["EV_XDATA"]), (ORDER_COLUMNS, ORDERS))
        self.call("Z_DUCKDB_CLOSE", IV_HANDLE=opened["EV_HANDLE"])
        after = self.reply("Z_DUCKDB_FETCH", IV_HANDLE=opened["EV_HANDLE"]).exports
        self.assertEqual(after["EV_ERROR"], "unknown cursor handle: " + opened["EV_HANDLE"])

    def test_the_snapshot_merge_makes_stock_equal_to_the_snapshot_and_drops_it(self):
        self.call("Z_DUCKDB_QUERY",
                  IV_SQL="CREATE TABLE stock (werks VARCHAR, matnr VARCHAR, labst DECIMAL(13,3));"
                         "INSERT INTO stock VALUES ('1000','M-01',5),('1000','M-02',7),"
                         "('2000','M-01',1)")
        snapshot = asxml_document.document(["WERKS", "MATNR", "LABST"],
                                           [["1000", "M-01", "5.000"], ["1000", "M-02", "9.000"],
                                            ["2000", "M-03", "12.500"]])
        self.call("Z_DUCKDB_INGEST", IV_TARGET="stock_snapshot",
                  IV_DDL="CREATE OR REPLACE TABLE stock_snapshot AS SELECT * FROM stock LIMIT 0",
                  IV_XDATA=snapshot)
        merged = self.call("Z_DUCKDB_SNAPSHOT_MERGE", IV_TARGET="stock",
                           IV_STAGING="stock_snapshot", IV_KEYS="werks,matnr")
        self.assertEqual((merged["EV_INS"], merged["EV_UPD"], merged["EV_DEL"]), ("1", "2", "1"))
        self.assertEqual(self.rows("SELECT werks, matnr, CAST(labst AS VARCHAR) AS labst "
                                   "FROM stock ORDER BY werks, matnr"),
                         [{"werks": "1000", "matnr": "M-01", "labst": "5.000"},
                          {"werks": "1000", "matnr": "M-02", "labst": "9.000"},
                          {"werks": "2000", "matnr": "M-03", "labst": "12.500"}])
        self.assertEqual(self.rows("SELECT count(*) AS n FROM duckdb_tables() "
                                   "WHERE table_name = 'stock_snapshot'"), [{"n": 0}])

    def test_one_cdc_round_provisions_seeds_applies_the_staged_changes_and_prunes(self):
        self.ingest_orders()
        provisioned = self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders", IV_SOURCE="ZORDERS",
                                IV_KEYS="VBELN", IV_MODE="FULL_IUD", IV_ACTION="PROVISION")
        self.assertEqual(json.loads(provisioned["EV_PLAN"]), documented_plan())
        self.assertEqual(self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders",
                                   IV_ACTION="SEED")["EV_PLAN"], "")

        plan = json.loads(self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders",
                                    IV_ACTION="PLAN")["EV_PLAN"])
        self.assertEqual(plan["position"], 0)
        self.assertTrue(plan["read_sql"].endswith('WHERE "_SEQ" > 0 ORDER BY "_SEQ"'), plan)
        staged = self.call("Z_DUCKDB_INGEST", IV_TARGET="orders_changes", IV_DDL=CHANGES_DDL,
                           IV_DATA=CHANGES)
        self.assertEqual(staged["EV_ROWS_AFFECTED"], "3")
        applied = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET="orders", IV_STAGING="orders_changes",
                            IV_KEYS="VBELN")
        self.assertEqual({k: applied[k] for k in ("EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE",
                                                  "EV_APPLIED")},
                         {"EV_INS": "1", "EV_UPD": "1", "EV_DEL": "1", "EV_PRUNE": "3",
                          "EV_APPLIED": "X"})
        self.assertEqual(plan["prune_sql"].replace("%CONF%", applied["EV_PRUNE"]),
                         'DELETE FROM "ZCDC_ZORDERS_LOG" WHERE "_SEQ" <= 3')
        self.assertEqual(self.rows(ORDER_ROWS_SQL), order_rows(
            [["0000004711", "2026-03-01", "1300.00", "EUR"],
             ["0000004713", "2026-03-05", "-15.00", "USD"],
             ["0000004714", "2026-03-06", "420.00", "EUR"]]))
        self.assertEqual(self.registration(), [{"status": "ACTIVE", "position": 3}])

        plan = json.loads(self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders",
                                    IV_ACTION="PLAN")["EV_PLAN"])
        self.assertEqual(plan["position"], 3)
        self.assertTrue(plan["read_sql"].endswith('WHERE "_SEQ" > 3 ORDER BY "_SEQ"'), plan)
        self.call("Z_DUCKDB_INGEST", IV_TARGET="orders_changes", IV_DDL=CHANGES_DDL, IV_DATA="[]")
        empty = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET="orders", IV_STAGING="orders_changes",
                          IV_KEYS="VBELN")
        self.assertEqual((empty["EV_INS"], empty["EV_UPD"], empty["EV_DEL"], empty["EV_PRUNE"],
                          empty["EV_APPLIED"]), ("0", "0", "0", "3", ""))
        self.assertEqual(self.rows("SELECT count(*) AS n FROM duckdb_tables() "
                                   "WHERE table_name = 'orders_changes'"), [{"n": 0}])

        disabled = json.loads(self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders",
                                        IV_ACTION="DISABLE")["EV_PLAN"])
        self.assertEqual(disabled["teardown_ddl"], documented_plan()["teardown_ddl"])


class GuideTransactions(OnOneServer, unittest.TestCase):
    def test_a_text_left_inside_begin_is_rolled_back_as_its_call_ends_and_a_later_commit_fails(self):
        self.call("Z_DUCKDB_QUERY", IV_SQL=MATERIALS_DDL)
        self.call("Z_DUCKDB_QUERY", IV_SQL="BEGIN; INSERT INTO materials VALUES ('M-01','Pump',10)")
        self.assertEqual(self.rows("SELECT count(*) AS n FROM materials"), [{"n": 0}])
        self.assertEqual(self.error("Z_DUCKDB_QUERY", IV_SQL="COMMIT"), NO_TRANSACTION)
        self.assertShown(NO_TRANSACTION)

    def test_begin_in_the_init_sql_and_its_end_in_the_ddl_are_one_transaction_of_the_ingest(self):
        cases = [("COMMIT", ["M-00", "M-01", "M-02"]), ("ROLLBACK", ["M-01", "M-02"])]
        for end, kept in cases:
            with self.subTest(ddl=end):
                self.call("Z_DUCKDB_QUERY", IV_SQL="DROP TABLE IF EXISTS materials;" + MATERIALS_DDL)
                self.call("Z_DUCKDB_INGEST", IV_TARGET="materials", IV_DATA=FIRST_MATERIALS,
                          IV_INIT_SQL="BEGIN; INSERT INTO materials VALUES ('M-00','Seal',1)",
                          IV_DDL=end)
                self.assertEqual(self.rows("SELECT matnr FROM materials ORDER BY matnr"),
                                 [{"matnr": matnr} for matnr in kept])


class GuideFailureTexts(OnOneServer, unittest.TestCase):
    def test_a_failed_json_ingest_ends_with_its_row_and_an_asxml_one_with_duckdbs_message(self):
        self.call("Z_DUCKDB_QUERY", IV_SQL=MATERIALS_DDL + "; CREATE TABLE materials_unkeyed "
                                           "(matnr VARCHAR, maktx VARCHAR, menge INTEGER)")
        ten = '[{"matnr":"M-01","maktx":"Pump","menge":"ten"}]'
        conversion = "DuckDB execute failed: Conversion Error: Could not convert string 'ten' to INT32"
        unkeyed = ("DuckDB execute failed: Binder Error: The specified columns as conflict target "
                   "are not referenced by a UNIQUE/PRIMARY KEY CONSTRAINT or INDEX")
        asxml = ("Conversion Error: Failed to append: Could not convert string 'ten' to INT32 "
                 "when casting from source column MENGE")
        cases = [  # target, imports, the guide's text, EV_ERROR
            ("materials", {"IV_DATA": ten}, conversion, conversion + "\n\nJSON ingest: row 1"),
            ("materials_unkeyed", {"IV_DATA": FIRST_MATERIALS, "IV_MODE": "UPSERT",
                                   "IV_KEYS": "matnr"}, "JSON ingest: row 1",
             unkeyed + "\n\nJSON ingest: row 1"),
            ("materials", {"IV_XDATA": asxml_document.document(
                ["MATNR", "MAKTX", "MENGE"], [["M-01", "Pump", "ten"]])}, asxml, asxml),
        ]
        for target, imports, shown, error in cases:
            with self.subTest(target=target, imports=sorted(imports)):
                self.assertEqual(self.error("Z_DUCKDB_INGEST", IV_TARGET=target, **imports), error)
                self.assertShown(shown)
                self.assertEqual(self.rows(f"SELECT count(*) AS n FROM {target}"), [{"n": 0}])

    def test_cdc_plan_before_any_provision_answers_in_the_servers_order_of_checks(self):
        no_registration = "CDC: no registration for <target>"
        no_source = "CDC: source and keys required to plan <target>"
        cases = [
            ({"IV_ACTION": "SEED"}, no_registration),
            ({"IV_ACTION": "DISABLE"}, no_source),
            ({"IV_ACTION": "DISABLE", "IV_SOURCE": "ZORDERS", "IV_KEYS": "VBELN"}, no_registration),
        ]
        for imports, shown in cases:
            with self.subTest(**imports):
                self.assertEqual(self.error("Z_DUCKDB_CDC_PLAN", IV_TARGET="orders", **imports),
                                 shown.replace("<target>", "orders"))
                self.assertShown(shown)

    def test_cdc_apply_without_keys_fails_and_changes_nothing(self):
        self.provision_orders()
        self.call("Z_DUCKDB_INGEST", IV_TARGET="orders_changes", IV_DDL=CHANGES_DDL, IV_DATA=CHANGES)
        error = self.error("Z_DUCKDB_CDC_APPLY", IV_TARGET="orders", IV_STAGING="orders_changes")
        self.assertTrue(error.startswith(CDC_NO_KEYS), error)
        self.assertShown(CDC_NO_KEYS)
        self.assertEqual(self.rows(ORDER_ROWS_SQL), order_rows(ORDERS))
        self.assertEqual(self.rows("SELECT count(*) AS n FROM orders_changes"), [{"n": 3}])
        self.assertEqual(self.registration(), [{"status": "PROVISIONED", "position": 0}])


class GuideCdcOperations(OnOneServer, unittest.TestCase):
    def test_a_client_key_needs_a_mandt_column_in_the_target(self):
        staging_ddl = ("CREATE OR REPLACE TABLE changes (mandt VARCHAR, vbeln VARCHAR, "
                       "netwr VARCHAR, _op VARCHAR, _seq BIGINT)")
        staged = '[{"mandt":"100","vbeln":"0000004711","netwr":"1.00","_op":"I","_seq":1}]'
        cases = [  # the target's DDL, whether the log and the apply know the client
            ("CREATE TABLE orders (vbeln VARCHAR PRIMARY KEY, netwr DECIMAL(15,2))", False),
            ("CREATE TABLE orders (mandt VARCHAR, vbeln VARCHAR, netwr DECIMAL(15,2), "
             "PRIMARY KEY (mandt, vbeln))", True),
        ]
        for target_ddl, with_mandt in cases:
            with self.subTest(with_mandt=with_mandt):
                self.call("Z_DUCKDB_QUERY", IV_SQL="DROP TABLE IF EXISTS orders; " + target_ddl)
                plan = json.loads(self.call(
                    "Z_DUCKDB_CDC_PLAN", IV_TARGET="orders", IV_SOURCE="ZORDERS",
                    IV_KEYS="MANDT,VBELN", IV_MODE="FULL_IUD", IV_ACTION="PROVISION")["EV_PLAN"])
                self.assertEqual('"MANDT" NVARCHAR(255)' in plan["provision_ddl"][1], with_mandt)
                self.call("Z_DUCKDB_INGEST", IV_TARGET="changes", IV_DDL=staging_ddl,
                          IV_DATA=staged)
                error = self.error("Z_DUCKDB_CDC_APPLY", IV_TARGET="orders", IV_STAGING="changes",
                                   IV_KEYS="MANDT,VBELN")
                if with_mandt:
                    self.assertEqual(error, "")
                    self.assertEqual(self.rows("SELECT mandt, vbeln FROM orders"),
                                     [{"mandt": "100", "vbeln": "0000004711"}])
                else:
                    self.assertTrue(error.startswith("CDC: count failed: "), error)

    def test_a_staging_table_without_name_mappings_names_op_and_seq_by_generated_columns(self):
        self.assertShown(OP_SEQ_IN)
        self.provision_orders()
        unmapped = CHANGES.replace('"_op"', '"op"').replace('"_seq"', '"seq"')
        self.call("Z_DUCKDB_INGEST", IV_TARGET="orders_changes", IV_DATA=unmapped,
                  IV_DDL="CREATE OR REPLACE TABLE orders_changes (vbeln VARCHAR, erdat VARCHAR, "
                         f"netwr VARCHAR, waerk VARCHAR, op VARCHAR, seq BIGINT, {OP_SEQ_IN})")
        applied = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET="orders", IV_STAGING="orders_changes",
                            IV_KEYS="VBELN")
        self.assertEqual((applied["EV_INS"], applied["EV_UPD"], applied["EV_DEL"],
                          applied["EV_PRUNE"]), ("1", "1", "1", "3"))


class GuideTypes(OnOneServer, unittest.TestCase):
    def page(self, sql):
        """The rows of the first page of a cursor on `sql`, as texts."""
        handle = self.call("Z_DUCKDB_OPEN", IV_SQL=sql)["EV_HANDLE"]
        self.addCleanup(self.reply, "Z_DUCKDB_CLOSE", IV_HANDLE=handle)
        return read_page(self.call("Z_DUCKDB_FETCH", IV_HANDLE=handle)["EV_XDATA"])[1]

    def test_the_conversions_give_abap_forms_out_of_duckdb_and_take_them_in(self):
        for sql in (ACTIVE_OUT, CHANGED_OUT, ERDAT_OUT, CONTENT_OUT, ACTIVE_IN, CHANGED_IN,
                    CONTENT_IN):
            self.assertShown(sql)
        content = base64.b64encode(b"\x00\x01\xff").decode()
        self.assertEqual(self.call(
            "Z_DUCKDB_INGEST", IV_TARGET="items",
            IV_DDL=f"CREATE TABLE items (matnr VARCHAR, {ACTIVE_IN}, {CHANGED_IN}, {CONTENT_IN}, "
                   "erdat DATE, content_as_sent BLOB)",
            # asXML of abap_bool, timestamp (p), xstring and d; M-02 has their initial values.
            IV_XDATA=asxml_document.document(
                ["MATNR", "ACTIVE_FLAG", "CHANGED_TS", "CONTENT_B64", "ERDAT", "CONTENT_AS_SENT"],
                [["M-01", "X", "20260301120000", content, "2026-03-01", content],
                 ["M-02", None, "0", None, "0000-00-00", None]]))["EV_ROWS_AFFECTED"], "2")

        self.assertEqual(self.page("SELECT active, changed, content FROM items ORDER BY matnr"),
                         [["true", "2026-03-01 12:00:00", "\\x00\\x01\\xFF"], ["false", "", ""]])
        self.assertEqual(self.page(f"SELECT {ACTIVE_OUT}, {CHANGED_OUT}, {CONTENT_OUT} "
                                   "FROM items ORDER BY matnr"),
                         [["X", "20260301120000", content], ["", "", ""]])
        self.assertEqual(self.rows(f"SELECT erdat AS as_is, {ERDAT_OUT}, "
                                   "CAST(content_as_sent AS VARCHAR) AS content_as_sent "
                                   "FROM items ORDER BY matnr"),
                         [{"as_is": "2026-03-01", "erdat": "20260301", "content_as_sent": content},
                          {"as_is": None, "erdat": None, "content_as_sent": ""}])

    def test_columns_of_the_duckdb_types_refuse_abap_forms_and_take_iso_timestamps(self):
        self.call("Z_DUCKDB_QUERY", IV_SQL="CREATE TABLE flags (active BOOLEAN); "
                                           "CREATE TABLE stamps (changed TIMESTAMP)")
        refused = [
            ("flags", {"IV_XDATA": asxml_document.document(["ACTIVE"], [["X"]])}),
            ("stamps", {"IV_XDATA": asxml_document.document(["CHANGED"], [["20260301120000"]])}),
            ("stamps", {"IV_DATA": '[{"changed":20260301120000}]'}),
        ]
        for target, imports in refused:
            with self.subTest(target=target, imports=imports):
                self.assertNotEqual(self.error("Z_DUCKDB_INGEST", IV_TARGET=target, **imports), "")
                self.assertEqual(self.rows(f"SELECT count(*) AS n FROM {target}"), [{"n": 0}])
        for iso in ("2026-03-01T12:00:00Z", "2026-03-01T12:00:00.0000000Z"):
            with self.subTest(iso=iso):
                self.assertShown(f"`{iso}`")
                self.call("Z_DUCKDB_INGEST", IV_TARGET="stamps", IV_DATA=f'[{{"changed":"{iso}"}}]',
                          IV_INIT_SQL="DELETE FROM stamps")
                self.assertEqual(self.rows("SELECT changed FROM stamps"),
                                 [{"changed": "2026-03-01 12:00:00"}])

    def test_a_page_is_rounded_up_to_whole_pieces_of_2048_rows(self):
        handle = self.call("Z_DUCKDB_OPEN", IV_SQL="SELECT * FROM range(10000)")["EV_HANDLE"]
        pages = [self.call("Z_DUCKDB_FETCH", IV_HANDLE=handle, IV_PAGE_ROWS="1000")["EV_FETCHED"]
                 for _ in range(2)]
        self.assertEqual(pages, ["2048", "2048"])
        self.call("Z_DUCKDB_CLOSE", IV_HANDLE=handle)


class GuideWaits(GuideCalls, unittest.TestCase):
    def test_a_plain_checkpoint_fails_at_once_while_another_call_writes(self):
        server = self.start_server(registrations=2)
        self.addCleanup(self.stop_server, server)
        self.call("Z_DUCKDB_QUERY", IV_SQL="CREATE TABLE t (i BIGINT)")
        with TemporaryDirectory() as scratch:
            # The writing call's INSERT reads its rows from a pipe: it runs until the pipe closes.
            pipe = os.path.join(scratch, "rows.csv")
            os.mkfifo(pipe)
            written = {}
            writer = threading.Thread(target=lambda: written.update(self.reply(
                "Z_DUCKDB_QUERY", IV_SQL=f"INSERT INTO t SELECT * FROM read_csv('{pipe}', "
                                         "columns = {'i': 'BIGINT'}, header = false, "
                                         "auto_detect = false)").exports))
            # Should the INSERT never open the pipe, a reader of the test's own ends the wait.
            no_reader = threading.Timer(
                CALL_TIMEOUT, lambda: os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)))
            writer.start()
            no_reader.start()
            try:
                with open(pipe, "w") as rows:  # returns once the INSERT reads the pipe
                    no_reader.cancel()
                    rows.write("1\n")
                    rows.flush()
                    # The INSERT's transaction becomes a writer as it starts to run; a checkpoint
                    # made before that succeeds.
                    deadline = time.monotonic() + CALL_TIMEOUT
                    checkpoint = ""
                    while not checkpoint and time.monotonic() < deadline:
                        checkpoint = self.error("Z_DUCKDB_QUERY", IV_SQL="CHECKPOINT")
            finally:
                no_reader.cancel()
                writer.join(CALL_TIMEOUT)
        self.assertEqual(checkpoint, CHECKPOINT_REFUSED)
        self.assertShown(CHECKPOINT_REFUSED)
        self.assertEqual(written.get("EV_ERROR"), "", written)
        self.assertEqual(self.rows("SELECT i FROM t"), [{"i": 1}])


class GuideRestarts(GuideCalls, unittest.TestCase):
    def test_a_cursor_does_not_survive_a_restart_and_its_handle_is_given_out_anew(self):
        with TemporaryDirectory() as scratch:
            args = ("--db", os.path.join(scratch, "guide.duckdb"))
            server = self.start_server(args)
            handle = self.call("Z_DUCKDB_OPEN", IV_SQL="SELECT * FROM range(10)")["EV_HANDLE"]
            self.stop_server(server)

            server = self.start_server(args)
            fetched = self.reply("Z_DUCKDB_FETCH", IV_HANDLE=handle).exports
            self.assertEqual(fetched["EV_ERROR"], "unknown cursor handle: " + handle)
            self.assertEqual(self.call("Z_DUCKDB_OPEN", IV_SQL="SELECT 42")["EV_HANDLE"], handle)
            self.stop_server(server)


if __name__ == "__main__":
    unittest.main()
