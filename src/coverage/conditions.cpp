// The two cleaning conditions: the loose one from the request or by the
// model's unit, and the strict one from the point limits and the model's
// alarm condition.
#include "coverage/evaluation.hpp"
#include "coverage/lines.hpp"
#include "host/concat.hpp"
#include "host/handler.hpp"
#include "host/ops.hpp"

#include <algorithm>

namespace kestrin {

using host::Borrowed;
using host::Concatenation;
using host::Ref;

namespace {

// Whether the default condition can be chosen without running the
// handler: when the model record is an exact dict with text keys only and
// its unit is "1", another exact text or None, the handler would run no
// code but the host's own, so nothing could ever see the KeyError it
// catches, and none needs to be made. 1 or 0 for the unit test; -1 when
// the handler has to run (a missing unit fails inside it, for one).
int unit_is_one_quietly(Borrowed model_info) {
    if (!host::text_keyed_dict(model_info)) return -1;
    PyObject* unit = PyDict_GetItemWithError(model_info.get(), fixed.unit.get());
    if (unit == nullptr) return -1;
    if (unit == fixed.unit_one.get()) return 1;
    if (unit == Py_None) return 0;
    if (!PyUnicode_CheckExact(unit) || !host::compat::is_ready(unit)) return -1;
    return PyUnicode_Compare(unit, fixed.unit_one.get()) == 0;
}

Ref default_condition(bool unit_one) {
    return Ref::own(unit_one ? fixed.default_condition_unit_one : fixed.default_condition_other_unit);
}

}  // namespace

// The request's `constraints`; without one, the default condition of the
// model's unit.
bool choose_loose_condition(Evaluation& ev) {
    host::HandledScope handled;
    const int found = host::find_key(HERE, ev.input_info, fixed.constraints, ev.constraints);
    if (found > 0) return true;
    if (found == 0) {
        const int quiet = unit_is_one_quietly(ev.model_info);
        if (quiet >= 0) {
            ev.constraints = default_condition(quiet != 0);
            return true;
        }
        // the KeyError of the exact dict's lookup
        host::raise_key_error(fixed.constraints);
    }
    ev.failed_at(line::read_constraints);
    if (!host::pending_matches(fixed.KeyError)) return false;
    if (!host::Pending::take().take_over(HERE)) return ev.failed_at(line::constraints_key_error);
    Ref unit = host::lookup_key(HERE, ev.model_info, fixed.unit);
    const int unit_one = unit ? host::equals_text(HERE, unit, fixed.unit_one) : -1;
    if (unit_one < 0) return ev.failed_at(line::default_condition);
    ev.constraints = default_condition(unit_one != 0);
    return true;
}

namespace {

// "" for a limit of None, otherwise str() of the limit, read again.
Ref limit_text(Evaluation& ev, Borrowed point, Borrowed key, int failure_line) {
    Ref limit = host::lookup_key(HERE, point, key);
    if (!limit) return ev.failed_at(failure_line);
    if (limit.is(Py_None)) return Ref::own(fixed.empty);
    // the value of the test goes before the second read, as Python's
    // temporary does
    limit.reset();
    limit = host::lookup_key(HERE, point, key);
    Ref text = limit ? host::str_of(HERE, limit) : Ref();
    if (!text) return ev.failed_at(failure_line);
    return text;
}

// [lower text, upper text]
Ref limit_list(Evaluation& ev, Borrowed point) {
    Ref lower = limit_text(ev, point, fixed.Lower, line::lower_text);
    if (!lower) return Ref();
    Ref upper = limit_text(ev, point, fixed.Upper, line::upper_text);
    if (!upper) return Ref();
    Ref limits = host::new_list_of(HERE, 2);
    if (!limits) return ev.failed_at(line::lower_text);
    host::fill_slot(limits, 0, std::move(lower));
    host::fill_slot(limits, 1, std::move(upper));
    return limits;
}

// Whether is_number accepts the limits: 1, 0, or -1 on failure.
int accepted(Evaluation& ev, Borrowed limits) {
    Ref is_number = state.names.lookup(HERE, fixed.is_number);
    Ref answer = is_number ? host::call(HERE, is_number, limits) : Ref();
    const int truth = answer ? host::truth(HERE, answer) : -1;
    if (truth < 0) ev.failed_at(line::accept_point);
    return truth;
}

// condition += "[" + PointId + "]>" + limits[0] + " and " + "[" + PointId + "]<" + limits[1] + " and "
bool add_range_clause(Evaluation& ev, Concatenation& condition, Borrowed point, Borrowed limits) {
    host::Clause clause(condition);
    Ref id = host::lookup_key(HERE, point, fixed.PointId);
    if (!id || !clause.start(HERE, fixed.open_bracket) || !clause.add(HERE, id) || !clause.add(HERE, fixed.above))
        return ev.failed_at(line::range_clause);
    Ref lower = host::item_at(HERE, limits, 0, fixed.zero);
    if (!lower || !clause.add(HERE, lower) || !clause.add(HERE, fixed.and_text) ||
        !clause.add(HERE, fixed.open_bracket))
        return ev.failed_at(line::range_clause);
    id = host::lookup_key(HERE, point, fixed.PointId);
    if (!id || !clause.add(HERE, id) || !clause.add(HERE, fixed.below)) return ev.failed_at(line::range_clause);
    Ref upper = host::item_at(HERE, limits, 1, fixed.one);
    if (!upper || !clause.add(HERE, upper) || !clause.add(HERE, fixed.and_text))
        return ev.failed_at(line::range_clause_end);
    if (!clause.finish(HERE)) return ev.failed_at(line::range_clause);
    return true;
}

// One range clause for each point whose limits is_number accepts.
bool add_range_clauses(Evaluation& ev, Concatenation& condition, size_t& count) {
    host::Walk walk;
    Ref point_info = host::lookup_key(HERE, ev.model_info, fixed.pointInfo);
    if (!point_info || !walk.start(HERE, std::move(point_info))) return ev.failed_at(line::strict_points);
    // The point and its limits are held until the next ones take their
    // place, as loop variables are.
    Ref point, limits;
    for (;;) {
        if (!walk.next(HERE, point)) return ev.failed_at(line::strict_points);
        if (!point) return true;
        limits = limit_list(ev, point);
        if (!limits) return false;
        const int accept = accepted(ev, limits);
        if (accept < 0) return false;
        if (accept == 0) continue;
        ++count;
        if (!add_range_clause(ev, condition, point, limits)) return false;
    }
}

// condition = condition[:len(condition) - 4], which drops "and " of the
// last clause's " and ".
bool cut_last_and(Evaluation& ev, Concatenation& condition) {
    if (condition.is_text()) {
        const Py_ssize_t length = condition.text_length();
        Py_ssize_t stop = length - 4;
        if (stop < 0) stop += length;
        if (stop < 0) stop = 0;
        return condition.truncate(HERE, stop) || ev.failed_at(line::cut_range);
    }
    Borrowed value = condition.object();
    const Py_ssize_t length = host::length(HERE, value);
    Ref stop = length >= 0 ? host::new_int(HERE, length - 4) : Ref();
    Ref cut = stop ? host::slice_to(HERE, value, stop) : Ref();
    return condition.set(HERE, std::move(cut)) || ev.failed_at(line::cut_range);
}

// value.replace(old, new); an exact text is replaced directly. The method is
// read at `read_line`, called at `call_line`.
Ref replaced(Evaluation& ev, Borrowed value, Borrowed old_text, Borrowed new_text, int read_line,
             int call_line) {
    if (PyUnicode_CheckExact(value.get())) {
        if (host::injected(HERE)) return ev.failed_at(call_line);
        Ref text = Ref::consume(PyUnicode_Replace(value.get(), old_text.get(), new_text.get(), -1));
        return text ? std::move(text) : ev.failed_at(call_line);
    }
    Ref method = host::getattr(HERE, value, fixed.replace);
    if (!method) return ev.failed_at(read_line);
    Ref result = host::call(HERE, method, old_text, new_text);
    return result ? std::move(result) : ev.failed_at(call_line);
}

// The characters of the three replacements below, in one pass over an
// exact text. After "=" -> "==" every run of k "=" is 2k long. ">=" -> ">"
// then takes one "=" off each run that follows a ">", and "<=" -> "<" one
// off each run that follows a "<"; neither can make a new match, since
// each only removes an "=" that follows its own sign. So a run of k "="
// comes out 2k - 1 long after ">" or "<", and 2k long anywhere else.
template <class Char>
Py_ssize_t rewritten_length(const Char* chars, Py_ssize_t length) {
    Py_ssize_t out = length;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (chars[i] != '=') continue;
        ++out;
        if (i > 0 && (chars[i - 1] == '>' || chars[i - 1] == '<')) --out;
    }
    return out;
}

template <class Char>
void rewrite_chars(const Char* chars, Py_ssize_t length, Char* out) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Char c = chars[i];
        *out++ = c;
        if (c == '=' && !(i > 0 && (chars[i - 1] == '>' || chars[i - 1] == '<'))) *out++ = c;
    }
}

template <class Char>
Ref rewritten_chars(PyObject* text) {
    const Char* chars = static_cast<const Char*>(PyUnicode_DATA(text));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t out_length = rewritten_length(chars, length);
    // like str.replace, a text with nothing to replace comes back as it is
    if (out_length == length && std::find(chars, chars + length, Char('=')) == chars + length)
        return Ref::own(text);
    Ref out = Ref::consume(PyUnicode_New(out_length, PyUnicode_MAX_CHAR_VALUE(text)));
    if (out) rewrite_chars(chars, length, static_cast<Char*>(PyUnicode_DATA(out.get())));
    return out;
}

// The rewritten alarm condition of an exact text.
Ref rewritten_text(Evaluation& ev, Borrowed alarm) {
    PyObject* text = alarm.get();
    if (host::injected(HERE) || !host::compat::ready(text)) return ev.failed_at(line::alarm_rewrite);
    Ref out;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: out = rewritten_chars<Py_UCS1>(text); break;
    case PyUnicode_2BYTE_KIND: out = rewritten_chars<Py_UCS2>(text); break;
    default: out = rewritten_chars<Py_UCS4>(text); break;
    }
    return out ? std::move(out) : ev.failed_at(line::alarm_rewrite);
}

// alarm.replace("=", "==").replace(">=", ">").replace("<=", "<")
Ref rewrite_alarm(Evaluation& ev, Borrowed alarm) {
    if (PyUnicode_CheckExact(alarm.get())) return rewritten_text(ev, alarm);
    Ref once = replaced(ev, alarm, fixed.equals, fixed.double_equals, line::alarm_clause, line::alarm_rewrite);
    if (!once) return Ref();
    Ref twice = replaced(ev, once, fixed.at_least, fixed.greater, line::alarm_rewrite, line::alarm_rewrite);
    if (!twice) return Ref();
    return replaced(ev, twice, fixed.at_most, fixed.less, line::alarm_rewrite, line::alarm_rewrite);
}

// condition += " and (" + rewritten alarm condition + ")", then every "\n"
// in the whole text becomes " ".
Ref with_alarm_clause(Evaluation& ev, Concatenation& condition) {
    Ref alarm_set = host::lookup_key(HERE, ev.model_info, fixed.alarmmodelset);
    Ref alarm = alarm_set ? host::lookup_key(HERE, alarm_set, fixed.alarmcondition) : Ref();
    if (!alarm) return ev.failed_at(line::alarm_clause);
    Ref rewritten = rewrite_alarm(ev, alarm);
    if (!rewritten) return Ref();
    Ref text = host::text_of(HERE, rewritten, fixed.empty);
    Concatenation clause;
    if (!text || !clause.join(HERE, fixed.alarm_open) || !clause.join(HERE, text) ||
        !clause.join(HERE, fixed.alarm_close) || !condition.add_in_place(HERE, clause))
        return ev.failed_at(line::alarm_clause);
    if (condition.is_text()) {
        Ref strict = condition.text_with_blank_line_feeds(HERE);
        return strict ? std::move(strict) : ev.failed_at(line::alarm_line_feeds);
    }
    return replaced(ev, condition.object(), fixed.line_feed, fixed.blank, line::alarm_line_feeds,
                    line::alarm_line_feeds);
}

}  // namespace

// The range part, one clause per accepted point (or "1==1" when none is
// accepted), followed by the alarm clause; "1==1" alone when the model has
// no alarm condition.
bool build_strict_condition(Evaluation& ev) {
    ev.constraints.reset();
    Concatenation condition;
    size_t count = 0;
    if (!condition.set(HERE, Ref::own(fixed.empty))) return ev.failed_at(line::strict_points);
    if (!add_range_clauses(ev, condition, count)) return false;
    if (count != 0) {
        if (!cut_last_and(ev, condition)) return false;
    } else if (!condition.set(HERE, Ref::own(fixed.always_true))) {
        return ev.failed_at(line::cut_range);
    }
    host::HandledScope handled;
    ev.constraints = with_alarm_clause(ev, condition);
    if (ev.constraints) return true;
    if (!host::pending_matches(fixed.KeyError)) return false;
    if (!host::Pending::take().take_over(HERE)) return ev.failed_at(line::alarm_key_error);
    ev.constraints = Ref::own(fixed.always_true);
    return true;
}

}  // namespace kestrin
