// The mechanics of a handler: `try: ... except SomeError: ...`.
//
//  - `HandledScope` saves the exception being handled (what sys.exc_info()
//    reports) when the protected part begins and puts it back when the
//    scope ends, whichever way the handler ends.
//  - `Pending` holds a raised exception taken out of the thread state while
//    the handler decides whether it catches it.
//  - `take_over` makes a caught exception the one being handled, so that an
//    exception raised while the handler runs has it as its context. It is
//    released when the scope ends.
#pragma once

#include "host/ref.hpp"
#include "host/site.hpp"

namespace host {

class HandledScope {
public:
    HandledScope() : saved_(compat::get_handled()) {}
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;
    ~HandledScope() { compat::set_handled(saved_); }

private:
    compat::HandledState saved_;
};

class Pending {
public:
    // Takes the pending exception out of the thread state.
    static Pending take() { return Pending(compat::fetch()); }

    Pending(Pending&& other) noexcept : raised_(other.raised_) { other.raised_ = compat::Raised(); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { compat::release(raised_); }

    bool matches(Borrowed type) const {
        return PyErr_GivenExceptionMatches(compat::raised_type(raised_), type.get()) != 0;
    }

    // Makes it pending again, unchanged.
    void raise_again() { compat::restore(raised_); }

    // Makes it the exception being handled. False when it could not be
    // instantiated; the error of that attempt is then pending.
    bool take_over(At at) {
        if (injected(at)) {
            compat::release(raised_);
            return false;
        }
        return compat::take_over(raised_);
    }

private:
    explicit Pending(compat::Raised raised) : raised_(raised) {}
    compat::Raised raised_;
};

}  // namespace host
