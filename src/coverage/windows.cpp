// The sampling windows: from the request's window text, or the ten days up
// to now when the request has none.
#include "coverage/evaluation.hpp"
#include "coverage/lines.hpp"
#include "host/handler.hpp"
#include "host/ops.hpp"

namespace kestrin {

using host::Borrowed;
using host::Ref;

namespace {

// text.split(separator), for a text of any other type than the exact str
// (whose pieces and fields are read in place, below).
Ref split(Borrowed text, Borrowed separator) {
    Ref method = host::getattr(HERE, text, fixed.split);
    if (!method) return Ref();
    return host::call(HERE, method, separator);
}

// piece.split(",")[index], for index 0 or 1, of a piece that is not an
// exact text.
Ref piece_field(Borrowed piece, Py_ssize_t index, Borrowed index_object) {
    Ref fields = split(piece, fixed.time_separator);
    if (!fields) return Ref();
    return host::item_at(HERE, fields, index, index_object);
}

// The record of the piece text[start:end] of an exact text, its fields
// read in place: field 0 ends at the piece's first "," (or with the
// piece), field 1 at its second one (or with the piece).
Ref window_record_in(Evaluation& ev, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    Ref record = host::new_dict(HERE);
    if (!record) return ev.failed_at(line::window_records);
    const Py_ssize_t first = PyUnicode_FindChar(text, ',', start, end, 1);
    Ref field = first != -2 && !host::injected(HERE)
                    ? Ref::consume(PyUnicode_Substring(text, start, first < 0 ? end : first))
                    : Ref();
    if (!field || !host::set_item(HERE, record, fixed.StartingTime, field))
        return ev.failed_at(line::window_records);
    if (first < 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return ev.failed_at(line::window_text);
    }
    const Py_ssize_t second = PyUnicode_FindChar(text, ',', first + 1, end, 1);
    field = second != -2 && !host::injected(HERE)
                ? Ref::consume(PyUnicode_Substring(text, first + 1, second < 0 ? end : second))
                : Ref();
    if (!field) return ev.failed_at(line::window_text);
    if (!host::set_item(HERE, record, fixed.TerminalTime, field)) return ev.failed_at(line::window_records);
    return record;
}

// One window record {StartingTime, TerminalTime} from a piece "start,end";
// the fields of an exact text are read in place.
Ref window_record(Evaluation& ev, Borrowed piece) {
    PyObject* text = piece.get();
    if (PyUnicode_CheckExact(text)) {
        if (!host::compat::ready(text)) return ev.failed_at(line::window_records);
        return window_record_in(ev, text, 0, PyUnicode_GET_LENGTH(text));
    }
    Ref record = host::new_dict(HERE);
    if (!record) return ev.failed_at(line::window_records);
    Ref start = piece_field(piece, 0, fixed.zero);
    if (!start || !host::set_item(HERE, record, fixed.StartingTime, start))
        return ev.failed_at(line::window_records);
    Ref end = piece_field(piece, 1, fixed.one);
    if (!end) return ev.failed_at(line::window_text);
    if (!host::set_item(HERE, record, fixed.TerminalTime, end)) return ev.failed_at(line::window_records);
    return record;
}

// The windows of an exact text. Its pieces would only ever be split at ","
// for their first two fields, so the fields are taken from the text itself
// and no piece is made.
bool windows_in_text(Evaluation& ev, Borrowed windows, Borrowed time) {
    PyObject* text = time.get();
    if (host::injected(HERE) || !host::compat::ready(text)) return ev.failed_at(line::window_text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t start = 0;;) {
        Py_ssize_t end = PyUnicode_FindChar(text, ';', start, length, 1);
        if (end == -2) return ev.failed_at(line::window_text);
        if (end < 0) end = length;
        Ref record = window_record_in(ev, text, start, end);
        if (!record) return false;
        if (!host::append(HERE, windows, record)) return ev.failed_at(line::window_records);
        if (end == length) return true;
        start = end + 1;
    }
}

// One window record per ";"-separated piece of the request's `time`.
bool windows_from_text(Evaluation& ev) {
    Ref windows = host::new_list(HERE);
    if (!windows) return ev.failed_at(line::window_records);
    Ref text = host::lookup_key(HERE, ev.input_info, fixed.time);
    if (text && PyUnicode_CheckExact(text.get())) {
        if (!windows_in_text(ev, windows, text)) return false;
        ev.sampling_time = std::move(windows);
        return true;
    }
    Ref pieces = text ? split(text, fixed.piece_separator) : Ref();
    host::Walk walk;
    if (!pieces || !walk.start(HERE, std::move(pieces))) return ev.failed_at(line::window_text);
    for (;;) {
        Ref piece;
        if (!walk.next(HERE, piece)) return ev.failed_at(line::window_text);
        if (!piece) break;
        Ref record = window_record(ev, piece);
        if (!record) return false;
        if (!host::append(HERE, windows, record)) return ev.failed_at(line::window_records);
    }
    ev.sampling_time = std::move(windows);
    return true;
}

// datetime.datetime.now()
Ref clock_reading() {
    Ref module = state.names.lookup(HERE, fixed.datetime);
    Ref type = module ? host::getattr(HERE, module, fixed.datetime) : Ref();
    Ref now = type ? host::getattr(HERE, type, fixed.now) : Ref();
    return now ? host::call(HERE, now) : Ref();
}

// format(datetime.datetime.now() - datetime.timedelta(days=10), FORMAT)
Ref default_start() {
    Ref first = clock_reading();
    if (!first) return Ref();
    Ref module = state.names.lookup(HERE, fixed.datetime);
    Ref timedelta = module ? host::getattr(HERE, module, fixed.timedelta) : Ref();
    Ref span = timedelta ? host::call_with_keyword(HERE, timedelta, fixed.days_keyword, fixed.ten) : Ref();
    Ref start = span ? host::subtract(HERE, first, span) : Ref();
    return start ? host::call(HERE, fixed.format, start, fixed.time_format) : Ref();
}

// format(datetime.datetime.now(), FORMAT)
Ref default_end() {
    Ref second = clock_reading();
    return second ? host::call(HERE, fixed.format, second, fixed.time_format) : Ref();
}

bool default_window(Evaluation& ev) {
    Ref record = host::new_dict(HERE);
    if (!record) return ev.failed_at(line::default_start);
    Ref start = default_start();
    if (!start || !host::set_item(HERE, record, fixed.StartingTime, start))
        return ev.failed_at(line::default_start);
    Ref end = default_end();
    if (!end) return ev.failed_at(line::default_end);
    if (!host::set_item(HERE, record, fixed.TerminalTime, end)) return ev.failed_at(line::default_start);
    Ref windows = host::new_list(HERE);
    if (!windows || !host::append(HERE, windows, record)) return ev.failed_at(line::default_start);
    ev.sampling_time = std::move(windows);
    return true;
}

}  // namespace

// A KeyError anywhere while the windows are read from the request selects
// the default window.
bool build_windows(Evaluation& ev) {
    host::HandledScope handled;
    if (windows_from_text(ev)) return true;
    if (!host::pending_matches(fixed.KeyError)) return false;
    if (!host::Pending::take().take_over(HERE)) return ev.failed_at(line::window_key_error);
    return default_window(ev);
}

}  // namespace kestrin
