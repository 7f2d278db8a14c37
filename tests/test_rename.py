"""python -m quorin_data.rename: the command that renames a channel's CSV columns in the header
and copies the body as it is, and the same as functions."""

import bz2
import errno
import gzip
import io
import lzma
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support import BUILD_DIR, HERE, run_fresh
from quorin_data import rename

PROG = "python -m quorin_data.rename"
SAMPLE = os.path.join(os.path.dirname(HERE), "examples", "tushare_bars.csv")
with open(SAMPLE, "rb") as _sample:
    SAMPLE_BYTES = _sample.read()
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
BOM = b"\xef\xbb\xbf"
LIMIT = 1 << 20
TOO_LONG = f"the header is longer than {LIMIT} bytes: is this a CSV file?"
CR_ONLY = ("the header's lines end in a carriage return alone (an old Mac file); "
           "convert the line ends to \\n first, as tr '\\r' '\\n' does")
# A body larger than any read-ahead buffer, so that it takes the kernel's copy where it can.
BIG_BODY = b"20240102,1685.01\n" * 20_000
WAIT = 60  # seconds that any wait on a child may take before the test fails


def command(*args, **kwargs):
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    env.update(kwargs.pop("env", None) or {})
    return [sys.executable, "-m", "quorin_data.rename", *args], dict(env=env, **kwargs)


def run(*args, stdin=b"", **kwargs):
    argv, options = command(*args, **kwargs)
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=WAIT, **options)


def shell(script, *args, **kwargs):
    """Runs the sh `script`, in which "$RENAME" is the command, with `args` as $1...."""
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, RENAME=f"{sys.executable} -m quorin_data.rename")
    env.update(kwargs.pop("env", None) or {})
    return subprocess.run(["sh", "-c", script, "sh", *args], capture_output=True, timeout=WAIT, env=env, **kwargs)


def error(message):
    return f"{PROG}: error: {message}\n".encode()


def scratch(test):
    """A new directory that the test removes when it ends."""
    directory = tempfile.TemporaryDirectory()
    test.addCleanup(directory.cleanup)
    return directory.name


def write(path, content):
    with open(path, "wb") as out:
        out.write(content)
    return path


def read(path):
    with open(path, "rb") as written:
        return written.read()


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def small_files_only():
    """A command that reads back what it writes fails at 4 MiB, not when the disk is full."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))


class CommandLineTest(unittest.TestCase):
    # (description, arguments, standard input, exit status, standard output, the one line of
    # standard error after "<prog>: error: ")
    CASES = [
        ("the sample", ["tushare", SAMPLE], b"", 0, SAMPLE_RENAMED, None),
        ("standard input to standard output", ["xtdata", "-", "-"], b"day,close,volume\n1,2,3\n", 0,
         b"day,PX_LAST,PX_VOLUME\n1,2,3\n", None),
        ("a vendor-to-canonical channel", ["localcsv"], b"open,num_trds\n1,2\n", 0, b"PX_OPEN,NUM_TRDS\n1,2\n", None),
        ("capitalised columns", ["yahoo"], b"Date,Close,close\n1,2,3\n", 0, b"Date,PX_LAST,close\n1,2,3\n", None),
        ("a byte-order mark is kept", ["bqia"], BOM + b"open,close\n1,2\n", 0, BOM + b"PX_OPEN,PX_LAST\n1,2\n", None),
        ("utf-8-sig keeps the one byte-order mark", ["bqia", "--encoding", "utf-8-sig"],
         BOM + b"open,close\n1,2\n", 0, BOM + b"PX_OPEN,PX_LAST\n1,2\n", None),
        ("utf-8-sig adds no byte-order mark", ["bqia", "--encoding", "utf-8-sig"], b"open\n", 0, b"PX_OPEN\n", None),
        ("utf8 is utf-8, byte-order mark and all", ["bqia", "--encoding", "utf8"], BOM + b"open\n", 0,
         BOM + b"PX_OPEN\n", None),
        ("a header only, without a line end", ["tushare"], b"ts_code,vol", 0, b"ts_code,PX_VOLUME", None),
        ("a quoted header name with a line end in it", ["tushare"], b'"ts\ncode",vol\n1,2\n', 0,
         b'"ts\ncode",PX_VOLUME\n1,2\n', None),
        ("a header over lines ends as its last line does", ["tushare"], b'"ts\r\ncode",vol\n1,2\r\n', 0,
         b'"ts\r\ncode",PX_VOLUME\n1,2\r\n', None),
        ("the body is copied as it is", ["xtdata"], b"open,close\r\n" + MALFORMED_BODY, 0,
         b"PX_OPEN,PX_LAST\r\n" + MALFORMED_BODY, None),
        ("tab-separated", ["-t", "xtdata"], b"day\tclose\n1\t2\n", 0, b"day\tPX_LAST\n1\t2\n", None),
        ("a tab written as \\t", ["xtdata", "-d", "\\t"], b"day\tclose\n1\t2\n", 0, b"day\tPX_LAST\n1\t2\n", None),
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
         "unknown channel 'nosuch'; the channels are yahoo, tushare, xtdata, bqia, localcsv (see --help)"),
        ("no channel", [], b"", 2, b"", "the following arguments are required: CHANNEL (see --help)"),
        ("an unknown option", ["bqia", "--loose"], b"open\n", 2, b"", "unrecognized arguments: --loose (see --help)"),
        ("a third file name", ["bqia", "a.csv", "b.csv", "c.csv"], b"", 2, b"",
         "unrecognized arguments: c.csv (many files take --in-place or --output-dir) (see --help)"),
        ("--in-place without files", ["bqia", "--in-place"], b"", 2, b"",
         "--in-place needs at least one FILE (see --help)"),
        ("--in-place with --output-dir", ["bqia", "--in-place", "--output-dir", ".", "a.csv"], b"", 2, b"",
         "--in-place and --output-dir exclude each other (see --help)"),
        ("standard input in place", ["bqia", "--in-place", "-"], b"open\n", 2, b"",
         "standard input (-) is no file to rename in place or into a directory (see --help)"),
        ("--prefer of no column", ["tushare", "--prefer", "Close"], b"close\n", 2, b"",
         "--prefer Close names no column of the header (see --help)"),
        ("a quote as the delimiter", ["xtdata", "-d", '"'], b"close\n", 2, b"",
         "argument -d/--delimiter: a delimiter is one character other than a quote or line end, not '\"' "
         "(see --help)"),
        ("an encoding whose line end is not the byte \\n", ["tushare", "--encoding", "utf-16"], b"", 2, b"",
         "argument --encoding: utf-16 is not supported: its line end is not the byte \\n; convert the file to "
         "UTF-8 first (iconv -f UTF-16 -t UTF-8) (see --help)"),
        ("UTF-16 of one byte order", ["tushare", "--encoding", "utf-16-le"], b"", 2, b"",
         "argument --encoding: utf-16-le is not supported: its line end is not the byte \\n; convert the file "
         "to UTF-8 first (iconv -f UTF-16LE -t UTF-8) (see --help)"),
        ("a codec that is no text encoding", ["tushare", "--encoding", "hex"], b"", 2, b"",
         "argument --encoding: hex is not a text encoding (see --help)"),
        ("a codec of string escapes, which would rewrite backslashes",
         ["tushare", "--encoding", "raw_unicode_escape"], b"a\\u0041,close\n", 2, b"",
         "argument --encoding: raw_unicode_escape is not a text encoding (see --help)"),
        ("a codec of host names", ["tushare", "--encoding", "idna"], b"close\n", 2, b"",
         "argument --encoding: idna is not a text encoding (see --help)"),
        ("an unknown encoding", ["tushare", "--encoding", "klingon"], b"", 2, b"",
         "argument --encoding: unknown encoding 'klingon' (see --help)"),
        ("an empty input", ["tushare"], b"", 1, b"", "the input is empty: it has no header row"),
        ("a leading blank line", ["tushare"], b"\nclose\n", 1, b"",
         "the first line is empty: the header must be the input's first line"),
        ("a missing input", ["tushare", "missing.csv"], b"", 1, b"",
         "cannot read missing.csv: No such file or directory"),
        ("an input that fails at its first read", ["tushare", "/proc/self/mem"], b"", 1, b"",
         "cannot read /proc/self/mem: Input/output error"),
        ("the wrong channel", ["yahoo"], b"ts_code,open,close,vol\n1,2,3,4\n", 1, b"",
         "channel yahoo renames no column of the header (ts_code, open, close, vol); "
         "it renames Open, High, Low, Close, Volume"),
        ("the wrong channel, five columns", ["yahoo"], b"a,b,c,d,e\n", 1, b"",
         "channel yahoo renames no column of the header (a, b, c, d, e); it renames Open, High, Low, Close, Volume"),
        ("the wrong channel, six columns", ["yahoo"], b"a,b,c,d,e,f\n", 1, b"",
         "channel yahoo renames no column of the header (a, b, c, d, e, ...); "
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
         b"num_ticks,num_trds\n1,2\n", 2, b"",
         "--prefer names both 'num_ticks' and 'num_trds', which would both be named NUM_TRDS (see --help)"),
        ("a header that is not CSV", ["tushare"], b'"ab"c,close\n', 1, b"",
         "the header is not CSV: ',' expected after '\"'"),
        ("a header that is no UTF-8", ["tushare"], b"close,\xff\n1,2\n", 1, b"",
         "the header is not utf-8 text: invalid start byte at byte 6 of the input"),
        ("a decoding error after a byte-order mark", ["tushare"], BOM + b"close,\xff\n", 1, b"",
         "the header is not utf-8 text: invalid start byte at byte 9 of the input"),
        ("a decoding error after a byte-order mark and a line", ["tushare"], BOM + b'"ts\nc\xff",close\n', 1, b"",
         "the header is not utf-8 text: invalid start byte at byte 8 of the input"),
        ("lines that end in a carriage return alone", ["xtdata"], b"open,close\r1,2\r", 1, b"", CR_ONLY),
    ]

    def test_cases(self):
        for description, arguments, stdin, status, stdout, message in self.CASES:
            with self.subTest(description):
                result = run(*arguments, stdin=stdin, cwd=scratch(self))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, b"" if message is None else error(message))

    def test_usage_errors_leave_standard_input_unread(self):
        # Errors that the arguments alone show come before the input is read: the pipe keeps
        # every byte. (description, arguments, the error after "<prog>: error: ")
        cases = [
            ("two --prefer that would take one name", ["bqia", "--prefer", "num_ticks", "--prefer", "num_trds"],
             "--prefer names both 'num_ticks' and 'num_trds', which would both be named NUM_TRDS"),
            ("--prefer of a name and of the column that would take it, for a dry run",
             ["tushare", "--dry-run", "--prefer", "PX_LAST", "--prefer", "close"],
             "--prefer names both 'PX_LAST' and 'close', which would both be named PX_LAST"),
            ("an unknown channel", ["nosuch", "--prefer", "close"],
             "unknown channel 'nosuch'; the channels are yahoo, tushare, xtdata, bqia, localcsv"),
            ("a codec that is no text encoding", ["tushare", "--encoding", "hex"],
             "argument --encoding: hex is not a text encoding"),
        ]
        content = b"num_ticks,num_trds,PX_LAST,close\n1,2,3,4\n"
        for description, arguments, message in cases:
            with self.subTest(description):
                reader, writer = os.pipe()
                with open(reader, "rb", buffering=0) as pending:
                    os.write(writer, content)
                    os.close(writer)
                    argv, options = command(*arguments, "-", "-")
                    result = subprocess.run(argv, stdin=pending, capture_output=True, timeout=WAIT, **options)
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertEqual(result.stderr, error(f"{message} (see --help)"))
                    self.assertEqual(pending.read(), content)

    def test_the_header_limit(self):
        # (description, header, whether it is taken): the limit counts every byte up to the
        # header's last line end; a column across it is never cut into another name.
        def columns(size):
            """Columns of distinct names, each with its comma, `size` bytes in all."""
            count, rest = divmod(size, 10)
            return b"x" * rest + b"".join(b"c%08d," % n for n in range(count))

        def one_line(size, last="vol"):
            return b"close," + columns(size - len(f"close,{last}\n")) + f"{last}\n".encode()

        def over_lines(size):
            return b'"a\nb",' + columns(size - len(b'"a\nb",close\n')) + b"close\n"

        cases = [
            ("one line of the limit", one_line(LIMIT), True),
            ("one line of a byte more", one_line(LIMIT + 1), False),
            ("a column across the limit", one_line(LIMIT + len("ume_ratio\n"), "volume_ratio"), False),
            ("a quoted header over lines of the limit", over_lines(LIMIT), True),
            ("a quoted header over lines of a byte more", over_lines(LIMIT + 1), False),
            ("lines that end in a carriage return alone, beyond the limit", b"close\r" + b"1\r" * LIMIT, False),
        ]
        for description, header, taken in cases:
            with self.subTest(description, size=len(header) - LIMIT):
                result = run("tushare", stdin=header + b"1,2\n")
                if taken:
                    self.assertEqual(len(header), LIMIT)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    renamed = header.replace(b"close", b"PX_LAST").replace(b",vol\n", b",PX_VOLUME\n")
                    self.assertEqual(result.stdout, renamed + b"1,2\n")
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertEqual(result.stderr, error(CR_ONLY if b"\r" in header else TOO_LONG))

    def test_help_and_list(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        self.assertTrue(text.startswith(f"usage: {PROG} [OPTION]... CHANNEL [INPUT] [OUTPUT]\n"
                                        f"       {PROG} [OPTION]... CHANNEL --in-place FILE...\n"), text)
        flat = " ".join(text.split())
        self.assertIn("yahoo, tushare, xtdata, bqia, localcsv", flat)
        self.assertIn("Exit status: 0 when every file is renamed; 1 when an input cannot be read or renamed or "
                      "an output cannot be written (a file OUTPUT is then left as it was, a stream may have taken "
                      "part of the output;", flat)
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

    def test_an_error_with_standard_error_closed_stays_out_of_standard_output(self):
        # Standard output carries the data: with nowhere to say it, the error goes unsaid.
        # (description, script)
        cases = [
            ("a missing input", '$RENAME tushare "$1/missing.csv" 2>&-'),
            ("a header that is not renamed", 'printf "a,b\\n1,2\\n" | $RENAME tushare 2>&-'),
            ("one bad file of many", '$RENAME tushare --output-dir "$1" "$1/missing.csv" 2>&-'),
        ]
        directory = scratch(self)
        for description, script in cases:
            with self.subTest(description):
                result = shell(script, directory)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b""))

    def test_a_standard_output_that_cannot_be_written(self):
        # Closed, or on a full device: one line and exit status 1, whatever prints there, and
        # the line names standard output even where an OUTPUT is given. (description, script,
        # the error after "cannot write -: ")
        cases = [
            ("--list, closed", "$RENAME --list >&-", "Bad file descriptor"),
            ("--list, full", "$RENAME --list > /dev/full", "No space left on device"),
            ("--help, full", "$RENAME --help > /dev/full", "No space left on device"),
            ("--dry-run, closed", '$RENAME xtdata --dry-run "$1" >&-', "Bad file descriptor"),
            ("--dry-run with an OUTPUT, full", '$RENAME xtdata --dry-run "$1" "$1.out" > /dev/full',
             "No space left on device"),
            ("--dry-run over many files, closed", '$RENAME xtdata --dry-run --in-place "$1" "$1" >&-',
             "Bad file descriptor"),
            ("--dry-run over many files, full", '$RENAME xtdata --dry-run --in-place "$1" "$1" > /dev/full',
             "No space left on device"),
        ]
        source = write(os.path.join(scratch(self), "in.csv"), b"day,close\n1,2\n")
        for description, script, reason in cases:
            with self.subTest(description):
                result = shell(script, source)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, error(f"cannot write -: {reason}"))
                self.assertEqual(os.listdir(os.path.dirname(source)), ["in.csv"])

    def test_a_seekable_standard_input_is_left_after_what_was_copied(self):
        # The shell group's next command reads what the command left: nothing after a copy,
        # the body after a dry run.
        source = write(os.path.join(scratch(self), "in.csv"), b"day,close\n" + BIG_BODY)
        cases = [
            ("a copy", "", b""),
            ("a dry run", "--dry-run", b"close -> PX_LAST\n" + BIG_BODY),
        ]
        for description, option, shown in cases:
            with self.subTest(description):
                result = shell(f'{{ $RENAME xtdata {option} - "$1.out"; cat; }} < "$1"', source)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout, shown)


class OutputFileTest(unittest.TestCase):
    def setUp(self):
        self.directory = scratch(self)
        self.output = os.path.join(self.directory, "out.csv")

    def files(self):
        return sorted(os.listdir(self.directory))

    def test_the_output_file_is_written_whole(self):
        result = run("tushare", SAMPLE, self.output)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(read(self.output), SAMPLE_RENAMED)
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
                        write(self.output, existing)
                    result = run(*arguments, stdin=stdin)
                    self.assertEqual(result.returncode, status)
                    self.assertEqual(result.stderr.count(b"\n"), status, result.stderr)
                    self.assertEqual(self.files(), [] if existing is None else ["out.csv"])
                    if existing is not None:
                        self.assertEqual(read(self.output), existing)

    def test_outputs_that_cannot_take_a_file(self):
        # (description, OUTPUT under the scratch directory, the error after "cannot write OUTPUT: ")
        os.mkdir(os.path.join(self.directory, "dir"))
        write(os.path.join(self.directory, "a2.csv"), b"kept\n")
        os.symlink("loop.csv", os.path.join(self.directory, "loop.csv"))
        cases = [
            ("a directory that does not exist", "out/", "Is a directory"),
            ("a directory", "dir", "Is a directory"),
            ("a directory with its slash", "dir/", "Is a directory"),
            ("a file with a slash after it", "a2.csv/", "Not a directory"),
            ("a file under a missing directory", "no/out.csv", "No such file or directory"),
            ("a symlink loop", "loop.csv", "Too many levels of symbolic links"),
        ]
        for description, output, reason in cases:
            with self.subTest(description):
                result = run("tushare", SAMPLE, output, cwd=self.directory)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, error(f"cannot write {output}: {reason}"))
                self.assertEqual(self.files(), ["a2.csv", "dir", "loop.csv"])
                self.assertEqual(read(os.path.join(self.directory, "a2.csv")), b"kept\n")
                self.assertTrue(os.path.islink(os.path.join(self.directory, "loop.csv")))
                self.assertEqual(os.listdir(os.path.join(self.directory, "dir")), [])

    def test_long_names(self):
        # The staged file's name fits wherever its target's name does.
        for length in (240, os.pathconf(self.directory, "PC_NAME_MAX")):
            for existing in (None, b"old\n"):
                with self.subTest(length=length, existing=existing):
                    output = os.path.join(self.directory, "o" * (length - 4) + ".csv")
                    if existing is not None:
                        write(output, existing)
                    result = run("tushare", SAMPLE, output)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(read(output), SAMPLE_RENAMED)
                    self.assertEqual(self.files(), [os.path.basename(output)])
                    os.remove(output)

    def test_modes_owners_and_links(self):
        # (description, umask, the mode of what is there before, the mode expected after)
        cases = [
            ("a new file under umask 022", 0o022, None, 0o644),
            ("a new file under umask 077", 0o077, None, 0o600),
            ("a replaced file keeps its mode", 0o077, 0o664, 0o664),
            ("a replaced file keeps its set-id bits", 0o022, 0o6755, 0o6755),
        ]
        for description, umask, before, mode in cases:
            with self.subTest(description):
                if os.path.exists(self.output):
                    os.remove(self.output)
                if before is not None:
                    write(self.output, b"old\n")
                    os.chmod(self.output, before)
                    owner = os.stat(self.output)
                argv, options = command("xtdata", "-", self.output)
                result = subprocess.run(argv, input=b"close\n1\n", capture_output=True, timeout=WAIT,
                                        preexec_fn=lambda: os.umask(umask), **options)
                self.assertEqual(result.returncode, 0, result.stderr)
                written = os.stat(self.output)
                self.assertEqual(stat.S_IMODE(written.st_mode), mode)
                if before is not None:
                    self.assertEqual((written.st_uid, written.st_gid), (owner.st_uid, owner.st_gid))
                self.assertEqual(read(self.output), b"PX_LAST\n1\n")
        # A symlink is followed: its target is replaced and the link stays.
        target = write(os.path.join(self.directory, "target.csv"), b"old\n")
        link = os.path.join(self.directory, "link.csv")
        os.symlink("target.csv", link)
        result = run("xtdata", "-", link, stdin=b"close\n1\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read(target), b"PX_LAST\n1\n")

    def test_an_owner_that_cannot_be_kept(self):
        # In a user namespace a file of an unmapped owner shows as nobody's, and neither its
        # owner nor its group can be given to the new file: it is replaced all the same, as
        # this process's own file, without its set-id bits.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root, to give a file an owner outside the namespace, and unshare")
        if subprocess.run(["unshare", "-r", "true"], capture_output=True, timeout=WAIT).returncode != 0:
            self.skipTest("this machine does not allow user namespaces")
        write(self.output, b"old\n")
        os.chown(self.output, 12345, 12345)
        os.chmod(self.output, 0o6755)
        argv, options = command("xtdata", "-", self.output)
        result = subprocess.run(["unshare", "-r", *argv], input=b"close\n1\n", capture_output=True, timeout=WAIT,
                                **options)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(read(self.output), b"PX_LAST\n1\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.output).st_mode), 0o755)

    def test_outputs_that_are_no_regular_file_are_written_as_they_are(self):
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(read(fifo)), daemon=True)
        reader.start()
        result = run("xtdata", "-", fifo, stdin=b"close\n1\n")
        reader.join(WAIT)
        if reader.is_alive() and stat.S_ISFIFO(os.stat(fifo).st_mode):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets a reader that got nothing go on
            reader.join(WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(received, [b"PX_LAST\n1\n"])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        result = run("xtdata", "-", "/dev/null", stdin=b"close\n1\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_descriptor_paths(self):
        # (description, OUTPUT, exit status, standard output, standard error, what a file
        # given to the command as descriptor {n} receives), in the interpreter's development
        # mode, which reports a file left open.
        renamed = b"PX_LAST\n" + BIG_BODY
        cases = [
            ("/dev/stdout", "/dev/stdout", 0, renamed, b"", b""),
            ("/dev/fd/1", "/dev/fd/1", 0, renamed, b"", b""),
            ("/dev/stderr is descriptor 2", "/dev/stderr", 0, b"", renamed, b""),
            ("/proc/self/fd/N", "/proc/self/fd/{n}", 0, b"", b"", renamed),
            ("/dev/fd/N", "/dev/fd/{n}", 0, b"", b"", renamed),
            ("a name under a descriptor's is no descriptor", "/dev/fd/1/x", 1, b"",
             error("cannot write /dev/fd/1/x: Not a directory"), b""),
        ]
        for description, output, status, stdout, stderr, given in cases:
            with self.subTest(description), tempfile.TemporaryFile() as extra:
                argv, options = command("xtdata", "-", output.format(n=extra.fileno()), env={"PYTHONDEVMODE": "1"})
                result = subprocess.run(argv, input=b"close\n" + BIG_BODY, capture_output=True, timeout=WAIT,
                                        pass_fds=[extra.fileno()], **options)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))
                extra.seek(0)
                self.assertEqual(extra.read(), given)

    def test_an_output_descriptor_that_is_not_open(self):
        # The input file, opened first, would take the free number and pass for the output:
        # the output is found missing before. (description, script, the OUTPUT named)
        source = write(os.path.join(self.directory, "in.csv"), b"close\n1\n")
        cases = [
            ("standard output closed", '$RENAME xtdata "$1" >&-', "-"),
            ("/dev/stdout closed", '$RENAME xtdata "$1" /dev/stdout >&-', "/dev/stdout"),
            ("a descriptor that was never open", '$RENAME xtdata "$1" /dev/fd/3', "/dev/fd/3"),
        ]
        for description, script, output in cases:
            with self.subTest(description):
                result = shell(script, source)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, error(f"cannot write {output}: Bad file descriptor"))
                self.assertEqual((read(source), self.files()), (b"close\n1\n", ["in.csv"]))

    def test_an_output_that_is_the_input_itself(self):
        # An output descriptor open on the input file would read back what it writes; a
        # file named as the output is staged, and renames the input in place. (description,
        # script, the OUTPUT refused, whether the script sends the error line to the input)
        source = os.path.join(self.directory, "in.csv")
        cases = [
            ("appended to by standard output", '$RENAME xtdata "$1" - >> "$1"', "-", False),
            ("standard input and output", '$RENAME xtdata < "$1" >> "$1"', "-", False),
            ("/dev/stdout", '$RENAME xtdata "$1" /dev/stdout >> "$1"', "/dev/stdout", False),
            ("a descriptor of its own", '$RENAME xtdata "$1" /dev/fd/3 3>> "$1"', "/dev/fd/3", False),
            # The command's own standard error stays open for the line: the output was a duplicate.
            ("/dev/stderr", '$RENAME xtdata "$1" /dev/stderr 2>> "$1"', "/dev/stderr", True),
            ("named as the output", '$RENAME xtdata "$1" "$1"', None, False),
        ]
        for description, script, refused, to_input in cases:
            with self.subTest(description):
                write(source, b"close\n" + BIG_BODY)
                result = shell(script, source, preexec_fn=small_files_only)
                line = error(f"cannot write {refused}: the output is the input file itself")
                if refused:
                    self.assertEqual((result.returncode, result.stderr), (1, b"" if to_input else line))
                    self.assertEqual(read(source), b"close\n" + BIG_BODY + (line if to_input else b""))
                else:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(read(source), b"PX_LAST\n" + BIG_BODY)
                self.assertEqual(self.files(), ["in.csv"])

    def test_appending_to_a_file(self):
        # The kernel copies into no file opened for appending: the body goes another way.
        source = write(os.path.join(self.directory, "in.csv"), b"close\n" + BIG_BODY)
        write(self.output, b"before\n")
        result = shell('$RENAME xtdata "$1" >> "$2"', source, self.output)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(read(self.output), b"before\nPX_LAST\n" + BIG_BODY)


class ManyFilesTest(unittest.TestCase):
    GOOD = b"ts_code,close\n600519.SH,1685.01\n"
    RENAMED = b"ts_code,PX_LAST\n600519.SH,1685.01\n"

    def setUp(self):
        self.directory = scratch(self)
        self.into = os.path.join(self.directory, "px")
        os.mkdir(self.into)
        self.paths = {name: os.path.join(self.directory, name) for name in ("a.csv", "bad.csv", "c.csv")}
        write(self.paths["a.csv"], self.GOOD)
        write(self.paths["bad.csv"], b"")
        write(self.paths["c.csv"], self.GOOD.replace(b"close", b"vol"))

    def test_a_bad_file_among_good_ones(self):
        # Each file that fails has its line and is left as it was; the others are renamed.
        names = ["a.csv", "bad.csv", "missing.csv", "c.csv"]
        for option in (["--in-place"], ["--output-dir", "px"]):
            with self.subTest(option[0]):
                self.setUp()
                written = self.directory if option == ["--in-place"] else self.into
                result = run("tushare", *option, *names, cwd=self.directory)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, error("bad.csv: the input is empty: it has no header row")
                                 + error("missing.csv: cannot read: No such file or directory"))
                self.assertEqual(read(os.path.join(written, "a.csv")), self.RENAMED)
                self.assertEqual(read(os.path.join(written, "c.csv")), b"ts_code,PX_VOLUME\n600519.SH,1685.01\n")
                self.assertEqual(read(self.paths["bad.csv"]), b"")
                self.assertEqual(sorted(os.listdir(self.directory)), ["a.csv", "bad.csv", "c.csv", "px"])
                self.assertEqual(sorted(os.listdir(self.into)), [] if written == self.directory else ["a.csv", "c.csv"])

    def test_refusals_per_file(self):
        # (description, arguments, the one line, the files renamed)
        cases = [
            ("a FIFO is not renamed in place", ["--in-place", "fifo.csv", "a.csv"],
             "fifo.csv: it is no regular file, and only a regular file can be renamed in place", ["a.csv"]),
            ("two files of one name into one directory", ["--output-dir", "px", "a.csv", "other/a.csv"],
             "other/a.csv: its output px/a.csv is that of a.csv, renamed before it", ["px/a.csv"]),
            ("a missing directory", ["--output-dir", "nowhere", "a.csv"],
             "cannot write into nowhere: No such file or directory", []),
        ]
        for description, arguments, message, renamed in cases:
            with self.subTest(description):
                self.setUp()
                os.mkfifo(os.path.join(self.directory, "fifo.csv"))
                os.mkdir(os.path.join(self.directory, "other"))
                write(os.path.join(self.directory, "other", "a.csv"), self.GOOD)
                result = run("tushare", *arguments, cwd=self.directory)
                self.assertEqual((result.returncode, result.stderr), (1, error(message)))
                for path in ("a.csv", "px/a.csv", "other/a.csv"):
                    if os.path.exists(os.path.join(self.directory, path)):
                        self.assertEqual(read(os.path.join(self.directory, path)),
                                         self.RENAMED if path in renamed else self.GOOD, path)

    def test_a_dry_run_over_many_files(self):
        result = run("tushare", "--dry-run", "--in-place", "a.csv", "bad.csv", "c.csv", cwd=self.directory)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"a.csv:\nclose -> PX_LAST\n\nbad.csv:\n\nc.csv:\nvol -> PX_VOLUME\n")
        self.assertEqual(result.stderr, error("bad.csv: the input is empty: it has no header row"))
        self.assertEqual(read(self.paths["a.csv"]), self.GOOD)

    def test_progress_on_a_terminal(self):
        # The first file is a FIFO that is written a second and more after the command has
        # opened it: the batch runs longer than a second, and shows its one line, on a
        # terminal only; the line is erased at the end.
        fifo = os.path.join(self.directory, "slow.csv")
        os.mkfifo(fifo)
        for terminal in (True, False):
            with self.subTest(terminal=terminal):
                shutil.rmtree(self.into)
                os.mkdir(self.into)
                if terminal:
                    parent, child = pty.openpty()
                else:
                    parent, child = os.pipe()
                argv, options = command("tushare", "--output-dir", "px", "slow.csv", "a.csv", "c.csv",
                                        cwd=self.directory)
                with subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=child,
                                      **options) as process:
                    os.close(child)
                    opened = threading.Thread(target=self.feed_slowly, args=(fifo,), daemon=True)
                    opened.start()
                    shown = self.read_all(parent)
                    stdout, _ = process.communicate(timeout=WAIT)
                    opened.join(WAIT)
                os.close(parent)
                self.assertEqual((process.returncode, stdout), (0, b""))
                self.assertEqual(sorted(os.listdir(self.into)), ["a.csv", "c.csv", "slow.csv"])
                if terminal:
                    self.assertRegex(shown, rb"^\r" + re.escape(PROG.encode()) + rb": [123] of 3 files, 0\.0 MB\x1b\[K")
                    self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)
                    self.assertNotIn(b"\n", shown)
                else:
                    self.assertEqual(shown, b"")

    def feed_slowly(self, fifo):
        with open(fifo, "wb") as out:  # opens once the command has opened it
            time.sleep(1.5)
            out.write(self.GOOD)

    def read_all(self, descriptor):
        seen = b""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                chunk = os.read(descriptor, 4096)
            except OSError:  # a terminal whose other end has closed
                break
            if not chunk:
                break
            seen += chunk
        return seen


class SignalTest(unittest.TestCase):
    def start_copy(self, output, *wrapper, env=None, preexec_fn=None):
        """The command copying standard input to `output`, under way: it has made its
        staged file and waits in a read for more of the body."""
        argv, options = command("xtdata", "-", output, env=env)
        process = subprocess.Popen([*wrapper, *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec_fn, **options)
        self.addCleanup(self.stop, process)
        process.stdin.write(b"day,close\n" + b"20240102,1685.01\n" * 1000)
        process.stdin.flush()
        self.wait_for_staged_file(os.path.dirname(output))
        return process

    def wait_for_staged_file(self, directory):
        deadline = time.monotonic() + WAIT
        while not any(".rename-" in name for name in os.listdir(directory)):
            self.assertLess(time.monotonic(), deadline, "no staged file")
            time.sleep(0.01)

    def stop(self, process):
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=WAIT)

    def test_a_signal_mid_copy_leaves_no_staged_file_and_the_old_output(self):
        # Each signal that ends the process removes the staged file, says so in one line (but
        # for a closed pipe's), and ends the process by that very signal, as for cat. The file
        # is staged beside the output, never in $TMPDIR.
        for name, signum in [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP),
                             ("SIGQUIT", signal.SIGQUIT), ("SIGUSR1", signal.SIGUSR1), ("SIGUSR2", signal.SIGUSR2),
                             ("SIGALRM", signal.SIGALRM), ("SIGPIPE", signal.SIGPIPE),
                             ("SIGRTMIN+2", signal.SIGRTMIN + 2)]:
            with self.subTest(name):
                directory, tmpdir = scratch(self), scratch(self)
                output = write(os.path.join(directory, "out.csv"), b"kept\n")
                process = self.start_copy(output, env={"TMPDIR": tmpdir}, preexec_fn=no_core_dumps)
                staged = sorted(os.listdir(directory))
                self.assertEqual(len(staged), 2)
                self.assertRegex(staged[0], r"^\.out\.csv\.rename-[0-9a-f]{8}$")
                process.send_signal(signum)
                process.wait(WAIT)  # with its input still open: the signal alone ends it
                _, stderr = process.communicate(timeout=WAIT)
                self.assertEqual(process.returncode, -signum)
                self.assertEqual(stderr, b"" if signum == signal.SIGPIPE else error(f"stopped by {name}"))
                self.assertEqual(os.listdir(directory), ["out.csv"])
                self.assertEqual(read(output), b"kept\n")
                self.assertEqual(os.listdir(tmpdir), [])

    def test_signals_ignored_at_the_start_stay_ignored(self):
        # (description, what the command runs under, signal, whether it ends the command)
        def ignore_sigint():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        cases = [
            ("SIGHUP under nohup", ["nohup"], None, signal.SIGHUP, False),
            ("SIGHUP without", [], None, signal.SIGHUP, True),
            ("SIGINT ignored, as for a script's &", [], ignore_sigint, signal.SIGINT, False),
        ]
        for description, wrapper, preexec_fn, signum, ends in cases:
            with self.subTest(description):
                output = os.path.join(scratch(self), "out.csv")
                process = self.start_copy(output, *wrapper, preexec_fn=preexec_fn)
                process.send_signal(signum)
                if ends:
                    process.wait(WAIT)
                stdout, stderr = process.communicate(b"20240103,1694.00\n", timeout=WAIT)
                if ends:
                    self.assertEqual((process.returncode, os.path.exists(output)), (-signum, False))
                    self.assertEqual(stderr, error(f"stopped by {signal.Signals(signum).name}"))
                else:
                    self.assertEqual((process.returncode, stdout, stderr), (0, b"", b""))
                    self.assertEqual(read(output), b"day,PX_LAST\n" + b"20240102,1685.01\n" * 1000
                                     + b"20240103,1694.00\n")

    def test_ctrl_c_stops_a_shell_loop(self):
        # Ctrl-C reaches the whole foreground group: the command dies by it, so the shell
        # running the loop stops too, and the next file never starts.
        directory = scratch(self)
        fifo = os.path.join(directory, "first.csv")
        os.mkfifo(fifo)
        write(os.path.join(directory, "second.csv"), b"close\n1\n")
        os.mkdir(os.path.join(directory, "px"))
        env = dict(os.environ, PYTHONPATH=BUILD_DIR, RENAME=f"{sys.executable} -m quorin_data.rename")
        loop = 'for f in first.csv second.csv; do $RENAME xtdata "$f" "px/$f"; done; echo loop went on'
        process = subprocess.Popen(["bash", "-c", loop], cwd=directory, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(self.stop, process)
        with open(self.open_when_read(fifo), "wb") as feed:
            feed.write(b"day,close\n20240102,1685.01\n")
            feed.flush()
            self.wait_for_staged_file(os.path.join(directory, "px"))
            os.killpg(process.pid, signal.SIGINT)
            process.wait(WAIT)
        stdout, stderr = process.communicate(timeout=WAIT)
        self.assertEqual((process.returncode, stdout), (-signal.SIGINT, b""))
        self.assertEqual(stderr, error("stopped by SIGINT"))
        self.assertEqual(os.listdir(os.path.join(directory, "px")), [])

    def open_when_read(self, fifo):
        """A descriptor that writes to `fifo` once a reader has opened it: a plain open would
        wait for ever for a command that fails before it opens its input."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                descriptor = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as exc:
                if exc.errno != errno.ENXIO:  # ENXIO: no reader yet
                    raise
                self.assertLess(time.monotonic(), deadline, "the command never opened its input")
                time.sleep(0.01)
            else:
                os.set_blocking(descriptor, True)
                return descriptor

    def test_a_closed_pipe_ends_the_command_silently(self):
        # Standard output has no reader from the start, or loses it part-way.
        with tempfile.NamedTemporaryFile(suffix=".csv") as big:
            big.write(b"day,close\n" + b"20240102,1685.01\n" * 2_000_000)
            big.flush()
            cases = [
                ("--list", ["--list"]),
                ("--help", ["--help"]),
                ("--dry-run", ["xtdata", "--dry-run", big.name]),
                ("--dry-run over many files", ["xtdata", "--dry-run", "--in-place", big.name, big.name]),
                ("a copy", ["xtdata", big.name]),
            ]
            for description, arguments in cases:
                with self.subTest(description):
                    reader, writer = os.pipe()
                    os.close(reader)
                    argv, options = command(*arguments)
                    with subprocess.Popen(argv, stdout=writer, stderr=subprocess.PIPE, **options) as process:
                        os.close(writer)
                        _, stderr = process.communicate(timeout=WAIT)
                    self.assertEqual((process.returncode, stderr), (-signal.SIGPIPE, b""))
            argv, options = command("xtdata", big.name)
            with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options) as process:
                first = process.stdout.readline()
                process.stdout.close()
                _, stderr = process.communicate(timeout=WAIT)
        self.assertEqual(first, b"day,PX_LAST\n")
        self.assertEqual((process.returncode, stderr), (-signal.SIGPIPE, b""))


class FunctionTest(unittest.TestCase):
    """The functions of quorin_data.rename, called as a program would."""

    def test_streams_of_every_kind(self):
        # Compressed files have descriptors of the compressed bytes: only their own methods
        # may be used. (description, opens the source, opens the target, reads the target)
        directory = scratch(self)
        plain = write(os.path.join(directory, "plain.csv"), SAMPLE_BYTES)
        def unpack(opener):
            def read_packed(path):
                with opener(path, "rb") as packed:
                    return packed.read()
            return read_packed

        cases = []
        for name, opener in [("gzip", gzip.open), ("bz2", bz2.open), ("lzma", lzma.open)]:
            packed = os.path.join(directory, f"in.{name}")
            with opener(packed, "wb") as out:
                out.write(SAMPLE_BYTES)
            cases.append((f"{name} into a file", lambda p=packed, o=opener: o(p, "rb"),
                          lambda path: open(path, "wb"), read))
            cases.append((f"a file into {name}", lambda: open(plain, "rb"),
                          lambda path, o=opener: o(path, "wb"), unpack(opener)))
        cases += [
            ("BytesIO into BytesIO", lambda: io.BytesIO(SAMPLE_BYTES), lambda path: io.BytesIO(), None),
            ("a file into BytesIO", lambda: open(plain, "rb"), lambda path: io.BytesIO(), None),
            ("BytesIO into a file", lambda: io.BytesIO(SAMPLE_BYTES), lambda path: open(path, "wb"), read),
            ("a raw file into a raw file", lambda: open(plain, "rb", buffering=0),
             lambda path: open(path, "wb", buffering=0), read),
        ]
        for description, open_source, open_target, read_target in cases:
            with self.subTest(description):
                path = os.path.join(directory, "out")
                with open_source() as source, open_target(path) as target:
                    rename.rename_stream("tushare", source, target)
                    if read_target is None:
                        self.assertEqual(target.getvalue(), SAMPLE_RENAMED)
                if read_target is not None:
                    self.assertEqual(read_target(path), SAMPLE_RENAMED)

    def test_arguments_of_the_wrong_kind(self):
        # Each is refused before anything is written.
        cases = [
            ("a text source", lambda target: rename.rename_stream("tushare", io.StringIO("close\n"), target),
             TypeError, "source must be a readable binary stream, as open(path, 'rb') gives, not StringIO"),
            ("a text target", lambda target: rename.rename_stream("tushare", io.BytesIO(b"close\n"), io.StringIO()),
             TypeError, "target must be a writable binary stream, as open(path, 'wb') gives, not StringIO"),
            ("a str to prefer", lambda target: rename.rename_stream("bqia", io.BytesIO(b"num_trds\n"), target,
                                                                    prefer="num_trds"),
             TypeError, "prefer must be a collection of column names, not one str"),
            ("binary streams for rename_columns",
             lambda target: rename.rename_columns("tushare", io.BytesIO(b"close\n"), io.StringIO()),
             TypeError, "source must be a readable text stream, as open(path, newline='') gives, not BytesIO"),
            ("an unhashable channel", lambda target: rename.rename_stream(["tushare"], io.BytesIO(b"close\n"), target),
             rename.RenameError, "unknown channel ['tushare']; the channels are yahoo, tushare, xtdata, bqia, localcsv"),
            ("an encoding whose line end is not \\n",
             lambda target: rename.rename_stream("tushare", io.BytesIO(b"close\n"), target, encoding="utf-32"),
             ValueError, "utf-32 is not supported: its line end is not the byte \\n; convert the file to UTF-8 "
                         "first (iconv -f UTF-32 -t UTF-8)"),
        ]
        for description, call, kind, message in cases:
            with self.subTest(description):
                target = io.BytesIO()
                with self.assertRaises(kind) as caught:
                    call(target)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(target.getvalue(), b"")

    def test_which_codecs_are_text_encodings(self):
        # (the name given, the codec that it is taken as, or None where it is no text encoding:
        # no character set of a file, whatever its line end)
        cases = [
            ("utf-8-sig", "utf-8"), ("UTF8", "utf-8"), ("gbk", "gbk"), ("shift_jis", "shift_jis"),
            ("latin-1", "iso8859-1"), ("cp1252", "cp1252"), ("euc_jp", "euc_jp"), ("iso2022_jp", "iso2022_jp"),
            ("hex", None), ("base64", None), ("rot13", None), ("unicode_escape", None),
            ("raw_unicode_escape", None), ("Raw-Unicode-Escape", None), ("idna", None), ("punycode", None),
            ("undefined", None),
        ]
        for name, codec in cases:
            with self.subTest(name):
                if codec is not None:
                    self.assertEqual(rename.text_encoding(name), codec)
                    continue
                with self.assertRaises(ValueError) as caught:
                    rename.text_encoding(name)
                self.assertEqual(str(caught.exception), f"{name} is not a text encoding")

    def test_what_the_functions_promise(self):
        # One byte-order mark for utf-8-sig; --prefer for text streams too.
        target = io.BytesIO()
        rename.rename_stream("bqia", io.BytesIO(BOM + b"open\n1\n"), target, encoding="utf-8-sig")
        self.assertEqual(target.getvalue(), BOM + b"PX_OPEN\n1\n")
        text = io.StringIO()
        rename.rename_columns("bqia", io.StringIO("num_ticks,num_trds\r\n1,2\r\n", newline=""), text,
                              prefer=["num_trds"])
        self.assertEqual(text.getvalue(), "num_ticks,NUM_TRDS\r\n1,2\r\n")
        # A prefer that can be iterated once only is read whole before it is used.
        self.assertEqual(rename.rename_header(["num_ticks", "num_trds"], rename.canonical_columns("bqia"),
                                              iter(["num_trds"])), ["num_ticks", "NUM_TRDS"])
        target = io.BytesIO()
        rename.rename_stream("bqia", io.BytesIO(b"num_ticks,num_trds\n"), target, prefer=iter(["num_trds"]))
        self.assertEqual(target.getvalue(), b"num_ticks,NUM_TRDS\n")

    def test_a_body_that_cannot_be_read(self):
        class FailingBody(io.BytesIO):
            def read1(self, size=-1):
                raise OSError(errno.EIO, "Input/output error")

            read = read1

        target = io.BytesIO()
        with self.assertRaises(rename.InputError) as caught:
            rename.rename_stream("tushare", FailingBody(b"close\n1\n"), target)
        self.assertEqual((caught.exception.errno, target.getvalue()), (errno.EIO, b"PX_LAST\n"))

    def test_a_failed_kernel_copy_names_the_file_that_failed(self):
        # The kernel's copy fails alike for a failed read and a failed write: the line names
        # the input where it is the input that cannot be read, and the output is left as it
        # was. The disk fails under the copy: from then on the failed side is a descriptor
        # on which every read (of low addresses in /proc/self/mem) or write (/dev/full) fails.
        # (description, the side that fails, the command's arguments after the channel, the
        # error after "<prog>: error: ")
        directory = scratch(self)
        source = write(os.path.join(directory, "in.csv"), b"close\n1\n")
        output = write(os.path.join(directory, "out.csv"), b"old\n")
        many = os.path.join(directory, "many")
        os.mkdir(many)
        cases = [
            ("a read, into a file", "input", [source, output], f"cannot read {source}: Input/output error"),
            ("a read, into a device", "input", [source, os.devnull], f"cannot read {source}: Input/output error"),
            ("a read, over many files", "input", ["--output-dir", many, source],
             f"{source}: cannot read: Input/output error"),
            ("a write, into a file", "output", [source, output], f"cannot write {output}: No space left on device"),
        ]
        for description, side, arguments, message in cases:
            with self.subTest(description):
                outcome = run_fresh(f"""
                    import contextlib, errno, io, os
                    from quorin_data import rename

                    def fail(source_fd, target_fd):
                        if {side!r} == "input":
                            broken, failed, code = os.open("/proc/self/mem", os.O_RDONLY), source_fd, errno.EIO
                        else:
                            broken, failed, code = os.open("/dev/full", os.O_WRONLY), target_fd, errno.ENOSPC
                        os.dup2(broken, failed)
                        os.close(broken)
                        raise OSError(code, os.strerror(code))

                    os.copy_file_range = lambda source_fd, target_fd, *rest: fail(source_fd, target_fd)
                    os.sendfile = lambda target_fd, source_fd, *rest: fail(source_fd, target_fd)
                    with contextlib.redirect_stderr(io.StringIO()) as stderr:
                        status = rename.main(["xtdata", *{arguments!r}])
                    report([status, stderr.getvalue()])
                    """)
                self.assertEqual(outcome, [1, error(message).decode()])
                self.assertEqual((read(output), os.listdir(many)), (b"old\n", []))
                self.assertEqual(sorted(os.listdir(directory)), ["in.csv", "many", "out.csv"])

    def test_copy_body_flushes_its_target(self):
        # What the target holds goes before the body, and all of it is in the file when
        # copy_body returns: by the kernel, and through the streams' methods.
        class Writer(io.BufferedWriter):
            """Not a plain OS file: copied to through its own methods."""

        directory = scratch(self)
        path = os.path.join(directory, "out")
        for content in (BIG_BODY, b"1,2\n"):
            body = write(os.path.join(directory, "body"), content)
            cases = [
                ("by the kernel", lambda: open(body, "rb"), lambda: open(path, "wb")),
                ("from BytesIO", lambda: io.BytesIO(content), lambda: open(path, "wb")),
                ("to a writer of its own", lambda: open(body, "rb"), lambda: Writer(io.FileIO(path, "w"))),
            ]
            for description, open_source, open_target in cases:
                with self.subTest(description, size=len(content)), open_source() as source, open_target() as target:
                    target.write(b"head\n")
                    self.assertEqual(rename.copy_body(source, target), len(content))
                    self.assertEqual(read(path), b"head\n" + content)

    def test_main_in_a_caller_s_process(self):
        # Called as a function, in the main thread or another, the command line leaves the
        # signals' mask and handlers as they were and starts no thread; a usage error and
        # --help are statuses, not exits.
        directory = scratch(self)
        source = write(os.path.join(directory, "in.csv"), b"close\n1\n")
        outcome = run_fresh(f"""
            import os, signal, threading
            from quorin_data import rename

            def state(gone=None):
                # The blocked signals, the handlers, and the threads but `gone`, which may be ending.
                return [sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
                        [str(signal.getsignal(n)) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)],
                        len(set(os.listdir("/proc/self/task")) - {{str(gone)}})]

            def status(*argv):
                try:
                    return rename.main(list(argv))
                except BaseException as exc:
                    return type(exc).__name__

            before = state()
            statuses = []
            thread = threading.Thread(target=lambda: statuses.append(status("xtdata", {source!r}, {source!r} + ".thread")))
            thread.start()
            thread.join({WAIT})
            statuses += [status("xtdata", {source!r}, {source!r} + ".main"), status("nosuch"), status("--help")]
            report([statuses, before == state(thread.native_id), before, state(thread.native_id)])
            """)
        self.assertEqual(outcome[:2], [[0, 0, 2, 0], True], outcome)
        self.assertEqual((read(source + ".main"), read(source + ".thread")), (b"PX_LAST\n1\n", b"PX_LAST\n1\n"))

    def test_rename_file(self):
        directory = scratch(self)
        path = write(os.path.join(directory, "bars.csv"), SAMPLE_BYTES)
        output = os.path.join(directory, "px.csv")
        self.assertEqual(rename.rename_file("tushare", path, output), len(SAMPLE_RENAMED))
        self.assertEqual((read(path), read(output)), (SAMPLE_BYTES, SAMPLE_RENAMED))
        self.assertEqual(rename.rename_file("tushare", path), len(SAMPLE_RENAMED))
        self.assertEqual(read(path), SAMPLE_RENAMED)
        closed = os.open(os.devnull, os.O_RDONLY)
        os.close(closed)  # the number that the input would take
        with self.assertRaises(OSError) as caught:
            rename.rename_file("tushare", path, f"/dev/fd/{closed}")
        self.assertEqual(caught.exception.errno, errno.EBADF)
        fifo = os.path.join(directory, "fifo")
        os.mkfifo(fifo)
        with self.assertRaises(rename.RenameError):
            rename.rename_file("tushare", fifo)
        self.assertEqual(sorted(os.listdir(directory)), ["bars.csv", "fifo", "px.csv"])


if __name__ == "__main__":
    unittest.main()
