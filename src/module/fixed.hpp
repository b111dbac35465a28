// Every fixed value the module uses: record keys, names, texts, numbers and
// argument tuples, made once at import and never changed; and the builtins
// cached at import.
#pragma once

#include "host/ref.hpp"
#include "host/site.hpp"

namespace kestrin {

struct Fixed {
    // record keys
    host::Kept model_id, version, time, constraints, pointInfo, unit, alarmmodelset,
        alarmcondition, PointId, Lower, Upper, ItemName, ClearDeadZone, StartingTime,
        TerminalTime, expectedSampleNum, actualSampleNum, load_coverage;

    // names in the namespace, module names and attribute names
    host::Kept json, datetime, CleanError, get_clean_data_from_exa, get_data_from_database,
        is_number, PCA_Test, config, exceptions, clean, get_data, get_model_by_ID,
        get_model_by_id_and_version, now, timedelta, days, split, replace, dumps, builtins,
        dunder_builtins, main, dunder_test, kestrin, KeyError_name, format_name, round_name,
        ZeroDivisionError_name;

    // texts
    host::Kept v_test, unit_one, dead_zone_kept, dead_zone_cleared, piece_separator,
        time_separator, default_condition_unit_one, default_condition_other_unit, always_true,
        empty, open_bracket, above, below, and_text, alarm_open, alarm_close, equals,
        double_equals, at_least, greater, at_most, less, line_feed, blank, infinite,
        time_format;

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

extern Fixed fixed;

// Making them, in the order of initialisation: the texts and numbers, then
// the builtins from `builtins_module`, then the argument tuples and the
// item records.
bool make_texts_and_numbers();
bool cache_builtins(host::Borrowed builtins_module);
bool make_tuples_and_records();
// Releases everything made, after a failed import.
void release_fixed();
// Forgets everything made, without releasing it, once the interpreter that
// made it has ended.
void abandon_fixed();

}  // namespace kestrin
