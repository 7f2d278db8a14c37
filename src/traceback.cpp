// Traceback entries for failures of the import and of invert_map: each names
// the file "quorin_data/fields.py", a function and a source line, never a
// position in native code.
#include "host_api.h"
#include "module_state.h"

#include <frameobject.h>

#include <cstring>
#include <iterator>
#include <utility>

namespace quorin::fields {
namespace {

constexpr int32_t kCacheGrowth = 64;
// A fixed text, so that no replaced zlib can rename the file of an entry.
constexpr char kFileName[] = "quorin_data/fields.py";

// Position of the first cached entry whose line is not below `line`.
int32_t first_not_below(const TracebackCache &cache, int32_t line) noexcept {
    int32_t low = 0;
    int32_t high = cache.count;
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (cache.entries[middle].line < line) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Guards the cache, which failing calls on every thread fill. Never held
// while Python code may run: making a code object may run a code watcher, and
// releasing one may too, and either may fail a call and so come back here.
host::Mutex g_cache_mutex;

// Keeps `code` for `line` at `position` and hands back the code object that it
// replaces there, to be released once the mutex is let go. Without memory the
// new one is simply not kept.
Ref remember(TracebackCache &cache, int32_t position, PyCodeObject *code, int32_t line) noexcept {
    if (position < cache.count && cache.entries[position].line == line) {
        PyCodeObject *replaced = std::exchange(cache.entries[position].code,
                                               reinterpret_cast<PyCodeObject *>(Py_NewRef(code)));
        return Ref::steal(reinterpret_cast<PyObject *>(replaced));
    }
    if (cache.count == cache.capacity) {
        const int32_t capacity = cache.capacity + kCacheGrowth;
        void *grown = PyMem_Realloc(cache.entries, sizeof(TracebackCacheEntry) * static_cast<std::size_t>(capacity));
        if (grown == nullptr) {
            return Ref();
        }
        cache.entries = static_cast<TracebackCacheEntry *>(grown);
        cache.capacity = capacity;
    }
    std::memmove(cache.entries + position + 1, cache.entries + position,
                 sizeof(TracebackCacheEntry) * static_cast<std::size_t>(cache.count - position));
    cache.entries[position] = {reinterpret_cast<PyCodeObject *>(Py_NewRef(code)), line};
    ++cache.count;
    return Ref();
}

// The code object cached for this line if it bears this function name, else none.
PyCodeObject *cached_code(const TracebackCache &cache, const char *function_name, int32_t line) noexcept {
    const int32_t position = first_not_below(cache, line);
    if (position < cache.count && cache.entries[position].line == line &&
        PyUnicode_CompareWithASCIIString(cache.entries[position].code->co_name, function_name) == 0) {
        return reinterpret_cast<PyCodeObject *>(Py_NewRef(cache.entries[position].code));
    }
    return nullptr;
}

// The code object of an entry: the one cached for this line if it bears this
// function name, else a new one, kept for the next failure there.
PyCodeObject *entry_code(const char *function_name, int32_t line) noexcept {
    TracebackCache &cache = g_state.traceback_cache;
    {
        host::Locked hold(g_cache_mutex);
        if (PyCodeObject *code = cached_code(cache, function_name, line)) {
            return code;
        }
    }
    // Making it can run Python code (a code watcher's error reaches
    // sys.unraisablehook), which may fail and fill the cache meanwhile, as
    // may other threads: its place is found again afterwards.
    PyCodeObject *code = PyCode_NewEmpty(kFileName, function_name, line);
    if (code != nullptr) {
        Ref replaced;
        {
            host::Locked hold(g_cache_mutex);
            replaced = remember(cache, first_not_below(cache, line), code, line);
        }
    }
    return code;
}

// The names that PyFrame_New looks up in its globals, in the order it does.
constexpr const char *kFrameGlobalNames[] = {"__builtins__", "__name__"};

// Whether a lookup in `dict` can run Python code: only a key that is not an
// exact str can bring an __eq__ of its own.
bool lookups_may_run_code(PyObject *dict) noexcept {
    bool may = false;
    QUORIN_BEGIN_DICT_WALK(dict);
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    while (PyDict_Next(dict, &position, &key, nullptr)) {  // borrowed, only looked at
        if (!PyUnicode_CheckExact(key)) {
            may = true;
            break;
        }
    }
    QUORIN_END_DICT_WALK();
    return may;
}

// Globals of the module's own for an entry's frame: the namespace's
// __builtins__ and __name__, each taken by a walk, which runs no Python code,
// where the namespace holds it under an exact str, else by a lookup, which may
// (a colliding key's __eq__) and whose error is passed on as null.
Ref frame_globals_from(PyObject *namespace_) noexcept {
    constexpr std::size_t kNames = std::size(kFrameGlobalNames);
    Ref values[kNames];
    QUORIN_BEGIN_DICT_WALK(namespace_);
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(namespace_, &position, &key, &value)) {  // borrowed, taken at once
        if (!PyUnicode_CheckExact(key)) {
            continue;
        }
        for (std::size_t i = 0; i < kNames; ++i) {
            if (!values[i] && PyUnicode_CompareWithASCIIString(key, kFrameGlobalNames[i]) == 0) {
                values[i] = Ref::borrow(value);
            }
        }
    }
    QUORIN_END_DICT_WALK();
    for (std::size_t i = 0; i < kNames; ++i) {
        if (values[i]) {
            continue;
        }
        Ref name = Ref::steal(PyUnicode_FromString(kFrameGlobalNames[i]));
        if (!name) {
            return Ref();
        }
        if (host::dict_get_ref(namespace_, name.get(), values[i]) < 0) {
            return Ref();
        }
    }
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) {
        return Ref();
    }
    for (std::size_t i = 0; i < kNames; ++i) {
        if (values[i] && PyDict_SetItemString(globals.get(), kFrameGlobalNames[i], values[i].get()) < 0) {
            return Ref();
        }
    }
    return globals;
}

// A frame for `code`, at its first line, with the module namespace as its
// globals. PyFrame_New reads __builtins__ borrowed and takes its reference only
// after its lookup of __name__, so it gets the namespace only while no lookup
// there can run Python code, and a dictionary of the module's own otherwise.
PyFrameObject *entry_frame(PyCodeObject *code) noexcept {
    Ref globals = state_ref(g_state.module_dict);  // held: a lookup below may run Python code
    if (lookups_may_run_code(globals.get())) {
        globals = frame_globals_from(globals.get());
        if (!globals) {
            return nullptr;
        }
    }
    return PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
}

}  // namespace

PyObject *chained(PyObject *raised, PyObject *set_aside) noexcept {
    if (raised == set_aside) {
        Py_DECREF(set_aside);
        return raised;
    }
    // The chain may hold a cycle already: a second cursor at half the pace
    // stops the walk where it comes round.
    PyObject *link = set_aside;
    PyObject *slow = set_aside;
    bool slow_moves = false;
    while (PyObject *context = PyException_GetContext(link)) {
        Py_DECREF(context);  // borrowed: the chain holds it
        if (context == raised) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = context;
        if (slow_moves) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);  // borrowed: the chain holds it
        }
        slow_moves = !slow_moves;
        if (link == slow) {
            break;
        }
    }
    PyException_SetContext(raised, set_aside);
    return raised;
}

void add_traceback_entry(const char *function_name, int32_t line) noexcept {
    if (!PyErr_Occurred()) {
        return;  // nothing to attach the entry to; the host reports the missing exception
    }
    // Making the code object and the frame must not disturb the exception or its
    // traceback, and PyFrame_New tells a missing __builtins__ or __name__ from an
    // error by the error indicator: the exception is set aside meanwhile.
    PyObject *exception = PyErr_GetRaisedException();
    PyObject *traceback = PyException_GetTraceback(exception);
    PyFrameObject *frame = nullptr;
    if (PyCodeObject *code = entry_code(function_name, line)) {
        // The code object's first line is the entry's line, so the frame
        // reports that line without executing anything.
        frame = entry_frame(code);
        Py_DECREF(code);
    }
    if (frame == nullptr && PyErr_Occurred()) {
        // The error of making the entry replaces the exception; no entry is added.
        Py_XDECREF(traceback);
        PyErr_SetRaisedException(chained(PyErr_GetRaisedException(), exception));
        return;
    }
    PyObject *now = PyException_GetTraceback(exception);
    if (now != traceback) {
        PyException_SetTraceback(exception, traceback != nullptr ? traceback : Py_None);
    }
    Py_XDECREF(now);
    Py_XDECREF(traceback);
    PyErr_SetRaisedException(exception);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace quorin::fields
