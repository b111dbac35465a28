// The two counting passes through the cleaning service, and the coverage
// ratio.
#include "coverage/handler.hpp"
#include "coverage/lines.hpp"
#include "coverage/steps.hpp"
#include "host/fast_paths.hpp"
#include "host/ops.hpp"
#include "host/rounding.hpp"

namespace kestrin {

using host::Answer;
using host::At;
using host::Borrowed;
using host::Ref;

namespace {

// The ValueError of unpacking too few items; raises.
void raise_too_few(Py_ssize_t drawn) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", drawn, drawn == 1 ? "" : "s");
}

// The next item of an unpacking into `item`; `drawn` items came before it.
bool draw_item(At at, Borrowed iterator, Py_ssize_t drawn, Ref& item) {
    const Answer next = host::next_item(at, iterator, item);
    if (next == Answer::no) raise_too_few(drawn);
    return next == Answer::yes;
}

// `_, count, *_ = answer`: the second item is the count, the first goes
// to `first` and everything after the second is drawn into `rest`.
//
// What is let go, and when, follows Python's unpacking. The answer is held
// until the rest is drawn, and its iterator goes before it. The caller lets
// go of the first item only after it has put the new rest in place of the
// old one, as `_` is bound first to item 0 and then to the rest. On a
// failure the items drawn go first (the count, then item 0), then the
// iterator, then the answer, all before the failure reaches a handler.
Ref unpack_count(At at, Ref&& answer, Ref& first, Ref& rest) {
    PyObject* object = answer.get();
    if (PyTuple_CheckExact(object)) {
        // Guard: an exact tuple, which cannot change while it is read.
        // A list can (a finaliser run by an allocation may empty it), so
        // lists go through their iterator like everything else.
        if (host::injected(at)) return Ref();
        const Py_ssize_t size = PyTuple_GET_SIZE(object);
        if (size < 2) {
            raise_too_few(size);
            return Ref();
        }
        // The items after the count are only held until the next pass or
        // the end of the call, and nothing ever reads them: a tuple holds
        // them as well as a list would (and two items need none at all).
        Ref count = Ref::own(PyTuple_GET_ITEM(object, 1));
        if (host::fast::answer_rest && host::lifetime_unseen(PyTuple_GET_ITEM(object, 0))) {
            // Guard: the dropped first item is an exact str, int or float,
            // None or a bool, whose end runs no code and nothing can watch.
            // The answer itself then holds the rest: keeping it keeps only
            // that first item alive longer than the unpacking would.
            rest = std::move(answer);
            host::fast::took(host::fast::Path::answer_rest);
            return count;
        }
        rest = Ref::consume(PyTuple_GetSlice(object, 2, size));
        if (!rest) return Ref();
        first = Ref::own(PyTuple_GET_ITEM(object, 0));
        return count;
    }
    Ref iterator = host::iterate(at, answer);
    if (!iterator) return Ref();
    Ref drawn_first, count;
    if (!draw_item(at, iterator, 0, drawn_first) || !draw_item(at, iterator, 1, count)) return Ref();
    rest = host::rest_of(at, iterator);
    if (!rest) return Ref();
    first = std::move(drawn_first);
    return count;
}

// get_clean_data_from_exa(items, windows, condition, 300000), unpacked.
Ref draw_count(const Context& context, At at, Query query, Ref& first, Ref& rest) {
    Ref service = context.names.lookup(at, context.fixed.get_clean_data_from_exa);
    if (!service) return Ref();
    Ref answer = host::call(at, service, query.items, query.windows, query.condition, context.fixed.sample_step);
    if (!answer) return Ref();
    return unpack_count(at, std::move(answer), first, rest);
}

// The sites of a counting pass: the call and unpacking, the except clause
// for CleanError, the insertion in its handler, the insertion after
// success.
struct PassSites {
    At count, clean_error, tolerated, counted;
};

// One counting pass: a CleanError from the service (or from drawing its
// answer) leaves the count at 0.
bool counting_pass(Context& context, const PassSites& sites, Query query, Borrowed result, Borrowed key,
                   Ref& count, Ref& rest) {
    count = Ref::own(context.fixed.zero);
    bool tolerated = false;  // the handler ran, and inserted the 0 itself
    const bool drawn = try_except(
        context,
        [&] {
            // item 0 goes last, once the old rest and count have made way
            Ref first, drawn_rest;
            Ref drawn_count = draw_count(context, sites.count, query, first, drawn_rest);
            if (!drawn_count) return context.fail(sites.count);
            rest = std::move(drawn_rest);
            count = std::move(drawn_count);
            return true;
        },
        Except::named(context.fixed.CleanError), sites.clean_error,
        [&] {
            tolerated = true;
            return host::set_item(sites.tolerated, result, key, count) || context.fail(sites.tolerated);
        });
    if (!drawn) return false;
    if (tolerated) return true;
    return host::set_item(sites.counted, result, key, count) || context.fail(sites.counted);
}

}  // namespace

bool count_expected(Context& context, Query query, Borrowed result, Ref& count, Ref& rest) {
    const PassSites sites = {HERE(line::first_count), HERE(line::first_clean_error), HERE(line::first_tolerated),
                             HERE(line::first_counted)};
    return counting_pass(context, sites, query, result, context.fixed.expectedSampleNum, count, rest);
}

bool count_actual(Context& context, Query query, Borrowed result, Ref& count, Ref& rest) {
    const PassSites sites = {HERE(line::second_count), HERE(line::second_clean_error),
                             HERE(line::second_tolerated), HERE(line::second_counted)};
    return counting_pass(context, sites, query, result, context.fixed.actualSampleNum, count, rest);
}

namespace {

// round(actual / expected, 2).
// Guard (rounding here): round is the host's own builtin and the quotient an exact float below 2**50 / 100.
// It is rounded here, to the value round would give; anything else is
// handed to round.
bool insert_ratio(Context& context, Borrowed expected, Borrowed actual, Borrowed result) {
    const Fixed& fixed = context.fixed;
    const At at = HERE(line::ratio);
    Ref quotient = host::true_divide(at, actual, expected);
    if (!quotient) return context.fail(at);
    double rounded = 0;
    const bool rounded_here = host::fast::rounding && fixed.round_is_builtin && PyFloat_CheckExact(quotient.get()) &&
                              host::round_to_hundredths(PyFloat_AS_DOUBLE(quotient.get()), rounded);
    if (rounded_here) host::fast::took(host::fast::Path::rounding);
    Ref ratio = rounded_here ? host::new_float(at, rounded) : host::call(at, fixed.round, quotient, fixed.two);
    if (!ratio || !host::set_item(at, result, fixed.load_coverage, ratio)) return context.fail(at);
    return true;
}

}  // namespace

// The ratio, or "Inf" when the division (or anything after it) raises
// ZeroDivisionError.
bool insert_coverage(Context& context, Borrowed expected, Borrowed actual, Borrowed result) {
    return try_except(
        context, [&] { return insert_ratio(context, expected, actual, result); },
        Except::of(context.fixed.ZeroDivisionError), HERE(line::ratio_zero_division), [&] {
            const At at = HERE(line::ratio_infinite);
            return host::set_item(at, result, context.fixed.load_coverage, context.fixed.infinite) ||
                   context.fail(at);
        });
}

}  // namespace kestrin
