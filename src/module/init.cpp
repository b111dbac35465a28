// The module's initialisation: the version check, the module object, the
// fixed values, the outside modules bound in the namespace, and `main`.
#include "host/ops.hpp"
#include "module/fixed.hpp"
#include "module/lines.hpp"
#include "module/state.hpp"
#include "module/version.hpp"

#include <initializer_list>

namespace kestrin {

ModuleState state;
host::TracedFunction init_entries("init kestrin");

namespace {

using host::At;

Fixed& fixed = state.context.fixed;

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

// Adds the entry "init kestrin" with the line of `at` to the pending
// exception; false.
bool failed(At at) {
    init_entries.add_entry(HERE_ENTRY, host::line_of(at));
    return false;
}

bool bind(At at, host::Borrowed name, host::Borrowed value) {
    return host::set_item(at, state.namespace_dict, name, value);
}

// The builtins module as the host's module table holds it, kept and set as
// the module attribute __builtins__.
bool bind_builtins(At at) {
    if (host::injected(at)) return false;
    PyObject* builtins = PyImport_AddModuleObject(import_fixed.builtins.get());
    if (builtins == nullptr) return false;
    state.builtins_module.keep(host::Ref::own(builtins));
    return PyObject_SetAttr(state.module.get(), import_fixed.dunder_builtins.get(), builtins) == 0;
}

// Registers the module in sys.modules, unless an entry of that name is
// there already.
bool register_module(At at) {
    if (host::injected(at)) return false;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_Check(modules)) {
        if (PyDict_GetItemWithError(modules, import_fixed.kestrin.get()) != nullptr) return true;
        if (PyErr_Occurred()) return false;
        return PyDict_SetItem(modules, import_fixed.kestrin.get(), state.module.get()) == 0;
    }
    const int present = PyMapping_HasKey(modules, import_fixed.kestrin.get());
    if (present) return true;
    return PyObject_SetItem(modules, import_fixed.kestrin.get(), state.module.get()) == 0;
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
bool import_module(At at, host::Borrowed name) {
    host::Ref from_list = host::new_list(at);
    host::Ref module = from_list ? import(at, name, from_list) : host::Ref();
    return (module && bind(at, name, module)) || failed(at);
}

// from MODULE import NAMES..., each name bound as soon as it is read.
bool import_from(At at, host::Borrowed module_name, std::initializer_list<host::Borrowed> names) {
    host::Ref from_list = host::new_list(at);
    if (!from_list) return failed(at);
    for (host::Borrowed name : names)
        if (!host::append(at, from_list, name)) return failed(at);
    host::Ref module = import(at, module_name, from_list);
    if (!module) return failed(at);
    for (host::Borrowed name : names) {
        host::Ref value = host::getattr(at, module, name);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
            }
            return failed(at);
        }
        if (!bind(at, name, value)) return failed(at);
    }
    return true;
}

bool bind_main(At at) {
    host::Ref main = host::Ref::consume(make_main(at));
    return (main && bind(at, import_fixed.main, main)) || failed(at);
}

// The set-up before the imports: the fixed values, __builtins__, the entry
// in sys.modules, the cached builtins, the argument tuples and records.
bool set_up(At at) {
    if (!make_texts_and_numbers(fixed) || !bind_builtins(at) || !register_module(at) ||
        !cache_builtins(fixed, state.builtins_module) || !make_tuples_and_records(fixed))
        return failed(at);
    state.context.names.set(state.namespace_dict, state.builtins_module);
    state.context.entries.set_globals(state.namespace_dict);
    return true;
}

bool bind_test_dict(At at) {
    host::Ref test = host::new_dict(at);
    return (test && bind(at, import_fixed.dunder_test, test)) || failed(at);
}

// The steps after the module object exists, in order; the failing one adds
// the entry "init kestrin" with its line.
bool fill_module() {
    return set_up(HERE(line::init_setup)) &&
           import_module(HERE(line::init_json), fixed.json) &&
           import_module(HERE(line::init_datetime), fixed.datetime) &&
           import_from(HERE(line::init_exceptions), import_fixed.exceptions, {fixed.CleanError}) &&
           import_from(HERE(line::init_clean), import_fixed.clean, {fixed.get_clean_data_from_exa}) &&
           import_from(HERE(line::init_get_data), import_fixed.get_data,
                       {import_fixed.get_data_from_database, fixed.is_number}) &&
           import_module(HERE(line::init_registry), fixed.PCA_Test) &&
           import_module(HERE(line::init_config), import_fixed.config) &&
           bind_main(HERE(line::init_main)) &&
           bind_test_dict(HERE(line::init_setup));
}

bool exit_hook_registered = false;

// Runs at the end of Py_FinalizeEx, after the interpreter is gone: none of
// its objects may be touched, so everything kept is forgotten unreleased,
// and a later import (of an interpreter initialised again) starts afresh.
// It is registered before an import keeps anything, so it also forgets
// what an interpreter whose every import failed still kept.
void forget_ended_interpreter() {
    state.context.entries.abandon();
    init_entries.abandon();
    state.context.names.set(nullptr, nullptr);
    state.builtins_module.abandon();
    state.namespace_dict.abandon();
    state.module.abandon();
    abandon_fixed(fixed);
    exit_hook_registered = false;
}

// Releases everything a failed import made, the traceback entries' code
// objects included: the next import starts from nothing.
void forget_module() {
    state.context.entries.release();
    init_entries.release();
    state.context.names.set(nullptr, nullptr);
    state.builtins_module.clear();
    state.namespace_dict.clear();
    state.module.clear();
    release_fixed(fixed);
}

PyObject* initialise() {
    host::arm_from_environment();
    // (Should the host have no room left for the hook, the module still
    // works; only an interpreter initialised again would not get afresh.)
    if (!exit_hook_registered) exit_hook_registered = Py_AtExit(forget_ended_interpreter) == 0;
    if (!check_version()) return nullptr;
    // what the host's dicts record of text keys, for the fast paths
    host::compat::calibrate_text_keyed_dicts();

    host::Ref module = host::Ref::consume(PyModule_Create(&definition));
    PyObject* dict = module ? PyModule_GetDict(module.get()) : nullptr;
    if (dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init kestrin");
        return nullptr;
    }
    state.module.keep(host::Ref::own(module));
    state.namespace_dict.keep(host::Ref::own(dict));
    init_entries.set_globals(dict);

    if (!fill_module()) {
        forget_module();
        return nullptr;
    }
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
    if (state.module) return host::Ref::own(state.module).relinquish();
    return kestrin::initialise();
}
