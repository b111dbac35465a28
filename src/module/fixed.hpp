// The fixed values: those of the evaluation (in the Context, see
// coverage/context.hpp) and those only the initialisation uses, made once
// at import and never changed; and the builtins cached at import.
#pragma once

#include "coverage/context.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"

namespace kestrin {

// Names and texts only the initialisation uses.
struct ImportFixed {
    // record keys and texts of the item records
    host::Kept ClearDeadZone, dead_zone_kept, dead_zone_cleared;
    // module names, names bound in the namespace, attribute names
    host::Kept get_data_from_database, config, exceptions, clean, get_data, days, builtins,
        dunder_builtins, main, dunder_test, kestrin, KeyError_name, format_name, round_name,
        ZeroDivisionError_name;
};

extern ImportFixed import_fixed;

// Making them into `fixed` and `import_fixed`, in the order of
// initialisation: the texts and numbers, then the builtins from
// `builtins_module`, then the argument tuples and the item records. Each
// answers false with an exception pending; a failure of any of them shows
// the set-up line.
bool make_texts_and_numbers(Fixed& fixed);
bool cache_builtins(Fixed& fixed, host::Borrowed builtins_module);
bool make_tuples_and_records(Fixed& fixed);
// Releases everything made, after a failed import.
void release_fixed(Fixed& fixed);
// Forgets everything made, without releasing it, once the interpreter that
// made it has ended.
void abandon_fixed(Fixed& fixed);

}  // namespace kestrin
