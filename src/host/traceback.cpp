#include "host/traceback.hpp"

#include "host/compat.hpp"
#include "host/handler.hpp"

namespace host {

namespace {
constexpr const char* file_name = "<kestrin>";

int slot_of(int line) { return line < 0 || line > TracedFunction::max_line ? 0 : line; }
}  // namespace

void TracedFunction::set_globals(Borrowed globals) {
    globals_ = globals.get();
    for (Kept& frame : frames_) frame.clear();
}

void TracedFunction::abandon() {
    globals_ = nullptr;
    for (PyCodeObject*& code : codes_) code = nullptr;
    for (Kept& frame : frames_) frame.abandon();
}

PyCodeObject* TracedFunction::code_for(int line) {
    line = slot_of(line);
    if (codes_[line] != nullptr) return codes_[line];
    PyCodeObject* code = PyCode_NewEmpty(file_name, name_, line);
    if (code == nullptr) return nullptr;
    // Making the code object may have run host code (a collection) that
    // filled the slot already; keep the first one.
    if (codes_[line] != nullptr) {
        Py_DECREF(code);
        return codes_[line];
    }
    codes_[line] = code;
    return code;
}

// The kept frame of `line` when no entry holds it any more, else a new
// one, which is kept in its place.
Ref TracedFunction::frame_for(int line) {
    Kept& kept = frames_[slot_of(line)];
    if (kept && Py_REFCNT(kept.get()) == 1) return Ref::own(kept);
    PyCodeObject* code = code_for(line);
    if (code == nullptr) return Ref();
    Ref frame = compat::frame_for(code, globals_, line);
    if (frame) kept.keep(Ref::own(frame));
    return frame;
}

void TracedFunction::add_entry(At at, int line) {
    // Hold the pending exception while the entry is built, so that a failure
    // on the way can be discarded and the original put back.
    Pending original = Pending::take();
    if (!original) return;
    if (!injected(at) && globals_ != nullptr) {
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
