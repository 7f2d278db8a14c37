"""Rename a data channel's bar columns to the canonical field names.

    python -m quorin_data.rename CHANNEL [INPUT] [OUTPUT]

Reads CSV bars as the channel's vendor delivers them and writes them with
canonical column names: for tushare, "close" becomes PX_LAST and "vol"
PX_VOLUME. Only the header changes: it is parsed, renamed and written with
the input's delimiter and line ending, and every byte after it is copied as
it is, unread. Columns that the channel's map does not name (the ticker, the
date) keep their names. Two columns that would get the same name are
refused, since whoever reads the output by column name would lose one.
"""

import argparse
import codecs
import contextlib
import csv
import errno
import io
import os
import re
import signal
import stat
import sys
import tempfile

from quorin_data.fields import FIELD_MAPS, NUM_TRDS, OHLCV_FIELDS, PX_TURNOVER, invert_map

CANONICAL = frozenset({*OHLCV_FIELDS, PX_TURNOVER, NUM_TRDS})
PROG = "python -m quorin_data.rename"
# A header longer than this is no header; the limit keeps memory flat whatever the input.
HEADER_LIMIT = 1 << 20
COPY_BLOCK = 1 << 20
# Paths that name one of the process's own descriptors, which are written in place.
_DESCRIPTOR_PATH = re.compile(r"/dev/(?:fd/(\d+)|std(out|err))|/proc/self/fd/(\d+)")


class RenameError(ValueError):
    """Input that cannot be renamed without losing data; nothing has been written."""


class PreferError(RenameError):
    """A column to prefer that the header does not have: the caller's mistake, not the input's."""


def canonical_columns(channel):
    """Vendor column name -> canonical field name for one channel of FIELD_MAPS."""
    try:
        mapping = FIELD_MAPS[channel]
    except (KeyError, TypeError):
        raise RenameError(f"unknown channel {channel!r}; the channels are {', '.join(FIELD_MAPS)}") from None
    # A channel's map runs one of two ways; the canonical-to-vendor ones are turned around.
    if set(mapping) <= CANONICAL:
        return invert_map(mapping)
    return dict(mapping)


def rename_header(header, renamed, prefer=()):
    """The output header for the input `header`, with the names of `renamed` applied.

    Where several input columns would get one name, the column named in `prefer`
    decides: a renamed column takes the name and the others keep their own, or
    a column that has the name already keeps it and the renamed ones keep theirs.
    RenameError names the columns when the header repeats a name, when a name
    would still be shared, or when `prefer` names no column of the header.
    """
    seen = {}
    for index, column in enumerate(header):
        if column in seen:
            raise RenameError(f"the header repeats the column name {column!r} (columns {seen[column] + 1} "
                              f"and {index + 1}); a reader by name would lose one of them")
        seen[column] = index
    unknown = [column for column in prefer if column not in seen]
    if unknown:
        raise PreferError(f"--prefer {unknown[0]} names no column of the header")
    wanted = [renamed.get(column, column) for column in header]
    groups = {}
    for index, name in enumerate(wanted):
        groups.setdefault(name, []).append(index)
    for name, members in groups.items():
        if len(members) > 1:
            _resolve(header, wanted, name, members, prefer)
    return wanted


def _resolve(header, wanted, name, members, prefer):
    """Settles which of the columns `members`, all wanting `name`, takes it."""
    holder = next((i for i in members if header[i] == name), None)  # a column that has the name already
    chosen = [i for i in members if header[i] in prefer]
    if len(chosen) > 1:
        raise RenameError(f"--prefer names both {header[chosen[0]]!r} and {header[chosen[1]]!r}, "
                          f"which would both be named {name}")
    if not chosen:
        first, second = members[0], members[1]
        if holder is not None:
            other = next(i for i in members if i != holder)
            raise RenameError(f"columns {header[first]!r} and {header[second]!r} would both be named {name}; "
                              f"--prefer {name} keeps the column {name} and leaves {header[other]!r} as it is")
        raise RenameError(f"columns {header[first]!r} and {header[second]!r} would both be named {name}; "
                          "choose the one that takes the name with --prefer")
    winner = chosen[0]
    if holder is not None and winner != holder:
        raise RenameError(f"{header[winner]!r} cannot take the name {name}: the input has a column {name} "
                          f"already, which the channel does not rename; --prefer {name} keeps that column "
                          f"and leaves {header[winner]!r} as it is")
    for i in members:
        if i != winner:
            wanted[i] = header[i]


def _line_end(line):
    for end in ("\r\n", "\n", "\r"):
        if line.endswith(end):
            return end
    return ""


def read_header(lines, delimiter=","):
    """The first record of `lines` (an iterator of text lines with their line ends)
    and the line end of its last line; takes from `lines` only the lines of that record."""
    taken = []

    def feed():
        for line in lines:
            taken.append(line)
            yield line

    try:
        header = next(csv.reader(feed(), delimiter=delimiter, strict=True), None)
    except csv.Error as exc:
        raise RenameError(f"the header is not CSV: {exc}") from None
    if header is None:
        raise RenameError("the input is empty: it has no header row")
    if not header:
        raise RenameError("the first line is empty: the header must be the input's first line")
    return header, _line_end(taken[-1])


def format_header(names, delimiter, line_end):
    """The header line for `names`, quoted where a name needs it."""
    text = io.StringIO()
    csv.writer(text, delimiter=delimiter, lineterminator=line_end).writerow(names)
    return text.getvalue()


def check_renames_something(channel, header):
    """RenameError when the channel renames no column of `header`: a wrong channel,
    delimiter or encoding would otherwise pass as a copy."""
    renamed = canonical_columns(channel)
    if any(column in renamed for column in header):
        return
    shown = ", ".join(header[:5]) + (", ..." if len(header) > 5 else "")
    raise RenameError(f"channel {channel} renames no column of the header ({shown}); "
                      f"it renames {', '.join(renamed)}")


def rename_columns(channel, source, target, prefer=(), delimiter=","):
    """Copies the CSV text of `source` to `target` (text streams opened with
    newline="") with the channel's columns renamed in the header; every line
    after the header is copied as it is.

    The header is checked before anything is written: RenameError leaves
    `target` untouched. rename_stream does the same on binary streams.
    """
    header, line_end = read_header(source, delimiter)
    columns = rename_header(header, canonical_columns(channel), prefer)
    target.write(format_header(columns, delimiter, line_end))
    while block := source.read(COPY_BLOCK):
        target.write(block)


class _Header:
    """The header of a binary input, as read from it and as it is to be written."""

    def __init__(self, source, encoding, delimiter):
        """Reads the header from `source`, a buffered binary stream, which is then
        at the first byte after it."""
        self.bom = b""
        self.size = 0  # bytes of the input that the header takes, the byte-order mark included
        self.encoding = encoding
        if codecs.lookup(encoding).name in ("utf-8", "utf-8-sig"):
            self.encoding = "utf-8"
            if source.peek(3)[:3] == codecs.BOM_UTF8:
                self.bom = source.read(3)
                self.size = 3
        self.names, self.line_end = read_header(self._lines(source), delimiter)
        self.delimiter = delimiter

    def _lines(self, source):
        while self.size < HEADER_LIMIT:
            try:
                line = source.readline(HEADER_LIMIT - self.size)
            except OSError as exc:
                raise InputError(exc.errno, exc.strerror) from exc
            if not line:
                return
            try:
                text = line.decode(self.encoding)
            except UnicodeDecodeError as exc:
                raise RenameError(f"the header is not {self.encoding} text: {exc.reason} at byte "
                                  f"{self.size + exc.start} of the input") from None
            self.size += len(line)
            yield text
        raise RenameError(f"the header is longer than {HEADER_LIMIT} bytes: is this a CSV file?")

    def encoded(self, names):
        try:
            return self.bom + format_header(names, self.delimiter, self.line_end).encode(self.encoding)
        except UnicodeEncodeError as exc:
            raise RenameError(f"the new header cannot be written in {self.encoding}: {exc.reason}") from None


def rename_stream(channel, source, target, prefer=(), delimiter=",", encoding="utf-8"):
    """Copies the CSV bytes of `source` (a buffered binary stream) to `target` (a
    binary stream) with the channel's columns renamed in the header: the header is
    decoded and encoded in `encoding`, every byte after it is copied unread.

    The header is checked before anything is written: RenameError leaves `target`
    untouched. An OSError of the copy is passed on as it is.
    """
    if not hasattr(source, "peek"):
        source = io.BufferedReader(source)
    header = _Header(source, encoding, delimiter)
    columns = rename_header(header.names, canonical_columns(channel), prefer)
    target.write(header.encoded(columns))
    copy_body(source, target)


def _regular_file(stream):
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, io.UnsupportedOperation):
        return False


def copy_body(source, target):
    """Copies the rest of `source` to `target` in large blocks: by the kernel
    (sendfile) from a regular file, else through one buffer."""
    target.flush()
    if _regular_file(source) and hasattr(os, "sendfile"):
        offset = source.tell()
        try:
            while sent := os.sendfile(target.fileno(), source.fileno(), offset, 8 * COPY_BLOCK):
                offset += sent
            return
        except (OSError, ValueError, io.UnsupportedOperation) as exc:
            # A target that sendfile cannot write to takes the buffered copy.
            if getattr(exc, "errno", errno.EINVAL) not in (errno.EINVAL, errno.ENOSYS):
                raise
        source.seek(offset)
    buffer = bytearray(COPY_BLOCK)
    view = memoryview(buffer)
    while True:
        try:
            count = source.readinto(buffer)
        except OSError as exc:
            raise InputError(exc.errno, exc.strerror) from exc
        if not count:
            break
        target.write(view[:count])
    target.flush()


class InputError(OSError):
    """The input could not be read while its body was copied."""


# ---- the command ------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as every other error of the command.
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _delimiter(text):
    text = {"\\t": "\t", "tab": "\t"}.get(text, text)
    if len(text) != 1 or text in "\r\n\"":
        raise argparse.ArgumentTypeError(f"a delimiter is one character other than a quote or line end, not {text!r}")
    return text


def _encoding(text):
    try:
        name = codecs.lookup(text).name
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {text!r}") from None
    # The body is copied unread, so the header must end where a byte \n does.
    if "\n".encode(name) != b"\n":
        raise argparse.ArgumentTypeError(f"{text} is not supported: its line end is not the byte \\n; "
                                         f"convert the file to UTF-8 first (iconv -f {text} -t UTF-8)")
    return text


def _parser():
    parser = _Parser(
        prog=PROG,
        description="Rename a data channel's CSV bar columns to the canonical field names "
                    "(PX_OPEN, PX_LAST, ...). Only the header changes: every byte after it is "
                    "copied as it is, unchecked. Other columns keep their names.",
        epilog="Exit status: 0 done, 1 the input cannot be read or renamed (nothing is written), "
               "2 a usage error, 128 + N ended by signal N (an OUTPUT file is then left as it was).")
    parser.add_argument("channel", metavar="CHANNEL", nargs="?", choices=list(FIELD_MAPS),
                        help="the channel whose columns the input has: " + ", ".join(FIELD_MAPS))
    parser.add_argument("input", metavar="INPUT", nargs="?", default="-",
                        help="the CSV file to read (default, or -: standard input)")
    parser.add_argument("output", metavar="OUTPUT", nargs="?", default="-",
                        help="where to write (default, or -: standard output); a file is replaced only "
                             "once the whole output is made, a FIFO or device is written as it is")
    parser.add_argument("--prefer", metavar="COLUMN", action="append", default=[],
                        help="where several input columns would get one canonical name, the input "
                             "column COLUMN decides: a renamed column takes the name and the others "
                             "keep their own, or the column that has the name already keeps it; "
                             "may be given more than once")
    parser.add_argument("-d", "--delimiter", type=_delimiter, default=",",
                        help="the field delimiter (default: ,)")
    parser.add_argument("-t", "--tsv", dest="delimiter", action="store_const", const="\t",
                        help="tab-separated input, as -d '\\t'")
    parser.add_argument("--encoding", type=_encoding, default="utf-8",
                        help="the encoding of the header (default: utf-8; gbk, latin-1, ...); "
                             "the body is copied unread, whatever its encoding")
    parser.add_argument("--list", action="store_true", help="print what each channel renames, and exit")
    parser.add_argument("--dry-run", action="store_true",
                        help="print each renamed column of the input's header as 'old -> new', write nothing")
    return parser


def _list_channels(out):
    for channel in FIELD_MAPS:
        renamed = canonical_columns(channel)
        out.write(f"{channel}: " + ", ".join(f"{old} -> {new}" for old, new in renamed.items()) + "\n")


@contextlib.contextmanager
def _open_input(path):
    if path == "-":
        yield sys.stdin.buffer
        return
    try:
        source = open(path, "rb")
    except OSError as exc:
        raise InputError(exc.errno, exc.strerror) from exc
    with source:
        yield source


def _descriptor_of(path):
    match = _DESCRIPTOR_PATH.fullmatch(path)
    if match is None:
        return None
    number, standard, proc = match.groups()
    return {"out": 1, "err": 2}[standard] if standard else int(number or proc)


@contextlib.contextmanager
def _open_output(path):
    """A binary stream for OUTPUT. A regular file (or none yet) is staged beside
    the file that it replaces (a symlink's target) and moved into place only when
    the block ends without an exception; anything else is written as it is."""
    descriptor = 1 if path == "-" else _descriptor_of(path)
    if descriptor is not None:
        target = os.fdopen(os.dup(descriptor), "wb")
        with target:
            yield target
        return
    real = os.path.realpath(path)
    try:
        existing = os.stat(real)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        # A FIFO, a device, or a directory (which fails here as it should).
        with open(os.open(real, os.O_WRONLY), "wb") as target:
            yield target
        return
    directory, name = os.path.split(real)
    descriptor, staged_path = tempfile.mkstemp(prefix=f".{name}.rename-", dir=directory)
    try:
        with open(descriptor, "wb") as staged:
            yield staged
            _take_over_attributes(staged.fileno(), existing)
        os.replace(staged_path, real)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(staged_path)
        raise


def _take_over_attributes(descriptor, existing):
    """The mode that the umask gives a new file; the mode, owner and group of the
    file replaced, as far as this process may set them."""
    if existing is None:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(descriptor, 0o666 & ~mask)
        return
    mode = stat.S_IMODE(existing.st_mode)
    try:
        os.fchown(descriptor, existing.st_uid, existing.st_gid)
    except OSError:
        with contextlib.suppress(OSError):
            os.fchown(descriptor, -1, existing.st_gid)
        if os.fstat(descriptor).st_uid != existing.st_uid:
            mode &= ~(stat.S_ISUID | stat.S_ISGID)  # never set-id for another owner
    os.fchmod(descriptor, mode)


class _Interrupted(BaseException):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _interrupt(signum, frame):
    raise _Interrupted(signum)


def _fail(message):
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 1


def _run(arguments):
    with _open_input(arguments.input) as source:
        header = _Header(source, arguments.encoding, arguments.delimiter)
        check_renames_something(arguments.channel, header.names)
        columns = rename_header(header.names, canonical_columns(arguments.channel), arguments.prefer)
        if arguments.dry_run:
            for old, new in zip(header.names, columns):
                if old != new:
                    sys.stdout.write(f"{old} -> {new}\n")
            sys.stdout.flush()
            return 0
        head = header.encoded(columns)
        with _open_output(arguments.output) as target:
            target.write(head)
            copy_body(source, target)
    return 0


def main(argv=None):
    """The command line; returns the exit status."""
    parser = _parser()
    arguments = parser.parse_intermixed_args(argv)
    if arguments.list:
        _list_channels(sys.stdout)
        return 0
    if arguments.channel is None:
        parser.error("the following arguments are required: CHANNEL")
    # A closed pipe ends the command as it ends any filter; the signals that
    # end it leave no staged file behind.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupt)
    try:
        return _run(arguments)
    except _Interrupted as exc:
        _fail(f"stopped by {signal.Signals(exc.signum).name}")
        return 128 + exc.signum
    except PreferError as exc:
        parser.error(str(exc))
    except RenameError as exc:
        return _fail(str(exc))
    except InputError as exc:
        return _fail(f"cannot read {arguments.input}: {exc.strerror or exc}")
    except OSError as exc:
        return _fail(f"cannot write {arguments.output}: {exc.strerror or exc}")


if __name__ == "__main__":
    sys.exit(main())
