#include "module/fixed.hpp"

#include "coverage/condition_texts.hpp"
#include "host/ops.hpp"
#include "host/rounding.hpp"
#include "module/lines.hpp"

#include <initializer_list>

namespace kestrin {

ImportFixed import_fixed;

namespace {

// A text made at import, kept in `fixed` (for the evaluation) or in
// `import_fixed`.
struct TextValue {
    host::Kept Fixed::*evaluation;
    host::Kept ImportFixed::*import;
    const char* text;

    host::Kept& in(Fixed& fixed) const { return evaluation ? fixed.*evaluation : import_fixed.*import; }
};

const TextValue texts[] = {
    {&Fixed::model_id, nullptr, "model_id"},
    {&Fixed::version, nullptr, "version"},
    {&Fixed::time, nullptr, "time"},
    {&Fixed::constraints, nullptr, "constraints"},
    {&Fixed::pointInfo, nullptr, "pointInfo"},
    {&Fixed::unit, nullptr, "unit"},
    {&Fixed::alarmmodelset, nullptr, "alarmmodelset"},
    {&Fixed::alarmcondition, nullptr, "alarmcondition"},
    {&Fixed::PointId, nullptr, "PointId"},
    {&Fixed::Lower, nullptr, "Lower"},
    {&Fixed::Upper, nullptr, "Upper"},
    {&Fixed::ItemName, nullptr, "ItemName"},
    {nullptr, &ImportFixed::ClearDeadZone, "ClearDeadZone"},
    {&Fixed::StartingTime, nullptr, "StartingTime"},
    {&Fixed::TerminalTime, nullptr, "TerminalTime"},
    {&Fixed::expectedSampleNum, nullptr, "expectedSampleNum"},
    {&Fixed::actualSampleNum, nullptr, "actualSampleNum"},
    {&Fixed::load_coverage, nullptr, "load_coverage"},

    {&Fixed::json, nullptr, "json"},
    {&Fixed::datetime, nullptr, "datetime"},
    {&Fixed::CleanError, nullptr, "CleanError"},
    {&Fixed::get_clean_data_from_exa, nullptr, "get_clean_data_from_exa"},
    {nullptr, &ImportFixed::get_data_from_database, "get_data_from_database"},
    {&Fixed::is_number, nullptr, "is_number"},
    {&Fixed::PCA_Test, nullptr, "PCA_Test"},
    {nullptr, &ImportFixed::config, "config"},
    {nullptr, &ImportFixed::exceptions, "exceptions"},
    {nullptr, &ImportFixed::clean, "clean"},
    {nullptr, &ImportFixed::get_data, "get_data"},
    {&Fixed::get_model_by_ID, nullptr, "get_model_by_ID"},
    {&Fixed::get_model_by_id_and_version, nullptr, "get_model_by_id_and_version"},
    {&Fixed::now, nullptr, "now"},
    {&Fixed::timedelta, nullptr, "timedelta"},
    {nullptr, &ImportFixed::days, "days"},
    {&Fixed::split, nullptr, "split"},
    {&Fixed::replace, nullptr, "replace"},
    {&Fixed::dumps, nullptr, "dumps"},
    {nullptr, &ImportFixed::builtins, "builtins"},
    {nullptr, &ImportFixed::dunder_builtins, "__builtins__"},
    {nullptr, &ImportFixed::main, "main"},
    {nullptr, &ImportFixed::dunder_test, "__test__"},
    {nullptr, &ImportFixed::kestrin, "kestrin"},
    {nullptr, &ImportFixed::KeyError_name, "KeyError"},
    {nullptr, &ImportFixed::format_name, "format"},
    {nullptr, &ImportFixed::round_name, "round"},
    {nullptr, &ImportFixed::ZeroDivisionError_name, "ZeroDivisionError"},

    {&Fixed::v_test, nullptr, "v-test"},
    {&Fixed::unit_one, nullptr, "1"},
    {nullptr, &ImportFixed::dead_zone_kept, "false"},
    {nullptr, &ImportFixed::dead_zone_cleared, "true"},
    {&Fixed::piece_separator, nullptr, ";"},
    {&Fixed::time_separator, nullptr, ","},
    {&Fixed::default_condition_unit_one, nullptr, "[QF_D1_10CCS:MW.OUT]>100"},
    {&Fixed::default_condition_other_unit, nullptr, "[QF_D2_20CCS:MW.OUT]>100"},
    {&Fixed::always_true, nullptr, "1==1"},
    {&Fixed::empty, nullptr, ""},
    {&Fixed::open_bracket, nullptr, piece::open_bracket},
    {&Fixed::above, nullptr, piece::above},
    {&Fixed::below, nullptr, piece::below},
    {&Fixed::and_text, nullptr, piece::and_text},
    {&Fixed::alarm_open, nullptr, piece::alarm_open},
    {&Fixed::alarm_close, nullptr, piece::alarm_close},
    {&Fixed::equals, nullptr, piece::equals},
    {&Fixed::double_equals, nullptr, piece::double_equals},
    {&Fixed::at_least, nullptr, piece::at_least},
    {&Fixed::greater, nullptr, piece::greater},
    {&Fixed::at_most, nullptr, piece::at_most},
    {&Fixed::less, nullptr, piece::less},
    {&Fixed::line_feed, nullptr, "\n"},
    {&Fixed::blank, nullptr, " "},
    {&Fixed::infinite, nullptr, "Inf"},
    {&Fixed::time_format, nullptr, "%Y-%m-%d %H:%M:%S"},
};

struct NumberValue {
    host::Kept Fixed::*member;
    long value;
};

const NumberValue numbers[] = {
    {&Fixed::zero, 0}, {&Fixed::one, 1}, {&Fixed::two, 2}, {&Fixed::ten, 10}, {&Fixed::sample_step, 300000},
};

struct BuiltinValue {
    host::Kept Fixed::*member;
    host::Kept ImportFixed::*name;
};

// In the order they are read.
const BuiltinValue builtins[] = {
    {&Fixed::KeyError, &ImportFixed::KeyError_name},
    {&Fixed::format, &ImportFixed::format_name},
    {&Fixed::round, &ImportFixed::round_name},
    {&Fixed::ZeroDivisionError, &ImportFixed::ZeroDivisionError_name},
};

}  // namespace

bool make_texts_and_numbers(Fixed& fixed) {
    const host::At at = HERE(line::init_setup);
    for (const TextValue& text : texts) {
        if (host::injected(at)) return false;
        host::Ref made = host::Ref::consume(PyUnicode_InternFromString(text.text));
        if (!made) return false;
        text.in(fixed).keep(std::move(made));
    }
    for (const NumberValue& number : numbers) {
        if (host::injected(at)) return false;
        host::Ref made = host::Ref::consume(PyLong_FromLong(number.value));
        if (!made) return false;
        (fixed.*number.member).keep(std::move(made));
    }
    return true;
}

// A builtin that cannot be read is a NameError, as a name that is not
// bound anywhere is.
bool cache_builtins(Fixed& fixed, host::Borrowed builtins_module) {
    const host::At at = HERE_NAME_ERROR(line::init_setup);
    for (const BuiltinValue& builtin : builtins) {
        host::Borrowed name = import_fixed.*builtin.name;
        host::Ref value = host::getattr(at, builtins_module, name);
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            return false;
        }
        (fixed.*builtin.member).keep(std::move(value));
    }
    fixed.round_is_builtin = host::is_builtin_round(fixed.round);
    return true;
}

bool make_tuples_and_records(Fixed& fixed) {
    const host::At at = HERE(line::init_setup);
    if (host::injected(at)) return false;
    host::Ref days = host::Ref::consume(PyTuple_Pack(1, import_fixed.days.get()));
    if (!days) return false;
    fixed.days_keyword.keep(std::move(days));
    for (host::Kept* record : {&fixed.loose_item, &fixed.strict_item}) {
        host::Ref made = host::new_dict(at);
        if (!made || !host::set_item(at, made, fixed.ItemName, Py_None)) return false;
        record->keep(std::move(made));
    }
    return host::set_item(at, fixed.loose_item, import_fixed.ClearDeadZone, import_fixed.dead_zone_kept) &&
           host::set_item(at, fixed.strict_item, import_fixed.ClearDeadZone, import_fixed.dead_zone_cleared);
}

void release_fixed(Fixed& fixed) {
    for (const TextValue& text : texts) text.in(fixed).clear();
    for (const NumberValue& number : numbers) (fixed.*number.member).clear();
    for (const BuiltinValue& builtin : builtins) (fixed.*builtin.member).clear();
    fixed.round_is_builtin = false;
    fixed.days_keyword.clear();
    fixed.loose_item.clear();
    fixed.strict_item.clear();
}

void abandon_fixed(Fixed& fixed) {
    for (const TextValue& text : texts) text.in(fixed).abandon();
    for (const NumberValue& number : numbers) (fixed.*number.member).abandon();
    for (const BuiltinValue& builtin : builtins) (fixed.*builtin.member).abandon();
    fixed.round_is_builtin = false;
    fixed.days_keyword.abandon();
    fixed.loose_item.abandon();
    fixed.strict_item.abandon();
}

}  // namespace kestrin
