// Every difference between the CPython versions we support (3.6 to 3.13)
// lives in this header. The rest of the code calls the functions below and
// never tests PY_VERSION_HEX itself. It stands on the ownership types of
// ref.hpp: what it takes from the host or hands to it passes through a
// `Ref`.
#pragma once

#include "host/ref.hpp"

#include <frameobject.h>

#include <cstdint>
#include <cstring>

namespace host {
namespace compat {

// ---------------------------------------------------------------------------
// Calling with a C array of arguments.
//
// 3.6 and 3.7 offer the "fast call" functions under private names; 3.8 names
// the same protocol vectorcall (still underscored); 3.9 makes it public.

// The flag that lets a callee use the slot in front of the arguments, known
// from 3.8 on; the earlier fast calls have no such slot and no flag.
#if PY_VERSION_HEX >= 0x03080000
constexpr size_t arguments_offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
#else
constexpr size_t arguments_offset = 0;
#endif

inline PyObject* call(PyObject* callable, PyObject* const* args, size_t nargs,
                      PyObject* kwnames = nullptr) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject**>(args),
                                      static_cast<Py_ssize_t>(nargs), kwnames);
#endif
}

// The calling convention of a C function that takes an array of arguments
// and the tuple of keyword names. 3.6 spells it METH_FASTCALL alone; 3.7
// splits it into METH_FASTCALL and METH_FASTCALL | METH_KEYWORDS.
#if PY_VERSION_HEX >= 0x03070000
constexpr int fastcall_with_keywords = METH_FASTCALL | METH_KEYWORDS;
#else
constexpr int fastcall_with_keywords = METH_FASTCALL;
#endif

// The module's initialisation function must be visible outside the shared
// library, whose other symbols are hidden. From 3.9 on PyMODINIT_FUNC says
// so itself; before, it leaves visibility to the compiler's default.
#define KESTRIN_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject*

// ---------------------------------------------------------------------------
// Interpreters.

// Whether the running interpreter is the main one. 3.7 names it
// (PyInterpreterState_Main); 3.6 keeps the interpreters in a list, newest
// first, so the main one is the last. (3.13 calls the initialisation
// function of a single-phase module that another interpreter imports in
// the main interpreter first, and then again in the importing one.)
inline bool in_main_interpreter() {
    PyInterpreterState* running = PyThreadState_Get()->interp;
#if PY_VERSION_HEX >= 0x03070000
    return running == PyInterpreterState_Main();
#else
    PyInterpreterState* main = PyInterpreterState_Head();
    while (PyInterpreterState_Next(main) != nullptr) main = PyInterpreterState_Next(main);
    return running == main;
#endif
}

// ---------------------------------------------------------------------------
// Lists.

// Sets the number of items a list shows. 3.9 added Py_SET_SIZE; before,
// Py_SIZE itself is assignable.
inline void set_size(PyObject* list, Py_ssize_t size) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_SIZE(list, size);
#else
    Py_SIZE(list) = size;
#endif
}

// ---------------------------------------------------------------------------
// Texts.

// 3.12 made every text "ready" at creation and removed the legacy layout;
// before that a text made by the old APIs must be readied before its
// characters are read.
inline bool ready(PyObject* text) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)text;
    return true;
#else
    return PyUnicode_READY(text) == 0;
#endif
}

// Whether the characters of a text can be read without readying it first.
inline bool is_ready(PyObject* text) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)text;
    return true;
#else
    return PyUnicode_IS_READY(text);
#endif
}

// ---------------------------------------------------------------------------
// The exception being raised.
//
// Up to 3.11 the pending exception is a (type, value, traceback) triple whose
// value may not be an instance yet ("unnormalised"); 3.12 keeps a single,
// always instantiated, exception object.

struct Raised {
#if PY_VERSION_HEX >= 0x030C0000
    Ref value;
#else
    // (declared backwards: members are destroyed last first, so the three
    // are released in the host's own order, type, value, traceback)
    Ref traceback, value, type;
#endif
};

// Takes the pending exception out of the thread state.
inline Raised fetch() {
    Raised raised;
#if PY_VERSION_HEX >= 0x030C0000
    raised.value = Ref::consume(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    raised.type = Ref::consume(type);
    raised.value = Ref::consume(value);
    raised.traceback = Ref::consume(traceback);
#endif
    return raised;
}

// Puts `raised` back as the pending exception; it hands over its
// references and is left empty.
inline void restore(Raised& raised) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised.value.relinquish());
#else
    PyObject* type = raised.type.relinquish();
    PyObject* value = raised.value.relinquish();
    PyObject* traceback = raised.traceback.relinquish();
    PyErr_Restore(type, value, traceback);
#endif
}

// Releases its references, the type first, as the host does.
inline void release(Raised& raised) {
#if PY_VERSION_HEX >= 0x030C0000
    raised.value.reset();
#else
    raised.type.reset();
    raised.value.reset();
    raised.traceback.reset();
#endif
}

// A second set of references to the same exception.
inline Raised copy(const Raised& raised) {
    Raised copied;
    copied.value = Ref::own(raised.value);
#if PY_VERSION_HEX < 0x030C0000
    copied.type = Ref::own(raised.type);
    copied.traceback = Ref::own(raised.traceback);
#endif
    return copied;
}

inline Borrowed raised_type(const Raised& raised) {
#if PY_VERSION_HEX >= 0x030C0000
    return raised.value ? Borrowed(reinterpret_cast<PyObject*>(Py_TYPE(raised.value.get()))) : Borrowed();
#else
    return raised.type;
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// Has the host make the value an instance of the type, in place; whether
// it is still the exception it was: when instantiating fails the host
// hands back the error of that attempt in its place.
inline bool normalise(Raised& raised) {
    const Ref original_type = Ref::own(raised.type);
    PyObject* type = raised.type.relinquish();
    PyObject* value = raised.value.relinquish();
    PyObject* traceback = raised.traceback.relinquish();
    PyErr_NormalizeException(&type, &value, &traceback);
    raised.type = Ref::consume(type);
    raised.value = Ref::consume(value);
    raised.traceback = Ref::consume(traceback);
    return raised.value && PyExceptionInstance_Check(raised.value.get()) &&
           PyErr_GivenExceptionMatches(raised.type.get(), original_type.get());
}
#endif

// Turns a fetched exception into an instance carrying its traceback. Up to
// 3.11 this may have to call the exception class; when that call fails, its
// error is left pending and false is returned. From 3.12 on the value is
// always an instance.
inline bool instantiate(Raised& raised) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)raised;
    return true;
#else
    if (!normalise(raised)) {
        restore(raised);
        return false;
    }
    if (raised.traceback && PyException_SetTraceback(raised.value.get(), raised.traceback.get()) < 0) {
        release(raised);
        return false;
    }
    return true;
#endif
}

// ---------------------------------------------------------------------------
// The exception being handled (what sys.exc_info() reports).
//
// Up to 3.10 the thread keeps a (type, value, traceback) triple; 3.11 keeps
// only the exception value and derives the rest from it.

struct HandledState {
#if PY_VERSION_HEX >= 0x030B0000
    Ref value;
#else
    Ref type, value, traceback;
#endif
};

// The thread's own handled-exception slot, which a handler writes. The
// host's "get" functions report the topmost non-empty entry instead, which
// may belong to a frame below a running generator; saving that one and
// writing it back would plant it in the generator's entry. So the slot
// itself is saved and restored. 3.7 turned the slot into the top of a stack
// of entries, one per running generator.

// The thread whose slot a handler swaps, read once when the handler is
// entered and used again when it ends (the same thread runs both).
inline PyThreadState* running_thread() { return PyThreadState_Get(); }

#if PY_VERSION_HEX >= 0x03070000
using HandledSlot = _PyErr_StackItem;
inline HandledSlot* handled_slot(PyThreadState* thread) { return thread->exc_info; }
#else
using HandledSlot = PyThreadState;
inline HandledSlot* handled_slot(PyThreadState* thread) { return thread; }
#endif

// Puts a caught exception, instantiated (above), into the slot and moves
// what the slot held into `saved` (empty until then), references and all;
// takes the references of `raised`.
inline void swap_in_handled(PyThreadState* thread, Raised& raised, HandledState& saved) {
    HandledSlot* slot = handled_slot(thread);
#if PY_VERSION_HEX >= 0x030B0000
    saved.value = Ref::consume(slot->exc_value);
    slot->exc_value = raised.value.relinquish();
#if PY_VERSION_HEX < 0x030C0000
    raised.type.reset();
    raised.traceback.reset();
#endif
#else
    saved.type = Ref::consume(slot->exc_type);
    saved.value = Ref::consume(slot->exc_value);
    saved.traceback = Ref::consume(slot->exc_traceback);
    slot->exc_type = raised.type.relinquish();
    slot->exc_value = raised.value.relinquish();
    slot->exc_traceback = raised.traceback.relinquish();
#endif
}

// Puts `saved` back into the slot, which takes its references. Answers the
// exception value the slot held, for the caller to release; the rest of
// what it held is released after the slot is restored (releasing may run
// host code, which must find the slot restored already).
inline Ref restore_handled(PyThreadState* thread, HandledState& saved) {
    HandledSlot* slot = handled_slot(thread);
    Ref old_value = Ref::consume(slot->exc_value);
    slot->exc_value = saved.value.relinquish();
#if PY_VERSION_HEX < 0x030B0000
    // (declared in this order so that the type is released first)
    Ref old_traceback = Ref::consume(slot->exc_traceback);
    Ref old_type = Ref::consume(slot->exc_type);
    slot->exc_type = saved.type.relinquish();
    slot->exc_traceback = saved.traceback.relinquish();
#endif
    return old_value;
}

// ---------------------------------------------------------------------------
// Traceback entries.
//
// The entry is built from an empty code object, a frame for it and the
// host's "traceback here" call, which exists on every supported version. Up
// to 3.10 the frame's line is a field of the frame; from 3.11 on the host
// derives it from the code object's first line.
//
// Up to 3.10 a new frame also holds the caller's frame as its f_back; ours
// are kept for later entries, so they let it go at once and, like the
// frames of 3.11 on, have no f_back.

inline Ref frame_for(PyCodeObject* code, PyObject* globals, int line) {
    PyFrameObject* made = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Ref frame = Ref::consume(reinterpret_cast<PyObject*>(made));
#if PY_VERSION_HEX < 0x030B0000
    if (frame) {
        made->f_lineno = line;
        const Ref back = Ref::consume(reinterpret_cast<PyObject*>(made->f_back));
        made->f_back = nullptr;
    }
#else
    (void)line;
#endif
    return frame;
}

// Adds an entry for `frame` to the pending exception's traceback.
inline bool traceback_here(Borrowed frame) {
    return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) == 0;
}

// ---------------------------------------------------------------------------
// Dicts whose keys are all exact texts.
//
// Looking a text up in an exact dict runs no code but the host's own when
// every key of the dict is an exact str: no key's __eq__ can be called.
// The host knows this of each dict and keeps it in the dict's keys object,
// which the public headers do not describe: up to 3.10 as the lookup
// function (lookdict_unicode_nodummy, or lookdict_unicode once a key was
// deleted, against the general lookdict), from 3.11 on as the kind byte
// (DICT_KEYS_UNICODE against DICT_KEYS_GENERAL). A split table (instance
// dicts; also the empty dict up to 3.10) has values of its own and is left
// out. The field is read at its place, and what it holds for text keys is
// learnt at import from dicts made for the purpose; should they not show
// the expected distinct values, no dict is ever said to be text-keyed.

struct TextKeyedMarks {
    bool known = false;
    uintptr_t first = 0, second = 0;  // the values that mean "exact text keys only"
};

inline TextKeyedMarks text_keyed_marks;

inline uintptr_t keys_mark(PyObject* dict) {
    const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
#if PY_VERSION_HEX >= 0x030B0000
    // Py_ssize_t dk_refcnt; uint8_t dk_log2_size, dk_log2_index_bytes, dk_kind; ...
    return *reinterpret_cast<const uint8_t*>(keys + sizeof(Py_ssize_t) + 2);
#else
    // Py_ssize_t dk_refcnt, dk_size; dict_lookup_func dk_lookup; ...
    void (*lookup)(void);
    std::memcpy(&lookup, keys + 2 * sizeof(Py_ssize_t), sizeof lookup);
    return reinterpret_cast<uintptr_t>(lookup);
#endif
}

inline bool combined_table(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr; }

// Whether `dict`, an exact dict, has exact text keys only (false when
// unsure).
inline bool has_text_keys_only(PyObject* dict) {
    const TextKeyedMarks& marks = text_keyed_marks;
    if (!marks.known || !combined_table(dict)) return false;
    const uintptr_t mark = keys_mark(dict);
    return mark == marks.first || mark == marks.second;
}

// A dict of the keys "a", "b" (dropped again when `delete_b`), or of the
// key None.
inline Ref calibration_dict(bool text_keys, bool delete_b) {
    Ref dict = Ref::consume(PyDict_New());
    if (!dict) return Ref();
    PyObject* made = dict.get();
    const bool filled = text_keys ? PyDict_SetItemString(made, "a", Py_None) == 0 &&
                                        PyDict_SetItemString(made, "b", Py_None) == 0 &&
                                        (!delete_b || PyDict_DelItemString(made, "b") == 0)
                                  : PyDict_SetItem(made, Py_None, Py_None) == 0;
    if (!filled) return Ref();
    return dict;
}

// Learns the marks; raises nothing (a failure leaves them unknown).
inline void calibrate_text_keyed_dicts() {
    TextKeyedMarks marks;
    const Ref plain = calibration_dict(true, false);
    const Ref deleted = plain ? calibration_dict(true, true) : Ref();
    const Ref general = deleted ? calibration_dict(false, false) : Ref();
    if (!general) {
        PyErr_Clear();
    } else if (combined_table(plain.get()) && combined_table(deleted.get()) && combined_table(general.get())) {
        const uintptr_t a = keys_mark(plain.get()), b = keys_mark(deleted.get()), g = keys_mark(general.get());
#if PY_VERSION_HEX >= 0x030B0000
        marks.known = a == b && a != g;
#else
        marks.known = a != b && a != g && b != g && a != 0 && b != 0;
#endif
        marks.first = a;
        marks.second = b;
    }
    text_keyed_marks = marks;
}

}  // namespace compat
}  // namespace host
