"""Rename a data channel's bar columns to the canonical field names.

    python -m quorin_data.rename [OPTION]... CHANNEL [INPUT] [OUTPUT]
    python -m quorin_data.rename [OPTION]... CHANNEL --in-place FILE...
    python -m quorin_data.rename [OPTION]... CHANNEL --output-dir DIR FILE...

Reads CSV bars as the channel's vendor delivers them and writes them with
canonical column names: for tushare, "close" becomes PX_LAST and "vol"
PX_VOLUME. Only the header changes: it is parsed, renamed and written with
the input's delimiter and line ending, and every byte after it is copied as
it is, unread. Columns that the channel's map does not name (the ticker, the
date) keep their names. Two columns that would get the same name are
refused, since whoever reads the output by column name would lose one.

The same as functions: rename_stream over binary streams, rename_columns over
text streams, rename_file over files (in place, or into another file).
"""

import errno
import os
import sys

from quorin_data import _outputs
from quorin_data._renaming import (CANONICAL, COPY_BLOCK, HEADER_LIMIT, Header, InputError, PreferError,
                                   RenameError, canonical_columns, check_delimiter, check_prefer_names,
                                   check_renames_something, copy_body, format_header, open_input, read_header,
                                   rename_columns, rename_file, rename_header, rename_stream, text_encoding)
from quorin_data.fields import FIELD_MAPS

__all__ = ["CANONICAL", "COPY_BLOCK", "HEADER_LIMIT", "InputError", "PreferError", "RenameError",
           "canonical_columns", "check_renames_something", "copy_body", "format_header", "main", "read_header",
           "rename_columns", "rename_file", "rename_header", "rename_stream", "text_encoding"]
for _api in (InputError, PreferError, RenameError, canonical_columns, check_renames_something, copy_body,
             format_header, read_header, rename_columns, rename_file, rename_header, rename_stream, text_encoding):
    _api.__module__ = "quorin_data.rename"  # where their users find them
del _api

PROG = "python -m quorin_data.rename"

USAGE = """\
%(prog)s [OPTION]... CHANNEL [INPUT] [OUTPUT]
       %(prog)s [OPTION]... CHANNEL --in-place FILE...
       %(prog)s [OPTION]... CHANNEL --output-dir DIR FILE...
       %(prog)s --list"""

EXIT_STATUS = ("Exit status: 0 when every file is renamed; 1 when an input cannot be read or renamed or an "
               "output cannot be written (a file OUTPUT is then left as it was, a stream may have taken part "
               "of the output; over many files, the others are renamed all the same); 2 for a usage error, "
               "with nothing written, and nothing read but for a --prefer that names no column of the header, "
               "which only the header can tell. A signal that ends the command (Ctrl-C, SIGTERM, SIGHUP, ...) "
               "first removes the file being staged: the shell then shows 128 + N for signal N.")


def _parser():
    import argparse

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            # One line, as every other error of the command.
            self.exit(2, f"{self.prog}: error: {message} (see --help)\n")

        def print_help(self, file=None):
            _print([self.format_help()])  # a failed write is an error, as for --list, not dropped

    width = _columns() - 2  # as argparse finds it, without the import of shutil that it takes

    class Formatter(argparse.HelpFormatter):
        def __init__(self, prog):
            super().__init__(prog, width=width)

    def delimiter(text):
        try:
            return check_delimiter({"\\t": "\t", "tab": "\t"}.get(text, text))
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    def encoding(text):
        try:
            return text_encoding(text)
        except (LookupError, ValueError) as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    channels = ", ".join(FIELD_MAPS)
    parser = Parser(
        prog=PROG, usage=USAGE, formatter_class=Formatter, epilog=EXIT_STATUS,
        description="Rename a data channel's CSV bar columns to the canonical field names (PX_OPEN, PX_LAST, "
                    "...). Only the header changes: every byte after it is copied as it is, unchecked. "
                    "Other columns keep their names.")
    parser.add_argument("channel", metavar="CHANNEL", nargs="?",
                        help=f"the channel whose columns the input has: {channels}")
    parser.add_argument("files", metavar="INPUT OUTPUT", nargs="*",
                        help="the CSV file to read and where to write (default, or -: standard input and "
                             "output); a file OUTPUT is replaced only once the whole output is made, a FIFO "
                             "or device is written as it is; with --in-place or --output-dir, the FILEs to "
                             "rename")
    parser.add_argument("--in-place", action="store_true",
                        help="rename each FILE where it stands, one after the other, as sed -i does")
    parser.add_argument("--output-dir", metavar="DIR",
                        help="write each renamed FILE into the directory DIR, under its own name")
    parser.add_argument("--prefer", metavar="COLUMN", action="append", default=[],
                        help="where several input columns would get one canonical name, the input "
                             "column COLUMN decides: a renamed column takes the name and the others "
                             "keep their own, or the column that has the name already keeps it; "
                             "may be given more than once")
    parser.add_argument("-d", "--delimiter", type=delimiter, default=",",
                        help="the field delimiter (default: ,)")
    parser.add_argument("-t", "--tsv", dest="delimiter", action="store_const", const="\t",
                        help="tab-separated input, as -d '\\t'")
    parser.add_argument("--encoding", type=encoding, default="utf-8",
                        help="the encoding of the header (default: utf-8; utf-8-sig, gbk, latin-1, ...): "
                             "one whose line end is the byte \\n; the body is copied unread, whatever its "
                             "encoding")
    parser.add_argument("--list", action="store_true", help="print what each channel renames, and exit")
    parser.add_argument("--dry-run", action="store_true",
                        help="print each renamed column of the header as 'old -> new' (after the file's "
                             "name, over many files), and write nothing")
    return parser


def _columns():
    """The terminal's width as shutil.get_terminal_size tells it: $COLUMNS, else the
    width of the terminal of standard output, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _Run:
    """What one run of the command is doing, as far as a signal's line tells it."""

    def __init__(self):
        self.current = None  # the FILE being renamed, in a run over many
        self.progress = None

    def signal_line(self, signum):
        import signal

        if signum == signal.SIGPIPE:
            return None  # a reader that went away, as for any filter
        try:
            name = signal.Signals(signum).name
        except ValueError:
            name = f"SIGRTMIN+{signum - signal.SIGRTMIN}"
        erase = "\r\x1b[K" if self.progress is not None and self.progress.shown else ""
        where = f"{self.current}: " if self.current is not None else ""
        return os.fsencode(f"{erase}{PROG}: error: {where}stopped by {name}\n")


class _Progress:
    """One line on standard error, where that is a terminal, for a run over many
    files once it has taken about a second; redrawn at most ten times a second."""

    def __init__(self, total):
        import time

        self.clock = time.monotonic
        self.total = total
        self.on = os.isatty(2)
        self.due = self.clock() + 1.0
        self.shown = False

    def update(self, done, size):
        if not self.on or self.clock() < self.due:
            return
        self.due = self.clock() + 0.1
        line = f"\r{PROG}: {done:,} of {self.total:,} files, {size / 1e6:,.1f} MB\x1b[K"
        with _outputs.staged_lock:  # never after a signal's line
            self.shown = True
            os.write(2, os.fsencode(line))

    def clear(self):
        if self.shown:
            with _outputs.staged_lock:
                os.write(2, b"\r\x1b[K")
                self.shown = False


def _fail(message):
    # Started with standard error closed, sys.stderr is None, and print would put the
    # line into standard output, among the data.
    if sys.stderr is not None:
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return 1


class _StandardOutputError(OSError):
    """Standard output, where --list and --dry-run print, cannot be written."""


def _print(lines):
    """Writes the text `lines` to standard output, at once: a closed pipe passes as
    BrokenPipeError, any other failure (no standard output, a full disk) as
    _StandardOutputError."""
    try:
        if sys.stdout is None:  # started with it closed
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sys.stdout.writelines(lines)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise _StandardOutputError(exc.errno, exc.strerror) from None


def _message(exc, input_label, output_label):
    """The one line for a failure of one file (after the file's name, over many)."""
    if isinstance(exc, InputError):
        return f"cannot read{input_label}: {exc.strerror or exc}"
    if isinstance(exc, OSError):
        return f"cannot write{output_label}: {exc.strerror or exc}"
    return str(exc)


def _rename(arguments, source, output, in_place=False):
    """Renames the CSV of `source` into `output`, the file that `source` is where
    `in_place`, or prints what would be renamed for a dry run; returns the bytes
    written."""
    header = Header(source, arguments.encoding, arguments.delimiter)
    check_renames_something(arguments.channel, header.names, arguments.renamed)
    columns = rename_header(header.names, arguments.renamed, arguments.prefer)
    if arguments.dry_run:
        _print(f"{old} -> {new}\n" for old, new in zip(header.names, columns) if old != new)
        return 0
    head = header.encoded(columns)
    source_stat = os.fstat(source.fileno())
    with (_outputs.replacing(output, source_stat) if in_place
          else _outputs.open_output(output, source_stat)) as target:
        target.write(head)
        return len(head) + copy_body(source, target)


def _rename_one(parser, arguments, input_path, output_path):
    try:
        if not arguments.dry_run:
            _outputs.check_descriptor(output_path)
        if input_path != "-":
            with open_input(input_path) as source:
                _rename(arguments, source, output_path)
            return 0
        if sys.stdin is None:
            raise InputError(errno.EBADF, os.strerror(errno.EBADF))  # started with standard input closed
        source = sys.stdin.buffer
        try:
            _rename(arguments, source, output_path)
        finally:
            _leave_after_what_was_read(source)
        return 0
    except PreferError as exc:
        parser.error(str(exc))
    except (BrokenPipeError, _StandardOutputError):
        raise
    except (RenameError, OSError) as exc:
        return _fail(_message(exc, f" {input_path}", f" {output_path}"))


def _leave_after_what_was_read(source):
    """Moves a seekable standard input to just after what was read of it, so that
    the commands after this one in a shell's group see the rest."""
    try:
        os.lseek(source.fileno(), source.tell(), os.SEEK_SET)
    except (OSError, ValueError):
        pass


def _rename_many(arguments, run):
    """Each FILE in turn; a file that fails has its line, and the others go on."""
    directory = arguments.output_dir
    if directory is not None and not os.path.isdir(directory):
        error = os.strerror(errno.ENOTDIR if os.path.exists(directory) else errno.ENOENT)
        return _fail(f"cannot write into {directory}: {error}")
    run.progress = progress = _Progress(len(arguments.files))
    failed = False
    written = 0
    outputs = {}
    for done, path in enumerate(arguments.files, 1):
        run.current = path
        output = path if directory is None else os.path.join(directory, os.path.basename(path))
        try:
            if directory is not None:
                key = os.path.realpath(output)
                if key in outputs:
                    raise RenameError(f"its output {output} is that of {outputs[key]}, renamed before it")
                outputs[key] = path
            with open_input(path, in_place=directory is None) as source:
                if arguments.dry_run:
                    progress.clear()
                    _print([f"{path}:\n" if done == 1 else f"\n{path}:\n"])
                written += _rename(arguments, source, output, in_place=directory is None)
        except (BrokenPipeError, _StandardOutputError):  # the run's, not the file's
            raise
        except (RenameError, OSError) as exc:
            failed = True
            progress.clear()
            _fail(f"{path}: {_message(exc, '', '' if directory is None else f' {output}')}")
        progress.update(done, written)
    run.current = None
    progress.clear()
    return 1 if failed else 0


def _list_channels():
    _print(f"{channel}: " + ", ".join(f"{old} -> {new}" for old, new in canonical_columns(channel).items()) + "\n"
           for channel in FIELD_MAPS)


def _main(parser, arguments, run):
    if arguments.list:
        _list_channels()
        return 0
    if arguments.channel is None:
        parser.error("the following arguments are required: CHANNEL")
    try:
        arguments.renamed = canonical_columns(arguments.channel)
        check_prefer_names(arguments.prefer, arguments.renamed)
    except RenameError as exc:
        parser.error(str(exc))
    files = arguments.files
    if arguments.in_place or arguments.output_dir is not None:
        if arguments.in_place and arguments.output_dir is not None:
            parser.error("--in-place and --output-dir exclude each other")
        if not files:
            parser.error(f"{'--in-place' if arguments.in_place else '--output-dir'} needs at least one FILE")
        if "-" in files:
            parser.error("standard input (-) is no file to rename in place or into a directory")
        return _rename_many(arguments, run)
    if len(files) > 2:
        parser.error(f"unrecognized arguments: {' '.join(files[2:])} (many files take --in-place or --output-dir)")
    input_path, output_path = (files + ["-", "-"])[:2]
    return _rename_one(parser, arguments, input_path, output_path)


def main(argv=None):
    """The command line, run in this process, from any thread: returns the exit
    status (2 for a usage error). The signals stay as the caller has them, and a
    closed standard output raises BrokenPipeError: to take the fatal signals and
    die by them, as the command does, is the business of the program alone."""
    try:
        return _command(argv, _Run())
    except SystemExit as exc:  # argparse's way out, after --help or a usage error
        return exc.code


def _command(argv, run):
    parser = _parser()
    try:
        return _main(parser, parser.parse_intermixed_args(argv), run)
    except _StandardOutputError as exc:
        return _fail(f"cannot write -: {exc.strerror}")


def _program():
    """python -m quorin_data.rename: the command, with the fatal signals taken from
    the start, and dying of a closed pipe as any filter does."""
    run = _Run()
    _outputs.stop_on_signals(run.signal_line)
    try:
        status = _command(None, run)
    except BrokenPipeError:
        _outputs.die_of_broken_pipe()
    sys.exit(status)


if __name__ == "__main__":
    _program()
