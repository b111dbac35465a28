// What the module keeps once imported, for the life of the main
// interpreter that imported it (forgotten, unreleased, when it ends).
#pragma once

#include "host/names.hpp"
#include "host/ref.hpp"
#include "host/traceback.hpp"

namespace kestrin {

struct ModuleState {
    // The module object. One reference of our own keeps it alive, so that a
    // later call of the initialisation function can never hand out a module
    // the host has already freed.
    host::Kept module;
    host::Kept namespace_dict;   // the module's dict
    host::Kept builtins_module;  // the host's builtins module, as found at import
    host::Namespace names;       // late binding over the two
};

extern ModuleState state;

// The traceback entries of `main` and of the initialisation.
extern host::TracedFunction main_entries;
extern host::TracedFunction init_entries;

// The entry point, created at import.
PyObject* make_main(host::At at);

}  // namespace kestrin
