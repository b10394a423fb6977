"""The soak: the real server on a database file, driven through the gateway emulator by one
thread per registration for a given time with a random mix of every function module, each
answer checked against the driver's models of its tables. The server's RSS, open fds and
threads are sampled from /proc. At the end the server is stopped with SIGTERM, started again
on the same file, and every table is checked once more.

It prints one summary line last and exits 1 on any wrong answer, lost row, fd or thread growth,
a server exit code other than 0, or a protocol fault; RSS growth fails it only when
--max-rss-growth is given. Everything stays on 127.0.0.1; telemetry is off.

Run it through scripts/soak.sh, which sets KAVO_SOURCE_DIR and KAVO_BUILD_DIR."""

import argparse
import collections
import json
import os
import random
import re
import shutil
import statistics
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.environ["KAVO_SOURCE_DIR"], "tests", "e2e"))

from e2e_support import BUILD_DIR, GatewayEmulator, Server, gateway_environment  # noqa: E402
from soak_cursors import CursorBook  # noqa: E402
from soak_worker import Worker  # noqa: E402

START_TIMEOUT = 120.0  # generous: under AddressSanitizer on a loaded machine start-up is slow
STOP_TIMEOUT = 120.0
SETTLE = 0.3  # seconds between the last call and a sample: threads of finished calls end
FILL_INTERVAL = 300.0  # seconds between two fills of the cursor registry in a long run
MAX_SHOWN = 30  # wrong answers printed in full; all of them go to the report file
# RSS growth is also taken from minute 5 on, when the caches and the database have filled: the
# median of the samples of minutes 5 to 6 against the last quarter's. --max-rss-growth checks
# that figure when the run is long enough (the window ends before the last quarter starts), the
# growth between the first and last quarter otherwise.
SETTLED_FROM = 300.0
SETTLED_WINDOW = 60.0
SETTLED_MIN_DURATION = 600.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--duration", type=float, default=60.0, help="seconds of mixed calls (default 60)")
    p.add_argument("--warm-up", type=float, default=None, metavar="SECONDS",
                   help="seconds of mixed calls before the timed run (default a tenth of the "
                   "duration, 10 to 120)")
    p.add_argument("--registrations", type=int, default=5)
    p.add_argument("--seed", type=int, default=None, help="random seed (default: a new one, printed)")
    p.add_argument("--sample-interval", type=float, default=10.0, help="seconds between /proc samples")
    p.add_argument("--call-timeout", type=float, default=300.0, help="seconds one call may take")
    p.add_argument("--out", default=None, help="folder for the database, logs and the report "
                   "(default <build>/soak)")
    p.add_argument("--max-rss-growth", type=float, default=None, metavar="PERCENT",
                   help="fail when RSS grows more than this: from minute 5 on in a run of at least "
                   "10 minutes, else between the first and last quarter")
    p.add_argument("--server-env", action="append", default=[], metavar="NAME=VALUE",
                   help="an extra variable for the server (repeatable)")
    p.add_argument("--cursor-idle-close", type=int, default=None, metavar="SECONDS",
                   help="the server closes cursors idle this long (KAVO_NOX_CURSOR_IDLE_SECONDS, set "
                   "for it): abandoned cursors are left to it and must be gone afterwards")
    p.add_argument("--without", action="append", default=[], metavar="OPERATION",
                   help="leave an operation out of the mix (repeatable; an op_ method of the worker "
                   "without its prefix, for example cdc, bulk, snapshot, sql_write, ingest_json)")
    p.add_argument("--cursor-idle-margin", type=float, default=15.0, metavar="SECONDS",
                   help="how late the idle close may come (default 15)")
    options = p.parse_args(argv)
    if options.warm_up is None:
        options.warm_up = min(120.0, max(10.0, options.duration / 10))
    return options


class Pause:
    """Lets the soak hold the worker threads between two operations, so that the server is
    sampled at rest: with no call running, its threads and fds are those it keeps."""

    def __init__(self):
        self._cond = threading.Condition()
        self._requested = False
        self._waiting = 0
        self._running = 0

    def enter(self):
        with self._cond:
            self._running += 1

    def leave(self):
        with self._cond:
            self._running -= 1
            self._cond.notify_all()

    def checkpoint(self):
        with self._cond:
            if not self._requested:
                return
            self._waiting += 1
            self._cond.notify_all()
            self._cond.wait_for(lambda: not self._requested)
            self._waiting -= 1

    def hold(self, timeout):
        """Asks the threads to stop at their next checkpoint; True once all have."""
        with self._cond:
            self._requested = True
            return self._cond.wait_for(lambda: self._waiting >= self._running, timeout)

    def release(self):
        with self._cond:
            self._requested = False
            self._cond.notify_all()


class Samples:
    """RSS, open fds and threads of a process, read from /proc. The fds counted leave out those
    on the database's own files (`database` and the files named after it): DuckDB closes its
    write-ahead log at a checkpoint and opens it again at the next write, so their number goes
    up and down at rest without a leak. The report lists every fd by its target."""

    def __init__(self, database):
        self.database = database
        # (seconds since start, RSS bytes, fds, threads, the rest: what the report shows besides)
        self.rows = []

    def take(self, pid, t, *besides):
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            rss = int(fields["VmRSS"].split()[0]) * 1024
            threads = int(fields["Threads"])
            fds = 0
            targets = collections.Counter()
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                own = target.startswith(self.database)
                fds += not own
                targets[target if own else re.sub(r"[0-9]+", "N", target)] += 1
        except (OSError, KeyError, ValueError):
            return
        self.rows.append((round(t, 1), rss, fds, threads, malloc_rss(pid), *besides, dict(targets)))

    def quarters(self, duration, column):
        """The values of the first and of the last quarter of the run."""
        first = [r[column] for r in self.rows if r[0] <= duration / 4]
        last = [r[column] for r in self.rows if r[0] >= 3 * duration / 4]
        if not self.rows:
            return [0], [0]
        return first or [self.rows[0][column]], last or [self.rows[-1][column]]

    def growth(self, duration, column):
        """For fds and threads: how far the last quarter's lowest value lies above the first
        quarter's highest (a leak raises every later value; a passing peak does not count)."""
        first, last = self.quarters(duration, column)
        return min(last) - max(first), f"{min(first)}-{max(first)} -> {min(last)}-{max(last)}"

    def medians(self, duration, column):
        """The medians of the first and of the last quarter, in MiB (None where not numbers)."""
        def median(values):
            numbers = [v for v in values if isinstance(v, int)]
            return statistics.median(numbers) / 2 ** 20 if numbers else None
        first, last = self.quarters(duration, column)
        return median(first), median(last)

    def rss_growth(self, duration):
        before, after = self.medians(duration, 1)
        return (after / before - 1) * 100 if before else 0.0, before, after

    def settled_rss_growth(self, duration):
        """RSS growth from minute 5 on: the median of minutes 5 to 6 against the last quarter's
        (percent, both medians in MiB), or None when the run is too short to tell it apart."""
        window = [r[1] for r in self.rows if SETTLED_FROM <= r[0] < SETTLED_FROM + SETTLED_WINDOW]
        if duration < SETTLED_MIN_DURATION or not window:
            return None
        before = statistics.median(window) / 2 ** 20
        after = self.medians(duration, 1)[1]
        return (after / before - 1) * 100, before, after


GLIBC_HEAP = 64 << 20  # the size and alignment of a glibc malloc heap beside the main one


def malloc_rss(pid):
    """The resident bytes of glibc malloc's heaps: the main heap and the 64 MiB-aligned heaps of
    its other arenas (readable and writable from their start, the rest reserved). They hold what
    C++ new gives: the server's own objects and much of DuckDB's. The rest of the anonymous
    memory is mostly jemalloc's, from which DuckDB takes its buffers and vectors. None when
    /proc cannot be read."""
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            text = smaps.read()
    except OSError:
        return None
    maps = []  # [start, end, permissions, name, resident kB]
    for line in text.splitlines():
        head = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)", line)
        if head:
            maps.append([int(head[1], 16), int(head[2], 16), head[3], head[4].strip(), 0])
        elif line.startswith("Rss:") and maps:
            maps[-1][4] = int(line.split()[1])
    total = 0
    for i, (start, end, permissions, name, resident) in enumerate(maps):
        reserved = maps[i + 1] if i + 1 < len(maps) else None
        arena = (not name and permissions == "rw-p" and start % GLIBC_HEAP == 0 and
                 (end - start == GLIBC_HEAP or (reserved is not None and reserved[2] == "---p" and
                                                reserved[0] == end and reserved[1] - start == GLIBC_HEAP)))
        if name == "[heap]" or arena:
            total += resident * 1024
    return total


class Soak:
    def __init__(self, options):
        self.options = options
        self.out = options.out or os.path.join(BUILD_DIR, "soak")
        self.scratch = os.path.join(self.out, "scratch")
        self.database = os.path.join(self.out, "soak.duckdb")
        self.call_timeout = options.call_timeout
        self.cursors = CursorBook(options.cursor_idle_close, options.cursor_idle_margin)
        self.samples = Samples(self.database)
        self._lock = threading.Lock()
        self.calls = 0
        self.calls_by_function = {}
        self.wrong_answers = []
        self.lost_rows = 0
        self.stale_keys = 0
        self.problems = []  # failures of the run that are not answers
        self.timed = False
        self.start = None
        self.deadline = None
        self.aborted = threading.Event()
        self.finished = threading.Event()
        self.pause = Pause()
        self._fills = []
        self.gw = None
        self.server = None
        self.workers = []
        self.barriers = []
        self.table_storage = []

    # -- shared by the worker threads ----------------------------------------------------------------
    def counted(self, function):
        with self._lock:
            if self.timed:
                self.calls += 1
            self.calls_by_function[function] = self.calls_by_function.get(function, 0) + 1

    def wrong(self, what, expected, got):
        text = f"{what}: expected {str(expected)[:400]}; got {str(got)[:600]}"
        with self._lock:
            self.wrong_answers.append(text)
            shown = len(self.wrong_answers) <= MAX_SHOWN
        if shown:
            print(f"WRONG {text}", file=sys.stderr, flush=True)

    def lost(self, n):
        with self._lock:
            self.lost_rows += n

    def refused_stale_key(self):
        with self._lock:
            self.stale_keys += 1

    def over(self):
        return self.aborted.is_set() or self.finished.is_set()

    def fill_due(self, index):
        """True once for worker 0 at each time the cursor registry is to be filled to its limit:
        twice in a short run, every five minutes in a long one."""
        if index != 0 or self.start is None:
            return False
        with self._lock:
            if self._fills and time.monotonic() >= self._fills[0]:
                self._fills.pop(0)
                return True
        return False

    # -- the run --------------------------------------------------------------------------------------
    def start_server(self):
        variables = dict(item.split("=", 1) for item in self.options.server_env)
        if self.options.cursor_idle_close is not None:
            variables.setdefault("KAVO_NOX_CURSOR_IDLE_SECONDS", str(self.options.cursor_idle_close))
        env = gateway_environment(self.gw, self.options.registrations, KAVO_NOX_LOG_FORMAT="json",
                                  KAVO_NOX_LOG_LEVEL="warn", **variables)
        server = Server(["--db", self.database], env=env)
        try:
            self.gw.wait_active(self.options.registrations, START_TIMEOUT)
        except TimeoutError as exc:
            server.kill()
            raise RuntimeError(f"the server did not register: {exc}\n{server.stderr}")
        return server

    def stop_server(self, server, name):
        """SIGTERM; returns the seconds until the process ended."""
        began = time.monotonic()
        try:
            code = server.terminate(timeout=STOP_TIMEOUT)
        except AssertionError as exc:
            self.problems.append(f"{name}: {str(exc)[:300]}")
            server.kill()
            return None
        finally:
            with open(os.path.join(self.out, f"{name}.log"), "w") as log:
                log.write(server.stderr + "\n")
        if code != 0:
            self.problems.append(f"{name}: exit code {code} (log in {self.out}/{name}.log)")
        return time.monotonic() - began

    def rest_and_sample(self, pid):
        """Holds the worker threads between two operations and samples the server at rest."""
        if not self.pause.hold(self.call_timeout):
            self.problems.append("the worker threads did not come to rest for a sample")
        time.sleep(SETTLE)
        t = min(time.monotonic(), self.deadline) - self.start
        memory, used, free, tags = self.duckdb_storage()
        self.samples.take(pid, t, memory, used, free, self.database_bytes(), tags)

    def duckdb_storage(self):
        """The bytes DuckDB's buffer manager holds, the used and free bytes of the database file,
        as the server's database reports them, and the buffer manager's bytes by tag."""
        sql = ("SELECT (SELECT sum(memory_usage_bytes) FROM duckdb_memory()) AS m, used_blocks * block_size "
               "AS u, free_blocks * block_size AS f, (SELECT string_agg(tag || '=' || memory_usage_bytes, ' ' "
               "ORDER BY tag) FROM duckdb_memory() WHERE memory_usage_bytes > 0) AS tags "
               "FROM pragma_database_size() WHERE database_name = current_database()")
        try:
            reply = self.gw.call("Z_DUCKDB_QUERY", {"IV_SQL": sql}, timeout=self.call_timeout)
            row = json.loads(reply.exports["EV_ROWS"])[0]
            return row["m"], row["u"], row["f"], row["tags"]
        except Exception as exc:  # only reported
            return (f"({type(exc).__name__})",) * 4

    def storage_by_table(self):
        """Per table of the database at the end of the run: its rows, row groups and the blocks
        of the file its columns take, largest first; tells which tables the file's growth is in."""
        sql = ("SELECT table_name AS t, estimated_size AS n FROM duckdb_tables() "
               "WHERE database_name = current_database() ORDER BY table_name")
        lines = []
        try:
            tables = json.loads(self.gw.call("Z_DUCKDB_QUERY", {"IV_SQL": sql},
                                             timeout=self.call_timeout).exports["EV_ROWS"])
            for table in tables:
                reply = self.gw.call("Z_DUCKDB_QUERY", {"IV_SQL": (
                    "SELECT count(DISTINCT row_group_id) AS g, count(DISTINCT block_id) "
                    f"FILTER (WHERE persistent) AS b FROM pragma_storage_info('{table['t']}')")},
                    timeout=self.call_timeout)
                row = json.loads(reply.exports["EV_ROWS"] or "[{}]")[0]
                lines.append((row.get("b") or 0, f"{table['t']}: {table['n']} rows, {row.get('g')} row groups, "
                                                 f"{row.get('b')} blocks"))
        except Exception as exc:  # only reported
            return [f"({type(exc).__name__}: {exc})"]
        return [text for _, text in sorted(lines, key=lambda line: -line[0])]

    def database_bytes(self):
        return sum(os.path.getsize(p) for p in (self.database, self.database + ".wal") if os.path.exists(p))

    def server_alive(self):
        if self.server.process.poll() is None:
            return True
        self.problems.append(f"the server ended during the run with exit code {self.server.process.returncode}")
        self.aborted.set()
        return False

    def watch(self):
        """Lets the threads warm the server up, then starts the timed run, samples the server at
        rest every interval until the time is up and ends the run. Returns the timed seconds."""
        pid = self.server.process.pid
        warm_until = time.monotonic() + self.options.warm_up
        while time.monotonic() < warm_until and not self.aborted.is_set() and self.server_alive():
            time.sleep(0.2)
        self.pause.hold(self.call_timeout)
        with self._lock:
            self.timed = True
        self.start = time.monotonic()
        self.deadline = self.start + self.options.duration
        interval = min(FILL_INTERVAL, self.options.duration / 2)
        self._fills = [self.start + interval / 2 + k * interval
                       for k in range(max(1, int(self.options.duration // interval)))]
        next_sample = self.start
        while not self.over() and self.server_alive():
            now = time.monotonic()
            if now >= next_sample or now >= self.deadline:
                self.rest_and_sample(pid)
                if time.monotonic() >= self.deadline:
                    self.finished.set()
                self.pause.release()
                next_sample += self.options.sample_interval
            time.sleep(max(0.0, min(0.5, next_sample - time.monotonic(), self.deadline - time.monotonic())))
        self.pause.release()
        return time.monotonic() - self.start

    def run(self):
        options = self.options
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.scratch)
        seed = options.seed if options.seed is not None else random.randrange(1 << 31)
        print(f"soak: {options.registrations} registrations, {options.warm_up:g}s warm-up, "
              f"{options.duration:g}s timed, seed {seed}, "
              f"server {os.path.join(BUILD_DIR, 'bridge', 'kavo_nox_server')}", flush=True)
        self.gw = GatewayEmulator().start()
        stop_seconds = None
        elapsed = 0.0
        began = time.monotonic()

        def phase(text):
            print(f"soak: {time.monotonic() - began:6.1f}s {text}", flush=True)

        try:
            self.server = self.start_server()
            phase("server registered")
            self.workers = workers = [Worker(self, i, seed * 1000 + i) for i in range(options.registrations)]
            ready = threading.Barrier(len(workers) + 1)
            self.barriers = [ready, threading.Barrier(len(workers))]

            def life(worker):
                try:
                    worker.setup()
                    worker.prime(self.barriers[1])
                    self.pause.enter()
                finally:
                    ready.wait()
                try:
                    worker.run()
                finally:
                    self.pause.leave()
                worker.finish()
                worker.check_all()

            threads = [threading.Thread(target=self.guard, args=(life, w), name=w.name, daemon=True)
                       for w in workers]
            for thread in threads:
                thread.start()
            try:
                ready.wait()
            except threading.BrokenBarrierError:
                pass  # a worker thread failed before the run; the problem is recorded
            phase("tables set up, thread pools primed")
            if not self.aborted.is_set():
                elapsed = self.watch()
            phase("timed run over")
            for thread in threads:
                thread.join()
            phase("tables checked")
            self.table_storage = self.storage_by_table()
            stop_seconds = self.stop_server(self.server, "server")
            phase("server stopped")

            if not self.aborted.is_set():
                try:
                    self.server = self.start_server()
                except RuntimeError as exc:
                    self.problems.append(f"restart on the same file: {str(exc)[:2000]}")
                else:
                    checks = [threading.Thread(target=self.guard, args=(Worker.check_all, w)) for w in workers]
                    for check in checks:
                        check.start()
                    for check in checks:
                        check.join()
                    phase("restarted on the same file, tables checked")
                    self.stop_server(self.server, "server-restarted")
                    phase("restarted server stopped")
        finally:
            if self.server is not None:
                self.server.kill()
            self.gw.close()
        self.problems += [f"protocol fault: {v}" for v in self.gw.violations]
        return self.summary(elapsed, stop_seconds)

    def guard(self, function, worker):
        try:
            function(worker)
        except BaseException as exc:  # a fault of the driver or an unexpected answer shape
            self.problems.append(f"{worker.name} stopped: {type(exc).__name__}: {exc}")
            traceback.print_exc()
            self.aborted.set()
            for barrier in self.barriers:
                barrier.abort()

    def summary(self, elapsed, stop_seconds):
        duration = self.options.duration
        rss, rss_before, rss_after = self.samples.rss_growth(duration)
        settled = self.samples.settled_rss_growth(duration)
        fd_growth, fd_text = self.samples.growth(duration, 2)
        thread_growth, thread_text = self.samples.growth(duration, 3)
        with open(os.path.join(self.out, "report.txt"), "w") as report:
            report.write("\n".join(["samples at rest (seconds, RSS bytes, fds but the database's, threads, "
                                    "resident bytes of glibc malloc's heaps, "
                                    "bytes held by DuckDB's buffer manager, used and free bytes of the "
                                    "database, database file bytes, the buffer manager's bytes by tag, "
                                    "fds by target):"] +
                                   ["  " + " ".join(map(str, r)) for r in self.samples.rows] +
                                   ["storage by table at the end of the run:"] +
                                   ["  " + line for line in self.table_storage] +
                                   ["calls by function:"] +
                                   [f"  {k} {v}" for k, v in sorted(self.calls_by_function.items())] +
                                   ["wrong answers:"] + self.wrong_answers + ["problems:"] + self.problems)
                         + "\n")
        for problem in self.problems:
            print(f"PROBLEM {problem}", file=sys.stderr)
        if self.table_storage:
            print("largest tables: " + "; ".join(self.table_storage[:6]))
        print("calls by function: " + ", ".join(f"{k} {v}" for k, v in sorted(self.calls_by_function.items())))
        heap, duckdb, used, free, file = (self.samples.medians(duration, c) for c in (4, 5, 6, 7, 8))
        print(f"samples: {len(self.samples.rows)}; first and last quarter medians: RSS {rss_before:.0f} -> "
              f"{rss_after:.0f} MiB, of it DuckDB's buffer manager {mib(duckdb[0])} -> {mib(duckdb[1])} MiB, "
              f"glibc malloc's heaps {mib(heap[0])} -> {mib(heap[1])} MiB; "
              f"database used {mib(used[0])} -> {mib(used[1])} MiB, free {mib(free[0])} -> {mib(free[1])} MiB, "
              f"file {mib(file[0])} -> {mib(file[1])} MiB; "
              f"fds but the database's {fd_text}, threads {thread_text}; report in {self.out}")
        if settled is not None:
            print(f"RSS from minute 5 on: median of minutes 5-6 {settled[1]:.0f} MiB -> last quarter "
                  f"{settled[2]:.0f} MiB")
        failed = bool(self.wrong_answers or self.lost_rows or fd_growth > 0 or thread_growth > 0 or self.problems)
        rss_limit = self.options.max_rss_growth
        checked, checked_growth = ("rss_growth", rss) if settled is None else ("rss_growth_from_5min", settled[0])
        if rss_limit is not None and checked_growth > rss_limit:
            failed = True
        limit = "" if rss_limit is None else f" (limit {rss_limit:g}% on {checked})"
        from_5min = "-" if settled is None else f"{settled[0]:+.1f}%"
        stop = "-" if stop_seconds is None else f"{stop_seconds:.1f}s"
        print(f"soak {'FAILED' if failed else 'passed'}: calls={self.calls} "
              f"calls/s={self.calls / elapsed if elapsed else 0:.1f} wrong={len(self.wrong_answers)} "
              f"lost_rows={self.lost_rows} stale_key_refusals={self.stale_keys} "
              f"rss_growth={rss:+.1f}% rss_growth_from_5min={from_5min}{limit} "
              f"fd_growth={fd_growth:+d} thread_growth={thread_growth:+d} stop={stop} "
              f"problems={len(self.problems)} duration={elapsed:.0f}s registrations={self.options.registrations}",
              flush=True)
        return 1 if failed else 0


def mib(value):
    return "?" if value is None else f"{value:.0f}"


def main(argv=None):
    return Soak(parse_args(argv)).run()


if __name__ == "__main__":
    sys.exit(main())
