// Traceback entries for failures of the import and of invert_map: each names
// the file "quorin_data/fields.py", a function and a source line, never a
// position in native code.
#include "module_state.h"

#include <frameobject.h>

#include <cstring>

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

// Makes the empty code object of an entry with the pending exception set
// aside, so that making it cannot disturb the exception or its traceback.
// On failure the error of the attempt is pending instead.
PyCodeObject *make_entry_code(const char *function_name, int32_t line) noexcept {
    PyObject *exception = PyErr_GetRaisedException();
    PyObject *traceback = exception ? PyException_GetTraceback(exception) : nullptr;
    PyCodeObject *code = PyCode_NewEmpty(kFileName, function_name, line);
    if (code == nullptr) {
        Py_XDECREF(traceback);
        Py_XDECREF(exception);
        return nullptr;
    }
    if (exception != nullptr) {
        PyObject *now = PyException_GetTraceback(exception);
        if (now != traceback) {
            PyException_SetTraceback(exception, traceback ? traceback : Py_None);
        }
        Py_XDECREF(now);
        Py_XDECREF(traceback);
        PyErr_SetRaisedException(exception);
    }
    return code;
}

// Keeps `code` for `line` at `position`. Without memory it is simply not kept.
void remember(TracebackCache &cache, int32_t position, PyCodeObject *code, int32_t line) noexcept {
    if (position < cache.count && cache.entries[position].line == line) {
        Py_SETREF(cache.entries[position].code, reinterpret_cast<PyCodeObject *>(Py_NewRef(code)));
        return;
    }
    if (cache.count == cache.capacity) {
        const int32_t capacity = cache.capacity + kCacheGrowth;
        void *grown = PyMem_Realloc(cache.entries, sizeof(TracebackCacheEntry) * static_cast<std::size_t>(capacity));
        if (grown == nullptr) {
            return;
        }
        cache.entries = static_cast<TracebackCacheEntry *>(grown);
        cache.capacity = capacity;
    }
    std::memmove(cache.entries + position + 1, cache.entries + position,
                 sizeof(TracebackCacheEntry) * static_cast<std::size_t>(cache.count - position));
    cache.entries[position] = {reinterpret_cast<PyCodeObject *>(Py_NewRef(code)), line};
    ++cache.count;
}

}  // namespace

void add_traceback_entry(const char *function_name, int32_t line) noexcept {
    if (!PyErr_Occurred()) {
        return;  // nothing to attach the entry to; the host reports the missing exception
    }
    TracebackCache &cache = g_state.traceback_cache;
    const int32_t position = first_not_below(cache, line);
    PyCodeObject *code = nullptr;
    if (position < cache.count && cache.entries[position].line == line &&
        PyUnicode_CompareWithASCIIString(cache.entries[position].code->co_name, function_name) == 0) {
        code = reinterpret_cast<PyCodeObject *>(Py_NewRef(cache.entries[position].code));
    } else {
        code = make_entry_code(function_name, line);
        if (code == nullptr) {
            return;
        }
        remember(cache, position, code, line);
    }
    // The code object's first line is the entry's line, so the frame reports
    // that line without executing anything. PyFrame_New tells a missing
    // __builtins__ or __name__ from an error by the error indicator, so the
    // exception is set aside while it runs.
    PyObject *exception = PyErr_GetRaisedException();
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, g_state.module_dict, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) {
        if (PyErr_Occurred()) {
            Py_DECREF(exception);  // the frame's error replaces it
        } else {
            PyErr_SetRaisedException(exception);
        }
        return;
    }
    PyErr_SetRaisedException(exception);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace quorin::fields
