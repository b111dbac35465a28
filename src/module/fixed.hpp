// The fixed values: those of the evaluation (in the Context, see
// coverage/context.hpp) and those only the initialisation uses, made once
// at import and never changed; and the builtins cached at import.
#pragma once

#include "coverage/context.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"

namespace kestrin {

// Names and texts only the initialisation uses, in the shape of the lists
// of coverage/context.hpp: X(member, "text").
#define KESTRIN_IMPORT_TEXTS(X)                                            \
    /* record keys and texts of the item records */                        \
    X(ClearDeadZone, "ClearDeadZone")                                      \
    X(dead_zone_kept, "false")                                             \
    X(dead_zone_cleared, "true")                                           \
    /* module names, names bound in the namespace, attribute names */      \
    X(get_data_from_database, "get_data_from_database")                    \
    X(config, "config")                                                    \
    X(exceptions, "exceptions")                                            \
    X(clean, "clean")                                                      \
    X(get_data, "get_data")                                                \
    X(days, "days")                                                        \
    X(builtins, "builtins")                                                \
    X(dunder_builtins, "__builtins__")                                     \
    X(main, "main")                                                        \
    X(dunder_test, "__test__")                                             \
    X(kestrin, "kestrin")

struct ImportFixed {
#define KESTRIN_DECLARE_IMPORT_TEXT(member, text) host::Kept member;
    KESTRIN_IMPORT_TEXTS(KESTRIN_DECLARE_IMPORT_TEXT)
#undef KESTRIN_DECLARE_IMPORT_TEXT
    // the name of each cached builtin (KESTRIN_FIXED_BUILTINS), as
    // `<name>_name`
#define KESTRIN_DECLARE_BUILTIN_NAME(name) host::Kept name##_name;
    KESTRIN_FIXED_BUILTINS(KESTRIN_DECLARE_BUILTIN_NAME)
#undef KESTRIN_DECLARE_BUILTIN_NAME
};

extern ImportFixed import_fixed;

// Making them into `fixed` and `import_fixed`, in the order of
// initialisation: the texts and numbers, then the builtins from
// `builtins_module`, then the values built from those (KESTRIN_FIXED_BUILT).
// Each answers false with an exception pending; a failure of any of them
// shows the set-up line.
bool make_texts_and_numbers(Fixed& fixed);
bool cache_builtins(Fixed& fixed, host::Borrowed builtins_module);
bool make_tuples_and_records(Fixed& fixed);
// Releases everything made, after a failed import.
void release_fixed(Fixed& fixed);
// Forgets everything made, without releasing it, once the interpreter that
// made it has ended.
void abandon_fixed(Fixed& fixed);

}  // namespace kestrin
