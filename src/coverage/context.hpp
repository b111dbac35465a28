// What the evaluation steps are handed: the fixed values they use, the
// late-bound names of the module's namespace and the traceback entries of
// the entry point. The module fills a Context at import and passes it to
// every step; nothing in coverage/ knows where it is kept.
#pragma once

#include "coverage/condition_texts.hpp"
#include "host/names.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"
#include "host/traceback.hpp"

namespace kestrin {

// The fixed values of the evaluation, each written once, in these lists:
// they declare the members of `Fixed` below, and the module makes the
// values at import from the same lists. Each list calls X once for each
// value.
//
// Texts, interned: X(member, "text"), the pieces of the strict condition
// taken from condition_texts.hpp.
#define KESTRIN_FIXED_TEXTS(X)                                             \
    /* record keys */                                                      \
    X(model_id, "model_id")                                                \
    X(version, "version")                                                  \
    X(time, "time")                                                        \
    X(constraints, "constraints")                                          \
    X(pointInfo, "pointInfo")                                              \
    X(unit, "unit")                                                        \
    X(alarmmodelset, "alarmmodelset")                                      \
    X(alarmcondition, "alarmcondition")                                    \
    X(PointId, "PointId")                                                  \
    X(Lower, "Lower")                                                      \
    X(Upper, "Upper")                                                      \
    X(ItemName, "ItemName")                                                \
    X(StartingTime, "StartingTime")                                        \
    X(TerminalTime, "TerminalTime")                                        \
    X(expectedSampleNum, "expectedSampleNum")                              \
    X(actualSampleNum, "actualSampleNum")                                  \
    X(load_coverage, "load_coverage")                                      \
    /* names in the namespace and attribute names */                       \
    X(json, "json")                                                        \
    X(datetime, "datetime")                                                \
    X(CleanError, "CleanError")                                            \
    X(get_clean_data_from_exa, "get_clean_data_from_exa")                  \
    X(is_number, "is_number")                                              \
    X(PCA_Test, "PCA_Test")                                                \
    X(get_model_by_ID, "get_model_by_ID")                                  \
    X(get_model_by_id_and_version, "get_model_by_id_and_version")          \
    X(now, "now")                                                          \
    X(timedelta, "timedelta")                                              \
    X(split, "split")                                                      \
    X(replace, "replace")                                                  \
    X(dumps, "dumps")                                                      \
    /* texts */                                                            \
    X(v_test, "v-test")                                                    \
    X(unit_one, "1")                                                       \
    X(piece_separator, ";")                                                \
    X(time_separator, ",")                                                 \
    X(default_condition_unit_one, "[QF_D1_10CCS:MW.OUT]>100")              \
    X(default_condition_other_unit, "[QF_D2_20CCS:MW.OUT]>100")            \
    X(always_true, "1==1")                                                 \
    X(empty, "")                                                           \
    X(open_bracket, piece::open_bracket)                                   \
    X(above, piece::above)                                                 \
    X(below, piece::below)                                                 \
    X(and_text, piece::and_text)                                           \
    X(alarm_open, piece::alarm_open)                                       \
    X(alarm_close, piece::alarm_close)                                     \
    X(equals, piece::equals)                                               \
    X(double_equals, piece::double_equals)                                 \
    X(at_least, piece::at_least)                                           \
    X(greater, piece::greater)                                             \
    X(at_most, piece::at_most)                                             \
    X(less, piece::less)                                                   \
    X(line_feed, "\n")                                                     \
    X(blank, " ")                                                          \
    X(infinite, "Inf")                                                     \
    X(time_format, "%Y-%m-%d %H:%M:%S")

// Numbers: X(member, value).
#define KESTRIN_FIXED_NUMBERS(X) X(zero, 0) X(one, 1) X(two, 2) X(ten, 10) X(sample_step, 300000)

// Builtins as the builtins module held them at import, in the order they
// are read: X(name), the member and the builtin having the same name.
#define KESTRIN_FIXED_BUILTINS(X) X(KeyError) X(format) X(round) X(ZeroDivisionError)

// Values built at import from the others, each by its own code in the
// module; the list declares them and has them released with the rest:
// X(member). The argument tuple (days,), and the item records the item
// lists copy:
// {ItemName: None, ClearDeadZone: "false"} and {..., "true"}.
#define KESTRIN_FIXED_BUILT(X) X(days_keyword) X(loose_item) X(strict_item)

// Every value of the lists, made once at import and never changed.
struct Fixed {
#define KESTRIN_DECLARE_FIXED(member) host::Kept member;
#define KESTRIN_DECLARE_FIXED_OF(member, value) host::Kept member;
    KESTRIN_FIXED_TEXTS(KESTRIN_DECLARE_FIXED_OF)
    KESTRIN_FIXED_NUMBERS(KESTRIN_DECLARE_FIXED_OF)
    KESTRIN_FIXED_BUILTINS(KESTRIN_DECLARE_FIXED)
    KESTRIN_FIXED_BUILT(KESTRIN_DECLARE_FIXED)
#undef KESTRIN_DECLARE_FIXED
#undef KESTRIN_DECLARE_FIXED_OF

    // whether the cached round is the host's own builtin round
    bool round_is_builtin = false;
};

struct Context {
    Fixed fixed;
    host::Namespace names;  // the module's namespace, then the builtins
    host::TracedFunction entries{"kestrin.main"};

    // Adds the entry of `main` with the line of `at` to the pending
    // exception, and answers false: `return context.fail(at);`.
    bool fail(host::At at);
};

}  // namespace kestrin
