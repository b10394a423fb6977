"""The feedback banner of the real binary on a pseudo-terminal, with a temporary profile
directory: shown once, then quiet on the next start; never when switched off or when output
is redirected. Each start ends right after the banner (an --init-file that is a directory),
so no gateway is needed."""

import os
import pty
import subprocess
import unittest

from e2e_support import BINARY, START_TIMEOUT, TemporaryDirectory, server_environment

BANNER_TOP = "+----"
BANNER_NAME_LINE = "| kavo-nox 2026.08.30"


def start_on_terminal(profile, stdout_redirected=False, **variables):
    """Runs one start with stderr (and stdout unless redirected) on a pseudo-terminal;
    returns (exit code, what the terminal showed)."""
    env = server_environment(USERPROFILE=profile, **variables)
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(
            [BINARY, "--no-telemetry", f"--init-file={profile}"], env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL if stdout_redirected else terminal, stderr=terminal)
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the last writer closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        code = process.wait(START_TIMEOUT)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    return code, shown.decode("utf-8", "replace").replace("\r\n", "\n")


def marker_path(profile):
    return os.path.join(profile, ".duckdb", "lumetra_banner", "kavo-nox")


class FeedbackBanner(unittest.TestCase):
    def test_the_banner_is_shown_on_the_first_interactive_start_and_not_on_the_next(self):
        with TemporaryDirectory() as profile:
            code, first = start_on_terminal(profile)
            self.assertEqual(code, 1, first)  # the directory as --init-file ends the start
            lines = first.split("\n")
            top = lines.index(next(l for l in lines if l.startswith(BANNER_TOP)))
            box = lines[top:top + 11]
            self.assertEqual(len(box), 11, first)
            self.assertTrue(box[1].startswith(BANNER_NAME_LINE), first)
            self.assertEqual(box[10], box[0])
            self.assertEqual({len(line) for line in box}, {len(box[0])}, "the right border lines up")
            self.assertLess(first.index(BANNER_TOP), first.index("Feedback, bugs and stars: "))
            with open(marker_path(profile)) as marker:
                self.assertEqual(marker.read(), "1\n")

            code, second = start_on_terminal(profile)
            self.assertEqual(code, 1, second)
            self.assertNotIn(BANNER_TOP, second)
            self.assertIn("Feedback, bugs and stars: ", second)

    def test_no_banner_and_no_marker_when_switched_off_or_redirected(self):
        cases = {
            "LUMETRA_NO_BANNER=1": ({"LUMETRA_NO_BANNER": "1"}, False),
            "NO_BANNER=yes": ({"NO_BANNER": "yes"}, False),
            "CI=false (any value counts)": ({"CI": "false"}, False),
            "standard output redirected": ({}, True),
        }
        for name, (variables, redirected) in cases.items():
            with self.subTest(name), TemporaryDirectory() as profile:
                code, shown = start_on_terminal(profile, stdout_redirected=redirected, **variables)
                self.assertEqual(code, 1, shown)
                self.assertNotIn(BANNER_TOP, shown)
                self.assertIn("Feedback, bugs and stars: ", shown)
                self.assertFalse(os.path.exists(os.path.join(profile, ".duckdb")))

    def test_a_switch_set_to_a_false_word_does_not_suppress_the_banner(self):
        with TemporaryDirectory() as profile:
            code, shown = start_on_terminal(profile, LUMETRA_NO_BANNER="false")
            self.assertEqual(code, 1, shown)
            self.assertIn(BANNER_NAME_LINE, shown)


if __name__ == "__main__":
    unittest.main()
