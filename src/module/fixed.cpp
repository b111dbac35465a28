#include "module/fixed.hpp"

#include "host/ops.hpp"
#include "host/rounding.hpp"

#include <initializer_list>

namespace kestrin {

Fixed fixed;

namespace {

struct TextValue {
    host::Kept Fixed::*member;
    const char* text;
};

const TextValue texts[] = {
    {&Fixed::model_id, "model_id"},
    {&Fixed::version, "version"},
    {&Fixed::time, "time"},
    {&Fixed::constraints, "constraints"},
    {&Fixed::pointInfo, "pointInfo"},
    {&Fixed::unit, "unit"},
    {&Fixed::alarmmodelset, "alarmmodelset"},
    {&Fixed::alarmcondition, "alarmcondition"},
    {&Fixed::PointId, "PointId"},
    {&Fixed::Lower, "Lower"},
    {&Fixed::Upper, "Upper"},
    {&Fixed::ItemName, "ItemName"},
    {&Fixed::ClearDeadZone, "ClearDeadZone"},
    {&Fixed::StartingTime, "StartingTime"},
    {&Fixed::TerminalTime, "TerminalTime"},
    {&Fixed::expectedSampleNum, "expectedSampleNum"},
    {&Fixed::actualSampleNum, "actualSampleNum"},
    {&Fixed::load_coverage, "load_coverage"},

    {&Fixed::json, "json"},
    {&Fixed::datetime, "datetime"},
    {&Fixed::CleanError, "CleanError"},
    {&Fixed::get_clean_data_from_exa, "get_clean_data_from_exa"},
    {&Fixed::get_data_from_database, "get_data_from_database"},
    {&Fixed::is_number, "is_number"},
    {&Fixed::PCA_Test, "PCA_Test"},
    {&Fixed::config, "config"},
    {&Fixed::exceptions, "exceptions"},
    {&Fixed::clean, "clean"},
    {&Fixed::get_data, "get_data"},
    {&Fixed::get_model_by_ID, "get_model_by_ID"},
    {&Fixed::get_model_by_id_and_version, "get_model_by_id_and_version"},
    {&Fixed::now, "now"},
    {&Fixed::timedelta, "timedelta"},
    {&Fixed::days, "days"},
    {&Fixed::split, "split"},
    {&Fixed::replace, "replace"},
    {&Fixed::dumps, "dumps"},
    {&Fixed::builtins, "builtins"},
    {&Fixed::dunder_builtins, "__builtins__"},
    {&Fixed::main, "main"},
    {&Fixed::dunder_test, "__test__"},
    {&Fixed::kestrin, "kestrin"},
    {&Fixed::KeyError_name, "KeyError"},
    {&Fixed::format_name, "format"},
    {&Fixed::round_name, "round"},
    {&Fixed::ZeroDivisionError_name, "ZeroDivisionError"},

    {&Fixed::v_test, "v-test"},
    {&Fixed::unit_one, "1"},
    {&Fixed::dead_zone_kept, "false"},
    {&Fixed::dead_zone_cleared, "true"},
    {&Fixed::piece_separator, ";"},
    {&Fixed::time_separator, ","},
    {&Fixed::default_condition_unit_one, "[QF_D1_10CCS:MW.OUT]>100"},
    {&Fixed::default_condition_other_unit, "[QF_D2_20CCS:MW.OUT]>100"},
    {&Fixed::always_true, "1==1"},
    {&Fixed::empty, ""},
    {&Fixed::open_bracket, "["},
    {&Fixed::above, "]>"},
    {&Fixed::below, "]<"},
    {&Fixed::and_text, " and "},
    {&Fixed::alarm_open, " and ("},
    {&Fixed::alarm_close, ")"},
    {&Fixed::equals, "="},
    {&Fixed::double_equals, "=="},
    {&Fixed::at_least, ">="},
    {&Fixed::greater, ">"},
    {&Fixed::at_most, "<="},
    {&Fixed::less, "<"},
    {&Fixed::line_feed, "\n"},
    {&Fixed::blank, " "},
    {&Fixed::infinite, "Inf"},
    {&Fixed::time_format, "%Y-%m-%d %H:%M:%S"},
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
    host::Kept Fixed::*name;
};

// In the order they are read.
const BuiltinValue builtins[] = {
    {&Fixed::KeyError, &Fixed::KeyError_name},
    {&Fixed::format, &Fixed::format_name},
    {&Fixed::round, &Fixed::round_name},
    {&Fixed::ZeroDivisionError, &Fixed::ZeroDivisionError_name},
};

}  // namespace

bool make_texts_and_numbers() {
    for (const TextValue& text : texts) {
        if (host::injected(HERE)) return false;
        host::Ref made = host::Ref::consume(PyUnicode_InternFromString(text.text));
        if (!made) return false;
        (fixed.*text.member).keep(std::move(made));
    }
    for (const NumberValue& number : numbers) {
        if (host::injected(HERE)) return false;
        host::Ref made = host::Ref::consume(PyLong_FromLong(number.value));
        if (!made) return false;
        (fixed.*number.member).keep(std::move(made));
    }
    return true;
}

bool cache_builtins(host::Borrowed builtins_module) {
    for (const BuiltinValue& builtin : builtins) {
        host::Borrowed name = fixed.*builtin.name;
        host::Ref value = host::getattr(HERE, builtins_module, name);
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

bool make_tuples_and_records() {
    if (host::injected(HERE)) return false;
    host::Ref days = host::Ref::consume(PyTuple_Pack(1, fixed.days.get()));
    if (!days) return false;
    fixed.days_keyword.keep(std::move(days));
    for (host::Kept* record : {&fixed.loose_item, &fixed.strict_item}) {
        host::Ref made = host::new_dict(HERE);
        if (!made || !host::set_item(HERE, made, fixed.ItemName, Py_None)) return false;
        record->keep(std::move(made));
    }
    return host::set_item(HERE, fixed.loose_item, fixed.ClearDeadZone, fixed.dead_zone_kept) &&
           host::set_item(HERE, fixed.strict_item, fixed.ClearDeadZone, fixed.dead_zone_cleared);
}

void release_fixed() {
    for (const TextValue& text : texts) (fixed.*text.member).clear();
    for (const NumberValue& number : numbers) (fixed.*number.member).clear();
    for (const BuiltinValue& builtin : builtins) (fixed.*builtin.member).clear();
    fixed.round_is_builtin = false;
    fixed.days_keyword.clear();
    fixed.loose_item.clear();
    fixed.strict_item.clear();
}

void abandon_fixed() {
    for (const TextValue& text : texts) (fixed.*text.member).abandon();
    for (const NumberValue& number : numbers) (fixed.*number.member).abandon();
    for (const BuiltinValue& builtin : builtins) (fixed.*builtin.member).abandon();
    fixed.round_is_builtin = false;
    fixed.days_keyword.abandon();
    fixed.loose_item.abandon();
    fixed.strict_item.abandon();
}

}  // namespace kestrin
