"""One driver thread of the soak: it owns a set of tables, calls every function module on them
in a random mix as an ABAP program would, and checks each answer against its models.

Each thread writes only its own tables, so its models are exact although the threads run side
by side; what the threads share is the server, its database and the cursor registry (the
cursor limit is accounted for across threads in soak_cursors.CursorBook)."""

import datetime
import json
import os
import random
import re
from decimal import Decimal

from asxml_document import FORMS, document, payload
from gateway_connection import CallFailed
from gateway_emulator import ProtocolViolation
from soak_cdc import CdcCalls
from soak_cursors import CursorCalls
from soak_tables import (BULK_DDL, BULK_DIGEST_SQL, CDC_DDL, CONVERSION, ITEM_COLUMNS, ITEM_DDL,
                         ITEM_QUERY_COLUMNS, ITEM_STAGING_DDL, QUERY_CAP, BulkTable, CdcTarget,
                         ItemRow, ItemsTable, Refused, item_xml_values, json_array, parse_rows,
                         random_choice_weighted, random_item, random_text, xml_stored)

# How DuckDB refuses to write a primary key again while a transaction that began before the
# key was deleted (or rewritten) is still open: an open cursor holds one.
STALE_KEY = re.compile(r'Duplicate key "[^"]*?([0-9-]+)"|write-write conflict on key: "([0-9-]+)"')
ITEM_KEYS = 4000
SNAPSHOT_KEYS = 2000
BULK_TRIM_ROWS = 60000
_LATIN1 = "".join(chr(c) for c in range(0x20, 0x7F)) + "äöüÄÖÜßéèàç§°"


def sql_literal(text):
    return "NULL" if text is None else "'" + text.replace("'", "''") + "'"


class CallBroken(Exception):
    """A call that got no answer of a function module at all (lost connection, time-out,
    protocol fault, an ABAP exception or system message in place of the exports)."""


class Worker(CursorCalls, CdcCalls):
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
            self.op_check: 2, self.op_query_duplicate_names: 1, self.op_cursor_statements: 1,
        }
        for name in soak.options.without:
            if not hasattr(self, f"op_{name}"):
                raise ValueError(f"no operation op_{name} to leave out")
            self.operations = {op: w for op, w in self.operations.items() if op.__name__ != f"op_{name}"}
        self.cdc_steps = {
            self.cdc_apply: 70, self.cdc_apply_empty: 5, self.cdc_replan: 5, self.cdc_disable: 4,
            self.cdc_seed: 4, self.cdc_provision: 3, self.cdc_apply_failing: 5, self.cdc_apply_elsewhere: 4,
            self.cdc_apply_unknown_op: 4}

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
