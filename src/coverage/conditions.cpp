// The two cleaning conditions: the loose one from the request or by the
// model's unit, and the strict one from the point limits and the model's
// alarm condition.
#include "coverage/condition_texts.hpp"
#include "coverage/handler.hpp"
#include "coverage/lines.hpp"
#include "coverage/steps.hpp"
#include "host/concat.hpp"
#include "host/fast_paths.hpp"
#include "host/ops.hpp"

#include <cstring>

namespace kestrin {

using host::Answer;
using host::At;
using host::Borrowed;
using host::Concatenation;
using host::Ref;

namespace {

// Guard: the model record is an exact dict of text keys whose unit is "1", another exact text or None.
// The handler for the missing `constraints` would then run no code but the
// host's own, so nothing could ever see the KeyError it catches, and none
// needs to be made: the default condition of the unit, or nothing when the
// handler has to run (a missing unit fails inside it, for one). Raises
// nothing.
Borrowed quiet_default_condition(const Fixed& fixed, Borrowed model_info) {
    if (!host::fast::quiet_unit || !host::text_keyed_dict(model_info)) return Borrowed();
    PyObject* unit = PyDict_GetItemWithError(model_info.get(), fixed.unit.get());
    if (unit == nullptr) return Borrowed();
    bool unit_one = unit == fixed.unit_one.get();
    if (!unit_one && unit != Py_None) {
        if (!PyUnicode_CheckExact(unit) || !host::compat::is_ready(unit)) return Borrowed();
        unit_one = PyUnicode_Compare(unit, fixed.unit_one.get()) == 0;
    }
    host::fast::took(host::fast::Path::quiet_unit);
    return unit_one ? fixed.default_condition_unit_one : fixed.default_condition_other_unit;
}

Ref default_condition(const Fixed& fixed, bool unit_one) {
    return Ref::own(unit_one ? fixed.default_condition_unit_one : fixed.default_condition_other_unit);
}

}  // namespace

// The request's `constraints`; without one, the default condition of the
// model's unit.
bool choose_loose_condition(Context& context, Borrowed input_info, Borrowed model_info, Ref& condition) {
    const Fixed& fixed = context.fixed;
    return try_except(
        context,
        [&] {
            const At at = HERE(line::read_constraints);
            const Answer found = host::find_key(at, input_info, fixed.constraints, condition);
            if (found == Answer::yes) return true;
            if (found == Answer::no) {
                const Borrowed quietly = quiet_default_condition(fixed, model_info);
                if (quietly) {
                    condition = Ref::own(quietly);
                    return true;
                }
                // the KeyError of the exact dict's lookup
                host::raise_key_error(fixed.constraints);
            }
            return context.fail(at);
        },
        Except::of(fixed.KeyError), HERE(line::constraints_key_error),
        [&] {
            const At at = HERE(line::default_condition);
            Ref unit = host::lookup_key(at, model_info, fixed.unit);
            const Answer unit_one = unit ? host::equals_text(at, unit, fixed.unit_one) : Answer::failed;
            if (unit_one == Answer::failed) return context.fail(at);
            condition = default_condition(fixed, unit_one == Answer::yes);
            return true;
        });
}

namespace {

// Guard: the point record is an exact dict of exact text keys.
// Reading a text key of it again, with nothing run since the last read,
// runs no code and finds the same value: the value the dict still holds,
// which letting go of could not have freed.
bool read_once(Borrowed point) { return host::fast::point_reads && host::text_keyed_dict(point); }

// "" for a limit of None, otherwise str() of the limit, read again.
bool limit_text(Context& context, At at, Borrowed point, Borrowed key, Ref& text) {
    Ref limit = host::lookup_key(at, point, key);
    if (!limit) return context.fail(at);
    if (limit.is(Py_None)) {
        text = Ref::own(context.fixed.empty);
        return true;
    }
    if (read_once(point)) {
        host::fast::took(host::fast::Path::point_reads);
    } else {
        // the value of the test goes before the second read, as Python's
        // temporary does
        limit.reset();
        limit = host::lookup_key(at, point, key);
    }
    text = limit ? host::str_of(at, limit) : Ref();
    return text || context.fail(at);
}

// [lower text, upper text]
bool limit_list(Context& context, Borrowed point, Ref& limits) {
    const At lower_at = HERE(line::lower_text);
    Ref lower, upper;
    if (!limit_text(context, lower_at, point, context.fixed.Lower, lower) ||
        !limit_text(context, HERE(line::upper_text), point, context.fixed.Upper, upper))
        return false;
    limits = host::new_list_of(lower_at, 2);
    if (!limits) return context.fail(lower_at);
    host::fill_slot(limits, 0, std::move(lower));
    host::fill_slot(limits, 1, std::move(upper));
    return true;
}

// Whether is_number accepts the limits.
Answer accepted(Context& context, Borrowed limits) {
    const At at = HERE(line::accept_point);
    Ref is_number = context.names.lookup(at, context.fixed.is_number);
    Ref answer = is_number ? host::call(at, is_number, limits) : Ref();
    const Answer truth = answer ? host::truth(at, answer) : Answer::failed;
    if (truth == Answer::failed) context.fail(at);
    return truth;
}

bool exact_ascii(PyObject* text) { return PyUnicode_CheckExact(text) && PyUnicode_IS_COMPACT_ASCII(text); }

// The characters of a compact ASCII text, and their number.
const char* ascii_chars(PyObject* text) { return reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(text) + 1); }
size_t ascii_length(PyObject* text) { return static_cast<size_t>(reinterpret_cast<PyASCIIObject*>(text)->length); }

// The characters of a fixed piece from `out` on, in characters of
// `OutChar`; where they end.
template <class OutChar, size_t N>
[[gnu::always_inline]] inline OutChar* put_piece(OutChar* out, const char (&chars)[N]) {
    if constexpr (sizeof(OutChar) == 1) {
        std::memcpy(out, chars, piece::length(chars));
    } else {
        for (size_t i = 0; i < piece::length(chars); ++i) out[i] = static_cast<OutChar>(chars[i]);
    }
    return out + piece::length(chars);
}

// The characters of a compact ASCII text from `to` on; where they end.
[[gnu::always_inline]] inline char* put_text(char* to, PyObject* text) {
    const size_t length = ascii_length(text);
    host::copy_bytes(to, ascii_chars(text), length);
    return to + length;
}

// The range clause of ASCII texts onto a condition of one byte a
// character, as add_range_clause joins it:
// "[" id "]>" lower " and " "[" id "]<" upper " and ".
[[gnu::always_inline]] inline Answer wrote_ascii_clause(Context& context, Concatenation& condition, PyObject* id,
                                                        PyObject* lower, PyObject* upper) {
    using namespace piece;
    // " and " "[" as one piece, written at once
    static constexpr Joined<sizeof and_text, sizeof open_bracket> and_open = join(and_text, open_bracket);
    constexpr size_t fixed_length = length(open_bracket) + length(above) + length(and_open.chars) + length(below) +
                                    length(and_text);
    const At at = HERE(line::range_clause);
    if (!condition.room_for_ascii(at, 2 * ascii_length(id) + ascii_length(lower) + ascii_length(upper) +
                                          fixed_length)) {
        context.fail(at);
        return Answer::failed;
    }
    char* to = condition.ascii_end();
    to = put_piece(put_text(put_piece(put_text(put_piece(to, open_bracket), id), above), lower), and_open.chars);
    const At end_at = HERE(line::range_clause_end);
    if (host::injected(end_at)) {
        context.fail(end_at);
        return Answer::failed;
    }
    to = put_piece(put_text(put_piece(put_text(to, id), below), upper), and_text);
    condition.wrote_ascii(to);
    host::fast::took(host::fast::Path::range_clause);
    return Answer::yes;
}

// Guard: text-keyed exact dict point; PointId, limits[0], limits[1] ASCII exact str; condition one-byte text.
// (limits is our list, but is_number may have changed or shortened it.)
// Every `+` of the clause then joins exact texts and the second read of
// PointId finds the first one's value, so the clause's characters go
// straight to the end of the condition's: yes; no when the guard does not
// hold (nothing done); failed. (Inline, with what it calls, into the loop
// over the points: the general clause is the one to leave out of line.)
[[gnu::always_inline]] inline Answer wrote_range_clause(Context& context, Concatenation& condition, Borrowed point,
                                                        Borrowed limits) {
    if (!host::fast::range_clause || !condition.one_byte_text() || !host::text_keyed_dict(point)) return Answer::no;
    PyObject* list = limits.get();
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) < 2) return Answer::no;
    PyObject* lower = PyList_GET_ITEM(list, 0);
    PyObject* upper = PyList_GET_ITEM(list, 1);
    if (!exact_ascii(lower) || !exact_ascii(upper)) return Answer::no;
    // (no exception is pending: a text-keyed dict's lookup of a text
    // cannot fail, and a missing PointId is the general path's KeyError)
    PyObject* id = PyDict_GetItemWithError(point.get(), context.fixed.PointId.get());
    if (id == nullptr || !exact_ascii(id)) return Answer::no;
    return wrote_ascii_clause(context, condition, id, lower, upper);
}

// condition += "[" + PointId + "]>" + limits[0] + " and " + "[" + PointId + "]<" + limits[1] + " and "
bool add_range_clause(Context& context, Concatenation& condition, Borrowed point, Borrowed limits) {
    const Fixed& fixed = context.fixed;
    const At at = HERE(line::range_clause);
    host::Clause clause(condition);
    Ref id = host::lookup_key(at, point, fixed.PointId);
    if (!id || !clause.start(at, fixed.open_bracket) || !clause.add(at, id) || !clause.add(at, fixed.above))
        return context.fail(at);
    Ref lower = host::item_at(at, limits, 0, fixed.zero);
    if (!lower || !clause.add(at, lower) || !clause.add(at, fixed.and_text) || !clause.add(at, fixed.open_bracket))
        return context.fail(at);
    id = host::lookup_key(at, point, fixed.PointId);
    if (!id || !clause.add(at, id) || !clause.add(at, fixed.below)) return context.fail(at);
    const At end_at = HERE(line::range_clause_end);
    Ref upper = host::item_at(end_at, limits, 1, fixed.one);
    if (!upper || !clause.add(end_at, upper) || !clause.add(end_at, fixed.and_text)) return context.fail(end_at);
    if (!clause.finish(at)) return context.fail(at);
    return true;
}

// One range clause for each point whose limits is_number accepts; `count`
// says how many.
bool add_range_clauses(Context& context, Borrowed model_info, Concatenation& condition, size_t& count) {
    const At at = HERE(line::strict_points);
    host::Walk walk;
    Ref point_info = host::lookup_key(at, model_info, context.fixed.pointInfo);
    if (!point_info || !walk.start(at, std::move(point_info))) return context.fail(at);
    // The point and its limits are held until the next ones take their
    // place, as loop variables are.
    Ref point, limits;
    for (;;) {
        const Answer next = walk.next(at, point);
        if (next == Answer::failed) return context.fail(at);
        if (next == Answer::no) return true;
        if (!limit_list(context, point, limits)) return false;
        const Answer accept = accepted(context, limits);
        if (accept == Answer::failed) return false;
        if (accept == Answer::no) continue;
        ++count;
        const Answer written = wrote_range_clause(context, condition, point, limits);
        if (written == Answer::failed) return false;
        if (written == Answer::no && !add_range_clause(context, condition, point, limits)) return false;
    }
}

// condition = condition[:len(condition) - 4], which drops "and " of the
// last clause's " and ".
bool cut_last_and(Context& context, Concatenation& condition) {
    const At at = HERE(line::cut_range);
    if (condition.is_text()) {
        const Py_ssize_t length = condition.text_length();
        Py_ssize_t stop = length - 4;
        if (stop < 0) stop += length;
        if (stop < 0) stop = 0;
        return condition.truncate(at, stop) || context.fail(at);
    }
    Borrowed value = condition.object();
    Py_ssize_t length = 0;
    Ref stop = host::length(at, value, length) ? host::new_int(at, length - 4) : Ref();
    Ref cut = stop ? host::slice_to(at, value, stop) : Ref();
    return condition.set(at, std::move(cut)) || context.fail(at);
}

// The sites of value.replace(old, new): where the method is read, where it
// is called.
struct ReplaceSites {
    At read, call;
};

// value.replace(old, new) into `out`; an exact text is replaced directly.
bool replaced(Context& context, ReplaceSites sites, Borrowed value, Borrowed old_text, Borrowed new_text,
              Ref& out) {
    if (PyUnicode_CheckExact(value.get())) {
        if (host::injected(sites.call)) return context.fail(sites.call);
        out = Ref::consume(PyUnicode_Replace(value.get(), old_text.get(), new_text.get(), -1));
        return out || context.fail(sites.call);
    }
    Ref method = host::getattr(sites.read, value, context.fixed.replace);
    if (!method) return context.fail(sites.read);
    out = host::call(sites.call, method, old_text, new_text);
    return out || context.fail(sites.call);
}

// alarm.replace("=", "==").replace(">=", ">").replace("<=", "<")
bool rewrite_alarm(Context& context, Borrowed alarm, Ref& out) {
    const Fixed& fixed = context.fixed;
    const At at = HERE(line::alarm_rewrite);
    Ref once, twice;
    return replaced(context, {HERE(line::alarm_clause), at}, alarm, fixed.equals, fixed.double_equals, once) &&
           replaced(context, {at, at}, once, fixed.at_least, fixed.greater, twice) &&
           replaced(context, {at, at}, twice, fixed.at_most, fixed.less, out);
}

// The three replacements of rewrite_alarm in one pass over the characters
// of an exact text. They replace one sign each, and the two after the
// first take an equals sign off a greater or less sign:
static_assert(piece::length(piece::equals) == 1 && piece::length(piece::greater) == 1 &&
                  piece::length(piece::less) == 1 && piece::joins(piece::double_equals, piece::equals, piece::equals) &&
                  piece::joins(piece::at_least, piece::greater, piece::equals) &&
                  piece::joins(piece::at_most, piece::less, piece::equals),
              "the one-pass rewrite stands for these three replacements");
constexpr char equals_sign = piece::equals[0];
constexpr char greater_sign = piece::greater[0];
constexpr char less_sign = piece::less[0];
// After the first every run of k equals signs is 2k long. The second then
// takes one off each run that follows a greater sign, and the third one
// off each run that follows a less sign; neither can make a new match,
// since each only removes an equals sign that follows its own sign. So a
// run of k comes out 2k - 1 long after a greater or less sign, and 2k long
// anywhere else.
template <class Char>
bool doubled(const Char* chars, Py_ssize_t i) {
    return chars[i] == equals_sign && !(i > 0 && (chars[i - 1] == greater_sign || chars[i - 1] == less_sign));
}

template <class Char>
Py_ssize_t rewritten_length(const Char* chars, Py_ssize_t length) {
    Py_ssize_t out = length;
    for (Py_ssize_t i = 0; i < length; ++i)
        if (doubled(chars, i)) ++out;
    return out;
}

template <class Char, class OutChar>
OutChar* rewrite_chars(const Char* chars, Py_ssize_t length, OutChar* out) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        *out++ = chars[i];
        if (doubled(chars, i)) *out++ = chars[i];
    }
    return out;
}

// Guard: the condition so far is an exact text and the alarm condition an exact str.
// strict = condition + " and (" + rewritten alarm + ")" with every "\n"
// made " " is then made as one text: the rewritten alarm and the clause
// are texts nobody sees, and joining exact texts runs no code.
bool strict_text(Context& context, Concatenation& condition, Borrowed alarm, Ref& strict) {
    constexpr Py_ssize_t clause_length = piece::length(piece::alarm_open) + piece::length(piece::alarm_close);
    PyObject* text = alarm.get();
    const At rewrite_at = HERE(line::alarm_rewrite);
    if (host::injected(rewrite_at) || !host::compat::ready(text)) return context.fail(rewrite_at);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t rewritten =
        host::with_chars(text, [&](const auto* chars) { return rewritten_length(chars, length); });
    const Py_ssize_t start = condition.text_length();
    const At at = HERE(line::alarm_clause);
    strict = condition.text_with_room(at, clause_length + rewritten, PyUnicode_MAX_CHAR_VALUE(text));
    if (!strict) return context.fail(at);
    // the clause after the condition's characters, in the strict text's kind
    // (at least as wide as the alarm text's)
    host::with_chars(strict.get(), [&](auto* out) {
        out = put_piece(out + start, piece::alarm_open);
        out = host::with_chars(text, [&](const auto* chars) { return rewrite_chars(chars, length, out); });
        put_piece(out, piece::alarm_close);
    });
    const At feeds_at = HERE(line::alarm_line_feeds);
    if (host::injected(feeds_at)) {
        strict.reset();
        return context.fail(feeds_at);
    }
    host::blank_line_feeds_of(strict.get());
    host::fast::took(host::fast::Path::alarm_rewrite);
    return true;
}

// strict = condition + " and (" + rewritten alarm condition + ")", then
// every "\n" in the whole text made " ".
bool with_alarm_clause(Context& context, Borrowed model_info, Concatenation& condition, Ref& strict) {
    const Fixed& fixed = context.fixed;
    const At at = HERE(line::alarm_clause);
    Ref alarm_set = host::lookup_key(at, model_info, fixed.alarmmodelset);
    Ref alarm = alarm_set ? host::lookup_key(at, alarm_set, fixed.alarmcondition) : Ref();
    if (!alarm) return context.fail(at);
    if (host::fast::alarm_rewrite && condition.is_text() && PyUnicode_CheckExact(alarm.get()))
        return strict_text(context, condition, alarm, strict);
    Ref rewritten;
    if (!rewrite_alarm(context, alarm, rewritten)) return false;
    Ref text = host::text_of(at, rewritten, fixed.empty);
    Concatenation clause;
    if (!text || !clause.join(at, fixed.alarm_open) || !clause.join(at, text) || !clause.join(at, fixed.alarm_close) ||
        !condition.add_in_place(at, clause))
        return context.fail(at);
    const At feeds_at = HERE(line::alarm_line_feeds);
    if (condition.is_text()) {
        strict = condition.text_with_blank_line_feeds(feeds_at);
        return strict || context.fail(feeds_at);
    }
    return replaced(context, {feeds_at, feeds_at}, condition.object(), fixed.line_feed, fixed.blank, strict);
}

}  // namespace

// The range part, one clause per accepted point (or "1==1" when none is
// accepted), followed by the alarm clause; "1==1" alone when the model has
// no alarm condition.
bool build_strict_condition(Context& context, Borrowed model_info, Ref& condition) {
    const Fixed& fixed = context.fixed;
    condition.reset();
    Concatenation range;
    size_t count = 0;
    const At start_at = HERE(line::strict_points);
    // (a new concatenation is the empty text already)
    if (host::injected(start_at)) return context.fail(start_at);
    if (!add_range_clauses(context, model_info, range, count)) return false;
    if (count != 0) {
        if (!cut_last_and(context, range)) return false;
    } else {
        const At at = HERE(line::cut_range);
        if (!range.set(at, Ref::own(fixed.always_true))) return context.fail(at);
    }
    return try_except(
        context, [&] { return with_alarm_clause(context, model_info, range, condition); },
        Except::of(fixed.KeyError), HERE(line::alarm_key_error),
        [&] {
            condition = Ref::own(fixed.always_true);
            return true;
        });
}

}  // namespace kestrin
