// References to host objects, with their ownership in the type; and the
// one way our functions say that they failed.
//
// Ownership:
//  1. `Ref` owns one reference and releases it when it goes out of scope.
//     A function that hands out a new reference returns a `Ref`.
//  2. `Borrowed` never releases anything. A function that hands out a
//     reference the caller must not release returns a `Borrowed`; a
//     borrowed value that must outlive a call into host code is first made
//     into a `Ref` with `Ref::own`.
//  3. `Ref::consume` takes over a new reference made by the C API;
//     `Ref::own` adds a reference of its own.
//  4. The only raw `PyObject*` that leaves our code is the one the host
//     receives, through `relinquish`.
//
// Failure. A failure is always a host exception, pending in the thread
// state, and our functions answer it in one of three ways, by what they do:
//  - a function that makes a value returns a `Ref`: empty if and only if
//    an exception is pending;
//  - a function that acts (an evaluation step among them) returns `bool`:
//    false if and only if an exception is pending; a value it makes goes
//    to a `Ref&` parameter;
//  - a test, or a lookup that may miss without raising, returns an
//    `Answer`: yes, no (nothing raised), or failed (an exception pending).
// Nothing else says "failed": no -1, no empty `Ref` without an exception,
// no out-parameter flag. A number that can fail is made through a `bool`
// function and a `Py_ssize_t&`. A function that only raises returns
// nothing (an exception is pending afterwards, the one it meant or the one
// that stopped it); plain C++ that touches no host object answers as suits
// it.
//
// This is the base of the host layer: it brings in the host's API, and
// every other header stands on it, the version header compat.hpp among
// them. Whatever adds or drops a reference of ours does it through the
// types below; outside this header no reference is counted by hand.
#pragma once

// The host's headers come before any standard header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace host {

enum class Answer : signed char { failed = -1, no = 0, yes = 1 };

// The answer of a C API test that gives 1, 0, or -1 with an exception set.
inline Answer answer_of(int outcome) {
    return outcome > 0 ? Answer::yes : outcome == 0 ? Answer::no : Answer::failed;
}

class Borrowed {
public:
    constexpr Borrowed() = default;
    constexpr Borrowed(PyObject* object) : object_(object) {}  // NOLINT: implicit by design

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool is(Borrowed other) const { return object_ == other.object_; }

private:
    PyObject* object_ = nullptr;
};

class [[nodiscard]] Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        // The old value is released last: releasing it may run host code
        // that must already see the new value in place.
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference (which may be null, an exception pending).
    static Ref consume(PyObject* object) { return Ref(object); }
    // Adds a reference of its own to a borrowed object.
    static Ref own(Borrowed object) {
        Py_XINCREF(object.get());
        return Ref(object.get());
    }

    PyObject* get() const { return object_; }
    Borrowed borrow() const { return Borrowed(object_); }
    operator Borrowed() const { return Borrowed(object_); }  // NOLINT: implicit by design
    explicit operator bool() const { return object_ != nullptr; }
    bool is(Borrowed other) const { return object_ == other.get(); }

    // Hands the reference over to the caller, who must release it.
    PyObject* relinquish() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() { *this = Ref(); }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference kept for the life of the interpreter, made at import. It is
// released only when an import fails half-way, so that a later import
// starts from nothing, and abandoned when the interpreter has ended.
class Kept {
public:
    constexpr Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    void keep(Ref&& ref) {
        PyObject* old = object_;
        object_ = ref.relinquish();
        Py_XDECREF(old);
    }
    void clear() { Py_CLEAR(object_); }
    // Lets go of the pointer without releasing it: the interpreter that
    // owned the object has ended, and nothing of it may be touched again.
    void abandon() { object_ = nullptr; }

    PyObject* get() const { return object_; }
    operator Borrowed() const { return Borrowed(object_); }  // NOLINT: implicit by design
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace host
