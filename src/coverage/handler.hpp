// The handlers of the evaluation, each written as one call:
//
//     try_except(context, [&] { return attempt(); },
//                Except::of(fixed.KeyError), HERE(line), [&] { return handle(); });
//
// reads `try: attempt  except KeyError: handle`, with `line` the line of
// the except clause. The mechanics are the host's:
//  - the exception being handled (what sys.exc_info() reports) is saved
//    when an exception is caught and put back when the handler ends,
//    whichever way (the attempt leaves it as it found it);
//  - the attempt adds its own traceback entry when it fails;
//  - the exception it raised is matched against the class (and its
//    subclasses); anything else passes on unchanged;
//  - a caught exception becomes the one being handled while the handler
//    runs, so that an exception raised there has it as its context.
// A failure of the except clause itself (reading a late-bound class, or
// making the caught exception an instance) has the entry at `line`.
#pragma once

#include "coverage/context.hpp"
#include "host/handler.hpp"

namespace kestrin {

// The class an except clause names: one cached at import, or a name read
// from the namespace each time the clause matches.
class Except {
public:
    static Except of(host::Borrowed type) { return Except(type, host::Borrowed()); }
    static Except named(host::Borrowed name) { return Except(host::Borrowed(), name); }

    host::Ref read(const Context& context, host::At at) const {
        return name_ ? context.names.lookup(at, name_) : host::Ref::own(type_);
    }

private:
    Except(host::Borrowed type, host::Borrowed name) : type_(type), name_(name) {}
    host::Borrowed type_, name_;
};

template <class Attempt, class Handle>
bool try_except(Context& context, Attempt&& attempt, Except caught, host::At at, Handle&& handle) {
    if (attempt()) return true;
    host::Pending raised = host::Pending::take();
    host::Ref type = caught.read(context, at);
    if (!type) return context.fail(at);
    if (!raised.matches(type)) {
        raised.raise_again();
        return false;
    }
    host::Handling handling;
    if (!handling.begin(at, raised)) return context.fail(at);
    return handle();
}

}  // namespace kestrin
