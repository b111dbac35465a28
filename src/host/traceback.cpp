#include "host/traceback.hpp"

#include "host/compat.hpp"
#include "host/handler.hpp"

namespace host {

namespace {
constexpr const char* file_name = "<kestrin>";

int slot_of(int line) { return line < 0 || line > TracedFunction::max_line ? 0 : line; }
}  // namespace

void TracedFunction::set_globals(Borrowed globals) {
    globals_ = globals;
    for (Kept& frame : frames_) frame.clear();
}

void TracedFunction::release() {
    set_globals(nullptr);
    for (Kept& code : codes_) code.clear();
}

void TracedFunction::abandon() {
    globals_ = nullptr;
    for (Kept& code : codes_) code.abandon();
    for (Kept& frame : frames_) frame.abandon();
}

Borrowed TracedFunction::code_for(int line) {
    Kept& kept = codes_[slot_of(line)];
    if (!kept) {
        Ref code = Ref::consume(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, name_, line)));
        if (!code) return Borrowed();
        // Making the code object may have run host code (a collection) that
        // filled the slot already; keep the first one.
        if (!kept) kept.keep(std::move(code));
    }
    return kept;
}

// The kept frame of `line` when no entry holds it any more, else a new
// one, which is kept in its place.
Ref TracedFunction::frame_for(int line) {
    Kept& kept = frames_[slot_of(line)];
    if (kept && Py_REFCNT(kept.get()) == 1) return Ref::own(kept);
    const Borrowed code = code_for(line);
    if (!code) return Ref();
    Ref frame = compat::frame_for(reinterpret_cast<PyCodeObject*>(code.get()), globals_.get(), line);
    if (frame) kept.keep(Ref::own(frame));
    return frame;
}

void TracedFunction::add_entry(At at, int line) {
    // Hold the pending exception while the entry is built, so that a failure
    // on the way can be discarded and the original put back.
    Pending original = Pending::take();
    if (!original) return;
    if (!injected(at) && globals_) {
        const Ref frame = frame_for(line);
        if (frame) {
            original.raise_copy();
            if (compat::traceback_here(frame)) return;
        }
    }
    PyErr_Clear();
    original.raise_again();
}

}  // namespace host
