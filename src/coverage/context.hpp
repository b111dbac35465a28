// What the evaluation steps are handed: the fixed values they use, the
// late-bound names of the module's namespace and the traceback entries of
// the entry point. The module fills a Context at import and passes it to
// every step; nothing in coverage/ knows where it is kept.
#pragma once

#include "host/names.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"
#include "host/traceback.hpp"

namespace kestrin {

// Record keys, names, texts, numbers and argument tuples, made once at
// import and never changed; and the builtins cached at import.
struct Fixed {
    // record keys
    host::Kept model_id, version, time, constraints, pointInfo, unit, alarmmodelset,
        alarmcondition, PointId, Lower, Upper, ItemName, StartingTime, TerminalTime,
        expectedSampleNum, actualSampleNum, load_coverage;

    // names in the namespace and attribute names
    host::Kept json, datetime, CleanError, get_clean_data_from_exa, is_number, PCA_Test,
        get_model_by_ID, get_model_by_id_and_version, now, timedelta, split, replace, dumps;

    // texts
    host::Kept v_test, unit_one, piece_separator, time_separator, default_condition_unit_one,
        default_condition_other_unit, always_true, empty, open_bracket, above, below, and_text,
        alarm_open, alarm_close, equals, double_equals, at_least, greater, at_most, less,
        line_feed, blank, infinite, time_format;

    // numbers
    host::Kept zero, one, two, ten, sample_step;

    // argument tuples, and the item records the item lists copy:
    // {ItemName: None, ClearDeadZone: "false"} and {..., "true"}
    host::Kept days_keyword, loose_item, strict_item;

    // builtins as the builtins module held them at import
    host::Kept KeyError, format, round, ZeroDivisionError;
    // whether that round is the host's own builtin round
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
