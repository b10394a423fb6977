"""What the soak expects of the server: a model of every table it writes, the rows and counts
each function module must answer, and the random data it sends. Pure Python, no I/O.

The models follow the server's documented behaviour: every ingest, merge and apply runs in one
transaction (a failure leaves the table as it was); JSON ingest inserts, or upserts by key in
row order; asXML ingest inserts, or merges on the keys with an optional operation column (d
deletes, i and u insert or update, anything else is left out); a snapshot merge makes the target
equal to the staging table; a CDC apply keeps the latest change per key."""

import datetime
import hashlib
import json
from decimal import Decimal

# -- values -------------------------------------------------------------------------------------

_TEXTS = ["", "a", "plain text", "O'Hara", 'say "hi"', "back\\slash", "tab\there",
          "line\nbreak", "Grüße aus Köln", "日本語テキスト", "emoji 😀 here", "ctl \x01\x1f end",
          "€ 100", "   blanks   ", "<tag>&amp;</tag>", "ünïcödé ßtraße"]
_DAY_ZERO = datetime.date(1970, 1, 1)
_DAYS = (datetime.date(2099, 12, 31) - _DAY_ZERO).days


QUERY_CAP = 10000  # rows of a Z_DUCKDB_QUERY answer while KAVO_NOX_QUERY_MAX_ROWS is unset


def random_text(rng):
    roll = rng.random()
    if roll < 0.7:
        return rng.choice(_TEXTS)
    if roll < 0.9:
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ÄÖÜäöü0123456789'\"\\")
                       for _ in range(rng.randint(1, 60)))
    # Long enough to be cut into several text chunks in a page.
    return rng.choice(_TEXTS[1:]) * rng.randint(50, 400)


def random_day(rng):
    return (_DAY_ZERO + datetime.timedelta(days=rng.randrange(_DAYS))).isoformat()


def random_price(rng):
    """A DECIMAL(12,2) value."""
    return Decimal(rng.randint(-9_999_999_99, 9_999_999_99)).scaleb(-2)


def price_text(price):
    """DuckDB's text of a DECIMAL with scale 2."""
    return None if price is None else f"{price:.2f}"


def json_text(value):
    """A JSON text of a str, int, Decimal, bool or None. Texts of odd length go as UTF-8, the
    others with every character beyond ASCII as a \\u escape, so that both reach the parser."""
    if value is None:
        return "null"
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=len(value) % 2 == 0)
    return json.dumps(value)


def json_array(columns, rows):
    """The IV_DATA text of rows (lists of values in column order)."""
    return "[" + ",".join("{" + ",".join(f"{json.dumps(c)}:{json_text(v)}" for c, v in zip(columns, row))
                              + "}" for row in rows) + "]"


def parse_rows(text):
    """EV_ROWS as Python values, decimals exact."""
    return json.loads(text, parse_float=Decimal)


# -- the items tables ---------------------------------------------------------------------------

ITEM_COLUMNS = ("id", "name", "qty", "price", "day")
ITEM_DDL = "(id INTEGER PRIMARY KEY, name VARCHAR, qty INTEGER, price DECIMAL(12,2), day DATE)"
ITEM_STAGING_DDL = "(id INTEGER, name VARCHAR, qty INTEGER, price DECIMAL(12,2), day DATE)"
ITEM_CURSOR_COLUMNS = [{"name": "ID", "type": "INTEGER"}, {"name": "NAME", "type": "VARCHAR"},
                       {"name": "QTY", "type": "INTEGER"}, {"name": "PRICE", "type": "DECIMAL(12,2)"},
                       {"name": "DAY", "type": "DATE"}]
ITEM_QUERY_COLUMNS = [{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "VARCHAR"},
                      {"name": "qty", "type": "INTEGER"}, {"name": "price", "type": "DECIMAL(12,2)"},
                      {"name": "day", "type": "DATE"}]


class Refused(Exception):
    """The model's verdict that the call must fail; the text is part of the server's error."""

    def __init__(self, marks):
        super().__init__(" or ".join(marks))
        self.marks = marks


CONSTRAINT = ["Constraint Error"]
CONVERSION = ["Conversion Error", "Could not convert"]


class ItemRow(tuple):
    """(name, qty, price, day): what one row of an items table holds besides its id."""

    def __new__(cls, name, qty, price, day):
        return super().__new__(cls, (name, qty, price, day))


def random_item(rng, nullable):
    """A row whose values an asXML document can carry too unless nullable."""
    def maybe(value):
        return None if nullable and rng.random() < 0.1 else value
    return ItemRow(maybe(random_text(rng)), maybe(rng.randint(-100000, 100000)),
                   maybe(random_price(rng)), maybe(random_day(rng)) if nullable or rng.random() < 0.8
                   else None)


def item_json(key, row):
    return {"id": key, "name": row[0], "qty": row[1], "price": row[2], "day": row[3]}


def item_page_row(key, row):
    """The row's texts in a cursor page ("" for NULL)."""
    name, qty, price, day = row
    return [str(key), name or "", "" if qty is None else str(qty), price_text(price) or "", day or ""]


def item_xml_values(key, row, rng):
    """The row's texts in an ingest document: a NULL date as one of the texts that mean NULL."""
    name, qty, price, day = row
    if day is None:
        day = rng.choice(["", "0000-00-00", "  ", "-", " - "])
    text = f"{price:.2f}"
    if rng.random() < 0.3 and "." in text:
        text = text.rstrip("0").rstrip(".")  # 12.5 or 12 for 12.50 or 12.00
    return [str(key), name, str(qty), text, day]


def xml_stored(row):
    """What the server stores for a row sent as a document: no text is the empty text."""
    name, qty, price, day = row
    return ItemRow(name or "", qty, price, day)


class ItemsTable:
    """A table of items keyed by id."""

    def __init__(self, name, keys):
        self.name = name
        self.rows = {}
        self.key_space = keys
        self.deleted = set()  # keys deleted at some time: their re-insert may meet an old snapshot

    def copy_rows(self):
        return dict(self.rows)

    def replace(self, rows):
        for key in set(self.rows) - set(rows):
            self.deleted.add(key)
        self.rows = rows

    def query_rows(self):
        return [item_json(k, self.rows[k]) for k in sorted(self.rows)]

    def page_rows(self):
        return [item_page_row(k, self.rows[k]) for k in sorted(self.rows)]

    def some_keys(self, rng, n, fresh_share=0.5):
        """Up to n distinct keys, about fresh_share of them not in the table (fewer when the key
        space is full)."""
        present = list(self.rows)
        keys = set()
        for attempt in range(20 * n + 100):
            if len(keys) >= n:
                break
            if present and rng.random() >= fresh_share:
                keys.add(rng.choice(present))
            else:
                key = rng.randint(1, self.key_space)
                if key not in self.rows or attempt > 10 * n:
                    keys.add(key)
        return list(keys)

    # The outcomes below return the new rows, or raise Refused when the call must fail.

    def json_ingest(self, rows, mode, keys):
        """rows: (key, ItemRow) in sent order."""
        result = self.copy_rows()
        if mode == "UPSERT" and keys:
            for key, row in rows:
                result[key] = row
            return result
        seen = set()
        for key, row in rows:
            if key in result or key in seen:
                raise Refused(CONSTRAINT)
            seen.add(key)
            result[key] = row
        return result

    def xml_ingest(self, rows, mode, keys, ops):
        """rows: (key, ItemRow as stored); ops: the operation texts or None."""
        result = self.copy_rows()
        has_op = mode == "MERGE" and ops is not None
        merge = mode in ("UPSERT", "MERGE") and keys
        seen = set()
        for i, (key, row) in enumerate(rows):
            op = ops[i].lower() if has_op else "i"
            if merge:
                if op == "d":
                    result.pop(key, None)
                elif op in ("i", "u"):
                    result[key] = row
            elif op in ("i", "u"):
                if key in result or key in seen:
                    raise Refused(CONSTRAINT)
                seen.add(key)
                result[key] = row
        return result

    def snapshot_counts(self, staged):
        """(ins, upd, del) of a snapshot merge of the staged rows (distinct keys)."""
        ins = sum(1 for k in staged if k not in self.rows)
        return ins, len(staged) - ins, sum(1 for k in self.rows if k not in staged)


# -- a bulk table, checked by count and digest ---------------------------------------------------

BULK_DDL = "(id BIGINT, name VARCHAR, qty INTEGER)"
BULK_DIGEST_SQL = ("SELECT count(*) AS n, md5(string_agg(id::VARCHAR || '|' || coalesce(name, '~') "
                   "|| '|' || coalesce(qty::VARCHAR, '~'), chr(10) ORDER BY id)) AS h FROM {table}")


class BulkTable:
    def __init__(self, name):
        self.name = name
        self.rows = {}
        self.next_key = 1

    def digest(self):
        if not self.rows:
            return {"n": 0, "h": None}
        text = "\n".join(f"{k}|{'~' if v[0] is None else v[0]}|{'~' if v[1] is None else v[1]}"
                         for k, v in sorted(self.rows.items()))
        return {"n": len(self.rows), "h": hashlib.md5(text.encode("utf-8")).hexdigest()}


# -- the CDC target -----------------------------------------------------------------------------

CDC_DDL = "(id INTEGER PRIMARY KEY, name VARCHAR, day DATE, amount DECIMAL(10,2))"
CDC_STAGING_COLUMNS = ("_seq", "_op", "id", "name", "day", "amount")
CDC_STAGING_DDL = '("_seq" BIGINT, "_op" VARCHAR, id VARCHAR, name VARCHAR, day VARCHAR, amount VARCHAR)'


class Change(tuple):
    """(seq, op, key, name, sap day text or None, amount text or None) of one staged change."""

    def __new__(cls, seq, op, key, name, day, amount):
        return super().__new__(cls, (seq, op, key, name, day, amount))


def sap_day(rng):
    """A date as SAP sends it (YYYYMMDD), the initial date 00000000, or None."""
    roll = rng.random()
    if roll < 0.1:
        return "00000000"
    if roll < 0.15:
        return None
    return random_day(rng).replace("-", "")


class CdcTarget:
    """A CDC target table and its registration."""

    def __init__(self, name, source):
        self.name = name
        self.source = source
        self.rows = {}  # key -> (name, day, amount)
        self.status = None  # None until provisioned
        self.position = 0
        self.mode = "DELETE_ONLY"
        self.next_seq = 1
        self.deleted = set()

    def query_rows(self):
        return [{"id": k, "name": v[0], "day": v[1], "amount": v[2]} for k, v in sorted(self.rows.items())]

    def apply(self, changes):
        """(ins, upd, del, new rows) of applying the changes; changes with an operation other
        than d, i or u are left out."""
        latest = {}
        for change in sorted(changes, key=lambda c: c[0]):
            latest[change[2]] = change
        rows = dict(self.rows)
        ins = upd = dele = 0
        for key, (seq, op, _, name, day, amount) in latest.items():
            op = (op or "").lower()
            if op == "d":
                if key in rows:
                    dele += 1
                    del rows[key]
            elif op in ("i", "u"):
                if key in rows:
                    upd += 1
                else:
                    ins += 1
                rows[key] = (name, day, None if amount is None else Decimal(amount).quantize(Decimal("0.01")))
        return ins, upd, dele, rows


def cdc_names(source):
    """The plan's log table and sequence names for a source table."""
    base = "".join(c if c.isascii() and c.isalnum() else "_" for c in source.upper())
    return f"ZCDC_{base}_LOG", f"ZCDC_{base}_SEQ"


def random_choice_weighted(rng, weights):
    """A key of weights chosen in proportion to its value."""
    total = sum(weights.values())
    pick = rng.random() * total
    for key, weight in weights.items():
        pick -= weight
        if pick < 0:
            return key
    return key

