// The mechanics of a handler: `try: ... except SomeError: ...`.
//
//  - `Pending` holds a raised exception taken out of the thread state while
//    the handler decides whether it catches it.
//  - `Handling` makes a caught exception the one being handled (what
//    sys.exc_info() reports) while the handler runs, so that an exception
//    raised there has it as its context, and puts back the one it replaced
//    when the handler ends, whichever way. As in the host's own handlers,
//    nothing is saved unless an exception is caught: the protected part
//    leaves the handled exception as it found it.
#pragma once

#include "host/compat.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"

namespace host {

class Pending {
public:
    // Takes the pending exception out of the thread state.
    static Pending take() { return Pending(compat::fetch()); }

    Pending(Pending&&) noexcept = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Whether an exception was pending when it was taken.
    explicit operator bool() const { return static_cast<bool>(compat::raised_type(raised_)); }

    bool matches(Borrowed type) const {
        return PyErr_GivenExceptionMatches(compat::raised_type(raised_).get(), type.get()) != 0;
    }

    // Makes it pending again, unchanged; this then holds nothing.
    void raise_again() { compat::restore(raised_); }
    // Makes the same exception pending again and keeps holding it.
    void raise_copy() const {
        compat::Raised copied = compat::copy(raised_);
        compat::restore(copied);
    }

private:
    friend class Handling;
    explicit Pending(compat::Raised&& raised) : raised_(std::move(raised)) {}
    compat::Raised raised_;
};

class Handling {
public:
    Handling() = default;
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    // Puts back the exception it replaced; what was being handled (the
    // caught exception, unless host code run by the handler put another in
    // its place) is released once the slot is restored.
    ~Handling() {
        if (thread_ == nullptr) return;
        const Ref released = compat::restore_handled(thread_, saved_);
    }

    // Makes `caught` the exception being handled until this ends. False
    // when it could not be instantiated; the error of that attempt is then
    // pending, and nothing was changed.
    bool begin(At at, Pending& caught) {
        if (injected(at)) {
            compat::release(caught.raised_);
            return false;
        }
        if (!compat::instantiate(caught.raised_)) return false;
        thread_ = compat::running_thread();
        compat::swap_in_handled(thread_, caught.raised_, saved_);
        return true;
    }

private:
    PyThreadState* thread_ = nullptr;  // set while a caught exception is handled
    compat::HandledState saved_;
};

}  // namespace host
