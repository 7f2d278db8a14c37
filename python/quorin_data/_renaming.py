"""The renaming of a channel's columns in a CSV header, and the copy of everything
after the header as it is: over text streams, binary streams and files. The public
names are those of quorin_data.rename."""

import codecs
import csv
import errno
import io
import os
import stat

from quorin_data import _outputs
from quorin_data.fields import FIELD_MAPS, NUM_TRDS, OHLCV_FIELDS, PX_TURNOVER, invert_map

CANONICAL = frozenset({*OHLCV_FIELDS, PX_TURNOVER, NUM_TRDS})
# A header that takes more than this (its line ends and a byte-order mark included)
# is no header; the limit keeps memory flat whatever the input.
HEADER_LIMIT = 1 << 20
COPY_BLOCK = 1 << 20
# The most that one kernel copy is asked for: within a 32-bit size.
_KERNEL_BLOCK = 1 << 30
# What the kernel says when it cannot copy between two descriptors; the next way is tried.
_KERNEL_REFUSALS = frozenset({errno.EINVAL, errno.ENOSYS, errno.EXDEV, errno.EBADF, errno.EOPNOTSUPP,
                              errno.ENOTSUP, errno.ETXTBSY, errno.EPERM})
_BUFFERED = (io.BufferedReader, io.BufferedWriter, io.BufferedRandom)
# Codecs between str and bytes that are no character set of a text file: Python's
# string-literal escapes (which rewrite backslashes), those of internet host names,
# and the one that refuses everything.
_NOT_TEXT_CODECS = frozenset({"unicode-escape", "raw-unicode-escape", "idna", "punycode", "undefined"})


class RenameError(ValueError):
    """Input that cannot be renamed without losing data; nothing has been written."""


class PreferError(RenameError):
    """A --prefer that cannot be taken (a column that the header does not have, two columns
    that would take one name): the caller's mistake, not the input's."""


class InputError(OSError):
    """The input could not be read."""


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
    prefer = _check_prefer(prefer)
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


def check_prefer_names(prefer, renamed):
    """PreferError where two columns of `prefer` would take one name (by the map
    `renamed`): whatever the header, both cannot win, so no input need be read to
    tell."""
    choices = {}
    for column in dict.fromkeys(prefer):
        name = renamed.get(column, column)
        if name in choices:
            raise PreferError(f"--prefer names both {choices[name]!r} and {column!r}, "
                              f"which would both be named {name}")
        choices[name] = column


def check_renames_something(channel, header, renamed=None):
    """RenameError when the channel renames no column of `header`: a wrong channel,
    delimiter or encoding would otherwise pass as a copy. `renamed` is the channel's
    canonical_columns, where the caller has them already."""
    if renamed is None:
        renamed = canonical_columns(channel)
    if any(column in renamed for column in header):
        return
    shown = ", ".join(header[:5]) + (", ..." if len(header) > 5 else "")
    raise RenameError(f"channel {channel} renames no column of the header ({shown}); "
                      f"it renames {', '.join(renamed)}")


# ---- the arguments --------------------------------------------------------------

def check_delimiter(delimiter):
    """`delimiter` itself: one character other than a quote or a line end."""
    if not isinstance(delimiter, str):
        raise TypeError(f"delimiter must be a str of one character, not {type(delimiter).__name__}")
    if len(delimiter) != 1 or delimiter in "\r\n\"":
        raise ValueError(f"a delimiter is one character other than a quote or line end, not {delimiter!r}")
    return delimiter


def text_encoding(name):
    """The codec name of the encoding `name`, if the header can be decoded in it with
    the body left unread: a text encoding (no string escapes, no host names) whose
    line end is the byte \\n. UTF-8 with a byte-order mark is UTF-8: the mark is kept
    as the input has it. LookupError for an unknown name, ValueError for one that
    does not qualify."""
    try:
        codec = codecs.lookup(name).name
    except LookupError:
        raise LookupError(f"unknown encoding {name!r}") from None
    if codec == "utf-8-sig":
        codec = "utf-8"
    try:
        newline = None if codec in _NOT_TEXT_CODECS else "\n".encode(codec)
    except (LookupError, UnicodeError):  # a codec between bytes and bytes, or str and str
        newline = None
    if newline is None:
        raise ValueError(f"{name} is not a text encoding")
    if newline != b"\n":
        advice = ""
        if codec.startswith(("utf-16", "utf-32", "cp")):  # the ones that iconv knows, in its spelling
            iconv = codec.upper().replace("-LE", "LE").replace("-BE", "BE")
            advice = f"; convert the file to UTF-8 first (iconv -f {iconv} -t UTF-8)"
        raise ValueError(f"{name} is not supported: its line end is not the byte \\n{advice}")
    return codec


def _check_prefer(prefer):
    """`prefer` as a tuple: it is read more than once, so a generator is taken whole first."""
    if isinstance(prefer, (str, bytes)):
        raise TypeError(f"prefer must be a collection of column names, not one {type(prefer).__name__}")
    return tuple(prefer)


def _check_streams(source, target, binary):
    if binary:
        kind, other, reading, writing = "binary", io.TextIOBase, "open(path, 'rb')", "open(path, 'wb')"
    else:
        kind, other = "text", (io.RawIOBase, io.BufferedIOBase)
        reading, writing = "open(path, newline='')", "open(path, 'w', newline='')"
    if isinstance(source, other) or not hasattr(source, "readline"):
        raise TypeError(f"source must be a readable {kind} stream, as {reading} gives, not {type(source).__name__}")
    if isinstance(target, other) or not hasattr(target, "write"):
        raise TypeError(f"target must be a writable {kind} stream, as {writing} gives, not {type(target).__name__}")


# ---- the header -----------------------------------------------------------------

class _Lines:
    """The lines of a header as `readline` gives them, with their line ends, in all
    at most HEADER_LIMIT long (bytes, or characters of a text stream)."""

    def __init__(self, readline, binary):
        self.readline = readline
        self.binary = binary
        self.size = 0
        self.taken = []

    def __iter__(self):
        while True:
            try:
                line = self.readline(HEADER_LIMIT - self.size + 1)
            except OSError as exc:
                raise InputError(exc.errno, exc.strerror) from exc
            if not isinstance(line, (bytes, bytearray) if self.binary else str):
                raise TypeError(f"source must be a {'binary' if self.binary else 'text'} stream: "
                                f"its readline gave {type(line).__name__}")
            if self.size + len(line) > HEADER_LIMIT:
                self.taken.append(line)
                unit = "bytes" if self.binary else "characters"
                raise RenameError(self.cr_only_message()
                                  or f"the header is longer than {HEADER_LIMIT} {unit}: is this a CSV file?")
            if not line:
                return
            self.size += len(line)
            self.taken.append(line)
            yield line

    def cr_only_message(self):
        """The error for lines that end in a carriage return alone, where the lines taken have one."""
        cr, lf = (b"\r", b"\n") if self.binary else ("\r", "\n")
        text = self.taken[0][:0].join(self.taken).replace(cr + lf, lf)
        if text.endswith(cr):
            text = text[:-1]  # perhaps cut before its \n
        if cr not in text:
            return None
        return ("the header's lines end in a carriage return alone (an old Mac file); "
                r"convert the line ends to \n first, as tr '\r' '\n' does")


def _parse_header(lines, decoded, delimiter):
    """The first record of `decoded` (text lines from `lines`) and the line end of its
    last line; takes from `lines` only the lines of that record."""
    try:
        header = next(csv.reader(decoded, delimiter=delimiter, strict=True), None)
    except csv.Error as exc:
        raise RenameError(lines.cr_only_message() or f"the header is not CSV: {exc}") from None
    if header is None:
        raise RenameError("the input is empty: it has no header row")
    if not header:
        raise RenameError("the first line is empty: the header must be the input's first line")
    last = lines.taken[-1]
    if not isinstance(last, str):
        last = last.decode("latin-1")  # only its line end matters
    for end in ("\r\n", "\n", "\r"):
        if last.endswith(end):
            return header, end
    return header, ""


def read_header(source, delimiter=","):
    """The first record of the text stream `source` and the line end of its last
    line; reads from `source` only the lines of that record."""
    lines = _Lines(source.readline, binary=False)
    return _parse_header(lines, iter(lines), delimiter)


def format_header(names, delimiter, line_end):
    """The header line for `names`, quoted where a name needs it."""
    text = io.StringIO()
    csv.writer(text, delimiter=delimiter, lineterminator=line_end).writerow(names)
    return text.getvalue()


class Header:
    """The header of a binary input, as read from it and as it is to be written."""

    def __init__(self, source, encoding, delimiter):
        """Reads the header from `source`, which is then at the first byte after it.
        `encoding` is a name that text_encoding has passed."""
        self.encoding = encoding
        self.delimiter = delimiter
        self.bom = b""
        self.lines = _Lines(source.readline, binary=True)
        self.names, self.line_end = _parse_header(self.lines, self._decoded(), delimiter)

    def _decoded(self):
        offset = 0
        for line in self.lines:
            start = 0
            if not offset and self.encoding == "utf-8" and line.startswith(codecs.BOM_UTF8):
                self.bom = codecs.BOM_UTF8
                start = len(self.bom)
            try:
                text = line[start:].decode(self.encoding)
            except UnicodeDecodeError as exc:
                raise RenameError(f"the header is not {self.encoding} text: {exc.reason} at byte "
                                  f"{offset + start + exc.start} of the input") from None
            offset += len(line)
            yield text

    def encoded(self, names):
        try:
            return self.bom + format_header(names, self.delimiter, self.line_end).encode(self.encoding)
        except UnicodeEncodeError as exc:
            raise RenameError(f"the new header cannot be written in {self.encoding}: {exc.reason}") from None


# ---- the API --------------------------------------------------------------------

def rename_columns(channel, source, target, prefer=(), delimiter=","):
    """Copies the CSV text of `source` to `target` (text streams opened with
    newline="") with the channel's columns renamed in the header; every line
    after the header is copied as it is.

    The header is checked before anything is written: RenameError leaves
    `target` untouched, and so does TypeError for an argument of the wrong kind.
    rename_stream does the same on binary streams.
    """
    _check_streams(source, target, binary=False)
    prefer = _check_prefer(prefer)
    renamed = canonical_columns(channel)
    header, line_end = read_header(source, check_delimiter(delimiter))
    columns = rename_header(header, renamed, prefer)
    target.write(format_header(columns, delimiter, line_end))
    while block := source.read(COPY_BLOCK):
        target.write(block)


def rename_stream(channel, source, target, prefer=(), delimiter=",", encoding="utf-8"):
    """Copies the CSV bytes of `source` (a binary stream) to `target` (a binary
    stream) with the channel's columns renamed in the header: the header is decoded
    and encoded in `encoding`, every byte after it is copied unread, by the kernel
    where both are plain OS files and through the streams' own methods otherwise.

    The header is checked before anything is written: RenameError leaves `target`
    untouched, and so do TypeError for an argument of the wrong kind and ValueError
    for an encoding that cannot be used (see text_encoding). InputError is a failed
    read; an OSError of the writes is passed on as it is.
    """
    _check_streams(source, target, binary=True)
    prefer = _check_prefer(prefer)
    renamed = canonical_columns(channel)
    header = Header(source, text_encoding(encoding), check_delimiter(delimiter))
    columns = rename_header(header.names, renamed, prefer)
    _write_all(target, header.encoded(columns))
    copy_body(source, target)


def rename_file(channel, path, output=None, prefer=(), delimiter=",", encoding="utf-8"):
    """Renames the columns of the CSV file `path` into the file `output`, or in place
    where `output` is None. The output is staged beside the file that it replaces and
    moved into place only once it is whole, with that file's mode, owner and group; an
    output that is no regular file (a FIFO, a device) is written as it is.

    Raises as rename_stream does, before anything is written; an OSError of the
    output (a directory, a name that cannot be written) leaves it as it was.
    Returns the number of bytes written.
    """
    prefer = _check_prefer(prefer)
    renamed = canonical_columns(channel)
    codec, delimiter = text_encoding(encoding), check_delimiter(delimiter)
    if output is not None:
        _outputs.check_descriptor(output)
    with open_input(path, in_place=output is None) as source:
        header = Header(source, codec, delimiter)
        head = header.encoded(rename_header(header.names, renamed, prefer))
        source_stat = os.fstat(source.fileno())
        with (_outputs.replacing(path, source_stat) if output is None
              else _outputs.open_output(output, source_stat)) as target:
            _write_all(target, head)
            return len(head) + copy_body(source, target)


def open_input(path, in_place=False):
    """The file `path` open for reading: InputError where it cannot be, RenameError
    where it is to be renamed in place (`in_place`) and is no regular file."""
    try:
        if in_place and not stat.S_ISREG(os.stat(path).st_mode):
            raise RenameError("it is no regular file, and only a regular file can be renamed in place")
        return open(path, "rb", buffering=io.DEFAULT_BUFFER_SIZE)  # a size of its own: no terminal check
    except OSError as exc:
        raise InputError(exc.errno, exc.strerror) from exc


# ---- the body -------------------------------------------------------------------

def _plain_os_file(stream):
    """Whether `stream` is an OS file as it is: FileIO, or a buffered stream right
    over one. Any other stream (compressed, in memory, a subclass) has methods of
    its own, which its descriptor, if it has one, would bypass."""
    kind = type(stream)
    if kind is io.FileIO:
        return True
    try:
        return kind in _BUFFERED and type(stream.raw) is io.FileIO
    except ValueError:  # detached
        return False


def copy_body(source, target):
    """Copies the rest of `source` to `target` and returns the number of bytes
    copied: by the kernel where both are plain OS files and `source` a regular file
    (copy_file_range to a regular file, else sendfile), otherwise, or where the
    kernel refuses, through the streams' read and write. `target` is flushed before
    and after; `source` is left at the end of what was copied. InputError is a
    failed read."""
    target.flush()
    copied = 0
    if _plain_os_file(source) and _plain_os_file(target):
        copied, done = _kernel_copy(source, target)
        if done:
            return copied
    read = getattr(source, "read1", None) or source.read
    # A pipe or terminal gets each block as it comes; other streams (a compressor) are
    # flushed once at the end.
    eager = _plain_os_file(target)
    while True:
        try:
            block = read(COPY_BLOCK)
        except OSError as exc:
            raise InputError(exc.errno, exc.strerror) from exc
        if not block:
            break
        _write_all(target, block)
        copied += len(block)
        if eager:
            target.flush()
    target.flush()
    return copied


def _kernel_copy(source, target):
    """(bytes copied, whether the copy is done). Not done: the kernel refused (or
    `source` is no regular file), and `source` is at the first byte not copied."""
    source_fd, target_fd = source.fileno(), target.fileno()
    if not stat.S_ISREG(os.fstat(source_fd).st_mode):
        return 0, False
    copiers = []
    to_file = stat.S_ISREG(os.fstat(target_fd).st_mode)
    if to_file and hasattr(os, "copy_file_range"):
        copiers.append(lambda offset: os.copy_file_range(source_fd, target_fd, _KERNEL_BLOCK, offset))
    if hasattr(os, "sendfile"):
        copiers.append(lambda offset: os.sendfile(target_fd, source_fd, offset, _KERNEL_BLOCK))
    start = offset = source.tell()
    try:
        for copy in copiers:
            try:
                while count := copy(offset):
                    offset += count
                return offset - start, True
            except OSError as exc:
                if exc.errno not in _KERNEL_REFUSALS:
                    _check_readable(source_fd, offset)
                    raise
        return offset - start, False
    finally:
        source.seek(offset)
        if to_file:
            target.seek(0, os.SEEK_CUR)  # the stream learns the position that the kernel left


def _check_readable(descriptor, offset):
    """InputError where the descriptor cannot be read at `offset`: a kernel copy
    fails alike whichever of its two files fails, and a failed read is the input's."""
    try:
        os.pread(descriptor, 1, offset)
    except OSError as exc:
        raise InputError(exc.errno, exc.strerror) from exc


def _write_all(target, data):
    """Writes all of `data`, also to a raw stream that takes part of it at a time."""
    count = target.write(data)
    view = memoryview(data)
    while count is not None and count < len(view):
        view = view[count:]
        count = target.write(view)
