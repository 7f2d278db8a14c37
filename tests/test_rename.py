"""python -m quorin_data.rename: the command line that renames a channel's CSV columns."""

import os
import subprocess
import sys
import tempfile
import unittest

from support import BUILD_DIR, HERE

PROG = "python -m quorin_data.rename"
SAMPLE = os.path.join(os.path.dirname(HERE), "examples", "tushare_bars.csv")
SAMPLE_RENAMED = """\
ts_code,trade_date,PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME,PX_TURNOVER
600519.SH,20240102,1715.00,1718.19,1678.10,1685.01,32155.68,5436697.12
600519.SH,20240103,1681.11,1695.22,1676.33,1694.00,20280.89,3424587.40
600519.SH,20240104,1693.00,1693.00,1662.93,1669.00,21310.72,3571252.64
600519.SH,20240105,1661.33,1678.66,1652.11,1663.36,24145.57,4019215.58
"""
MERGED = ("columns 'num_ticks' and 'num_trds' would both be named NUM_TRDS; "
          "choose the one that takes the name with --prefer")


def run(*args, stdin=b"", cwd=None):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    return subprocess.run([sys.executable, "-m", "quorin_data.rename", *args], input=stdin, env=env, cwd=cwd,
                          capture_output=True, timeout=60)


class CommandLineTest(unittest.TestCase):
    # (description, arguments, standard input, exit status, standard output, the one line of
    # standard error after "<prog>: error: ")
    CASES = [
        ("the sample", ["tushare", SAMPLE], b"", 0, SAMPLE_RENAMED, None),
        ("standard input to standard output", ["xtdata", "-", "-"], b"day,close,volume\n1,2,3\n", 0,
         "day,PX_LAST,PX_VOLUME\n1,2,3\n", None),
        ("a vendor-to-canonical channel", ["localcsv"], b"open,num_trds\n1,2\n", 0, "PX_OPEN,NUM_TRDS\n1,2\n", None),
        ("capitalised columns", ["yahoo"], b"Date,Close,close\n1,2,3\n", 0, "Date,PX_LAST,close\n1,2,3\n", None),
        ("a byte order mark", ["bqia"], "\ufeffopen,close\n1,2\n".encode(), 0, "PX_OPEN,PX_LAST\n1,2\n", None),
        ("a header only", ["tushare"], b"ts_code,vol\n", 0, "ts_code,PX_VOLUME\n", None),
        ("rows of other lengths pass", ["tushare"], b"close,x\n1\n1,2,3\n", 0, "PX_LAST,x\n1\n1,2,3\n", None),
        ("--prefer picks the column that takes the name", ["bqia", "--prefer", "num_trds"],
         b"open,num_ticks,num_trds\n1,2,3\n", 0, "PX_OPEN,num_ticks,NUM_TRDS\n1,2,3\n", None),
        ("an unknown channel", ["nosuch"], b"", 2, "",
         "argument CHANNEL: invalid choice: 'nosuch' (choose from 'yahoo', 'tushare', 'xtdata', 'bqia', "
         "'localcsv') (see --help)"),
        ("no channel", [], b"", 2, "", "the following arguments are required: CHANNEL (see --help)"),
        ("an unknown option", ["bqia", "--loose"], b"open\n", 2, "", "unrecognized arguments: --loose (see --help)"),
        ("an empty input", ["tushare"], b"", 1, "", "the input is empty: it has no header row"),
        ("a missing input", ["tushare", "missing.csv"], b"", 1, "",
         "cannot read missing.csv: No such file or directory"),
        ("two columns merged into one name", ["bqia"], b"open,num_ticks,num_trds\n1,2,3\n", 1, "", MERGED),
        ("a column that already has the name", ["tushare"], b"PX_LAST,close\n1,2\n", 1, "",
         "columns 'PX_LAST' and 'close' would both be named PX_LAST; choose the one that takes the name "
         "with --prefer"),
        ("a repeated column", ["xtdata"], b"close,close\n1,2\n", 1, "",
         "columns 'close' and 'close' would both be named PX_LAST; choose the one that takes the name "
         "with --prefer"),
        ("--prefer for both", ["bqia", "--prefer", "num_ticks", "--prefer", "num_trds"],
         b"num_ticks,num_trds\n1,2\n", 1, "",
         "--prefer names both 'num_ticks' and 'num_trds', which would both be named NUM_TRDS"),
        ("bytes that are no UTF-8 in a later row", ["tushare"], b"close\n1\n\xff\n", 1, "",
         "the input is not UTF-8 text: invalid start byte at byte 8"),
    ]

    def test_cases(self):
        for description, arguments, stdin, status, stdout, error in self.CASES:
            with self.subTest(description):
                result = run(*arguments, stdin=stdin, cwd=HERE)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, status, stderr)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual(stderr, "" if error is None else f"{PROG}: error: {error}\n")

    def test_help_shows_the_synopsis(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.decode().startswith(
            f"usage: {PROG} [-h] [--prefer COLUMN]\n"), result.stdout)
        self.assertIn("yahoo, tushare, xtdata, bqia, localcsv", " ".join(result.stdout.decode().split()))


class OutputFileTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.directory = scratch.name
        self.output = os.path.join(self.directory, "out.csv")

    def files(self):
        return sorted(os.listdir(self.directory))

    def test_the_output_file_is_written_whole(self):
        result = run("tushare", SAMPLE, self.output)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        with open(self.output, encoding="utf-8") as written:
            self.assertEqual(written.read(), SAMPLE_RENAMED)
        self.assertEqual(self.files(), ["out.csv"])

    def test_a_data_error_writes_nothing(self):
        # Refused at the header, and refused at a row after rows that were fine.
        for stdin in (b"open,num_ticks,num_trds\n1,2,3\n", b"open\n1\n2\n\xff\n"):
            for existing in (None, "kept\n"):
                with self.subTest(stdin=stdin, existing=existing):
                    if os.path.exists(self.output):
                        os.remove(self.output)
                    if existing is not None:
                        with open(self.output, "w", encoding="utf-8") as old:
                            old.write(existing)
                    result = run("bqia", "-", self.output, stdin=stdin)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                    self.assertEqual(self.files(), [] if existing is None else ["out.csv"])
                    if existing is not None:
                        with open(self.output, encoding="utf-8") as old:
                            self.assertEqual(old.read(), existing)

    def test_an_unwritable_output_is_one_line(self):
        missing = os.path.join(self.directory, "no", "out.csv")
        result = run("tushare", SAMPLE, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"{PROG}: error: cannot write {missing}: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
