"""Where renamed CSV goes: a regular file is staged beside the file it replaces and
moved into place whole; a descriptor, a FIFO or a device is written as it is. The
command's signals, which must never leave a staged file behind, are handled here too.

A staged file is named ".NAME.rename-XXXXXXXX" (eight random hexadecimal digits)
after the file NAME that it is to replace, in NAME's directory; NAME is shortened
where the whole would exceed the directory's limit on a name's length.
"""

import _thread
import contextlib
import errno
import io
import os
import stat

STAGED_MARK = ".rename-"
_STAGED_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)

# The staged files that exist now. The lock is held across each change of the set
# together with the creation or move that it records, so that the signal thread,
# which removes them under the same lock, never misses one; from a signal on, that
# thread holds it until the process ends, so that output written under it never
# comes after the signal's line.
staged_lock = _thread.allocate_lock()
_staged = set()


def same_file(a, b):
    """Whether the stat results `a` and `b` are of one regular file."""
    return (a is not None and b is not None and stat.S_ISREG(a.st_mode) and stat.S_ISREG(b.st_mode)
            and (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino))


class InputIsOutputError(OSError):
    """The output descriptor is the input file itself, which would read back what is written."""


def descriptor_of(path):
    """The descriptor that `path` names in this process (/dev/stdout, /dev/stderr,
    /dev/fd/N, /proc/self/fd/N), or None."""
    standard = {"/dev/stdout": 1, "/dev/stderr": 2}.get(path)
    if standard is not None:
        return standard
    for prefix in ("/dev/fd/", "/proc/self/fd/"):
        number = path[len(prefix):]
        if path.startswith(prefix) and number.isascii() and number.isdigit():
            return int(number)
    return None


def check_descriptor(path):
    """Raises the OSError of an output `path` that names a descriptor (- included) that
    is not open. Called before the input is opened, which would otherwise take that
    very number and be taken for the output."""
    descriptor = 1 if path == "-" else descriptor_of(path)
    if descriptor is not None:
        os.fstat(descriptor)


@contextlib.contextmanager
def open_output(path, source_stat=None):
    """A binary stream for the output `path` (- for standard output). A regular file
    (or none yet) is staged beside the file that it replaces (a symlink's target)
    and moved into place only when the block ends without an exception; a
    descriptor, FIFO or device is written as it is. `source_stat`, the input's stat
    result, refuses an output descriptor that is the input file itself before
    anything is written."""
    descriptor = 1 if path == "-" else descriptor_of(path)
    if descriptor is not None:
        with open(os.dup(descriptor), "wb") as target:
            _refuse_input_as_output(target.fileno(), source_stat)
            yield target
        return
    existing = _existing(path)
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)), "wb") as target:
            yield target
        return
    with replacing(path, existing) as target:
        yield target


def replacing(path, existing):
    """staged() for what `path` names: a symlink's target, else `path` itself."""
    return staged(os.path.realpath(path) if os.path.islink(path) else path, existing)


def _existing(path):
    """The stat result of what `path` names, None where nothing is there yet. A
    directory, or a name with a trailing slash, cannot take a file's output."""
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        if not path.endswith(os.sep):
            return None
        existing = None  # as open(2) has it: a trailing slash names a directory
    if existing is None or stat.S_ISDIR(existing.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    return existing


def _refuse_input_as_output(descriptor, source_stat):
    if same_file(os.fstat(descriptor), source_stat):
        raise InputIsOutputError(errno.EINVAL, "the output is the input file itself")


@contextlib.contextmanager
def staged(target, existing):
    """A new file beside `target` that replaces it when the block ends without an
    exception, with the mode, owner and group of `existing` (the stat result of
    `target`), or as a new file where that is None; any exception, from the moment
    of the file's creation on, removes it."""
    staging = _Staging(target)
    try:
        # Private while it is written where it will replace a file; a new file gets
        # what the umask (or the directory's default ACL) gives, as with any new file.
        staging.create(0o666 if existing is None else 0o600)
        descriptor, staging.descriptor = staging.descriptor, -1  # the file object closes it from here on
        # A buffer size of its own spares the check for a terminal.
        with open(descriptor, "wb", buffering=io.DEFAULT_BUFFER_SIZE) as out:
            yield out
            out.flush()
            if existing is not None:
                take_over_attributes(out.fileno(), existing)
        staging.replace()
    except BaseException:
        staging.remove()
        raise


class _Staging:
    """One staged file: its path is recorded before the file exists and forgotten
    only once it is moved into place or removed."""

    def __init__(self, target):
        self.target = target
        self.path = None
        self.descriptor = -1

    def create(self, mode):
        directory, name = os.path.split(self.target)
        limit = _name_limit(directory)
        while True:
            with staged_lock:
                self.path = os.path.join(directory, _staged_name(name, limit))
                _staged.add(self.path)
                try:
                    self.descriptor = os.open(self.path, _STAGED_FLAGS, mode)
                    return
                except FileExistsError:
                    _staged.discard(self.path)
                    self.path = None

    def replace(self):
        with staged_lock:
            os.replace(self.path, self.target)
            _staged.discard(self.path)
            self.path = None

    def remove(self):
        with staged_lock:
            if self.path is not None:
                _staged.discard(self.path)
                with contextlib.suppress(OSError):
                    os.unlink(self.path)
                self.path = None
        if self.descriptor >= 0:
            os.close(self.descriptor)
            self.descriptor = -1


_name_limits = {}


def _name_limit(directory):
    limit = _name_limits.get(directory)
    if limit is None:
        try:
            limit = os.pathconf(directory or os.curdir, "PC_NAME_MAX")
        except (OSError, ValueError):
            limit = -1
        limit = _name_limits[directory] = limit if limit > 0 else 255
    return limit


def _staged_name(name, limit):
    """".NAME.rename-XXXXXXXX", with NAME cut (a character at a time, so that what is
    left stays whole characters) until the name takes at most `limit` bytes."""
    suffix = STAGED_MARK + os.urandom(4).hex()
    room = limit - len(os.fsencode("." + suffix))
    while name and len(os.fsencode(name)) > room:
        name = name[:-1]
    return f".{name}{suffix}"


def take_over_attributes(descriptor, existing):
    """The mode, owner and group of the file replaced (the stat result `existing`),
    as far as this process may set them."""
    mode = stat.S_IMODE(existing.st_mode)
    # The owner first: a change of owner clears the set-id bits that the mode then sets.
    try:
        os.fchown(descriptor, existing.st_uid, existing.st_gid)
    except OSError:
        with contextlib.suppress(OSError):
            os.fchown(descriptor, -1, existing.st_gid)
        if os.fstat(descriptor).st_uid != existing.st_uid:
            mode &= ~(stat.S_ISUID | stat.S_ISGID)  # never set-id for another owner
    os.fchmod(descriptor, mode)


# ---- signals -----------------------------------------------------------------

def _fatal_signals(signal):
    """The signals whose default action ends the process and that the command takes:
    not SIGKILL and SIGSTOP, which cannot be caught; not those that report a crash of
    the process itself, since the kernel ends a process whose crash signal is blocked
    at once, past the interpreter's fault handler; not SIGXFSZ, which the
    interpreter ignores so that a write past the size limit fails as an error."""
    spared = {"SIGCHLD", "SIGCONT", "SIGURG", "SIGWINCH", "SIGTSTP", "SIGTTIN", "SIGTTOU",  # do not end it
              "SIGKILL", "SIGSTOP", "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT", "SIGTRAP", "SIGSYS",
              "SIGXFSZ"}
    spared = {getattr(signal, name) for name in spared if hasattr(signal, name)}
    return sorted(set(signal.valid_signals()) - spared)


def stop_on_signals(message):
    """From now on every fatal signal that was not ignored when the process started
    removes the staged files, writes `message(signum)` (bytes, or None for none) to
    standard error, and ends the process by that signal, as if it had not been
    caught. A thread waits for them with the signals blocked everywhere else, so one
    that lands while the main thread waits in a system call is taken at once."""
    import signal

    handlers = {signum: signal.getsignal(signum) for signum in _fatal_signals(signal)}
    # The interpreter ignores SIGPIPE itself; any other ignored signal stays ignored.
    caught = [signum for signum, handler in handlers.items()
              if signum == signal.SIGPIPE or handler != signal.SIG_IGN]
    signal.pthread_sigmask(signal.SIG_BLOCK, caught)
    for signum in caught:
        if handlers[signum] != signal.SIG_DFL:
            signal.signal(signum, signal.SIG_DFL)  # the default action, once the signal is unblocked
    _thread.start_new_thread(_wait_for_signals, (signal, caught, message))


def _wait_for_signals(signal, caught, message):
    signum = signal.sigwait(caught)
    with staged_lock:  # held to the end: no staged file is made or moved after this
        try:
            for path in _staged:
                with contextlib.suppress(OSError):
                    os.unlink(path)
            line = message(signum)
            if line:
                with contextlib.suppress(OSError):
                    os.write(2, line)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
            signal.raise_signal(signum)
            os._exit(128 + signum)  # only if something has set a handler for it since


def die_of_broken_pipe():
    """Ends the process by SIGPIPE, as a write to a closed pipe ends any filter."""
    import signal

    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGPIPE])
    signal.raise_signal(signal.SIGPIPE)
    os._exit(128 + signal.SIGPIPE)  # not reached
