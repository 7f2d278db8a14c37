"""python -m quorin_data.rename: the command that renames a channel's CSV columns in the header
and copies the body as it is."""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support import BUILD_DIR, HERE

PROG = "python -m quorin_data.rename"
SAMPLE = os.path.join(os.path.dirname(HERE), "examples", "tushare_bars.csv")
SAMPLE_RENAMED = b"""\
ts_code,trade_date,PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME,PX_TURNOVER
600519.SH,20240102,1715.00,1718.19,1678.10,1685.01,32155.68,5436697.12
600519.SH,20240103,1681.11,1695.22,1676.33,1694.00,20280.89,3424587.40
600519.SH,20240104,1693.00,1693.00,1662.93,1669.00,21310.72,3571252.64
600519.SH,20240105,1661.33,1678.66,1652.11,1663.36,24145.57,4019215.58
"""
MERGED = ("columns 'num_ticks' and 'num_trds' would both be named NUM_TRDS; "
          "choose the one that takes the name with --prefer")
# A body that no CSV reader would pass unchanged: CRLF line ends, a quote in mid-field, a
# quote that never ends, and bytes that are no UTF-8.
MALFORMED_BODY = b'"ab"c,1\r\n"unterminated,2\r\n3,\xff\xfe\r\n'


def command(*args, **kwargs):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    env.update(kwargs.pop("env", {}))
    return [sys.executable, "-m", "quorin_data.rename", *args], dict(env=env, **kwargs)


def run(*args, stdin=b"", cwd=None, env=None):
    argv, options = command(*args, cwd=cwd, env=env or {})
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=60, **options)


def error(message):
    return f"{PROG}: error: {message}\n".encode()


class CommandLineTest(unittest.TestCase):
    # (description, arguments, standard input, exit status, standard output, the one line of
    # standard error after "<prog>: error: ")
    CASES = [
        ("the sample", ["tushare", SAMPLE], b"", 0, SAMPLE_RENAMED, None),
        ("standard input to standard output", ["xtdata", "-", "-"], b"day,close,volume\n1,2,3\n", 0,
         b"day,PX_LAST,PX_VOLUME\n1,2,3\n", None),
        ("a vendor-to-canonical channel", ["localcsv"], b"open,num_trds\n1,2\n", 0, b"PX_OPEN,NUM_TRDS\n1,2\n", None),
        ("capitalised columns", ["yahoo"], b"Date,Close,close\n1,2,3\n", 0, b"Date,PX_LAST,close\n1,2,3\n", None),
        ("a byte-order mark is kept", ["bqia"], "\ufeffopen,close\n1,2\n".encode(), 0,
         "\ufeffPX_OPEN,PX_LAST\n1,2\n".encode(), None),
        ("a header only, without a line end", ["tushare"], b"ts_code,vol", 0, b"ts_code,PX_VOLUME", None),
        ("a quoted header name with a line end in it", ["tushare"], b'"ts\ncode",vol\n1,2\n', 0,
         b'"ts\ncode",PX_VOLUME\n1,2\n', None),
        ("the body is copied as it is", ["xtdata"], b"open,close\r\n" + MALFORMED_BODY, 0,
         b"PX_OPEN,PX_LAST\r\n" + MALFORMED_BODY, None),
        ("tab-separated", ["-t", "xtdata"], b"day\tclose\n1\t2\n", 0, b"day\tPX_LAST\n1\t2\n", None),
        ("another delimiter", ["xtdata", "-d", ";"], b"day;close\n1;2\n", 0, b"day;PX_LAST\n1;2\n", None),
        ("a GBK header", ["tushare", "--encoding", "gbk"], "代码,close\n".encode("gbk") + b"\xb9\xc9,1\n", 0,
         "代码,PX_LAST\n".encode("gbk") + b"\xb9\xc9,1\n", None),
        ("--prefer picks the column that takes the name", ["bqia", "--prefer", "num_trds"],
         b"open,num_ticks,num_trds\n1,2,3\n", 0, b"PX_OPEN,num_ticks,NUM_TRDS\n1,2,3\n", None),
        ("--prefer between the file names", ["bqia", "-", "--prefer", "num_trds", "-"],
         b"num_ticks,num_trds\n", 0, b"num_ticks,NUM_TRDS\n", None),
        ("--prefer keeps a column that has the name", ["tushare", "--prefer", "PX_LAST"], b"PX_LAST,close\n1,2\n", 0,
         b"PX_LAST,close\n1,2\n", None),
        ("--dry-run prints the renaming", ["--dry-run", "xtdata"], b"day,open,close\n1,2,3\n", 0,
         b"open -> PX_OPEN\nclose -> PX_LAST\n", None),
        ("an unknown channel", ["nosuch"], b"", 2, b"",
         "argument CHANNEL: invalid choice: 'nosuch' (choose from 'yahoo', 'tushare', 'xtdata', 'bqia', "
         "'localcsv') (see --help)"),
        ("no channel", [], b"", 2, b"", "the following arguments are required: CHANNEL (see --help)"),
        ("an unknown option", ["bqia", "--loose"], b"open\n", 2, b"", "unrecognized arguments: --loose (see --help)"),
        ("--prefer of no column", ["tushare", "--prefer", "Close"], b"close\n", 2, b"",
         "--prefer Close names no column of the header (see --help)"),
        ("an encoding whose line end is not the byte \\n", ["tushare", "--encoding", "utf-16"], b"", 2, b"",
         "argument --encoding: utf-16 is not supported: its line end is not the byte \\n; convert the file to "
         "UTF-8 first (iconv -f utf-16 -t UTF-8) (see --help)"),
        ("an empty input", ["tushare"], b"", 1, b"", "the input is empty: it has no header row"),
        ("a leading blank line", ["tushare"], b"\nclose\n", 1, b"",
         "the first line is empty: the header must be the input's first line"),
        ("a missing input", ["tushare", "missing.csv"], b"", 1, b"",
         "cannot read missing.csv: No such file or directory"),
        ("the wrong channel", ["yahoo"], b"ts_code,open,close,vol\n1,2,3,4\n", 1, b"",
         "channel yahoo renames no column of the header (ts_code, open, close, vol); "
         "it renames Open, High, Low, Close, Volume"),
        ("the wrong delimiter", ["xtdata"], b"day;open;close\n1;2;3\n", 1, b"",
         "channel xtdata renames no column of the header (day;open;close); "
         "it renames open, high, low, close, volume"),
        ("two columns merged into one name", ["bqia"], b"open,num_ticks,num_trds\n1,2,3\n", 1, b"", MERGED),
        ("a column that already has the name", ["tushare"], b"PX_LAST,close\n1,2\n", 1, b"",
         "columns 'PX_LAST' and 'close' would both be named PX_LAST; --prefer PX_LAST keeps the column "
         "PX_LAST and leaves 'close' as it is"),
        ("--prefer of the column that would take a name that is taken", ["tushare", "--prefer", "close"],
         b"PX_LAST,close\n1,2\n", 1, b"",
         "'close' cannot take the name PX_LAST: the input has a column PX_LAST already, which the channel "
         "does not rename; --prefer PX_LAST keeps that column and leaves 'close' as it is"),
        ("a repeated column", ["xtdata"], b"close,close\n1,2\n", 1, b"",
         "the header repeats the column name 'close' (columns 1 and 2); a reader by name would lose one of them"),
        ("--prefer for both", ["bqia", "--prefer", "num_ticks", "--prefer", "num_trds"],
         b"num_ticks,num_trds\n1,2\n", 1, b"",
         "--prefer names both 'num_ticks' and 'num_trds', which would both be named NUM_TRDS"),
        ("a header that is not CSV", ["tushare"], b'"ab"c,close\n', 1, b"",
         "the header is not CSV: ',' expected after '\"'"),
        ("a header that is no UTF-8", ["tushare"], b"close,\xff\n1,2\n", 1, b"",
         "the header is not utf-8 text: invalid start byte at byte 6 of the input"),
    ]

    def test_cases(self):
        for description, arguments, stdin, status, stdout, message in self.CASES:
            with self.subTest(description):
                result = run(*arguments, stdin=stdin, cwd=HERE)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, b"" if message is None else error(message))

    def test_help_and_list(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.decode().startswith(f"usage: {PROG} [-h] [--prefer COLUMN]"), result.stdout)
        self.assertIn("yahoo, tushare, xtdata, bqia, localcsv", " ".join(result.stdout.decode().split()))
        listed = run("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.decode().splitlines()
        self.assertEqual([line.split(":")[0] for line in lines], ["yahoo", "tushare", "xtdata", "bqia", "localcsv"])
        self.assertEqual(lines[1], "tushare: high -> PX_HIGH, close -> PX_LAST, low -> PX_LOW, open -> PX_OPEN, "
                                   "vol -> PX_VOLUME, amount -> PX_TURNOVER")

    def test_standard_output_in_a_locale_that_is_not_utf_8(self):
        stdin = "代码,close\n".encode() + "股,1\n".encode()
        result = run("tushare", stdin=stdin, env={"LC_ALL": "C", "PYTHONIOENCODING": "latin-1"})
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, "代码,PX_LAST\n股,1\n".encode())


class OutputFileTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.directory = scratch.name
        self.output = os.path.join(self.directory, "out.csv")

    def files(self):
        return sorted(os.listdir(self.directory))

    def read(self, path=None):
        with open(path or self.output, "rb") as written:
            return written.read()

    def write(self, content, path=None):
        with open(path or self.output, "wb") as old:
            old.write(content)

    def test_the_output_file_is_written_whole(self):
        result = run("tushare", SAMPLE, self.output)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(self.read(), SAMPLE_RENAMED)
        self.assertEqual(self.files(), ["out.csv"])

    def test_an_error_or_a_dry_run_writes_nothing(self):
        cases = [
            (["bqia", "-", self.output], b"open,num_ticks,num_trds\n1,2,3\n", 1),
            (["bqia", "-", self.output], b"", 1),
            (["bqia", "--dry-run", "-", self.output], b"open,close\n1,2\n", 0),
        ]
        for arguments, stdin, status in cases:
            for existing in (None, b"kept\n"):
                with self.subTest(arguments=arguments, stdin=stdin, existing=existing):
                    if os.path.exists(self.output):
                        os.remove(self.output)
                    if existing is not None:
                        self.write(existing)
                    result = run(*arguments, stdin=stdin)
                    self.assertEqual(result.returncode, status)
                    self.assertEqual(result.stderr.count(b"\n"), status, result.stderr)
                    self.assertEqual(self.files(), [] if existing is None else ["out.csv"])
                    if existing is not None:
                        self.assertEqual(self.read(), existing)

    def test_an_unwritable_output_is_one_line(self):
        missing = os.path.join(self.directory, "no", "out.csv")
        result = run("tushare", SAMPLE, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, error(f"cannot write {missing}: No such file or directory"))

    def test_modes_owners_and_links(self):
        # (description, umask, what is there before, the mode expected after)
        cases = [
            ("a new file under umask 022", 0o022, None, 0o644),
            ("a new file under umask 077", 0o077, None, 0o600),
            ("a replaced file keeps its mode", 0o077, 0o664, 0o664),
        ]
        for description, umask, before, mode in cases:
            with self.subTest(description):
                if os.path.exists(self.output):
                    os.remove(self.output)
                if before is not None:
                    self.write(b"old\n")
                    os.chmod(self.output, before)
                    owner = os.stat(self.output)
                argv, options = command("xtdata", "-", self.output)
                result = subprocess.run(argv, input=b"close\n1\n", capture_output=True, timeout=60,
                                        preexec_fn=lambda: os.umask(umask), **options)
                self.assertEqual(result.returncode, 0, result.stderr)
                written = os.stat(self.output)
                self.assertEqual(stat.S_IMODE(written.st_mode), mode)
                if before is not None:
                    self.assertEqual((written.st_uid, written.st_gid), (owner.st_uid, owner.st_gid))
                self.assertEqual(self.read(), b"PX_LAST\n1\n")
        # A symlink is followed: its target is replaced and the link stays.
        target = os.path.join(self.directory, "target.csv")
        link = os.path.join(self.directory, "link.csv")
        self.write(b"old\n", target)
        os.symlink("target.csv", link)
        result = run("xtdata", "-", link, stdin=b"close\n1\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.read(target), b"PX_LAST\n1\n")

    def test_outputs_that_are_no_regular_file_are_written_as_they_are(self):
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(self.read(fifo)), daemon=True)
        reader.start()
        result = run("xtdata", "-", fifo, stdin=b"close\n1\n")
        reader.join(10)
        if reader.is_alive() and stat.S_ISFIFO(os.stat(fifo).st_mode):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets a reader that got nothing go on
            reader.join(10)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [b"PX_LAST\n1\n"])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        for device in ("/dev/stdout", "/dev/fd/1"):
            with self.subTest(device):
                result = run("xtdata", "-", device, stdin=b"close\n1\n")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"PX_LAST\n1\n", b""))
        result = run("xtdata", "-", "/dev/null", stdin=b"close\n1\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))


class StreamingTest(unittest.TestCase):
    def test_a_pipe_closed_early_ends_the_command_silently(self):
        with tempfile.NamedTemporaryFile(suffix=".csv") as big:
            big.write(b"day,close\n" + b"20240102,1685.01\n" * 2_000_000)
            big.flush()
            argv, options = command("xtdata", big.name)
            with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options) as process:
                first = process.stdout.readline()
                process.stdout.close()
                stderr = process.stderr.read()
                process.wait(60)
        self.assertEqual(first, b"day,PX_LAST\n")
        self.assertEqual((process.returncode, stderr), (-signal.SIGPIPE, b""))

    def test_a_signal_mid_copy_leaves_no_staged_file_and_the_old_output(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name), tempfile.TemporaryDirectory() as directory:
                output = os.path.join(directory, "out.csv")
                with open(output, "wb") as old:
                    old.write(b"kept\n")
                argv, options = command("xtdata", "-", output)
                with subprocess.Popen(argv, stdin=subprocess.PIPE, stderr=subprocess.PIPE, **options) as process:
                    process.stdin.write(b"day,close\n" + b"20240102,1685.01\n" * 1000)
                    process.stdin.flush()
                    deadline = time.monotonic() + 30
                    while len(os.listdir(directory)) < 2 and time.monotonic() < deadline:
                        time.sleep(0.01)  # until the staged file is there: the copy has begun
                    process.send_signal(signum)
                    stderr = process.stderr.read()
                    process.wait(60)
                self.assertEqual(process.returncode, 128 + signum)
                self.assertEqual(stderr, error(f"stopped by {signal.Signals(signum).name}"))
                self.assertEqual(os.listdir(directory), ["out.csv"])
                with open(output, "rb") as kept:
                    self.assertEqual(kept.read(), b"kept\n")


if __name__ == "__main__":
    unittest.main()
