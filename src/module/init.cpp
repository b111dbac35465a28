// The module's initialisation: the version check, the module object, the
// fixed values, the outside modules bound in the namespace, and `main`.
#include "coverage/lines.hpp"
#include "host/ops.hpp"
#include "module/fixed.hpp"
#include "module/state.hpp"
#include "module/version.hpp"

#include <initializer_list>

namespace kestrin {

ModuleState state;
host::TracedFunction init_entries("init kestrin");

namespace {

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "kestrin",   // name
    "kestrin",   // docstring
    // No per-module state. 0 rather than -1: for -1 the host keeps a copy
    // of the namespace and serves later imports from it without calling
    // us, in any interpreter; with 0 it calls PyInit_kestrin, which hands
    // out the one module and refuses other interpreters.
    0,
    no_methods,  // `main` is made separately
    nullptr, nullptr, nullptr, nullptr,
};

// Warns when the host's version differs from the build version in its
// major digit or the first digit of its minor number; false when the
// warning became an error.
bool check_version() {
    const VersionTexts texts = version_texts(KESTRIN_BUILD_MAJOR, KESTRIN_BUILD_MINOR, Py_GetVersion());
    if (versions_match(texts)) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  texts.build, "kestrin", texts.runtime);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

bool bind(host::Borrowed name, host::Borrowed value) {
    return host::set_item(HERE, state.namespace_dict, name, value);
}

// The builtins module as the host's module table holds it, kept and set as
// the module attribute __builtins__.
bool bind_builtins() {
    if (host::injected(HERE)) return false;
    PyObject* builtins = PyImport_AddModuleObject(fixed.builtins.get());
    if (builtins == nullptr) return false;
    state.builtins_module.keep(host::Ref::own(builtins));
    return PyObject_SetAttr(state.module.get(), fixed.dunder_builtins.get(), builtins) == 0;
}

// Registers the module in sys.modules, unless an entry of that name is
// there already.
bool register_module() {
    if (host::injected(HERE)) return false;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_Check(modules)) {
        if (PyDict_GetItemWithError(modules, fixed.kestrin.get()) != nullptr) return true;
        if (PyErr_Occurred()) return false;
        return PyDict_SetItem(modules, fixed.kestrin.get(), state.module.get()) == 0;
    }
    const int present = PyMapping_HasKey(modules, fixed.kestrin.get());
    if (present) return true;
    return PyObject_SetItem(modules, fixed.kestrin.get(), state.module.get()) == 0;
}

// The host's import with our namespace as globals, a fresh locals dict,
// `from_list` and level 0.
host::Ref import(host::At at, host::Borrowed name, host::Borrowed from_list) {
    if (host::injected(at)) return host::Ref();
    host::Ref locals = host::new_dict(at);
    if (!locals) return host::Ref();
    return host::Ref::consume(PyImport_ImportModuleLevelObject(
        name.get(), state.namespace_dict.get(), locals.get(), from_list.get(), 0));
}

// import NAME, bound as NAME.
bool import_module(host::Borrowed name) {
    host::Ref from_list = host::new_list(HERE);
    if (!from_list) return false;
    host::Ref module = import(HERE, name, from_list);
    return module && bind(name, module);
}

// from MODULE import NAMES..., each name bound as soon as it is read.
bool import_from(host::Borrowed module_name, std::initializer_list<host::Borrowed> names) {
    host::Ref from_list = host::new_list(HERE);
    if (!from_list) return false;
    for (host::Borrowed name : names)
        if (!host::append(HERE, from_list, name)) return false;
    host::Ref module = import(HERE, module_name, from_list);
    if (!module) return false;
    for (host::Borrowed name : names) {
        host::Ref value = host::getattr(HERE, module, name);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
            }
            return false;
        }
        if (!bind(name, value)) return false;
    }
    return true;
}

bool bind_main() {
    host::Ref main = host::Ref::consume(make_main(HERE));
    return main && bind(fixed.main, main);
}

bool bind_test_dict() {
    host::Ref test = host::new_dict(HERE);
    return test && bind(fixed.dunder_test, test);
}

// Steps after the module object exists; `line` tells where a failure was.
bool fill_module(int& line) {
    line = line::init_setup;
    if (!make_texts_and_numbers() || !bind_builtins() || !register_module() ||
        !cache_builtins(state.builtins_module) || !make_tuples_and_records())
        return false;
    state.names.set(state.namespace_dict, state.builtins_module);
    main_entries.set_globals(state.namespace_dict);

    line = line::init_json;
    if (!import_module(fixed.json)) return false;
    line = line::init_datetime;
    if (!import_module(fixed.datetime)) return false;
    line = line::init_exceptions;
    if (!import_from(fixed.exceptions, {fixed.CleanError})) return false;
    line = line::init_clean;
    if (!import_from(fixed.clean, {fixed.get_clean_data_from_exa})) return false;
    line = line::init_get_data;
    if (!import_from(fixed.get_data, {fixed.get_data_from_database, fixed.is_number})) return false;
    line = line::init_registry;
    if (!import_module(fixed.PCA_Test)) return false;
    line = line::init_config;
    if (!import_module(fixed.config)) return false;
    line = line::init_main;
    if (!bind_main()) return false;
    line = line::init_setup;
    return bind_test_dict();
}

bool exit_hook_registered = false;

// Runs at the end of Py_FinalizeEx, after the interpreter is gone: none of
// its objects may be touched, so everything kept is forgotten unreleased,
// and a later import (of an interpreter initialised again) starts afresh.
void forget_ended_interpreter() {
    main_entries.abandon();
    init_entries.abandon();
    state.names.set(nullptr, nullptr);
    state.builtins_module.abandon();
    state.namespace_dict.abandon();
    state.module.abandon();
    abandon_fixed();
    exit_hook_registered = false;
}

void forget_module() {
    main_entries.set_globals(nullptr);
    init_entries.set_globals(nullptr);
    state.names.set(nullptr, nullptr);
    state.builtins_module.clear();
    state.namespace_dict.clear();
    state.module.clear();
    release_fixed();
}

PyObject* initialise() {
    host::arm_from_environment();
    if (!check_version()) return nullptr;

    host::Ref module = host::Ref::consume(PyModule_Create(&definition));
    PyObject* dict = module ? PyModule_GetDict(module.get()) : nullptr;
    if (dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init kestrin");
        return nullptr;
    }
    state.module.keep(host::Ref::own(module));
    state.namespace_dict.keep(host::Ref::own(dict));
    init_entries.set_globals(dict);

    int line = 0;
    if (!fill_module(line)) {
        init_entries.add_entry(HERE, line);
        forget_module();
        return nullptr;
    }
    // (Should the host have no room left for the hook, the module still
    // works; only an interpreter initialised again would not get afresh.)
    if (!exit_hook_registered) exit_hook_registered = Py_AtExit(forget_ended_interpreter) == 0;
    return module.relinquish();
}

}  // namespace
}  // namespace kestrin

KESTRIN_MODULE_INIT PyInit_kestrin(void) {
    using kestrin::state;
    // What the module keeps is the process's own, made of one interpreter's
    // objects: it serves the main interpreter alone.
    if (!host::compat::in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "kestrin can be imported in the main interpreter only: its state is the process's");
        return nullptr;
    }
    if (state.module) {
        Py_INCREF(state.module.get());
        return state.module.get();
    }
    return kestrin::initialise();
}
