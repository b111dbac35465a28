/*
 * Makes the constant objects at import and lets go of them again, driven by tables that macro
 * lists expand into. `make_texts_and_numbers` has to run first: `cache_builtins` looks names up by
 * its texts, and `make_tuples_and_records` builds on them. A making function that fails leaves an
 * exception pending and the values made so far in their slots, where `release_fixed` finds them.
 */
#include "module/fixed.hpp"

#include "host/ops.hpp"
#include "host/rounding.hpp"
#include "module/lines.hpp"

#include <initializer_list>

namespace kestrin {

// Shared by all functions here and not passed in, so releasing or abandoning any `Fixed` empties
// this too.
ImportFixed import_fixed;

namespace {

// A text made at import, kept in `fixed` (for the evaluation) or in
// `import_fixed`.
struct TextValue {
    host::Kept Fixed::*evaluation;
    host::Kept ImportFixed::*import;
    const char* text;

    // Exactly one of the two member pointers is set in each table entry; a null `evaluation` sends
    // the text to `import_fixed`.
    host::Kept& in(Fixed& fixed) const { return evaluation ? fixed.*evaluation : import_fixed.*import; }
};

#define KESTRIN_EVALUATION_TEXT(member, text) {&Fixed::member, nullptr, text},
#define KESTRIN_IMPORT_TEXT(member, text) {nullptr, &ImportFixed::member, text},
// An entry `round` makes the text "round" in `import_fixed.round_name`, the slot the `builtins`
// table reads it from.
#define KESTRIN_BUILTIN_NAME(name) {nullptr, &ImportFixed::name##_name, #name},
const TextValue texts[] = {
    KESTRIN_FIXED_TEXTS(KESTRIN_EVALUATION_TEXT)
    KESTRIN_IMPORT_TEXTS(KESTRIN_IMPORT_TEXT)
    KESTRIN_FIXED_BUILTINS(KESTRIN_BUILTIN_NAME)
};
#undef KESTRIN_EVALUATION_TEXT
#undef KESTRIN_IMPORT_TEXT
#undef KESTRIN_BUILTIN_NAME

struct NumberValue {
    host::Kept Fixed::*member;
    long value;
};

#define KESTRIN_NUMBER(member, value) {&Fixed::member, value},
const NumberValue numbers[] = {KESTRIN_FIXED_NUMBERS(KESTRIN_NUMBER)};
#undef KESTRIN_NUMBER

struct BuiltinValue {
    host::Kept Fixed::*member;
    host::Kept ImportFixed::*name;
};

#define KESTRIN_BUILTIN(name) {&Fixed::name, &ImportFixed::name##_name},
const BuiltinValue builtins[] = {KESTRIN_FIXED_BUILTINS(KESTRIN_BUILTIN)};
#undef KESTRIN_BUILTIN

#define KESTRIN_BUILT(member) &Fixed::member,
// Carries no source values, only slots: it serves `each_value`, so that members made by code of
// their own are released and abandoned with the rest.
host::Kept Fixed::* const built[] = {KESTRIN_FIXED_BUILT(KESTRIN_BUILT)};
#undef KESTRIN_BUILT

// Does `act` to every value of `fixed` and `import_fixed`.
template <class Act>
void each_value(Fixed& fixed, Act act) {
    for (const TextValue& text : texts) act(text.in(fixed));
    for (const NumberValue& number : numbers) act(fixed.*number.member);
    for (const BuiltinValue& builtin : builtins) act(fixed.*builtin.member);
    for (host::Kept Fixed::* const member : built) act(fixed.*member);
}

}  // namespace

bool make_texts_and_numbers(Fixed& fixed) {
    // One site serves both loops, so a failure at any value reports the same line.
    const host::At at = HERE(line::init_setup);
    for (const TextValue& text : texts) {
        if (host::injected(at)) return false;
        // Interned, so a dict lookup with such a key can match by identity before comparing
        // characters.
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
            // Whatever the lookup raised is dropped, not only an AttributeError; the NameError
            // takes its place.
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            return false;
        }
        (fixed.*builtin.member).keep(std::move(value));
    }
    // Has to follow the loop, which fills `fixed.round`; the check reads that object's type at
    // once.
    fixed.round_is_builtin = host::is_builtin_round(fixed.round);
    return true;
}

bool make_tuples_and_records(Fixed& fixed) {
    const host::At at = HERE(line::init_setup);
    if (host::injected(at)) return false;
    host::Ref days = host::Ref::consume(PyTuple_Pack(1, import_fixed.days.get()));
    if (!days) return false;
    fixed.days_keyword.keep(std::move(days));
    // Both records start with the same `ItemName` entry and are kept before they get the
    // `ClearDeadZone` entry that tells them apart.
    for (host::Kept* record : {&fixed.loose_item, &fixed.strict_item}) {
        host::Ref made = host::new_dict(at);
        if (!made || !host::set_item(at, made, fixed.ItemName, Py_None)) return false;
        record->keep(std::move(made));
    }
    return host::set_item(at, fixed.loose_item, import_fixed.ClearDeadZone, import_fixed.dead_zone_kept) &&
           host::set_item(at, fixed.strict_item, import_fixed.ClearDeadZone, import_fixed.dead_zone_cleared);
}

// Also fits an import that stopped half-way, since clearing an empty slot does nothing. The flag
// is reset because it describes the `round` just released.
void release_fixed(Fixed& fixed) {
    each_value(fixed, [](host::Kept& value) { value.clear(); });
    fixed.round_is_builtin = false;
}

// Walks the same slots but drops no reference. They end up empty, so a later `keep` finds no stale
// pointer to release.
void abandon_fixed(Fixed& fixed) {
    each_value(fixed, [](host::Kept& value) { value.abandon(); });
    fixed.round_is_builtin = false;
}

}  // namespace kestrin
