"""One driver thread of the soak: it owns a set of tables, calls every function module on them
in a random mix as an ABAP program would, and checks each answer against its models.

Each thread writes only its own tables, so its models are exact although the threads run side
by side; what the threads share is the server, its database and the cursor registry (the
cursor limit is accounted for across threads in CursorBook)."""

import datetime
import json
import os
import random
import re
import threading
import time
from decimal import Decimal

from asxml_document import FORMS, document, payload
from asxml_page import PageError, read_page
from gateway_connection import CallFailed
from gateway_emulator import ProtocolViolation
from soak_tables import (BULK_DDL, BULK_DIGEST_SQL, CDC_DDL, CDC_STAGING_COLUMNS,
                         CDC_STAGING_DDL, CONVERSION, ITEM_COLUMNS, ITEM_CURSOR_COLUMNS, ITEM_DDL,
                         ITEM_QUERY_COLUMNS, ITEM_STAGING_DDL, BulkTable, CdcTarget, Change,
                         ItemRow, ItemsTable, Refused, cdc_names, item_xml_values, json_array,
                         parse_rows, random_choice_weighted, random_item, random_price,
                         random_text, sap_day, xml_stored)

CURSOR_LIMIT = 64
CURSOR_RESERVE = 4  # room left for the other threads' opens when one thread opens
CHUNK_ROWS = 2048  # a page holds whole data chunks, each of at most this many rows
DEFAULT_PAGE_ROWS = 8192
QUERY_CAP = 10000  # KAVO_NOX_QUERY_MAX_ROWS unset
PARKED_PER_THREAD = 3
# How DuckDB refuses to write a primary key again while a transaction that began before the
# key was deleted (or rewritten) is still open: an open cursor holds one.
STALE_KEY = re.compile(r'Duplicate key "[^"]*?([0-9-]+)"|write-write conflict on key: "([0-9-]+)"')
ITEM_KEYS = 4000
SNAPSHOT_KEYS = 2000
CDC_KEYS = 1500
BULK_TRIM_ROWS = 60000
_LATIN1 = "".join(chr(c) for c in range(0x20, 0x7F)) + "äöüÄÖÜßéèàç§°"


def sql_literal(text):
    return "NULL" if text is None else "'" + text.replace("'", "''") + "'"


class CallBroken(Exception):
    """A call that got no answer of a function module at all (lost connection, time-out,
    protocol fault, an ABAP exception or system message in place of the exports)."""


class Cursor:
    """A cursor this thread has opened: the rows it must deliver (texts as a page holds them),
    how many have been read, and the page size its first fetch fixed."""

    def __init__(self, handle, columns, rows):
        self.handle = handle
        self.columns = columns
        self.rows = rows
        self.read = 0
        self.page_rows = None


class CursorBook:
    """Every cursor open on the server, across threads, so that the 64-cursor limit can be
    checked exactly. Opens and closes run under `gate`. With the server closing idle cursors
    (idle_close seconds), a cursor left alone is open for sure until idle_close - margin, may be
    open until idle_close + margin, and is closed for sure after that."""

    def __init__(self, idle_close=None, margin=0.0):
        self.gate = threading.RLock()
        self.idle_close = idle_close
        self.margin = margin
        self._touched = {}
        self._lock = threading.Lock()

    def opened(self, handle):
        with self._lock:
            self._touched[handle] = time.monotonic()

    touched = opened

    def closed(self, handle):
        with self._lock:
            self._touched.pop(handle, None)

    def state(self, handle, now=None):
        """"open", "closed" or "either"."""
        now = time.monotonic() if now is None else now
        with self._lock:
            touched = self._touched.get(handle)
        if touched is None:
            return "closed"
        if self.idle_close is None or now - touched < self.idle_close - self.margin:
            return "open"
        if now - touched > self.idle_close + self.margin:
            self.closed(handle)
            return "closed"
        return "either"

    def counts(self):
        """(open for sure, perhaps open) right now."""
        now = time.monotonic()
        with self._lock:
            handles = list(self._touched)
        states = [self.state(h, now) for h in handles]
        return states.count("open"), states.count("either")


def effective_page_rows(text):
    """The page size the server takes from IV_PAGE_ROWS: the decimal number at its start (after
    white space), 8192 for an empty, unreadable or non-positive text."""
    found = re.match(r"[ \t\n\r\f\v]*([+-]?[0-9]+)", text)
    value = int(found.group(1)) if found else 0
    return value if value >= 1 else DEFAULT_PAGE_ROWS


class Worker:
    """The driver of one registration's share of the calls; the soak runs it on a thread."""

    def __init__(self, soak, index, seed):
        self.name = f"soak-w{index}"
        self.soak = soak
        self.index = index
        self.rng = random.Random(seed)
        self.prefix = f"soak_w{index}"
        self.items = ItemsTable(f"{self.prefix}_items", ITEM_KEYS)
        self.snap = ItemsTable(f"{self.prefix}_snap", SNAPSHOT_KEYS)
        self.bulk = BulkTable(f"{self.prefix}_bulk")
        self.cdc = CdcTarget(f"{self.prefix}_cdc", f"SAPSR3.ZSOAK{index}")
        self.parked = []
        self.operations = {
            self.op_ping: 6, self.op_query_table: 6, self.op_query_aggregate: 3,
            self.op_query_range: 4, self.op_query_error: 3, self.op_query_statements: 2,
            self.op_ingest_json: 9, self.op_ingest_document: 9, self.op_sql_write: 5, self.op_bulk: 3,
            self.op_snapshot: 4, self.op_cdc: 8, self.op_cursor_items: 4,
            self.op_cursor_range: 2, self.op_cursor_park: 4, self.op_cursor_resume: 4,
            self.op_check: 2,
        }
        self.cdc_steps = {
            self.cdc_apply: 70, self.cdc_apply_empty: 5, self.cdc_replan: 5, self.cdc_disable: 4,
            self.cdc_seed: 4, self.cdc_provision: 3, self.cdc_apply_failing: 5, self.cdc_apply_elsewhere: 4}
        options = soak.options
        if options.unique_duplicate_names:
            self.operations[self.op_query_duplicate_names] = 1
        if options.cursor_pages_last_statement:
            self.operations[self.op_cursor_statements] = 1
        if options.cdc_refuses_unknown_ops:
            self.cdc_steps[self.cdc_apply_unknown_op] = 4

    # -- running ----------------------------------------------------------------------------------
    def setup(self):
        """Creates the thread's tables and calls each kind of operation once."""
        self.query_ok(f"CREATE OR REPLACE TABLE {self.items.name} {ITEM_DDL};"
                      f"CREATE OR REPLACE TABLE {self.snap.name} {ITEM_DDL};"
                      f"CREATE OR REPLACE TABLE {self.bulk.name} {BULK_DDL};"
                      f"CREATE OR REPLACE TABLE {self.cdc.name} {CDC_DDL}", "create tables")
        for op in list(self.operations):
            self.guarded(op)

    def run(self):
        """The mixed calls, until the soak is over; between two operations the thread waits
        while the soak samples the server at rest."""
        while True:
            self.soak.pause.checkpoint()
            if self.soak.over():
                return
            if self.soak.fill_due(self.index):
                self.guarded(self.op_cursor_fill)
            self.guarded(random_choice_weighted(self.rng, self.operations))

    def finish(self):
        """Reads the parked cursors to their end but one, which stays open across the stop."""
        def all_but_one():
            while len(self.parked) > 1:
                cursor = self.parked.pop(0)
                if self.soak.cursors.state(cursor.handle) == "open":
                    self.fetch(cursor)
                    self.close_cursor(cursor)
            if not self.parked:
                self.op_cursor_park()
        self.guarded(all_but_one)

    def guarded(self, op):
        try:
            op()
        except CallBroken as exc:
            self.wrong(f"{getattr(op, '__name__', 'call')}: no answer", "an answer", str(exc))
            self.resync()

    # -- calls --------------------------------------------------------------------------------------
    def call(self, function, **imports):
        self.soak.counted(function)
        try:
            reply = self.soak.gw.call(function, imports, timeout=self.soak.call_timeout)
        except (CallFailed, TimeoutError, ProtocolViolation) as exc:
            raise CallBroken(f"{function}: {type(exc).__name__}: {exc}") from exc
        if not reply.ok:
            raise CallBroken(f"{function}: {reply.kind} exception={reply.exception} "
                             f"message={reply.message}")
        return reply.exports

    def wrong(self, what, expected, got):
        self.soak.wrong(f"w{self.index} {what}", expected, got)

    def check(self, ok, what, expected, got):
        if not ok:
            self.wrong(what, expected, got)
        return ok

    def check_ok(self, exports, what):
        return self.check(exports.get("EV_ERROR") == "", what, "no error", exports)

    def check_refused(self, exports, what, marks):
        error = exports.get("EV_ERROR", "")
        return self.check(error != "" and any(m in error for m in marks), what,
                          f"an error naming {' or '.join(marks)}", exports)

    def stale_key(self, exports, table, keys):
        """A write refused because one of its keys was deleted or rewritten earlier while a
        transaction that still sees the old row is open on another connection (a cursor open
        since then): DuckDB keeps such keys until that transaction ends, so the refusal is the
        right answer and the table stays as it was."""
        found = STALE_KEY.search(exports.get("EV_ERROR", ""))
        if found and int(found.group(1) or found.group(2)) in table.deleted.intersection(keys):
            self.soak.refused_stale_key()
            return True
        return False

    def query(self, sql):
        return self.call("Z_DUCKDB_QUERY", IV_SQL=sql)

    def query_ok(self, sql, what):
        exports = self.query(sql)
        self.check_ok(exports, what)
        return exports

    # -- models kept in step ------------------------------------------------------------------------
    def resync(self):
        """After a call whose outcome is unknown: the models take the tables as they are."""
        try:
            for table in (self.items, self.snap):
                exports = self.query(f"SELECT * FROM {table.name} ORDER BY id")
                if exports["EV_ERROR"] == "":
                    table.replace({r["id"]: ItemRow(r["name"], r["qty"], r["price"], r["day"])
                                   for r in parse_rows(exports["EV_ROWS"])})
            exports = self.query(f"SELECT * FROM {self.cdc.name} ORDER BY id")
            if exports["EV_ERROR"] == "":
                self.cdc.rows = {r["id"]: (r["name"], r["day"], r["amount"])
                                 for r in parse_rows(exports["EV_ROWS"])}
            exports = self.query(f"SELECT status, position FROM _kavo_nox_cdc WHERE target = "
                                 f"'{self.cdc.name}'")
            rows = parse_rows(exports["EV_ROWS"]) if exports["EV_ERROR"] == "" else []
            if rows:
                self.cdc.status, self.cdc.position = rows[0]["status"], rows[0]["position"]
            self.empty_bulk()
            for cursor in list(self.parked):
                self.close_cursor(cursor, check=False)
        except CallBroken as exc:
            self.wrong("resync: no answer", "an answer", str(exc))
        self.parked = []

    def empty_bulk(self):
        if self.check_ok(self.query(f"DELETE FROM {self.bulk.name}"), "bulk emptied"):
            self.bulk.rows = {}

    def check_items(self, table, what):
        """The whole table against its model; on a difference the model takes the table."""
        exports = self.query(f"SELECT * FROM {table.name} ORDER BY id")
        if not self.check_ok(exports, what):
            return
        got = parse_rows(exports["EV_ROWS"])
        expected = table.query_rows()
        self.check(json.loads(exports["EV_COLUMNS"]) == ITEM_QUERY_COLUMNS, f"{what}: columns",
                   ITEM_QUERY_COLUMNS, exports["EV_COLUMNS"])
        if got != expected:
            self.report_difference(what, expected, got)
            table.replace({r["id"]: ItemRow(r["name"], r["qty"], r["price"], r["day"]) for r in got})

    def report_difference(self, what, expected, got):
        have = {r["id"]: r for r in got}
        want = {r["id"]: r for r in expected}
        lost = [k for k in want if k not in have]
        extra = [k for k in have if k not in want]
        changed = [k for k in want if k in have and have[k] != want[k]]
        self.soak.lost(len(lost))
        self.wrong(what, f"{len(expected)} rows", f"{len(lost)} lost (ids {lost[:10]}), {len(extra)} "
                   f"unexpected (ids {extra[:10]}), {len(changed)} changed (e.g. "
                   f"{[(want[k], have[k]) for k in changed[:2]]})")

    # -- connection test and queries ----------------------------------------------------------------
    def op_ping(self):
        text = "".join(self.rng.choice(_LATIN1) for _ in range(self.rng.randint(0, 255))).rstrip(" ")
        exports = self.call("STFC_CONNECTION", REQUTEXT=text)
        self.check((exports["ECHOTEXT"], exports["RESPTEXT"]) == (text, "PONG from kavo-nox: " + text),
                   "STFC_CONNECTION", text, exports)

    def op_query_table(self):
        table = self.rng.choice([self.items, self.snap])
        if self.rng.random() < 0.5:
            self.check_items(table, f"query of {table.name}")
            return
        keys = table.some_keys(self.rng, self.rng.randint(1, 8), 0.3)
        exports = self.query(f"SELECT * FROM {table.name} WHERE id IN ({','.join(map(str, keys))}) "
                             f"ORDER BY id")
        expected = [r for r in table.query_rows() if r["id"] in keys]
        if self.check_ok(exports, "point query"):
            self.check(parse_rows(exports["EV_ROWS"]) == expected
                       and exports["EV_ROW_COUNT"] == str(len(expected)), "point query", expected,
                       exports)

    def op_query_aggregate(self):
        rows = self.items.rows
        exports = self.query(f"SELECT count(*) AS n, sum(qty) AS q, sum(price) AS p, min(id) AS lo, "
                             f"max(id) AS hi, count(day) AS d FROM {self.items.name}")
        qty = [v[1] for v in rows.values() if v[1] is not None]
        price = [v[2] for v in rows.values() if v[2] is not None]
        expected = [{"n": len(rows), "q": sum(qty) if qty else None, "p": sum(price) if price else None,
                     "lo": min(rows) if rows else None, "hi": max(rows) if rows else None,
                     "d": sum(1 for v in rows.values() if v[3] is not None)}]
        if self.check_ok(exports, "aggregate query"):
            self.check(parse_rows(exports["EV_ROWS"]) == expected, "aggregate query", expected,
                       exports["EV_ROWS"])

    def op_query_range(self, n=None):
        if n is None:
            n = self.rng.choice([self.rng.randint(0, 50), self.rng.randint(50, QUERY_CAP),
                                 self.rng.randint(QUERY_CAP, 4 * QUERY_CAP)])
        exports = self.query(f"SELECT i AS n, i * 0.5 AS half, i / 4 AS quarter, 'r' || i AS label, "
                             f"DATE '2000-01-01' + CAST(i % 20000 AS INTEGER) AS day "
                             f"FROM range({n}) t(i) ORDER BY i")
        if not self.check_ok(exports, "range query"):
            return
        start = datetime.date(2000, 1, 1)
        shipped = min(n, QUERY_CAP)
        expected = [{"n": i, "half": Decimal(i) / 2, "quarter": Decimal(repr(i / 4)), "label": f"r{i}",
                     "day": (start + datetime.timedelta(days=i % 20000)).isoformat()}
                    for i in range(shipped)]
        self.check(parse_rows(exports["EV_ROWS"]) == expected, f"range query of {n} rows",
                   f"{shipped} rows", exports["EV_ROWS"][:300])
        self.check(exports["EV_ROW_COUNT"] == str(n if n <= QUERY_CAP else QUERY_CAP + 1),
                   "range query row count", n, exports["EV_ROW_COUNT"])
        self.check([c["name"] for c in json.loads(exports["EV_COLUMNS"])] ==
                   ["n", "half", "quarter", "label", "day"], "range query columns", "5 columns",
                   exports["EV_COLUMNS"])

    def op_query_error(self):
        sql, marks = self.rng.choice([
            ("SELEC 1", ["Parser Error"]),
            (f"SELECT * FROM {self.prefix}_missing", ["Catalog Error"]),
            ("SELECT CAST(CASE WHEN i = 3000 THEN 'x' ELSE CAST(i AS VARCHAR) END AS INTEGER) AS v "
             "FROM range(5000) t(i)", CONVERSION),
            (f"SELECT 1 AS a; SELECT * FROM {self.prefix}_missing", ["Catalog Error"]),
        ])
        exports = self.query(sql)
        if self.check_refused(exports, "failing query", marks):
            self.check(exports["EV_COLUMNS"] == exports["EV_ROWS"] == exports["EV_ROW_COUNT"] == "",
                       "failing query exports", "empty", exports)

    def op_query_statements(self):
        k = self.rng.randint(1, 1000)
        for sql, expected in [
            (f"CREATE TEMP TABLE soak_temp AS SELECT {k} AS a; SELECT a * 2 AS b FROM soak_temp",
             [{"b": 2 * k}]),
            (f"SELECT 1 AS a; SELECT {k} AS b", [{"b": k}]),
        ]:
            exports = self.query(sql)
            if self.check_ok(exports, "statements"):
                self.check(parse_rows(exports["EV_ROWS"]) == expected, "statements: the last one's rows",
                           expected, exports["EV_ROWS"])

    def op_query_duplicate_names(self):
        exports = self.query("SELECT 1 AS a, 2 AS A, 3 AS b")
        if self.check_ok(exports, "duplicate names"):
            names = [c["name"] for c in json.loads(exports["EV_COLUMNS"])]
            rows = json.loads(exports["EV_ROWS"], object_pairs_hook=list)
            self.check(len({n.lower() for n in names}) == 3 and rows == [list(zip(names, [1, 2, 3]))],
                       "duplicate names made unique", "three names, values 1 2 3", exports)

    # -- writes ---------------------------------------------------------------------------------------
    def op_sql_write(self):
        """DELETE, UPDATE or INSERT through Z_DUCKDB_QUERY; deletes keep the table at about half
        its key space."""
        table = self.items
        rows = table.rows
        if rows and (len(rows) > table.key_space // 2 or self.rng.random() < 0.3):
            keys = self.rng.sample(list(rows), max(1, len(rows) // self.rng.choice([5, 10, 50])))
            sql = f"DELETE FROM {table.name} WHERE id IN ({','.join(map(str, keys))})"
            new = {k: v for k, v in rows.items() if k not in keys}
            keys = []
        elif rows and self.rng.random() < 0.5:
            keys = self.rng.sample(list(rows), min(len(rows), self.rng.randint(1, 20)))
            sql = (f"UPDATE {table.name} SET qty = qty + 1, name = 'sql ' || id "
                   f"WHERE id IN ({','.join(map(str, keys))})")
            new = dict(rows)
            for k in keys:
                name, qty, price, day = rows[k]
                new[k] = ItemRow(f"sql {k}", None if qty is None else qty + 1, price, day)
            keys = []
        else:
            keys = table.some_keys(self.rng, self.rng.randint(1, 5), 1.0)
            values = []
            new = dict(rows)
            for k in keys:
                row = random_item(self.rng, True)
                new[k] = row
                name, qty, price, day = row
                values.append(f"({k},{sql_literal(name)},{'NULL' if qty is None else qty},"
                              f"{'NULL' if price is None else price},"
                              f"{'NULL' if day is None else 'DATE ' + sql_literal(day)})")
            sql = f"INSERT INTO {table.name} VALUES {','.join(values)}"
        exports = self.query(sql)
        if exports["EV_ERROR"] and self.stale_key(exports, table, keys):
            return
        if self.check_ok(exports, f"SQL write {sql[:40]}"):
            self.check((exports["EV_COLUMNS"], exports["EV_ROWS"], exports["EV_ROW_COUNT"]) == ("[]", "[]", "0"),
                       "SQL write answers no rows", "[] [] 0", exports)
            table.replace(new)

    def ingest_mode(self):
        """(IV_MODE as sent, the mode the server takes from it)."""
        text = self.rng.choice(["", "insert", "INSERT", "upsert", "UPSERT", "Upsert", "merge", "MERGE",
                                " merge", "other"])
        mode = text.upper() if text.upper() in ("UPSERT", "MERGE") else "INSERT"
        return text, mode

    def key_text(self):
        return self.rng.choice(["id", "ID", " id ", "id,", " ,id, "])

    def row_count(self):
        return self.rng.choice([1, self.rng.randint(1, 20), self.rng.randint(1, 20),
                                self.rng.randint(20, 400)])

    def settle(self, exports, what, outcome, table, keys, rows_affected):
        """Checks the answer of a write whose outcome is a table's new rows or Refused; returns
        the new rows when the write took place, else None."""
        if exports["EV_ERROR"] and self.stale_key(exports, table, keys):
            return None
        if isinstance(outcome, Refused):
            self.check_refused(exports, what, outcome.marks)
            return None
        if self.check_ok(exports, what):
            if rows_affected is not None:
                self.check(exports["EV_ROWS_AFFECTED"] == str(rows_affected), f"{what}: rows affected",
                           rows_affected, exports["EV_ROWS_AFFECTED"])
            return outcome
        return None

    def parquet_out(self):
        if self.rng.random() < 0.03:
            return os.path.join(self.soak.scratch, f"{self.prefix}.parquet")
        return ""

    def op_ingest_json(self):
        table = self.items
        mode_text, mode = self.ingest_mode()
        keys_text = self.key_text() if self.rng.random() < 0.9 else ""
        upsert = mode == "UPSERT" and keys_text.strip(" ,")
        n = self.row_count()
        if upsert:
            pool = table.some_keys(self.rng, max(1, n // 2))
            keys = [self.rng.choice(pool) for _ in range(n)]
        else:
            keys = table.some_keys(self.rng, n, 1.0 if self.rng.random() < 0.8 else 0.9)
            n = len(keys)
        rows = [(k, random_item(self.rng, True)) for k in keys]
        columns = list(ITEM_COLUMNS)
        if self.rng.random() < 0.3:
            columns = [c.upper() for c in columns]
        values = [[k, *row] for k, row in rows]
        data = json_array(columns, values)
        try:
            outcome = table.json_ingest(rows, mode, upsert)
        except Refused as refused:
            outcome = refused
        fault = self.rng.random()
        if fault < 0.04:
            data = data[:self.rng.randint(0, len(data) - 1)]
            outcome = Refused(["JSON parse error at"])
        elif fault < 0.08:
            bad = self.rng.randrange(n)
            values[bad][4] = self.rng.choice(["2024-13-45", "not a date", "31.12.2024"])
            data = json_array(columns, values)
            outcome = Refused(CONVERSION + (outcome.marks if isinstance(outcome, Refused) else []))
        parquet = "" if isinstance(outcome, Refused) else self.parquet_out()
        init_sql = "CREATE TEMP TABLE soak_init AS SELECT 1 AS x" if self.rng.random() < 0.05 else ""
        exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=table.name, IV_MODE=mode_text, IV_KEYS=keys_text,
                            IV_DATA=data, IV_PARQUET_OUT=parquet, IV_INIT_SQL=init_sql)
        new = self.settle(exports, f"JSON ingest ({mode}, {n} rows)", outcome, table, keys, n)
        if new is not None:
            table.replace(new)
            if parquet:
                self.check(os.path.getsize(parquet) > 0, "parquet export", parquet, "no file")

    def document_payload(self, columns, rows):
        data = document(columns, rows, cut=self.cut if self.rng.random() < 0.2 else None)
        return payload(data, self.rng.choice(FORMS), self.rng.choice([1, 6, 9]))

    def cut(self, data):
        if len(data) < 2:
            return []
        return sorted(self.rng.sample(range(1, len(data)), min(len(data) - 1, self.rng.randint(1, 4))))

    def op_ingest_document(self):
        table = self.items
        mode_text, mode = self.ingest_mode()
        keys_text = self.key_text() if self.rng.random() < 0.9 else ""
        merge = mode in ("UPSERT", "MERGE") and keys_text.strip(" ,")
        with_op = mode == "MERGE" and self.rng.random() < 0.6
        op_text = self.rng.choice(["op", "OP", "Op"]) if with_op or self.rng.random() < 0.1 else ""
        keys = table.some_keys(self.rng, self.row_count(), 0.5 if merge or self.rng.random() < 0.2 else 1.0)
        n = len(keys)
        rows = [(k, xml_stored(random_item(self.rng, False))) for k in keys]
        ops = [self.rng.choice(["i", "I", "u", "U", "d", "D", "x", ""]) for _ in rows] if op_text else None
        columns = [c.upper() if self.rng.random() < 0.5 else c for c in ITEM_COLUMNS]
        texts = [item_xml_values(k, row, self.rng) for k, row in rows]
        if ops is not None:
            columns.append(op_text.upper())
            for text, op in zip(texts, ops):
                text.append(op)
        try:
            outcome = table.xml_ingest(rows, mode, merge, ops if mode == "MERGE" else None)
        except Refused as refused:
            outcome = refused
        fault = self.rng.random()
        blob = None
        # A value that does not convert fails the call; a row the operation column leaves out
        # is never converted.
        convertible = [i for i in range(n) if ops is None or mode != "MERGE" or merge
                       or ops[i].lower() in ("i", "u")]
        if fault < 0.03 and convertible:
            texts[self.rng.choice(convertible)][2] = self.rng.choice(["abc", "1.5x", "--1"])
            outcome = Refused(CONVERSION + (outcome.marks if isinstance(outcome, Refused) else []))
        elif fault < 0.05:
            good = self.document_payload(columns, texts)
            blob = good[:self.rng.randint(5, max(5, len(good) - 1))] if good[:4] == b"KAVZ" or good[:2] == b"\x1f\x8b" \
                else b"XBML" + good[4:]
            outcome = Refused(["payload inflate failed", "sXML:"])
        if blob is None:
            blob = self.document_payload(columns, texts)
        parquet = "" if isinstance(outcome, Refused) else self.parquet_out()
        exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=table.name, IV_MODE=mode_text, IV_KEYS=keys_text,
                            IV_OP_COL=op_text, IV_XDATA=blob, IV_PARQUET_OUT=parquet,
                            IV_DATA="[not read when a document is sent")
        new = self.settle(exports, f"document ingest ({mode}, op {op_text!r}, {n} rows)", outcome, table,
                          keys, n)
        if new is not None:
            table.replace(new)

    def op_bulk(self):
        """A large insert into the bulk table, checked by a digest of the whole table."""
        bulk = self.bulk
        as_document = self.rng.random() < 0.7
        n = self.rng.randint(1000, 20000 if as_document else 5000)
        keys = range(bulk.next_key, bulk.next_key + n)
        rows = {k: (random_text(self.rng) if self.rng.random() < 0.2 else f"bulk {k}", self.rng.randint(0, 10**6))
                for k in keys}
        bulk.next_key += n
        if as_document:
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=bulk.name, IV_XDATA=self.document_payload(
                ["ID", "NAME", "QTY"], [[str(k), v[0], str(v[1])] for k, v in rows.items()]))
            rows = {k: (v[0] or "", v[1]) for k, v in rows.items()}
        else:
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=bulk.name, IV_DATA=json_array(
                ["id", "name", "qty"], [[k, *v] for k, v in rows.items()]))
        if self.check_ok(exports, f"bulk ingest of {n} rows"):
            self.check(exports["EV_ROWS_AFFECTED"] == str(n), "bulk rows affected", n, exports)
            bulk.rows.update(rows)
        if len(bulk.rows) > BULK_TRIM_ROWS:
            cut = sorted(bulk.rows)[len(bulk.rows) // 2]
            if self.check_ok(self.query(f"DELETE FROM {bulk.name} WHERE id < {cut}"), "bulk trim"):
                bulk.rows = {k: v for k, v in bulk.rows.items() if k >= cut}
        if self.rng.random() < 0.3:
            self.check_bulk()

    def check_bulk(self):
        exports = self.query(BULK_DIGEST_SQL.format(table=self.bulk.name))
        if self.check_ok(exports, "bulk digest"):
            got = parse_rows(exports["EV_ROWS"])[0]
            expected = self.bulk.digest()
            if got != expected:
                self.soak.lost(max(0, expected["n"] - got["n"]))
                self.wrong(f"bulk table {self.bulk.name}", expected, got)
                self.empty_bulk()

    # -- snapshot merge -------------------------------------------------------------------------------
    def op_snapshot(self):
        table = self.snap
        staging = f"{table.name}_stage"
        staged = {}
        as_document = self.rng.random() < 0.5
        for key, row in table.rows.items():
            if self.rng.random() < 0.8:
                fresh = as_document or self.rng.random() < 0.3
                staged[key] = random_item(self.rng, not as_document) if fresh else row
        for key in table.some_keys(self.rng, self.rng.randint(0, 30), 1.0):
            staged.setdefault(key, random_item(self.rng, not as_document))
        if as_document:
            staged = {k: xml_stored(v) for k, v in staged.items()}
            texts = [item_xml_values(k, v, self.rng) for k, v in staged.items()]
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_XDATA=self.document_payload(
                [c.upper() for c in ITEM_COLUMNS], texts),
                IV_DDL=f"CREATE OR REPLACE TABLE {staging} {ITEM_STAGING_DDL}")
        else:
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_DATA=json_array(
                ITEM_COLUMNS, [[k, *v] for k, v in staged.items()]),
                IV_DDL=f"CREATE OR REPLACE TABLE {staging} {ITEM_STAGING_DDL}")
        if not self.check_ok(exports, "snapshot staging"):
            return
        self.check(exports["EV_ROWS_AFFECTED"] == str(len(staged)), "snapshot staging rows", len(staged),
                   exports["EV_ROWS_AFFECTED"])
        if self.rng.random() < 0.05:
            exports = self.call("Z_DUCKDB_SNAPSHOT_MERGE", IV_TARGET=table.name,
                                IV_STAGING=f"{table.name}_nostage", IV_KEYS="id")
            self.check_refused(exports, "snapshot merge of a missing staging table", ["Catalog Error"])
        ins, upd, dele = table.snapshot_counts(staged)
        exports = self.call("Z_DUCKDB_SNAPSHOT_MERGE", IV_TARGET=table.name, IV_STAGING=staging,
                            IV_KEYS=self.key_text())
        if exports["EV_ERROR"] and self.stale_key(exports, table, [k for k in staged if k not in table.rows]):
            self.query_ok(f"DROP TABLE {staging}", "drop refused snapshot staging")
            return
        if self.check_ok(exports, "snapshot merge"):
            self.check((exports["EV_INS"], exports["EV_UPD"], exports["EV_DEL"]) ==
                       (str(ins), str(upd), str(dele)), "snapshot merge counts", (ins, upd, dele), exports)
            table.replace(staged)
            if self.rng.random() < 0.2:
                left = self.query(f"SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = '{staging}'")
                self.check(left["EV_ROWS"] == '[{"n":0}]', "snapshot staging dropped", "gone", left)

    # -- change data capture ----------------------------------------------------------------------------
    def plan(self, action, **imports):
        return self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET=self.cdc.name, IV_ACTION=action, **imports)

    def check_plan(self, exports, what):
        """EV_PLAN of a successful call against the registration in the model."""
        cdc = self.cdc
        try:
            plan = json.loads(exports["EV_PLAN"])
        except ValueError:
            self.wrong(what, "a JSON plan", exports["EV_PLAN"])
            return
        log_table, seq_name = cdc_names(cdc.source)
        full = cdc.mode.upper() == "FULL_IUD"
        columns = '"ID" NVARCHAR(255),"NAME" NVARCHAR(255),"DAY" NVARCHAR(255),"AMOUNT" NVARCHAR(255),' \
            if full else '"ID" NVARCHAR(255),'
        expected = {"log_table": log_table, "seq_name": seq_name, "op_col": "_OP", "seq_col": "_SEQ",
                    "position": cdc.position, "key_cols": ["ID"]}
        self.check(list(plan) == ["log_table", "seq_name", "op_col", "seq_col", "position", "key_cols",
                                  "provision_ddl", "teardown_ddl", "read_sql", "read_from", "prune_sql"]
                   and {k: plan[k] for k in expected} == expected
                   and len(plan["provision_ddl"]) == len(plan["teardown_ddl"]) == (5 if full else 3)
                   and f'"{log_table}" ({columns}"_OP" NVARCHAR(1)' in plan["provision_ddl"][1]
                   and plan["read_sql"].endswith(f'"_SEQ" > {cdc.position} ORDER BY "_SEQ"')
                   and "%CONF%" in plan["prune_sql"], what, expected, exports["EV_PLAN"][:600])

    def op_cdc(self):
        cdc = self.cdc
        if cdc.status is None:
            return self.cdc_provision()
        if cdc.status == "PROVISIONED":
            return self.cdc_seed()
        random_choice_weighted(self.rng, self.cdc_steps)()

    def cdc_provision(self):
        cdc = self.cdc
        imports = {}
        if cdc.status is None or self.rng.random() < 0.5:
            imports = {"IV_SOURCE": cdc.source, "IV_KEYS": self.rng.choice(["ID", " ID ,"])}
        mode = self.rng.choice(["", "DELETE_ONLY", "full_iud", "FULL_IUD"])
        if mode:
            imports["IV_MODE"] = mode
        exports = self.plan(self.rng.choice(["", "provision", "PROVISION"]), **imports)
        if self.check_ok(exports, "CDC provision"):
            cdc.mode = mode or (cdc.mode if cdc.status is not None else "DELETE_ONLY")
            cdc.status, cdc.position = "PROVISIONED", 0
            self.check_plan(exports, "CDC provision")

    def cdc_seed(self):
        cdc = self.cdc
        exports = self.plan(self.rng.choice(["seed", "SEED"]))
        if cdc.status in ("PROVISIONED", "SEEDED"):
            if self.check_ok(exports, "CDC seed"):
                cdc.status = "SEEDED"
        else:
            self.check_refused(exports, "CDC seed of a target that is " + cdc.status,
                               [f"CDC: illegal transition {cdc.status} -> SEEDED for {cdc.name}"])
        self.check(exports["EV_PLAN"] == "", "CDC seed answers no plan", "", exports["EV_PLAN"])

    def cdc_replan(self):
        exports = self.plan(self.rng.choice(["PLAN", "status", "read"]))
        if self.check_ok(exports, "CDC plan"):
            self.check_plan(exports, "CDC plan")

    def cdc_disable(self):
        exports = self.plan("disable")
        if self.check_ok(exports, "CDC disable"):
            self.cdc.status = "DISABLED"
            self.check_plan(exports, "CDC disable")

    def cdc_batch(self, n):
        cdc = self.cdc
        changes = []
        present = list(cdc.rows)
        for _ in range(n):
            cdc.next_seq += self.rng.choice([1, 1, 1, 2, 17])
            key = self.rng.choice(present) if present and self.rng.random() < 0.6 else \
                self.rng.randint(1, CDC_KEYS)
            op = self.rng.choice(["i", "I", "u", "U", "d", "D"])
            amount = f"{random_price(self.rng) / 100:.2f}" if self.rng.random() < 0.9 else None
            name = random_text(self.rng) if self.rng.random() < 0.95 else None
            changes.append(Change(cdc.next_seq, op, key, name, sap_day(self.rng), amount))
        return changes

    def stage_changes(self, staging, changes):
        """Loads changes into the staging table as the ABAP side does, by an ingest."""
        as_document = changes and self.rng.random() < 0.5
        ddl = f"CREATE OR REPLACE TABLE {staging} {CDC_STAGING_DDL}"
        if as_document:
            texts = [[str(c[0]), c[1], str(c[2]), c[3], c[4], c[5]] for c in changes]
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_DDL=ddl, IV_XDATA=self.document_payload(
                [c.upper() for c in CDC_STAGING_COLUMNS], texts))
            # A document carries no NULL: such values arrive as the empty text.
            changes = [Change(c[0], c[1], c[2], c[3] or "", c[4] or "", c[5] or "") for c in changes]
        else:
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_DDL=ddl, IV_DATA=json_array(
                CDC_STAGING_COLUMNS, [[c[0], c[1], str(c[2]), c[3], c[4], c[5]] for c in changes]))
        ok = self.check_ok(exports, "CDC staging")
        ok = ok and self.check(exports["EV_ROWS_AFFECTED"] == str(len(changes)), "CDC staging rows",
                               len(changes), exports["EV_ROWS_AFFECTED"])
        return ok, changes

    def applied(self, changes):
        """The model's changes as the apply converts them: dates YYYYMMDD or NULL, amounts
        DECIMAL(10,2), an empty amount an error."""
        out = []
        for seq, op, key, name, day, amount in changes:
            try:
                iso = datetime.datetime.strptime(day, "%Y%m%d").date().isoformat() if day else None
            except ValueError:
                iso = None
            out.append(Change(seq, op, key, name, iso, amount))
        return out

    def cdc_apply(self, n=None, staging=None):
        cdc = self.cdc
        staging = staging or f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(1, 60) if n is None else n)
        ok, changes = self.stage_changes(staging, changes)
        if not ok:
            return
        changes = self.applied(changes)
        latest = {}
        for change in sorted(changes):
            latest[change[2]] = change
        failing = any(c[1].lower() in ("i", "u") and c[5] == "" for c in latest.values())
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging,
                            IV_KEYS=self.rng.choice(["id", "ID", " id"]))
        if exports["EV_ERROR"] and self.stale_key(exports, cdc, list(latest)):
            return
        if failing:
            self.check_refused(exports, "CDC apply of an empty amount", CONVERSION)
            return
        ins, upd, dele, rows = cdc.apply(changes)
        if not self.check_ok(exports, f"CDC apply of {len(changes)} changes"):
            return
        position = max((c[0] for c in changes), default=cdc.position)
        expected = {"EV_INS": str(ins), "EV_UPD": str(upd), "EV_DEL": str(dele), "EV_PRUNE": str(position),
                    "EV_APPLIED": "X" if changes else "", "EV_ERROR": ""}
        self.check(exports == expected, "CDC apply", expected, exports)
        cdc.deleted.update(k for k in latest if k in cdc.rows)  # deleted, or deleted and inserted anew
        cdc.rows = rows
        if changes:
            cdc.position, cdc.status = position, "ACTIVE"

    def cdc_apply_empty(self):
        self.cdc_apply(n=0)

    def cdc_apply_failing(self):
        """A batch whose latest change of a key has an amount that does not convert: nothing of
        it is applied and the staging table stays."""
        cdc = self.cdc
        staging = f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(1, 10))
        cdc.next_seq += 1
        changes.append(Change(cdc.next_seq, "u", changes[0][2], "bad", None, "12,50 EUR"))
        ok, _ = self.stage_changes(staging, changes)
        if not ok:
            return
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging, IV_KEYS="id")
        if not self.stale_key(exports, cdc, [c[2] for c in changes]):
            self.check_refused(exports, "CDC apply of an amount that does not convert", CONVERSION)
        left = self.query(f"SELECT count(*) AS n FROM {staging}")
        self.check(left["EV_ROWS"] == f'[{{"n":{len(changes)}}}]', "CDC staging kept after a failed apply",
                   len(changes), left)

    def cdc_apply_unknown_op(self):
        """A batch with a change whose operation is none of d, i and u: refused, naming that
        change's number; the position and the staging table stay."""
        cdc = self.cdc
        staging = f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(0, 8))
        cdc.next_seq += 1
        bad = Change(cdc.next_seq, self.rng.choice(["X", "", None]), self.rng.randint(1, CDC_KEYS), "x", None,
                     "1.00")
        changes.insert(self.rng.randint(0, len(changes)), bad)
        for later in changes[changes.index(bad) + 1:]:
            cdc.next_seq += 1
            changes[changes.index(later)] = Change(cdc.next_seq, *later[1:])
        ok, _ = self.stage_changes(staging, changes)
        if not ok:
            return
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging, IV_KEYS="id")
        if not self.check_refused(exports, "CDC apply of an unknown operation", [str(bad[0])]):
            self.resync()
            return
        left = self.query(f"SELECT count(*) AS n FROM {staging}")
        self.check(left["EV_ROWS"] == f'[{{"n":{len(changes)}}}]', "CDC staging kept after a refused apply",
                   len(changes), left)

    def cdc_apply_elsewhere(self):
        """Applies that must fail before anything changes: no registration, no staging table."""
        if self.rng.random() < 0.5:
            exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=f"{self.prefix}_unregistered",
                                IV_STAGING=f"{self.cdc.name}_stage", IV_KEYS="id")
            self.check_refused(exports, "CDC apply without registration",
                               [f"CDC: no registration for {self.prefix}_unregistered"])
        else:
            exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=self.cdc.name,
                                IV_STAGING=f"{self.prefix}_nostage", IV_KEYS="id")
            self.check_refused(exports, "CDC apply without staging table", ["CDC: staging read failed"])

    def check_cdc(self):
        cdc = self.cdc
        exports = self.query(f"SELECT * FROM {cdc.name} ORDER BY id")
        if self.check_ok(exports, "CDC target query"):
            got = parse_rows(exports["EV_ROWS"])
            expected = cdc.query_rows()
            if got != expected:
                self.report_difference(f"CDC target {cdc.name}", expected, got)
                cdc.rows = {r["id"]: (r["name"], r["day"], r["amount"]) for r in got}
        if cdc.status is not None:
            exports = self.query(f"SELECT status, position FROM _kavo_nox_cdc WHERE target = '{cdc.name}'")
            expected = [{"status": cdc.status, "position": cdc.position}]
            if self.check_ok(exports, "CDC registration") and not self.check(
                    parse_rows(exports["EV_ROWS"]) == expected, "CDC registration", expected, exports["EV_ROWS"]):
                self.resync()

    # -- cursors --------------------------------------------------------------------------------------
    def open_cursor(self, sql, columns, rows, budget=True):
        """Opens a cursor (None when the thread's share of the limit is used up)."""
        book = self.soak.cursors
        with book.gate:
            if budget:
                sure, perhaps = book.counts()
                if sure + perhaps >= CURSOR_LIMIT - CURSOR_RESERVE:
                    return None
            exports = self.call("Z_DUCKDB_OPEN", IV_SQL=sql)
            if not self.check_ok(exports, "cursor open"):
                return None
            book.opened(exports["EV_HANDLE"])
        self.check(exports["EV_HANDLE"].startswith("cur_") and json.loads(exports["EV_COLUMNS"]) == columns,
                   "cursor open", columns, exports)
        return Cursor(exports["EV_HANDLE"], [c["name"] for c in columns], rows)

    def close_cursor(self, cursor, check=True):
        book = self.soak.cursors
        with book.gate:
            exports = self.call("Z_DUCKDB_CLOSE", IV_HANDLE=cursor.handle)
            book.closed(cursor.handle)
        if cursor in self.parked:
            self.parked.remove(cursor)
        if check:
            self.check_ok(exports, "cursor close")
            if self.rng.random() < 0.2:
                again = self.call("Z_DUCKDB_CLOSE", IV_HANDLE=cursor.handle)
                self.check_ok(again, "second close of a cursor")
                fetched = self.call("Z_DUCKDB_FETCH", IV_HANDLE=cursor.handle)
                self.check_refused(fetched, "fetch after close", [f"unknown cursor handle: {cursor.handle}"])

    def page_size_text(self):
        n = self.rng.choice([1, 7, 100, 999, 2048, 2500, 5000, 20000])
        return self.rng.choice([str(n), str(n), f"  {n}", f"{n}rows", "", "0", "-3", "many"])

    def fetch(self, cursor, pages=None, size=None):
        """Fetches pages (all when pages is None; IV_PAGE_ROWS `size`, or a random one) and
        checks them; True when the cursor is done, False when it stopped early or a page was
        wrong."""
        book = self.soak.cursors
        while pages is None or pages > 0:
            if pages is not None:
                pages -= 1
            size = size or self.page_size_text()
            exports = self.call("Z_DUCKDB_FETCH", IV_HANDLE=cursor.handle, IV_PAGE_ROWS=size)
            book.touched(cursor.handle)
            if not self.check_ok(exports, "cursor fetch"):
                return False
            if cursor.page_rows is None:
                cursor.page_rows = effective_page_rows(size)
            try:
                columns, rows = read_page(exports["EV_XDATA"])
            except (PageError, IndexError, UnicodeDecodeError) as exc:
                self.wrong("cursor page", "a page document", f"{exc}: {exports['EV_XDATA'][:100]!r}")
                return False
            done = exports["EV_DONE"] == "X"
            fetched = len(rows)
            size_ok = (cursor.page_rows <= fetched < cursor.page_rows + CHUNK_ROWS) if not done else \
                (fetched < cursor.page_rows)
            want = cursor.rows[cursor.read:cursor.read + fetched]
            if not (self.check(exports["EV_FETCHED"] == str(fetched) and size_ok, "cursor page size",
                               f"page of {cursor.page_rows} rows", f"{exports['EV_FETCHED']} rows, "
                               f"{fetched} in the page, done={done}")
                    and self.check(rows == want and (not rows or columns == cursor.columns), "cursor page rows",
                                   want[:3], rows[:3])):
                return False
            cursor.read += fetched
            if done:
                return self.check(cursor.read == len(cursor.rows), "cursor done", len(cursor.rows), cursor.read)
            if cursor.read > len(cursor.rows) or (fetched == 0):
                self.wrong("cursor end", f"done after {len(cursor.rows)} rows", f"{cursor.read} rows, not done")
                return False
        return False

    def items_cursor(self):
        table = self.rng.choice([self.items, self.snap])
        return self.open_cursor(f"SELECT * FROM {table.name} ORDER BY id", ITEM_CURSOR_COLUMNS, table.page_rows())

    def op_cursor_items(self):
        cursor = self.items_cursor()
        if cursor is not None:
            self.fetch(cursor)
            self.close_cursor(cursor)

    def range_cursor(self, n, rows=None, budget=True):
        """A cursor over n generated rows of several types (rows: their texts, if at hand)."""
        columns = [{"name": "N", "type": "BIGINT"}, {"name": "HALF", "type": "DECIMAL(21,1)"},
                   {"name": "QUARTER", "type": "DOUBLE"}, {"name": "LABEL", "type": "VARCHAR"},
                   {"name": "COL", "type": "INTEGER"}]
        if rows is None:
            rows = [[str(i), f"{i // 2}.{5 if i % 2 else 0}", repr(i / 4), f"r{i}", "" if i % 3 else str(i % 7)]
                    for i in range(n)]
        return self.open_cursor(f"SELECT i AS n, i * 0.5 AS half, i / 4 AS quarter, 'r' || i AS label, "
                                f"CASE WHEN i % 3 = 0 THEN CAST(i % 7 AS INTEGER) END AS \"__\" "
                                f"FROM range({n}) t(i) ORDER BY i", columns, rows, budget)

    def op_cursor_range(self):
        cursor = self.range_cursor(self.rng.randint(1, 25000))
        if cursor is not None:
            self.fetch(cursor)
            self.close_cursor(cursor)

    def prime(self, together, rounds=3):
        """Runs the operations that use the server's thread pools at the same moments as the
        other threads (`together`, a barrier), so that the pools, which grow with the work that
        runs at once and keep their threads, reach the size the run needs before it is
        measured: every thread's cursors reading ahead at once, and large answers."""
        n = 8 * CHUNK_ROWS
        rows = None
        for _ in range(rounds):
            together.wait()
            cursors = [self.range_cursor(n, rows, budget=False) for _ in range(PARKED_PER_THREAD + 1)]
            rows = cursors[0].rows
            for cursor in cursors:
                self.fetch(cursor, pages=1, size=str(2 * CHUNK_ROWS))
            together.wait()
            for cursor in cursors:
                self.close_cursor(cursor)
            self.op_query_range(QUERY_CAP * 2)

    def op_cursor_statements(self):
        """A cursor over several statements pages the last one's result."""
        k = self.rng.randint(1, 10 ** 6)
        cursor = self.open_cursor(f"SELECT 1 AS a; SELECT {k} AS b, 'x' AS c",
                                  [{"name": "B", "type": "INTEGER"}, {"name": "C", "type": "VARCHAR"}],
                                  [[str(k), "x"]])
        if cursor is not None:
            self.fetch(cursor)
            self.close_cursor(cursor)

    def op_cursor_park(self):
        """Opens a cursor, reads one page and leaves it; it is resumed later or abandoned."""
        book = self.soak.cursors
        if len(self.parked) >= PARKED_PER_THREAD:
            oldest = self.parked.pop(0)
            if book.idle_close is None:
                self.close_cursor(oldest)  # an abandoned cursor the server keeps: closed late
        cursor = self.items_cursor()
        if cursor is not None:
            if self.fetch(cursor, pages=1):
                self.close_cursor(cursor)
            else:
                self.parked.append(cursor)

    def op_cursor_resume(self):
        if not self.parked:
            return self.op_cursor_park()
        cursor = self.parked.pop(self.rng.randrange(len(self.parked)))
        state = self.soak.cursors.state(cursor.handle)
        if state == "either":
            self.parked.append(cursor)  # left for the server's idle close
            return
        if state == "closed":
            exports = self.call("Z_DUCKDB_FETCH", IV_HANDLE=cursor.handle)
            self.check_refused(exports, "fetch of a cursor closed for being idle",
                               [f"unknown cursor handle: {cursor.handle}"])
            return
        self.fetch(cursor)
        self.close_cursor(cursor)

    def op_cursor_fill(self):
        """Opens cursors up to the limit: the open after the 64th must be refused; then closes
        them again."""
        book = self.soak.cursors
        with book.gate:
            sure, perhaps = book.counts()
            opened = []
            exports = {}
            for i in range(CURSOR_LIMIT + 1):
                exports = self.call("Z_DUCKDB_OPEN", IV_SQL=f"SELECT i FROM range({i + 1}) t(i) ORDER BY i")
                if exports["EV_ERROR"]:
                    break
                book.opened(exports["EV_HANDLE"])
                opened.append(Cursor(exports["EV_HANDLE"], ["I"], [[str(k)] for k in range(i + 1)]))
            k = len(opened)
            if self.check_refused(exports, "open beyond the cursor limit", ["too many open cursors"]):
                self.check(sure + k <= CURSOR_LIMIT <= sure + perhaps + k, "cursor limit",
                           f"{CURSOR_LIMIT - sure - perhaps}..{CURSOR_LIMIT - sure} opens",
                           f"{k} opens before the refusal")
            for cursor in opened:
                if self.rng.random() < 0.2:
                    self.fetch(cursor)
                self.close_cursor(cursor, check=self.rng.random() < 0.3)

    # -- checks -----------------------------------------------------------------------------------------
    def op_check(self):
        step = self.rng.choice([lambda: self.check_items(self.items, f"table {self.items.name}"),
                                lambda: self.check_items(self.snap, f"table {self.snap.name}"),
                                self.check_bulk, self.check_cdc])
        step()

    def check_all(self):
        """Every table of the thread against its model."""
        try:
            self.check_items(self.items, f"table {self.items.name}")
            self.check_items(self.snap, f"table {self.snap.name}")
            self.check_bulk()
            self.check_cdc()
        except CallBroken as exc:
            self.wrong("table check: no answer", "an answer", str(exc))
