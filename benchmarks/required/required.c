/* The required work of one request, as a measuring stick for kestrin.main.
 *
 * `required.main(request)` makes exactly the host operations that a request
 * obliges main to make, each with the cheapest C API that has the same
 * outcome, and returns the same JSON text. bench.py builds it into a
 * folder of its own; it is never installed, and it is not a second
 * implementation: it covers the benchmark's requests (exact dicts, lists
 * and texts from the stand-in application) and raises RuntimeError
 * "required: ..." for any input it does not cover.
 *
 * What counts as required. Everything that the outside code or the caller
 * can see: the registry call, both counting passes and every is_number
 * call, with fresh records, lists and texts as their arguments; every read
 * of a record that outside code may have changed since the last read;
 * every late name lookup (namespace, then builtins) and attribute read on
 * what it finds; the caught exceptions that outside code could see, with
 * their traceback entries; the result document and its JSON text; and the
 * moments at which outside objects are let go of, where their finalisers
 * could tell (the items of the service's answers). What is not seen is
 * left out:
 *  - a second read of an exact dict whose keys are all exact texts when
 *    nothing ran in between (such a lookup runs no code); a record with any
 *    other key is read as often as main reads it, since a colliding key's
 *    __eq__ runs at every read;
 *  - the point list, a working value nobody is given: the point ids are
 *    kept in a C array instead;
 *  - the intermediate texts of the range clauses and the alarm rewrite:
 *    the range clauses are written into one buffer as they are accepted,
 *    and the strict condition is made from it once;
 *  - the one-key dicts of the result insertions (exact dict, text keys);
 *  - a caught exception whose handler runs no host code that could see it
 *    and that nothing else holds: the constraints KeyError when the model
 *    record has text keys only and a unit that is an exact str or None
 *    (the handler then reads it without running code and compares exact
 *    texts), a CleanError nobody else references, the ZeroDivisionError of
 *    the ratio. The default window's KeyError, and the constraints KeyError
 *    otherwise, are raised as an exact dict raises them (so that the
 *    exception the caller is handling becomes their context), given their
 *    traceback entry and made the exception being handled, because the
 *    clock readings, timedelta and format, or a key's __eq__ and the
 *    KeyError of a missing unit, could see them.
 * The items after the count in a service's answer are held until the next
 * pass has drawn its answer, or the call ends, as main holds them.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#if PY_VERSION_HEX >= 0x03090000
#define CALL(f, a, n, kw) PyObject_Vectorcall((f), (a), (n), (kw))
#elif PY_VERSION_HEX >= 0x03080000
#define CALL(f, a, n, kw) _PyObject_Vectorcall((f), (a), (n), (kw))
#else
#define CALL(f, a, n, kw) _PyObject_FastCallKeywords((f), (PyObject**)(a), (n), (kw))
#endif

#define NOINLINE __attribute__((noinline))

static PyObject* globals;   /* the module's namespace */
static PyObject* builtins;  /* the builtins module */
static PyObject *builtin_format, *builtin_round, *key_error, *zero_division;

#define TEXTS(X)                                                                            \
    X(model_id) X(version) X(PCA_Test) X(get_model_by_ID) X(get_model_by_id_and_version)    \
    X(pointInfo) X(PointId) X(ItemName) X(ClearDeadZone) X(StartingTime) X(TerminalTime)   \
    X(time) X(datetime) X(now) X(timedelta) X(constraints) X(unit)                         \
    X(get_clean_data_from_exa) X(CleanError) X(expectedSampleNum) X(actualSampleNum)       \
    X(load_coverage) X(Lower) X(Upper) X(is_number) X(alarmmodelset) X(alarmcondition)     \
    X(json) X(dumps) X(days)
#define DECLARE(name) static PyObject* s_##name;
TEXTS(DECLARE)
static PyObject *s_vtest, *s_false, *s_true, *s_time_format, *s_d1, *s_d2, *s_one, *s_empty,
    *s_always, *s_inf, *n_step, *n_ten, *n_two, *n_zero, *days_names;

/* traceback entries: one code object per line, one frame kept per line */
enum { LINE_TIME = 34, LINE_CONSTRAINTS = 41, LINE_PASS1 = 46, LINE_PASS2 = 73, LINES = 100 };
static PyCodeObject* codes[LINES];
static PyObject* frames[LINES];

static PyObject* unsupported(const char* what) {
    PyErr_Format(PyExc_RuntimeError, "required: %s is not covered", what);
    return NULL;
}

/* ------------------------------------------------------------- lookups */

/* A record read: the value (borrowed) or KeyError carrying the key. */
static PyObject* record(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == NULL && !PyErr_Occurred()) {
        PyObject* args = PyTuple_Pack(1, key);
        if (args != NULL) {
            PyErr_SetObject(key_error, args);
            Py_DECREF(args);
        }
    }
    return value;
}

/* Whether `dict`, an exact dict, has exact text keys only: looking a text
 * up in it then runs no code (no key's __eq__), so a second read with
 * nothing run in between can be left out. The host keeps this in the
 * dict's keys object, which the public headers do not describe: up to 3.10
 * as its lookup function (one for text keys, another once one was
 * deleted), from 3.11 on as its kind byte. The values that mean "text keys
 * only" are learnt at import from dicts made for the purpose (as kestrin's
 * host/compat.hpp does); when they are not distinct, every dict counts as
 * one that may run code. A split table (instance dicts) is left out. */
static int text_marks_known;
static uintptr_t text_mark_first, text_mark_second;

static uintptr_t keys_mark(PyObject* dict) {
    const char* keys = (const char*)((PyDictObject*)dict)->ma_keys;
#if PY_VERSION_HEX >= 0x030B0000
    /* Py_ssize_t dk_refcnt; uint8_t dk_log2_size, dk_log2_index_bytes, dk_kind */
    return *(const uint8_t*)(keys + sizeof(Py_ssize_t) + 2);
#else
    /* Py_ssize_t dk_refcnt, dk_size; dict_lookup_func dk_lookup */
    void (*lookup)(void);
    memcpy(&lookup, keys + 2 * sizeof(Py_ssize_t), sizeof lookup);
    return (uintptr_t)lookup;
#endif
}

static int text_keyed(PyObject* dict) {
    if (!text_marks_known || ((PyDictObject*)dict)->ma_values != NULL) return 0;
    uintptr_t mark = keys_mark(dict);
    return mark == text_mark_first || mark == text_mark_second;
}

static PyObject* marks_dict(int text_keys, int delete_b) {
    PyObject* dict = PyDict_New();
    if (dict == NULL) return NULL;
    int made = text_keys ? PyDict_SetItemString(dict, "a", Py_None) == 0 &&
                               PyDict_SetItemString(dict, "b", Py_None) == 0 &&
                               (!delete_b || PyDict_DelItemString(dict, "b") == 0)
                         : PyDict_SetItem(dict, Py_None, Py_None) == 0;
    if (!made || ((PyDictObject*)dict)->ma_values != NULL) Py_CLEAR(dict);
    return dict;
}

static void learn_text_marks(void) {
    PyObject* plain = marks_dict(1, 0);
    PyObject* deleted = plain ? marks_dict(1, 1) : NULL;
    PyObject* general = deleted ? marks_dict(0, 0) : NULL;
    if (general != NULL) {
        uintptr_t a = keys_mark(plain), b = keys_mark(deleted), g = keys_mark(general);
#if PY_VERSION_HEX >= 0x030B0000
        text_marks_known = a == b && a != g;
#else
        text_marks_known = a != b && a != g && b != g && a != 0 && b != 0;
#endif
        text_mark_first = a;
        text_mark_second = b;
    } else {
        PyErr_Clear();
    }
    Py_XDECREF(plain);
    Py_XDECREF(deleted);
    Py_XDECREF(general);
}

/* A late-bound name: the namespace first, then the builtins module. */
static NOINLINE PyObject* late_name(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != NULL) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) return NULL;
    value = PyObject_GetAttr(builtins, name);
    if (value == NULL) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

/* An attribute of a late-bound name. */
static NOINLINE PyObject* late_attribute(PyObject* name, PyObject* attribute) {
    PyObject* owner = late_name(name);
    if (owner == NULL) return NULL;
    PyObject* value = PyObject_GetAttr(owner, attribute);
    Py_DECREF(owner);
    return value;
}

/* ----------------------------------------------------------- exceptions */

static PyObject* frame_for(int line) {
    PyObject* frame = frames[line];
    if (frame != NULL && Py_REFCNT(frame) == 1) return frame;
    if (codes[line] == NULL) {
        codes[line] = PyCode_NewEmpty("<required>", "kestrin.main", line);
        if (codes[line] == NULL) return NULL;
    }
    PyFrameObject* made = PyFrame_New(PyThreadState_Get(), codes[line], globals, NULL);
    if (made == NULL) return NULL;
#if PY_VERSION_HEX < 0x030B0000
    made->f_lineno = line;
    Py_CLEAR(made->f_back);
#endif
    Py_XSETREF(frames[line], (PyObject*)made);
    return frames[line];
}

/* Adds the traceback entry of `line` to the exception instance `exc`. */
static NOINLINE int traceback_entry(PyObject* exc, int line) {
    PyObject* frame = frame_for(line);
    if (frame == NULL) return -1;
    Py_INCREF(exc);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
    int failed = PyTraceBack_Here((PyFrameObject*)frame);
    PyObject* back = PyErr_GetRaisedException();
    Py_XDECREF(back);
#else
    Py_INCREF(Py_TYPE(exc));
    PyErr_Restore((PyObject*)Py_TYPE(exc), exc, PyException_GetTraceback(exc));
    int failed = PyTraceBack_Here((PyFrameObject*)frame);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (value != NULL && tb != NULL) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
#endif
    return failed;
}

/* The KeyError of an exact dict's lookup of `key`, taken as a caught
 * exception: raised as the dict raises it, so that the exception being
 * handled at that moment (the caller's, say) becomes its context; made an
 * instance and given the traceback entry of `line`. A new reference, or
 * NULL with an exception pending. */
static NOINLINE PyObject* caught_key_error(PyObject* key, int line) {
    PyObject* args = PyTuple_Pack(1, key);
    if (args == NULL) return NULL;
    PyErr_SetObject(key_error, args);
    Py_DECREF(args);
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc == NULL || !PyExceptionInstance_Check(exc) || !PyErr_GivenExceptionMatches(type, key_error)) {
        /* instantiating failed: its error is pending instead */
        PyErr_Restore(type, exc, tb);
        return NULL;
    }
    if (tb != NULL) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (traceback_entry(exc, line) < 0) {
        Py_DECREF(exc);
        return NULL;
    }
    return exc;
}

/* The thread's handled-exception slot, swapped for `exc` (a new reference
 * of the caller's, consumed) and given back by handled_restore. */
typedef struct {
    PyObject *type, *value, *traceback;
} Handled;

static void handled_swap(PyThreadState* thread, Handled* saved, PyObject* exc) {
#if PY_VERSION_HEX >= 0x030B0000
    saved->value = thread->exc_info->exc_value;
    thread->exc_info->exc_value = exc;
#elif PY_VERSION_HEX >= 0x03070000
    _PyErr_StackItem* item = thread->exc_info;
    saved->type = item->exc_type;
    saved->value = item->exc_value;
    saved->traceback = item->exc_traceback;
    Py_INCREF(Py_TYPE(exc));
    item->exc_type = (PyObject*)Py_TYPE(exc);
    item->exc_value = exc;
    item->exc_traceback = PyException_GetTraceback(exc);
#else
    saved->type = thread->exc_type;
    saved->value = thread->exc_value;
    saved->traceback = thread->exc_traceback;
    Py_INCREF(Py_TYPE(exc));
    thread->exc_type = (PyObject*)Py_TYPE(exc);
    thread->exc_value = exc;
    thread->exc_traceback = PyException_GetTraceback(exc);
#endif
}

static void handled_restore(PyThreadState* thread, Handled* saved) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* value = thread->exc_info->exc_value;
    thread->exc_info->exc_value = saved->value;
    Py_XDECREF(value);
#else
#if PY_VERSION_HEX >= 0x03070000
    _PyErr_StackItem* slot = thread->exc_info;
#else
    PyThreadState* slot = thread;
#endif
    PyObject *type = slot->exc_type, *value = slot->exc_value, *tb = slot->exc_traceback;
    slot->exc_type = saved->type;
    slot->exc_value = saved->value;
    slot->exc_traceback = saved->traceback;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
#endif
}

/* ---------------------------------------------------------------- texts */

static PyObject* ascii_text(const char* text, Py_ssize_t length) {
    PyObject* made = PyUnicode_New(length, 127);
    if (made != NULL) memcpy(PyUnicode_1BYTE_DATA(made), text, (size_t)length);
    return made;
}

static const double exact_tens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                     1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

/* repr() of a finite float with a short decimal form, as kestrin's
 * host/number_text.cpp writes it: the fewest decimals k for which
 * x * 10^k is a whole number below 10^15 that divides back to x; the
 * host's repr for anything else. */
static PyObject* float_text(PyObject* value) {
    double x = PyFloat_AS_DOUBLE(value);
    double magnitude = fabs(x);
    if (isfinite(x) && x != 0) {
        for (int k = 0; k < (int)(sizeof exact_tens / sizeof exact_tens[0]); k++) {
            double scaled = magnitude * exact_tens[k];
            if (scaled >= 1e15) break;
            if (scaled != floor(scaled) || scaled / exact_tens[k] != magnitude) continue;
            unsigned long long whole = (unsigned long long)scaled;
            char digits[20];
            int count = 0;
            char reversed[20];
            do {
                reversed[count++] = (char)('0' + whole % 10);
                whole /= 10;
            } while (whole);
            for (int i = 0; i < count; i++) digits[i] = reversed[count - 1 - i];
            int point = count - k;
            while (count > 1 && digits[count - 1] == '0') --count;
            if (point <= -4 || point > 16) break; /* exponent form: the host's */
            char text[64];
            char* at = text;
            if (signbit(x)) *at++ = '-';
            if (point <= 0) {
                *at++ = '0';
                *at++ = '.';
                memset(at, '0', (size_t)-point);
                at += -point;
                memcpy(at, digits, (size_t)count);
                at += count;
            } else if (point >= count) {
                memcpy(at, digits, (size_t)count);
                at += count;
                memset(at, '0', (size_t)(point - count));
                at += point - count;
                *at++ = '.';
                *at++ = '0';
            } else {
                memcpy(at, digits, (size_t)point);
                at += point;
                *at++ = '.';
                memcpy(at, digits + point, (size_t)(count - point));
                at += count - point;
            }
            return ascii_text(text, at - text);
        }
    }
    return PyFloat_Type.tp_repr(value);
}

/* str() of a limit: a decimal of its own for an exact int that fits a
 * long long and for an exact float with a short decimal form, the text
 * itself for an exact str, the host's str otherwise. */
static NOINLINE PyObject* number_text(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && !(n == -1 && PyErr_Occurred())) {
            char digits[24];
            char* end = digits + sizeof digits;
            char* p = end;
            unsigned long long u = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n;
            do {
                *--p = (char)('0' + u % 10);
                u /= 10;
            } while (u);
            if (n < 0) *--p = '-';
            return ascii_text(p, end - p);
        }
        PyErr_Clear();
    } else if (PyFloat_CheckExact(value)) {
        return float_text(value);
    } else if (PyUnicode_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    /* str() may run code that lets go of the limit's other holders */
    Py_INCREF(value);
    PyObject* text = PyObject_Str(value);
    Py_DECREF(value);
    return text;
}

/* -------------------------------------------------------------- records */

/* Records are copies of a two-key template whose values are then set:
 * the cheapest way to a fresh dict with both keys in order. */
static PyObject *loose_template, *strict_template, *window_template;

/* A new item record list, one record per point id. */
static PyObject* item_list(PyObject** ids, Py_ssize_t count, PyObject* template) {
    PyObject* list = PyList_New(count);
    if (list == NULL) return NULL;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyDict_Copy(template);
        if (item == NULL || PyDict_SetItem(item, s_ItemName, ids[i]) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

static PyObject* window_record(PyObject* start, PyObject* end) {
    PyObject* window = PyDict_Copy(window_template);
    if (window == NULL) return NULL;
    if (PyDict_SetItem(window, s_StartingTime, start) < 0 ||
        PyDict_SetItem(window, s_TerminalTime, end) < 0) {
        Py_DECREF(window);
        return NULL;
    }
    return window;
}

/* The window list of a window text: for each piece between ";", the text
 * before its first "," and the text between its first and second ",". */
static PyObject* windows_of_text(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return unsupported("a window text that is not an exact str");
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    PyObject* list = PyList_New(0);
    if (list == NULL) return NULL;
    Py_ssize_t start = 0;
    for (;;) {
        Py_ssize_t stop = PyUnicode_FindChar(text, ';', start, length, 1);
        if (stop == -2) goto fail;
        if (stop < 0) stop = length;
        Py_ssize_t first = PyUnicode_FindChar(text, ',', start, stop, 1);
        if (first == -2) goto fail;
        if (first < 0) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            goto fail;
        }
        Py_ssize_t second = PyUnicode_FindChar(text, ',', first + 1, stop, 1);
        if (second == -2) goto fail;
        if (second < 0) second = stop;
        PyObject* begin = PyUnicode_Substring(text, start, first);
        PyObject* end = begin ? PyUnicode_Substring(text, first + 1, second) : NULL;
        PyObject* window = end ? window_record(begin, end) : NULL;
        Py_XDECREF(begin);
        Py_XDECREF(end);
        if (window == NULL) goto fail;
        int appended = PyList_Append(list, window);
        Py_DECREF(window);
        if (appended < 0) goto fail;
        if (stop == length) break;
        start = stop + 1;
    }
    return list;
fail:
    Py_DECREF(list);
    return NULL;
}

/* format(reading, "%Y-%m-%d %H:%M:%S") through the cached builtin */
static PyObject* formatted(PyObject* reading) {
    PyObject* args[2] = {reading, s_time_format};
    return CALL(builtin_format, args, 2, NULL);
}

static PyObject* clock_reading(void) {
    PyObject* type = late_attribute(s_datetime, s_datetime);
    if (type == NULL) return NULL;
    PyObject* now = PyObject_GetAttr(type, s_now);
    Py_DECREF(type);
    if (now == NULL) return NULL;
    PyObject* reading = CALL(now, NULL, 0, NULL);
    Py_DECREF(now);
    return reading;
}

/* The default window, built while the KeyError of the missing "time" is
 * the exception being handled. */
static NOINLINE PyObject* default_window(void) {
    PyObject* caught = caught_key_error(s_time, LINE_TIME);
    if (caught == NULL) return NULL;
    PyThreadState* thread = PyThreadState_Get();
    Handled saved;
    handled_swap(thread, &saved, caught);
    PyObject *start = NULL, *end = NULL, *window = NULL, *list = NULL;
    PyObject* first = clock_reading();
    if (first != NULL) {
        PyObject* timedelta = late_attribute(s_datetime, s_timedelta);
        PyObject* span = timedelta ? CALL(timedelta, &n_ten, 0, days_names) : NULL;
        Py_XDECREF(timedelta);
        PyObject* difference = span ? PyNumber_Subtract(first, span) : NULL;
        Py_XDECREF(span);
        start = difference ? formatted(difference) : NULL;
        Py_XDECREF(difference);
        Py_DECREF(first);
    }
    if (start != NULL) {
        PyObject* second = clock_reading();
        end = second ? formatted(second) : NULL;
        Py_XDECREF(second);
    }
    if (end != NULL) window = window_record(start, end);
    if (window != NULL) {
        list = PyList_New(1);
        if (list != NULL) PyList_SET_ITEM(list, 0, window);
        else Py_DECREF(window);
    }
    Py_XDECREF(start);
    Py_XDECREF(end);
    handled_restore(thread, &saved);
    return list;
}

/* ------------------------------------------------------------- counting */

/* The ValueError of unpacking too few items; raises. */
static PyObject* too_few(Py_ssize_t drawn) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", drawn, drawn == 1 ? "" : "s");
    return NULL;
}

/* Whether the end of `object` runs no code and nobody can watch it: an
 * exact str, int or float (no finaliser, no weak reference), None or a
 * bool. */
static int lifetime_unseen(PyObject* object) {
    return PyUnicode_CheckExact(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
           object == Py_None || PyBool_Check(object);
}

/* `_, count, *_ = answer`: the count (a new reference), with what follows
 * it in `drawn` and the first item in `first_out` (new references, or
 * NULL); or NULL. As in Python, the caller lets go of the first item only
 * once the last pass's rest has been replaced by this one's: `_` is bound
 * to the first item, then to the rest. An exact tuple cannot change while
 * it is read: it is kept whole for the items after the count when its
 * first item's end cannot be seen, else those items go into a new tuple
 * and the first is handed back. Anything else is drawn through its
 * iterator as Python unpacks it: the first item is held until the rest is
 * drawn (and, when drawing fails, the items drawn go before the
 * iterator). */
static PyObject* unpacked(PyObject* answer, PyObject** drawn, PyObject** first_out) {
    if (PyTuple_CheckExact(answer)) {
        Py_ssize_t size = PyTuple_GET_SIZE(answer);
        if (size < 2) return too_few(size);
        if (lifetime_unseen(PyTuple_GET_ITEM(answer, 0))) {
            Py_INCREF(answer);
            *drawn = answer;
        } else if ((*drawn = PyTuple_GetSlice(answer, 2, size)) == NULL) {
            return NULL;
        } else {
            *first_out = PyTuple_GET_ITEM(answer, 0);
            Py_INCREF(*first_out);
        }
        PyObject* count = PyTuple_GET_ITEM(answer, 1);
        Py_INCREF(count);
        return count;
    }
    PyObject* iterator = PyObject_GetIter(answer);
    if (iterator == NULL) return NULL;
    PyObject* first = PyIter_Next(iterator);
    PyObject* count = first != NULL ? PyIter_Next(iterator) : NULL;
    if (count == NULL) {
        if (!PyErr_Occurred()) too_few(first != NULL);
        Py_XDECREF(first);
        Py_DECREF(iterator);
        return NULL;
    }
    PyObject* rest = PySequence_List(iterator);
    if (rest == NULL) {
        Py_DECREF(count);
        Py_DECREF(first);
        Py_DECREF(iterator);
        return NULL;
    }
    Py_DECREF(iterator);
    *first_out = first;
    *drawn = rest;
    return count;
}

/* One counting pass: the count (new reference), 0 on a caught CleanError,
 * or NULL. After a successful pass `rest` holds what followed the count,
 * in place of the last pass's, until the next pass or the end of the call,
 * as kestrin holds it. */
static NOINLINE PyObject* counting_pass(PyObject* items, PyObject* windows, PyObject* condition,
                                        PyObject** rest, int line) {
    PyObject* count = NULL;
    PyObject* service = late_name(s_get_clean_data_from_exa);
    if (service != NULL) {
        PyObject* args[4] = {items, windows, condition, n_step};
        PyObject* answer = CALL(service, args, 4, NULL);
        Py_DECREF(service);
        if (answer != NULL) {
            PyObject *drawn = NULL, *first = NULL;
            count = unpacked(answer, &drawn, &first);
            Py_DECREF(answer);
            if (count != NULL) {
                Py_XSETREF(*rest, drawn);
                Py_XDECREF(first);
                return count;
            }
        }
    }
    /* the handler */
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* type = (PyObject*)Py_TYPE(exc);
#else
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
#endif
    PyObject* clean_error = late_name(s_CleanError);
    int matched = clean_error != NULL && PyErr_GivenExceptionMatches(type, clean_error);
    Py_XDECREF(clean_error);
    if (matched) {
#if PY_VERSION_HEX < 0x030C0000
        if (exc != NULL && PyExceptionInstance_Check(exc) && tb != NULL) PyException_SetTraceback(exc, tb);
        Py_XDECREF(tb);
        Py_XDECREF(type);
#endif
        /* Another holder could see the entry; the handler itself runs no
         * host code that could see the exception being handled. */
        if (exc != NULL && PyExceptionInstance_Check(exc) && Py_REFCNT(exc) > 1 &&
            traceback_entry(exc, line) < 0) {
            Py_DECREF(exc);
            return NULL;
        }
        Py_XDECREF(exc);
        Py_INCREF(n_zero);
        return n_zero;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (clean_error == NULL) Py_DECREF(exc);
    else PyErr_SetRaisedException(exc);
#else
    if (clean_error == NULL) {
        Py_XDECREF(type);
        Py_XDECREF(exc);
        Py_XDECREF(tb);
    } else {
        PyErr_Restore(type, exc, tb);
    }
#endif
    return NULL;
}

/* ------------------------------------------------------------ condition */

/* The range part is written as its clauses are accepted, into a growing
 * buffer of 1-byte characters (the texts of the benchmark's models), while
 * the pieces are fresh in the cache; the condition text is made from it at
 * the end. */
typedef struct {
    char* data;
    Py_ssize_t length, room;
    Py_UCS4 widest;
} Buffer;

static inline int buffer_room(Buffer* b, Py_ssize_t more) {
    if (b->length + more <= b->room) return 0;
    Py_ssize_t room = b->room ? 2 * b->room : 256;
    while (room < b->length + more) room *= 2;
    char* grown = PyMem_Realloc(b->data, (size_t)room);
    if (grown == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    b->data = grown;
    b->room = room;
    return 0;
}

static inline void buffer_put(Buffer* b, const void* data, Py_ssize_t length) {
    memcpy(b->data + b->length, data, (size_t)length);
    b->length += length;
}

static inline Py_UCS4 widest_of(Py_UCS4 widest, PyObject* text) {
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(text);
    return m > widest ? m : widest;
}

/* Appends one range clause of 1-byte texts: "[" id "]>" low " and ["
 * second_id "]<" high " and ", the point id being read twice. */
static inline __attribute__((always_inline)) int add_clause(Buffer* b, PyObject* id, PyObject* low,
                                                           PyObject* second_id, PyObject* high) {
    if (PyUnicode_KIND(id) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(low) != PyUnicode_1BYTE_KIND ||
        PyUnicode_KIND(second_id) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(high) != PyUnicode_1BYTE_KIND) {
        unsupported("a clause text beyond latin-1");
        return -1;
    }
    Py_ssize_t id_length = PyUnicode_GET_LENGTH(id);
    Py_ssize_t second_length = PyUnicode_GET_LENGTH(second_id);
    Py_ssize_t low_length = PyUnicode_GET_LENGTH(low);
    Py_ssize_t high_length = PyUnicode_GET_LENGTH(high);
    if (buffer_room(b, id_length + second_length + low_length + high_length + 16) < 0) return -1;
    buffer_put(b, "[", 1);
    buffer_put(b, PyUnicode_DATA(id), id_length);
    buffer_put(b, "]>", 2);
    buffer_put(b, PyUnicode_DATA(low), low_length);
    buffer_put(b, " and [", 6);
    buffer_put(b, PyUnicode_DATA(second_id), second_length);
    buffer_put(b, "]<", 2);
    buffer_put(b, PyUnicode_DATA(high), high_length);
    buffer_put(b, " and ", 5);
    b->widest = widest_of(widest_of(widest_of(widest_of(b->widest, id), low), second_id), high);
    return 0;
}

/* "" for a limit of None, else str() of the limit. The limit is read a
 * second time for str() unless the point record has text keys only (whose
 * second read would run nothing and find the same value). */
static inline __attribute__((always_inline)) PyObject* limit_text(PyObject* point, PyObject* key,
                                                                  int read_twice) {
    PyObject* limit = record(point, key);
    if (limit == NULL) return NULL;
    if (limit == Py_None) {
        Py_INCREF(s_empty);
        return s_empty;
    }
    if (read_twice && (limit = record(point, key)) == NULL) return NULL;
    return number_text(limit);
}

/* limits[index] of our limits list, which is_number may have shortened:
 * a new reference, or NULL with the IndexError of a list. */
static PyObject* limit_at(PyObject* limits, Py_ssize_t index) {
    if (PyList_GET_SIZE(limits) <= index) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return NULL;
    }
    PyObject* item = PyList_GET_ITEM(limits, index);
    Py_INCREF(item);
    return item;
}

/* The range clause of an accepted point whose record has text keys only:
 * nothing runs between its reads, so its pieces are borrowed. */
static inline __attribute__((always_inline)) int range_clause_once(Buffer* b, PyObject* point,
                                                                   PyObject* limits) {
    PyObject* id = record(point, s_PointId);
    if (id == NULL) return -1;
    if (PyList_GET_SIZE(limits) < 2) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return -1;
    }
    PyObject* low = PyList_GET_ITEM(limits, 0);
    PyObject* high = PyList_GET_ITEM(limits, 1);
    if (!PyUnicode_CheckExact(id) || !PyUnicode_CheckExact(low) || !PyUnicode_CheckExact(high)) {
        unsupported("a clause of other than exact texts");
        return -1;
    }
    return add_clause(b, id, low, id, high);
}

/* The range clause of an accepted point of any other record, its pieces
 * read in the order of the clause: PointId, limits[0], PointId again,
 * limits[1], each held while the next read may run code. */
static NOINLINE int range_clause_twice(Buffer* b, PyObject* point, PyObject* limits) {
    PyObject *id = NULL, *low = NULL, *second_id = NULL, *high = NULL;
    int added = -1;
    if ((id = record(point, s_PointId)) == NULL) return -1;
    Py_INCREF(id);
    if ((low = limit_at(limits, 0)) == NULL) goto done;
    if ((second_id = record(point, s_PointId)) == NULL) goto done;
    Py_INCREF(second_id);
    if ((high = limit_at(limits, 1)) == NULL) goto done;
    if (!PyUnicode_CheckExact(id) || !PyUnicode_CheckExact(low) || !PyUnicode_CheckExact(second_id) ||
        !PyUnicode_CheckExact(high)) {
        unsupported("a clause of other than exact texts");
        goto done;
    }
    added = add_clause(b, id, low, second_id, high);
done:
    Py_XDECREF(high);
    Py_XDECREF(second_id);
    Py_XDECREF(low);
    Py_DECREF(id);
    return added;
}

/* The rewritten alarm condition's length: every "=" doubled except one
 * that follows ">" or "<" (the net effect of the three replacements). */
static Py_ssize_t rewritten_length(const Py_UCS1* alarm, Py_ssize_t length) {
    Py_ssize_t out = length;
    Py_UCS1 previous = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS1 c = alarm[i];
        if (c == '=' && previous != '>' && previous != '<') out++;
        previous = c;
    }
    return out;
}

static Py_UCS1* put_rewritten(Py_UCS1* at, const Py_UCS1* alarm, Py_ssize_t length) {
    Py_UCS1 previous = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS1 c = alarm[i];
        *at++ = c;
        if (c == '=' && previous != '>' && previous != '<') *at++ = c;
        previous = c;
    }
    return at;
}

static NOINLINE PyObject* strict_condition(PyObject* model) {
    PyObject* points = record(model, s_pointInfo);
    if (points == NULL) return NULL;
    if (!PyList_CheckExact(points)) return unsupported("a pointInfo that is not an exact list");
    Py_INCREF(points);
    Buffer range = {NULL, 0, 0, 127};
    Py_ssize_t accepted = 0;
    PyObject* result = NULL;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(points); i++) {
        PyObject* point = PyList_GET_ITEM(points, i);
        if (!PyDict_CheckExact(point)) {
            unsupported("a point record that is not an exact dict");
            goto done;
        }
        Py_INCREF(point);
        int read_twice = !text_keyed(point);
        PyObject *limits = NULL, *answer = NULL;
        PyObject* lower_text = limit_text(point, s_Lower, read_twice);
        PyObject* upper_text = lower_text ? limit_text(point, s_Upper, read_twice) : NULL;
        if (upper_text != NULL) limits = PyList_New(2);
        if (limits != NULL) {
            PyList_SET_ITEM(limits, 0, lower_text);
            PyList_SET_ITEM(limits, 1, upper_text);
            lower_text = upper_text = NULL;
            PyObject* is_number = late_name(s_is_number);
            if (is_number != NULL) {
                answer = CALL(is_number, &limits, 1, NULL);
                Py_DECREF(is_number);
            }
        }
        Py_XDECREF(lower_text);
        Py_XDECREF(upper_text);
        int truth = answer == NULL ? -1 : answer == Py_True ? 1 : answer == Py_False || answer == Py_None ? 0
                                                                    : PyObject_IsTrue(answer);
        Py_XDECREF(answer);
        if (truth > 0) {
            if ((read_twice ? range_clause_twice(&range, point, limits) : range_clause_once(&range, point, limits)) < 0)
                truth = -1;
            else
                accepted++;
        }
        Py_XDECREF(limits);
        Py_DECREF(point);
        if (truth < 0) goto done;
    }
    /* the alarm part; a missing key gives "1==1", and its handler runs
     * nothing that could see the KeyError */
    PyObject* set = PyDict_GetItemWithError(model, s_alarmmodelset);
    if (set == NULL) {
        if (!PyErr_Occurred()) result = (Py_INCREF(s_always), s_always);
        goto done;
    }
    if (!PyDict_CheckExact(set)) {
        unsupported("an alarmmodelset that is not an exact dict");
        goto done;
    }
    PyObject* alarm = PyDict_GetItemWithError(set, s_alarmcondition);
    if (alarm == NULL) {
        if (!PyErr_Occurred()) result = (Py_INCREF(s_always), s_always);
        goto done;
    }
    if (!PyUnicode_CheckExact(alarm) || PyUnicode_KIND(alarm) != PyUnicode_1BYTE_KIND) {
        unsupported("an alarm condition that is not an exact latin-1 str");
        goto done;
    }
    /* the range part loses the last 4 characters, "and " */
    Py_ssize_t range_length = accepted ? range.length - 4 : 4;
    const Py_UCS1* alarm_data = PyUnicode_1BYTE_DATA(alarm);
    Py_ssize_t alarm_length = PyUnicode_GET_LENGTH(alarm);
    PyObject* text = PyUnicode_New(range_length + 6 + rewritten_length(alarm_data, alarm_length) + 1,
                                   widest_of(range.widest, alarm));
    if (text == NULL) goto done;
    Py_UCS1* start = PyUnicode_1BYTE_DATA(text);
    Py_UCS1* at = start;
    memcpy(at, accepted ? range.data : "1==1", (size_t)range_length);
    at += range_length;
    memcpy(at, " and (", 6);
    at = put_rewritten(at + 6, alarm_data, alarm_length);
    *at++ = ')';
    /* every line feed becomes a blank */
    Py_UCS1* p = start;
    while ((p = memchr(p, '\n', (size_t)(at - p))) != NULL) *p++ = ' ';
    result = text;
done:
    PyMem_Free(range.data);
    Py_DECREF(points);
    return result;
}

/* -------------------------------------------------------------- the ratio */

/* round(x, 2) of an exact float, as the host rounds it (see kestrin's
 * host/rounding.cpp for why this is exact below the bound). */
static int round_to_hundredths(double x, double* rounded) {
    if (!isfinite(x)) {
        *rounded = x;
        return 1;
    }
    if (!(fabs(x) < 0x1p50 / 100)) return 0;
    double n = floor(x * 100);
    double beyond_half = fma(x, 100, -(n + 0.5));
    if (beyond_half > 0 || (beyond_half == 0 && fmod(n, 2) != 0)) n += 1;
    *rounded = n == 0 ? copysign(0.0, x) : n / 100;
    return 1;
}

static PyObject* coverage(PyObject* actual, PyObject* expected) {
    PyObject* quotient = PyNumber_TrueDivide(actual, expected);
    if (quotient == NULL) {
        if (!PyErr_ExceptionMatches(zero_division)) return NULL;
        PyErr_Clear();
        Py_INCREF(s_inf);
        return s_inf;
    }
    double rounded;
    PyObject* ratio;
    if (PyFloat_CheckExact(quotient) && round_to_hundredths(PyFloat_AS_DOUBLE(quotient), &rounded)) {
        ratio = PyFloat_FromDouble(rounded);
    } else {
        PyObject* args[2] = {quotient, n_two};
        ratio = CALL(builtin_round, args, 2, NULL);
    }
    Py_DECREF(quotient);
    if (ratio == NULL && PyErr_ExceptionMatches(zero_division)) {
        PyErr_Clear();
        Py_INCREF(s_inf);
        return s_inf;
    }
    return ratio;
}

/* ------------------------------------------------------------ the request */

/* The default condition of a unit read from the model record (borrowed),
 * or NULL. */
static PyObject* condition_of_unit(PyObject* unit) {
    int one;
    if (unit == s_one) one = 1;
    else if (unit == Py_None) one = 0;
    else if (PyUnicode_CheckExact(unit)) one = PyUnicode_Compare(unit, s_one) == 0;
    else return unsupported("a unit that is not an exact str");
    PyObject* condition = one ? s_d1 : s_d2;
    Py_INCREF(condition);
    return condition;
}

/* The handler of the missing constraints: the default condition by the
 * model's unit, read while the KeyError is the exception being handled.
 * From a model record of text keys only whose unit is there, the read runs
 * nothing that could see the KeyError, which is then not made. */
static NOINLINE PyObject* default_condition(PyObject* model) {
    if (text_keyed(model)) {
        PyObject* unit = PyDict_GetItemWithError(model, s_unit);
        if (unit != NULL) return condition_of_unit(unit);
    }
    PyObject* caught = caught_key_error(s_constraints, LINE_CONSTRAINTS);
    if (caught == NULL) return NULL;
    PyThreadState* thread = PyThreadState_Get();
    Handled saved;
    handled_swap(thread, &saved, caught);
    PyObject* unit = record(model, s_unit);
    PyObject* condition = unit != NULL ? condition_of_unit(unit) : NULL;
    handled_restore(thread, &saved);
    return condition;
}

static int is_vtest(PyObject* version, int* equal) {
    if (version == s_vtest) return *equal = 1, 0;
    if (version == Py_None) return *equal = 0, 0;
    if (PyUnicode_CheckExact(version)) {
        *equal = PyUnicode_GET_LENGTH(version) == 6 && PyUnicode_KIND(version) == PyUnicode_1BYTE_KIND &&
                 memcmp(PyUnicode_DATA(version), "v-test", 6) == 0;
        return 0;
    }
    unsupported("a version that is not an exact str");
    return -1;
}

static NOINLINE PyObject* required_main(PyObject* self, PyObject* request) {
    (void)self;
    if (!PyDict_CheckExact(request)) return unsupported("a request record that is not an exact dict");
    PyObject *result = NULL, *model = NULL, *items = NULL, *windows = NULL, *condition = NULL,
             *expected = NULL, *actual = NULL, *rest = NULL, *text = NULL;
    PyObject** ids = NULL;
    Py_ssize_t id_count = 0;
    int equal;

    result = PyDict_New();
    if (result == NULL) goto done;
    PyObject* model_id = record(request, s_model_id);
    if (model_id == NULL) goto done;
    PyObject* version = record(request, s_version);
    if (version == NULL || is_vtest(version, &equal) < 0) goto done;
    {
        PyObject* operation = late_attribute(s_PCA_Test, equal ? s_get_model_by_ID : s_get_model_by_id_and_version);
        if (operation == NULL) goto done;
        PyObject* args[2] = {model_id, version};
        model = CALL(operation, args, equal ? 1 : 2, NULL);
        Py_DECREF(operation);
    }
    if (model == NULL) goto done;
    if (!PyDict_CheckExact(model)) {
        unsupported("a model record that is not an exact dict");
        goto done;
    }
    {
        PyObject* points = record(model, s_pointInfo);
        if (points == NULL) goto done;
        if (!PyList_CheckExact(points)) {
            unsupported("a pointInfo that is not an exact list");
            goto done;
        }
        Py_ssize_t count = PyList_GET_SIZE(points);
        ids = PyMem_Malloc((size_t)(count ? count : 1) * sizeof(PyObject*));
        if (ids == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        for (; id_count < count; id_count++) {
            PyObject* point = PyList_GET_ITEM(points, id_count);
            if (!PyDict_CheckExact(point)) {
                unsupported("a point record that is not an exact dict");
                goto done;
            }
            PyObject* id = record(point, s_PointId);
            if (id == NULL) goto done;
            Py_INCREF(id);
            ids[id_count] = id;
        }
    }
    items = item_list(ids, id_count, loose_template);
    if (items == NULL) goto done;
    {
        PyObject* time = PyDict_GetItemWithError(request, s_time);
        if (time != NULL) windows = windows_of_text(time);
        else if (!PyErr_Occurred()) windows = default_window();
    }
    if (windows == NULL) goto done;
    condition = PyDict_GetItemWithError(request, s_constraints);
    if (condition != NULL) {
        Py_INCREF(condition);
    } else {
        if (PyErr_Occurred()) goto done;
        condition = default_condition(model);
        if (condition == NULL) goto done;
    }
    expected = counting_pass(items, windows, condition, &rest, LINE_PASS1);
    if (expected == NULL || PyDict_SetItem(result, s_expectedSampleNum, expected) < 0) goto done;
    Py_SETREF(items, item_list(ids, id_count, strict_template));
    if (items == NULL) goto done;
    Py_SETREF(condition, strict_condition(model));
    if (condition == NULL) goto done;
    actual = counting_pass(items, windows, condition, &rest, LINE_PASS2);
    if (actual == NULL || PyDict_SetItem(result, s_actualSampleNum, actual) < 0) goto done;
    {
        PyObject* ratio = coverage(actual, expected);
        if (ratio == NULL) goto done;
        int inserted = PyDict_SetItem(result, s_load_coverage, ratio);
        Py_DECREF(ratio);
        if (inserted < 0) goto done;
    }
    {
        PyObject* dumps = late_attribute(s_json, s_dumps);
        if (dumps == NULL) goto done;
        text = CALL(dumps, &result, 1, NULL);
        Py_DECREF(dumps);
    }
done:
    for (Py_ssize_t i = 0; i < id_count; i++) Py_DECREF(ids[i]);
    PyMem_Free(ids);
    Py_XDECREF(rest);
    Py_XDECREF(actual);
    Py_XDECREF(expected);
    Py_XDECREF(condition);
    Py_XDECREF(windows);
    Py_XDECREF(items);
    Py_XDECREF(model);
    Py_XDECREF(result);
    return text;
}

/* ------------------------------------------------------------ the module */

static PyMethodDef methods[] = {
    {"main", (PyCFunction)required_main, METH_O, "the required work of one request"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "required", "The required work of one request of kestrin.main.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_required(void) {
    PyObject* module = PyModule_Create(&definition);
    if (module == NULL) return NULL;
    globals = PyModule_GetDict(module);
    builtins = PyImport_ImportModule("builtins");
    if (builtins == NULL) return NULL;
#define MAKE(name) \
    if ((s_##name = PyUnicode_InternFromString(#name)) == NULL) return NULL;
    TEXTS(MAKE)
    if (!(s_vtest = PyUnicode_InternFromString("v-test")) || !(s_false = PyUnicode_InternFromString("false")) ||
        !(s_true = PyUnicode_InternFromString("true")) ||
        !(s_time_format = PyUnicode_InternFromString("%Y-%m-%d %H:%M:%S")) ||
        !(s_d1 = PyUnicode_InternFromString("[QF_D1_10CCS:MW.OUT]>100")) ||
        !(s_d2 = PyUnicode_InternFromString("[QF_D2_20CCS:MW.OUT]>100")) ||
        !(s_one = PyUnicode_InternFromString("1")) || !(s_empty = PyUnicode_InternFromString("")) ||
        !(s_always = PyUnicode_InternFromString("1==1")) || !(s_inf = PyUnicode_InternFromString("Inf")) ||
        !(n_step = PyLong_FromLong(300000)) || !(n_ten = PyLong_FromLong(10)) ||
        !(n_two = PyLong_FromLong(2)) || !(n_zero = PyLong_FromLong(0)) ||
        !(days_names = PyTuple_Pack(1, s_days)))
        return NULL;
    if (!(loose_template = PyDict_New()) || PyDict_SetItem(loose_template, s_ItemName, Py_None) < 0 ||
        PyDict_SetItem(loose_template, s_ClearDeadZone, s_false) < 0 || !(strict_template = PyDict_New()) ||
        PyDict_SetItem(strict_template, s_ItemName, Py_None) < 0 ||
        PyDict_SetItem(strict_template, s_ClearDeadZone, s_true) < 0 || !(window_template = PyDict_New()) ||
        PyDict_SetItem(window_template, s_StartingTime, Py_None) < 0 ||
        PyDict_SetItem(window_template, s_TerminalTime, Py_None) < 0)
        return NULL;
    if (!(builtin_format = PyObject_GetAttrString(builtins, "format")) ||
        !(builtin_round = PyObject_GetAttrString(builtins, "round")) ||
        !(key_error = PyObject_GetAttrString(builtins, "KeyError")) ||
        !(zero_division = PyObject_GetAttrString(builtins, "ZeroDivisionError")))
        return NULL;
    learn_text_marks();
    return module;
}
