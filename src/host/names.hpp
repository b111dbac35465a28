// Late-bound names: the module's namespace first, then the builtins module
// kept at import.
#pragma once

#include "host/ref.hpp"
#include "host/site.hpp"

namespace host {

class Namespace {
public:
    void set(Borrowed dict, Borrowed builtins) {
        dict_ = dict.get();
        builtins_ = builtins.get();
    }
    Borrowed dict() const { return dict_; }

    // The value bound to `name` now. An error of the namespace lookup itself
    // is passed on; when the builtins module cannot give the name either,
    // NameError "name '...' is not defined".
    Ref lookup(At at, Borrowed name) const {
        if (injected(at)) return Ref();
        PyObject* value = PyDict_GetItemWithError(dict_, name.get());
        if (value != nullptr) return Ref::own(value);
        if (PyErr_Occurred()) return Ref();
        return builtin(name);
    }

    // An attribute of the builtins module, or that NameError.
    Ref builtin(Borrowed name) const {
        Ref value = Ref::consume(PyObject_GetAttr(builtins_, name.get()));
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        }
        return value;
    }

private:
    PyObject* dict_ = nullptr;      // held by the module state
    PyObject* builtins_ = nullptr;  // held by the module state
};

}  // namespace host
