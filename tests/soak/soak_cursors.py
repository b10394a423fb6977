"""Server-side cursors in the soak: the cursors a driver thread opens, the book of every cursor
open on the server (so that the 64-cursor limit can be checked exactly), and the calls that
open, read, park, resume and fill them, every page checked against the rows it must hold.
CursorCalls is a part of soak_worker.Worker and uses its calls and checks."""

import json
import re
import threading
import time

from asxml_page import PageError, read_page
from soak_tables import ITEM_CURSOR_COLUMNS, QUERY_CAP

CURSOR_LIMIT = 64
CURSOR_RESERVE = 4  # room left for the other threads' opens when one thread opens
CHUNK_ROWS = 2048  # a page holds whole data chunks, each of at most this many rows
DEFAULT_PAGE_ROWS = 8192
PARKED_PER_THREAD = 3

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


class RangeRows:
    """The page texts of the rows of range_cursor, made when a page asks for them."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, rows):
        return [[str(i), f"{i // 2}.{5 if i % 2 else 0}", repr(i / 4), f"r{i}", "" if i % 3 else str(i % 7)]
                for i in range(*rows.indices(self.n))]


class CursorCalls:
    """The cursor operations of a Worker."""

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

    def range_cursor(self, n, budget=True):
        """A cursor over n generated rows of several types."""
        columns = [{"name": "N", "type": "BIGINT"}, {"name": "HALF", "type": "DECIMAL(21,1)"},
                   {"name": "QUARTER", "type": "DOUBLE"}, {"name": "LABEL", "type": "VARCHAR"},
                   {"name": "COL", "type": "INTEGER"}]
        return self.open_cursor(f"SELECT i AS n, i * 0.5 AS half, i / 4 AS quarter, 'r' || i AS label, "
                                f"CASE WHEN i % 3 = 0 THEN CAST(i % 7 AS INTEGER) END AS \"__\" "
                                f"FROM range({n}) t(i) ORDER BY i", columns, RangeRows(n), budget)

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
        for _ in range(rounds):
            together.wait()
            cursors = [self.range_cursor(64 * CHUNK_ROWS, budget=False) for _ in range(2 * PARKED_PER_THREAD)]
            for cursor in cursors:
                self.fetch(cursor, pages=1, size=str(8 * CHUNK_ROWS))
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
