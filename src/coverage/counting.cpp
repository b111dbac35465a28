// The two counting passes through the cleaning service, and the coverage
// ratio.
#include "coverage/evaluation.hpp"
#include "coverage/lines.hpp"
#include "host/handler.hpp"
#include "host/ops.hpp"
#include "host/rounding.hpp"

namespace kestrin {

using host::Borrowed;
using host::Ref;

namespace {

void raise_too_few(Py_ssize_t drawn) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", drawn, drawn == 1 ? "" : "s");
}

// `_, count, *_ = answer`: the second item is the count; the first is
// dropped, everything after the second is drawn into `rest`.
Ref unpack_count(Ref&& answer, Ref& rest) {
    PyObject* object = answer.get();
    if (PyTuple_CheckExact(object)) {
        // An exact tuple cannot change while it is read; a list can (a
        // finaliser run by an allocation may empty it), so lists go
        // through their iterator like everything else.
        if (host::injected(HERE)) return Ref();
        const Py_ssize_t size = PyTuple_GET_SIZE(object);
        if (size < 2) return raise_too_few(size), Ref();
        // The items after the count are only held until the next pass or
        // the end of the call, and nothing ever reads them: a tuple holds
        // them as well as a list would (and two items need none at all).
        rest = Ref::consume(PyTuple_GetSlice(object, 2, size));
        if (!rest) return Ref();
        return Ref::own(PyTuple_GET_ITEM(object, 1));
    }
    Ref iterator = host::iterate(HERE, answer);
    answer.reset();
    if (!iterator) return Ref();
    Ref first, count;
    if (!host::next_item(HERE, iterator, first)) return Ref();
    if (!first) return raise_too_few(0), Ref();
    if (!host::next_item(HERE, iterator, count)) return Ref();
    if (!count) return raise_too_few(1), Ref();
    first.reset();
    rest = host::rest_of(HERE, iterator);
    if (!rest) return Ref();
    return count;
}

// get_clean_data_from_exa(items, windows, condition, 300000), unpacked.
Ref draw_count(Evaluation& ev, Ref& rest) {
    Ref service = state.names.lookup(HERE, fixed.get_clean_data_from_exa);
    if (!service) return Ref();
    Ref answer = host::call(HERE, service, ev.items_info, ev.sampling_time, ev.constraints, fixed.sample_step);
    if (!answer) return Ref();
    return unpack_count(std::move(answer), rest);
}

// One counting pass: a CleanError from the service (or from drawing its
// answer) leaves the count at 0.
bool counting_pass(Evaluation& ev, Ref& count, Borrowed key, const line::CountingLines& lines) {
    count = Ref::own(fixed.zero);
    {
        host::HandledScope handled;
        Ref rest;
        Ref drawn = draw_count(ev, rest);
        if (!drawn) {
            ev.failed_at(lines.count);
            host::Pending raised = host::Pending::take();
            Ref clean_error = state.names.lookup(HERE, fixed.CleanError);
            if (!clean_error) return ev.failed_at(lines.clean_error);
            if (!raised.matches(clean_error)) {
                raised.raise_again();
                return false;
            }
            if (!raised.take_over(HERE)) return ev.failed_at(lines.clean_error);
            return host::set_item(HERE, ev.result, key, count) || ev.failed_at(lines.tolerated);
        }
        count = std::move(drawn);
        ev.rest = std::move(rest);
    }
    return host::set_item(HERE, ev.result, key, count) || ev.failed_at(lines.counted);
}

// round(actual / expected, 2). While round is the host's own builtin, an
// exact float quotient is rounded here, to the value round would give;
// anything else (and a float too large for that) is handed to round.
bool insert_ratio(Evaluation& ev) {
    Ref quotient = host::true_divide(HERE, ev.actual_num, ev.expected_num);
    if (!quotient) return ev.failed_at(line::ratio);
    double rounded = 0;
    const bool rounded_here = fixed.round_is_builtin && PyFloat_CheckExact(quotient.get()) &&
                              host::round_to_hundredths(PyFloat_AS_DOUBLE(quotient.get()), rounded);
    Ref ratio = rounded_here ? host::new_float(HERE, rounded)
                             : host::call(HERE, fixed.round, quotient, fixed.two);
    if (!ratio || !host::set_item(HERE, ev.result, fixed.load_coverage, ratio)) return ev.failed_at(line::ratio);
    return true;
}

}  // namespace

bool count_expected(Evaluation& ev) {
    return counting_pass(ev, ev.expected_num, fixed.expectedSampleNum, line::first_pass);
}

bool count_actual(Evaluation& ev) {
    return counting_pass(ev, ev.actual_num, fixed.actualSampleNum, line::second_pass);
}

// The ratio, or "Inf" when the division (or anything after it) raises
// ZeroDivisionError.
bool insert_coverage(Evaluation& ev) {
    host::HandledScope handled;
    if (insert_ratio(ev)) return true;
    if (!host::pending_matches(fixed.ZeroDivisionError)) return false;
    if (!host::Pending::take().take_over(HERE)) return ev.failed_at(line::ratio_zero_division);
    return host::set_item(HERE, ev.result, fixed.load_coverage, fixed.infinite) ||
           ev.failed_at(line::ratio_infinite);
}

}  // namespace kestrin
