"""Rename a data channel's bar columns to the canonical field names.

    python -m quorin_data.rename CHANNEL [INPUT] [OUTPUT]

Reads CSV bars as the channel's vendor delivers them and writes them with
canonical column names: for tushare, "close" becomes PX_LAST and "vol"
PX_VOLUME. Columns that the channel's map does not name (the ticker, the
date) keep their names. Two input columns that would get the same name are
refused, since whoever reads the output by column name would lose one.
"""

import argparse
import contextlib
import csv
import io
import os
import shutil
import sys
import tempfile

from quorin_data.fields import FIELD_MAPS, NUM_TRDS, OHLCV_FIELDS, PX_TURNOVER, invert_map

CANONICAL = frozenset({*OHLCV_FIELDS, PX_TURNOVER, NUM_TRDS})
PROG = "python -m quorin_data.rename"


class RenameError(ValueError):
    """Input that cannot be renamed without losing data; nothing has been written."""


def canonical_columns(channel):
    """Vendor column name -> canonical field name for one channel of FIELD_MAPS."""
    mapping = FIELD_MAPS[channel]
    # A channel's map runs one of two ways; the canonical-to-vendor ones are turned around.
    if set(mapping) <= CANONICAL:
        return invert_map(mapping)
    return dict(mapping)


def rename_header(header, renamed, prefer=()):
    """The output header for the input `header`, with the names of `renamed` applied.

    Where several input columns would be renamed to one name, the column named in
    `prefer` takes it and the others keep their own names. Any name that two output
    columns would still share raises RenameError, which names both input columns.
    """
    wanted = [renamed.get(column, column) for column in header]
    winners = {}
    for index, column in enumerate(header):
        if column in prefer and wanted[index] != column:
            if wanted[index] in winners:
                raise RenameError(f"--prefer names both {header[winners[wanted[index]]]!r} and {column!r}, "
                                  f"which would both be named {wanted[index]}")
            winners[wanted[index]] = index
    for index, column in enumerate(header):
        winner = winners.get(wanted[index])
        if winner is not None and winner != index and wanted[index] != column:
            wanted[index] = column
    first_with = {}
    for index, name in enumerate(wanted):
        if name in first_with:
            raise RenameError(f"columns {header[first_with[name]]!r} and {header[index]!r} would both be "
                              f"named {name}; choose the one that takes the name with --prefer")
        first_with[name] = index
    return wanted


def rename_columns(channel, source, target, prefer=()):
    """Copies the CSV text of `source` to `target` with the channel's columns renamed.

    The header is checked before anything is written: RenameError leaves `target`
    untouched. An empty source (no header row) is a RenameError too.
    """
    reader = csv.reader(source)
    header = next(reader, None)
    if header is None:
        raise RenameError("the input is empty: it has no header row")
    columns = rename_header(header, canonical_columns(channel), prefer)
    writer = csv.writer(target, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(reader)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as every other error of the command.
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _parser():
    parser = _Parser(
        prog=PROG,
        description="Rename a data channel's CSV bar columns to the canonical field names "
                    "(PX_OPEN, PX_LAST, ...). Other columns keep their names.",
        epilog="Exit status: 0 done, 1 the input cannot be read or renamed (nothing is written), "
               "2 a usage error.")
    parser.add_argument("channel", metavar="CHANNEL", choices=list(FIELD_MAPS),
                        help="the channel whose columns the input has: " + ", ".join(FIELD_MAPS))
    parser.add_argument("input", metavar="INPUT", nargs="?", default="-",
                        help="the CSV file to read (default, or -: standard input)")
    parser.add_argument("output", metavar="OUTPUT", nargs="?", default="-",
                        help="the CSV file to write (default, or -: standard output); "
                             "it is replaced only once the whole output is made")
    parser.add_argument("--prefer", metavar="COLUMN", action="append", default=[],
                        help="where several input columns would get one canonical name, the "
                             "input column COLUMN takes it and the others keep their own names; "
                             "may be given more than once")
    return parser


def _open_input(path):
    # utf-8-sig: a byte order mark, as spreadsheets write one, is not part of the first name.
    if path == "-":
        return io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8-sig", newline="")
    return open(path, encoding="utf-8-sig", newline="")


@contextlib.contextmanager
def _staged_output(path):
    """A file to write the output to, which reaches `path` (or standard output) only when
    the block ends without an exception."""
    if path == "-":
        with tempfile.SpooledTemporaryFile(max_size=1 << 24, mode="w+", encoding="utf-8", newline="") as staged:
            yield staged
            staged.seek(0)
            shutil.copyfileobj(staged, sys.stdout)
            sys.stdout.flush()
        return
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, staged_path = tempfile.mkstemp(prefix=".rename-", suffix=".csv", dir=directory)
    try:
        with open(descriptor, "w", encoding="utf-8", newline="") as staged:
            yield staged
        os.replace(staged_path, path)
    except BaseException:
        os.unlink(staged_path)
        raise


def _fail(message):
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 1


def main(argv=None):
    """The command line; returns the exit status."""
    arguments = _parser().parse_args(argv)
    try:
        source = _open_input(arguments.input)
    except OSError as exc:
        return _fail(f"cannot read {arguments.input}: {exc.strerror or exc}")
    with source:
        try:
            with _staged_output(arguments.output) as target:
                rename_columns(arguments.channel, source, target, arguments.prefer)
        except RenameError as exc:
            return _fail(str(exc))
        except UnicodeDecodeError as exc:
            return _fail(f"the input is not UTF-8 text: {exc.reason} at byte {exc.start}")
        except csv.Error as exc:
            return _fail(f"the input is not CSV: {exc}")
        except OSError as exc:
            return _fail(f"cannot write {arguments.output}: {exc.strerror or exc}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
