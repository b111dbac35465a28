// The sampling windows: from the request's window text, or the ten days up
// to now when the request has none.
#include "coverage/handler.hpp"
#include "coverage/lines.hpp"
#include "coverage/steps.hpp"
#include "host/fast_paths.hpp"
#include "host/ops.hpp"

namespace kestrin {

using host::Answer;
using host::At;
using host::Borrowed;
using host::Ref;

namespace {

// The lines of a window record's failures: making it and its start
// (`record`), its end (`end`).
struct WindowSites {
    At record, end;
};

// text.split(separator), for a window text of any other type than the
// exact str (whose pieces and fields are read in place, below) and for its
// pieces.
Ref split(const Context& context, At at, Borrowed text, Borrowed separator) {
    Ref method = host::getattr(at, text, context.fixed.split);
    if (!method) return Ref();
    return host::call(at, method, separator);
}

// piece.split(",")[index], for index 0 or 1, of a piece of a window text
// that is not an exact str.
Ref piece_field(const Context& context, At at, Borrowed piece, Py_ssize_t index, Borrowed index_object) {
    Ref fields = split(context, at, piece, context.fixed.time_separator);
    if (!fields) return Ref();
    return host::item_at(at, fields, index, index_object);
}

// The field of an exact text from `start` up to the "," found at `comma`
// (-1: none, up to `end`; -2: finding it failed).
Ref field_of(At at, PyObject* text, Py_ssize_t start, Py_ssize_t comma, Py_ssize_t end) {
    if (comma == -2 || host::injected(at)) return Ref();
    return Ref::consume(PyUnicode_Substring(text, start, comma < 0 ? end : comma));
}

// Guard: the piece text[start:end] is part of an exact, ready str.
// Its record, the fields read in place: field 0 ends at the piece's first
// "," (or with the piece), field 1 at its second one (or with the piece).
bool window_record_in(Context& context, WindowSites sites, PyObject* text, Py_ssize_t start, Py_ssize_t end,
                      Ref& record) {
    const Fixed& fixed = context.fixed;
    record = host::new_dict(sites.record);
    if (!record) return context.fail(sites.record);
    const Py_ssize_t first = PyUnicode_FindChar(text, ',', start, end, 1);
    Ref field = field_of(sites.record, text, start, first, end);
    if (!field || !host::set_item(sites.record, record, fixed.StartingTime, field))
        return context.fail(sites.record);
    if (first < 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return context.fail(sites.end);
    }
    const Py_ssize_t second = PyUnicode_FindChar(text, ',', first + 1, end, 1);
    field = field_of(sites.end, text, first + 1, second, end);
    if (!field) return context.fail(sites.end);
    if (!host::set_item(sites.record, record, fixed.TerminalTime, field)) return context.fail(sites.record);
    return true;
}

// One window record {StartingTime, TerminalTime} from a piece "start,end"
// of a window text that is not an exact str.
bool window_record(Context& context, WindowSites sites, Borrowed piece, Ref& record) {
    const Fixed& fixed = context.fixed;
    record = host::new_dict(sites.record);
    if (!record) return context.fail(sites.record);
    Ref start = piece_field(context, sites.record, piece, 0, fixed.zero);
    if (!start || !host::set_item(sites.record, record, fixed.StartingTime, start))
        return context.fail(sites.record);
    Ref end = piece_field(context, sites.end, piece, 1, fixed.one);
    if (!end) return context.fail(sites.end);
    if (!host::set_item(sites.record, record, fixed.TerminalTime, end)) return context.fail(sites.record);
    return true;
}

// Guard: the window text is an exact str.
// Its pieces would only ever be split at "," for their first two fields,
// so the fields are taken from the text itself and no piece is made.
bool windows_in_text(Context& context, WindowSites sites, Borrowed windows, Borrowed time) {
    PyObject* text = time.get();
    if (host::injected(sites.end) || !host::compat::ready(text)) return context.fail(sites.end);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t start = 0;;) {
        Py_ssize_t end = PyUnicode_FindChar(text, ';', start, length, 1);
        if (end == -2) return context.fail(sites.end);
        if (end < 0) end = length;
        Ref record;
        if (!window_record_in(context, sites, text, start, end, record)) return false;
        if (!host::append(sites.record, windows, record)) return context.fail(sites.record);
        if (end == length) return true;
        start = end + 1;
    }
}

// One window record per ";"-separated piece of the request's `time`.
bool windows_from_text(Context& context, Borrowed input_info, Ref& windows) {
    const Fixed& fixed = context.fixed;
    const WindowSites sites = {HERE(line::window_records), HERE(line::window_text)};
    // The list is made once the text is read: a request without one makes
    // none (an empty list that nothing else sees).
    Ref text = host::lookup_key(sites.end, input_info, fixed.time);
    if (!text) return context.fail(sites.end);
    Ref made = host::new_list(sites.record);
    if (!made) return context.fail(sites.record);
    if (host::fast::window_fields && PyUnicode_CheckExact(text.get())) {
        host::fast::took(host::fast::Path::window_fields);
        if (!windows_in_text(context, sites, made, text)) return false;
        windows = std::move(made);
        return true;
    }
    Ref pieces = split(context, sites.end, text, fixed.piece_separator);
    // The text goes once split, as Python's temporary does; each piece is
    // held until the next one is drawn, as a loop variable is.
    text.reset();
    host::Walk walk;
    if (!pieces || !walk.start(sites.end, std::move(pieces))) return context.fail(sites.end);
    Ref piece;
    for (;;) {
        const Answer next = walk.next(sites.end, piece);
        if (next == Answer::failed) return context.fail(sites.end);
        if (next == Answer::no) break;
        Ref record;
        if (!window_record(context, sites, piece, record)) return false;
        if (!host::append(sites.record, made, record)) return context.fail(sites.record);
    }
    windows = std::move(made);
    return true;
}

// datetime.datetime.now()
Ref clock_reading(const Context& context, At at) {
    const Fixed& fixed = context.fixed;
    Ref module = context.names.lookup(at, fixed.datetime);
    Ref type = module ? host::getattr(at, module, fixed.datetime) : Ref();
    Ref now = type ? host::getattr(at, type, fixed.now) : Ref();
    return now ? host::call(at, now) : Ref();
}

// format(datetime.datetime.now() - datetime.timedelta(days=10), FORMAT)
Ref default_start(const Context& context, At at) {
    const Fixed& fixed = context.fixed;
    Ref first = clock_reading(context, at);
    if (!first) return Ref();
    Ref module = context.names.lookup(at, fixed.datetime);
    Ref timedelta = module ? host::getattr(at, module, fixed.timedelta) : Ref();
    Ref span = timedelta ? host::call_with_keyword(at, timedelta, fixed.days_keyword, fixed.ten) : Ref();
    Ref start = span ? host::subtract(at, first, span) : Ref();
    return start ? host::call(at, fixed.format, start, fixed.time_format) : Ref();
}

// format(datetime.datetime.now(), FORMAT)
Ref default_end(const Context& context, At at) {
    Ref second = clock_reading(context, at);
    return second ? host::call(at, context.fixed.format, second, context.fixed.time_format) : Ref();
}

bool default_window(Context& context, Ref& windows) {
    const Fixed& fixed = context.fixed;
    const At start_at = HERE(line::default_start);
    Ref record = host::new_dict(start_at);
    if (!record) return context.fail(start_at);
    Ref start = default_start(context, start_at);
    if (!start || !host::set_item(start_at, record, fixed.StartingTime, start)) return context.fail(start_at);
    const At end_at = HERE(line::default_end);
    Ref end = default_end(context, end_at);
    if (!end) return context.fail(end_at);
    if (!host::set_item(start_at, record, fixed.TerminalTime, end)) return context.fail(start_at);
    // The list is made with its one record in place: nothing runs between.
    Ref made = host::new_list_of(start_at, 1);
    if (!made) return context.fail(start_at);
    host::fill_slot(made, 0, std::move(record));
    windows = std::move(made);
    return true;
}

}  // namespace

// A KeyError anywhere while the windows are read from the request selects
// the default window.
bool build_windows(Context& context, Borrowed input_info, Ref& windows) {
    return try_except(
        context, [&] { return windows_from_text(context, input_info, windows); },
        Except::of(context.fixed.KeyError), HERE(line::window_key_error),
        [&] { return default_window(context, windows); });
}

}  // namespace kestrin
