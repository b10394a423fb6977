"""The soak's own verdict: a short soak on the real server fails, and names what it found, when
the tables differ from what its answers promised."""

import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import soak  # noqa: E402
from e2e_support import TemporaryDirectory  # noqa: E402
from soak_tables import ItemRow  # noqa: E402
from soak_worker import Worker  # noqa: E402


class SoakVerdict(unittest.TestCase):
    def test_a_row_missing_after_the_restart_is_counted_as_lost_and_fails_the_soak(self):
        stop = soak.Soak.stop_server

        def stop_and_promise_a_row_never_written(run, server, name):
            seconds = stop(run, server, name)
            if name == "server":
                run.workers[0].items.rows[10 ** 6] = ItemRow("never written", 1, None, None)
            return seconds

        # One registration for a second, without the thread-pool priming that a measured run
        # needs: the test is about the verdict, and runs beside other tests.
        with TemporaryDirectory() as out, \
                mock.patch.object(soak.Soak, "stop_server", stop_and_promise_a_row_never_written), \
                mock.patch.object(Worker, "prime", lambda worker, together: None):
            run = soak.Soak(soak.parse_args(["--duration", "1", "--warm-up", "0", "--registrations", "1",
                                             "--seed", "14", "--out", out]))
            code = run.run()
        self.assertEqual(code, 1)
        self.assertEqual(run.lost_rows, 1)
        self.assertEqual([w for w in run.wrong_answers if "soak_w0_items" in w and "1 lost" in w],
                         run.wrong_answers, run.wrong_answers)
        self.assertEqual(run.problems, [])


class FdSamples(unittest.TestCase):
    def test_the_write_ahead_log_opened_again_after_a_checkpoint_is_no_fd_growth(self):
        with TemporaryDirectory() as out:
            database = os.path.join(out, "soak.duckdb")
            samples = soak.Samples(database)
            with open(database, "w"):
                samples.take(os.getpid(), 0)
                with open(database + ".wal", "w"), open(os.path.join(out, "leaked"), "w"):
                    samples.take(os.getpid(), 100)
        self.assertEqual(samples.growth(100, 2)[0], 1)
        self.assertEqual([row[-1].get(database + ".wal", 0) for row in samples.rows], [0, 1])


class RssGrowth(unittest.TestCase):
    def test_a_long_run_measures_growth_from_minute_five_and_a_short_one_between_its_quarters(self):
        mib = 2 ** 20
        samples = soak.Samples("unused")
        # RSS climbs during the first five minutes, then stays at 150 MiB but for one rise at
        # the end of the run.
        for t in range(0, 1201, 10):
            rss = 100 + t // 6 if t < 300 else (165 if t >= 1150 else 150)
            samples.rows.append((t, rss * mib, 0, 0, None))
        growth, before, after = samples.settled_rss_growth(1200)
        self.assertEqual((before, after), (150, 150))
        self.assertEqual(growth, 0)
        self.assertAlmostEqual(samples.rss_growth(1200)[0], 20)
        self.assertIsNone(samples.settled_rss_growth(599))


if __name__ == "__main__":
    unittest.main()
