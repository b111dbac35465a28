// The entry point `main(input_info)`: its calling convention and the
// evaluation sequence, from the empty result document to the JSON text.
#include "coverage/lines.hpp"
#include "coverage/steps.hpp"
#include "host/ops.hpp"
#include "module/fixed.hpp"
#include "module/state.hpp"

namespace kestrin {

namespace {

using host::At;
using host::Borrowed;
using host::Ref;

// The working values of one call, each owned here and released when the
// call ends, on success and on failure alike, in the reverse order of
// these lines.
struct Evaluation {
    Ref result;  // the result document
    Ref model_id, version;
    Ref model_info;
    Ref points;
    Ref items;    // loose, then strict
    Ref windows;
    Ref condition;  // loose, then strict
    Ref expected, actual;
    Ref rest;  // what a counting pass drew after the count
};

bool create_result(Context& context, Ref& result) {
    const At at = HERE(line::create_result);
    result = host::new_dict(at);
    return result || context.fail(at);
}

// json.dumps(result)
Ref render(Context& context, Borrowed result) {
    const At at = HERE(line::render);
    Ref json = context.names.lookup(at, context.fixed.json);
    Ref dumps = json ? host::getattr(at, json, context.fixed.dumps) : Ref();
    Ref text = dumps ? host::call(at, dumps, result) : Ref();
    if (!text) context.fail(at);
    return text;
}

Ref evaluate(Context& context, Borrowed input_info) {
    Evaluation ev;
    const bool evaluated =
        create_result(context, ev.result) &&
        read_identity(context, input_info, ev.model_id, ev.version) &&
        fetch_model(context, ev.model_id, ev.version, ev.model_info) &&
        build_point_list(context, ev.model_info, ev.points) &&
        build_loose_items(context, ev.points, ev.items) &&
        build_windows(context, input_info, ev.windows) &&
        choose_loose_condition(context, input_info, ev.model_info, ev.condition) &&
        count_expected(context, {ev.items, ev.windows, ev.condition}, ev.result, ev.expected, ev.rest) &&
        build_strict_items(context, ev.points, ev.items) &&
        build_strict_condition(context, ev.model_info, ev.condition) &&
        count_actual(context, {ev.items, ev.windows, ev.condition}, ev.result, ev.actual, ev.rest) &&
        insert_coverage(context, ev.expected, ev.actual, ev.result);
    if (!evaluated) return Ref();
    return render(context, ev.result);
}

// `module` is the module this `main` was made for: once its initialisation
// has failed, or its interpreter has ended, what it was made with is gone.
// And what it was made with is the main interpreter's, the only one that
// can import kestrin: called from another (handed over by its address, say)
// it would run over that interpreter's objects.
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!host::compat::in_main_interpreter()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "kestrin.main: called from an interpreter other than the main one, which imported kestrin");
        return nullptr;
    }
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
    Ref input_info = Ref::own(args[0]);
    return evaluate(state.context, input_info).relinquish();
}

PyMethodDef main_definition = {
    "main",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
    host::compat::fastcall_with_keywords,
    "main(input_info, /)\n--\n\nweb interface",
};

}  // namespace

PyObject* make_main(At at) {
    if (host::injected(at)) return nullptr;
    return PyCFunction_NewEx(&main_definition, state.module.get(), import_fixed.kestrin.get());
}

}  // namespace kestrin
