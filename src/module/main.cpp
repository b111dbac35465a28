// The entry point `main(input_info)`: its calling convention and the
// evaluation sequence, from the empty result document to the JSON text.
#include "coverage/evaluation.hpp"
#include "coverage/lines.hpp"
#include "host/ops.hpp"

namespace kestrin {

host::TracedFunction main_entries("kestrin.main");

Failed Evaluation::failed_at(int line) {
    main_entries.add_entry(HERE, line);
    return Failed();
}

namespace {

bool create_result(Evaluation& ev) {
    ev.result = host::new_dict(HERE);
    return ev.result || ev.failed_at(line::create_result);
}

// json.dumps(result)
host::Ref render(Evaluation& ev) {
    host::Ref json = state.names.lookup(HERE, fixed.json);
    host::Ref dumps = json ? host::getattr(HERE, json, fixed.dumps) : host::Ref();
    host::Ref text = dumps ? host::call(HERE, dumps, ev.result) : host::Ref();
    if (!text) ev.failed_at(line::render);
    return text;
}

host::Ref evaluate(host::Borrowed input_info) {
    Evaluation ev(input_info);
    const bool evaluated =
        create_result(ev) &&
        read_identity(ev) &&
        fetch_model(ev) &&
        build_point_list(ev) &&
        build_loose_items(ev) &&
        build_windows(ev) &&
        choose_loose_condition(ev) &&
        count_expected(ev) &&
        build_strict_items(ev) &&
        build_strict_condition(ev) &&
        count_actual(ev) &&
        insert_coverage(ev);
    if (!evaluated) return host::Ref();
    return render(ev);
}

// `module` is the module this `main` was made for: once its initialisation
// has failed, or its interpreter has ended, what it was made with is gone.
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (module != state.module.get()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "kestrin.main: the module's initialisation failed or was undone; import kestrin again");
        return nullptr;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "main");
        return nullptr;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", "main", nargs);
        return nullptr;
    }
    // The argument is the caller's: held for the call, as a Python
    // function's parameter is, since whatever the caller keeps it in (a
    // partial's arguments, say) may let go of it while the call runs.
    host::Ref input_info = host::Ref::own(args[0]);
    return evaluate(input_info).relinquish();
}

PyMethodDef main_definition = {
    "main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
    host::compat::fastcall_with_keywords,
    "main(input_info, /)\n--\n\nweb interface",
};

}  // namespace

PyObject* make_main(host::At at) {
    if (host::injected(at)) return nullptr;
    return PyCFunction_NewEx(&main_definition, state.module.get(), fixed.kestrin.get());
}

}  // namespace kestrin
