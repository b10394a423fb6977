#!/usr/bin/env python3
"""The main job without an SAP system: starts the gateway emulator on 127.0.0.1, runs the
server against it (in-memory database, no telemetry), makes the calls an ABAP program would
make and prints what comes back, then leaves the server serving until Ctrl-C (or SIGTERM), when
it stops the server (which deregisters at the emulator) and then the emulator.

    python3 scripts/main_job.py <path of kavo_nox_server> [more server flags...]
"""

import decimal
import json
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from asxml_page import read_page  # noqa: E402
from gateway_emulator import GatewayEmulator  # noqa: E402

REGISTRATIONS = "2"
START_TIMEOUT = 60.0
CALL_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
PAGE_ROWS = 4096


def say(text=""):
    print(text, flush=True)


def table(columns, rows, limit=10):
    """Rows (lists of texts) as an aligned text table, at most `limit` of them."""
    shown = [[("NULL" if v is None else str(v)) for v in row] for row in rows[:limit]]
    widths = [max([len(c)] + [len(r[i]) for r in shown]) for i, c in enumerate(columns)]
    lines = ["  " + " | ".join(c.ljust(w) for c, w in zip(columns, widths)),
             "  " + "-+-".join("-" * w for w in widths)]
    lines += ["  " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) for r in shown]
    if len(rows) > limit:
        lines.append(f"  ... {len(rows) - limit} more")
    return "\n".join(lines)


def call(gw, function, **imports):
    reply = gw.call(function, imports, timeout=CALL_TIMEOUT)
    if not reply.ok:
        raise RuntimeError(f"{function} failed: {reply.exception or reply.message}")
    error = reply.exports.get("EV_ERROR", "")
    if error:
        raise RuntimeError(f"{function} answered EV_ERROR: {error}")
    return reply.exports


def demo_calls(gw):
    say("\n== STFC_CONNECTION (REQUTEXT = 'Hello from ABAP')")
    answer = call(gw, "STFC_CONNECTION", REQUTEXT="Hello from ABAP")
    say(f"  ECHOTEXT = {answer['ECHOTEXT']!r}\n  RESPTEXT = {answer['RESPTEXT']!r}")

    orders = [{"order_id": 1, "customer": "ACME", "amount": 120.50, "day": "2026-08-01"},
              {"order_id": 2, "customer": "Globex", "amount": 80.00, "day": "2026-08-01"},
              {"order_id": 3, "customer": "ACME", "amount": 42.25, "day": "2026-08-02"},
              {"order_id": 4, "customer": "Initech", "amount": 310.00, "day": "2026-08-03"},
              {"order_id": 5, "customer": "Globex", "amount": 19.99, "day": "2026-08-03"}]
    say("\n== Z_DUCKDB_INGEST (5 JSON rows into demo_orders)")
    answer = call(gw, "Z_DUCKDB_INGEST", IV_TARGET="demo_orders", IV_DATA=json.dumps(orders),
                  IV_DDL="CREATE TABLE IF NOT EXISTS demo_orders(order_id INTEGER PRIMARY KEY, "
                         "customer VARCHAR, amount DECIMAL(10,2), day DATE)",
                  IV_MODE="UPSERT", IV_KEYS="order_id")
    say(f"  EV_ROWS_AFFECTED = {answer['EV_ROWS_AFFECTED']}")

    sql = ("SELECT customer, count(*) AS orders, sum(amount) AS total FROM demo_orders "
           "GROUP BY customer ORDER BY total DESC")
    say(f"\n== Z_DUCKDB_QUERY ({sql})")
    answer = call(gw, "Z_DUCKDB_QUERY", IV_SQL=sql)
    columns = [c["name"] for c in json.loads(answer["EV_COLUMNS"])]
    types = [c["type"] for c in json.loads(answer["EV_COLUMNS"])]
    rows = [[row[c] for c in columns]
            for row in json.loads(answer["EV_ROWS"], parse_float=decimal.Decimal)]
    say(f"  EV_COLUMNS: {', '.join(f'{c} {t}' for c, t in zip(columns, types))}")
    say(table(columns, rows))
    say(f"  EV_ROW_COUNT = {answer['EV_ROW_COUNT']}")

    sql = ("SELECT i AS id, 'item ' || i AS label, round(i * 1.5, 1) AS price, "
           "DATE '2026-01-01' + CAST(i % 365 AS INTEGER) AS day FROM range(10000) t(i)")
    say(f"\n== Z_DUCKDB_OPEN / FETCH / CLOSE ({sql}), {PAGE_ROWS} rows a page")
    opened = call(gw, "Z_DUCKDB_OPEN", IV_SQL=sql)
    handle = opened["EV_HANDLE"]
    say(f"  EV_HANDLE = {handle}; EV_COLUMNS: "
        + ", ".join(f"{c['name']} {c['type']}" for c in json.loads(opened["EV_COLUMNS"])))
    total, first = 0, None
    while True:
        page = call(gw, "Z_DUCKDB_FETCH", IV_HANDLE=handle, IV_PAGE_ROWS=str(PAGE_ROWS))
        page_columns, page_rows = read_page(page["EV_XDATA"])
        total += len(page_rows)
        say(f"  page: EV_FETCHED = {page['EV_FETCHED']}, EV_XDATA = {len(page['EV_XDATA'])} bytes "
            f"of asXML, EV_DONE = {page['EV_DONE']!r}")
        if first is None and page_rows:
            first = (page_columns, page_rows)
        if page["EV_DONE"] == "X":
            break
    if first is not None:
        say(f"  the first 3 of the {len(first[1])} rows of the first page, decoded:")
        say(table(first[0], first[1][:3]))
    call(gw, "Z_DUCKDB_CLOSE", IV_HANDLE=handle)
    say(f"  {total} rows in all; cursor closed")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary, server_args = argv[1], argv[2:]

    def on_terminate(signum, frame):
        raise KeyboardInterrupt

    # Installed explicitly: a job started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, on_terminate)
    signal.signal(signal.SIGTERM, on_terminate)
    with GatewayEmulator(strict=False) as gw:
        registrations = os.environ.get("KAVO_NOX_REG_COUNT") or REGISTRATIONS
        env = dict(os.environ, KAVO_NOX_GWHOST="127.0.0.1", KAVO_NOX_GWSERV=str(gw.port),
                   KAVO_NOX_REG_COUNT=registrations,
                   # The demo sends nothing anywhere, the banner's event included.
                   KAVO_NOX_NO_TELEMETRY="1", LUMETRA_DISABLE_TELEMETRY="1")
        say(f"gateway emulator listening on 127.0.0.1:{gw.port}; starting {binary}")
        server = subprocess.Popen([binary, "--db", ":memory:", "--no-telemetry", *server_args],
                                  env=env, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            wanted = max(1, int(registrations)) if registrations.isdigit() else 1
            while True:
                if server.poll() is not None:
                    say(f"the server ended with exit code {server.returncode} before registering")
                    return server.returncode or 1
                try:
                    gw.wait_registrations(wanted, 0.2)
                    break
                except TimeoutError:
                    if time.monotonic() > deadline:
                        raise
            demo_calls(gw)
            say(f"\nThe server keeps serving on the emulator at 127.0.0.1:{gw.port} "
                "(program ID from KAVO_NOX_PROGRAM_ID, default KAVO_NOX).")
            say("Press Ctrl-C to stop it.")
            while server.poll() is None:
                try:
                    server.wait(1.0)
                except subprocess.TimeoutExpired:
                    pass
            say(f"the server ended by itself with exit code {server.returncode}")
            return server.returncode
        except KeyboardInterrupt:
            say("\nstopping the server ...")
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            if server.poll() is None:
                server.send_signal(signal.SIGINT)
            try:
                code = server.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                server.kill()
                code = server.wait()
            say(f"server stopped (exit code {code}); "
                f"{gw.deregistrations_count} registration(s) ended at the emulator")
            return code
        except Exception:
            if server.poll() is None:
                server.send_signal(signal.SIGINT)
                try:
                    server.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    server.kill()
            raise


if __name__ == "__main__":
    sys.exit(main(sys.argv))
