// Traceback entries for our own functions.
//
// The host shows a C function in no traceback. When an exception leaves one
// of ours we add an entry that names the function and the line of the
// operation that failed, as if it were Python code in the file "<kestrin>"
// (the angle brackets keep the host from looking for a source file).
#pragma once

#include "host/ref.hpp"
#include "host/site.hpp"

namespace host {

// The entries of one function: its name, the globals its frames show, and
// one code object per line, made when that line first fails.
//
// An entry's frame is only a carrier for the code object and the line: it
// never runs, and nothing refers to it but the entries. So a frame made for
// a line is kept, and lent again to that line's next entry once the last
// entry holding it is gone; a handler that catches an exception on every
// call then makes no frame after the first.
class TracedFunction {
public:
    static constexpr int max_line = 127;

    constexpr explicit TracedFunction(const char* name) : name_(name) {}

    // The namespace the entries' frames show as their globals. The frames
    // kept for the old one are dropped.
    void set_globals(Borrowed globals);

    // Releases the code objects and frames and forgets the globals, after
    // a failed import: a later import builds its entries afresh.
    void release();

    // Forgets the globals, code objects and frames of an interpreter that
    // has ended, without releasing them.
    void abandon();

    // Adds an entry with `line` to the pending exception. If the entry
    // cannot be built, the pending exception is kept as it is.
    void add_entry(At at, int line);

private:
    Borrowed code_for(int line);
    Ref frame_for(int line);

    const char* name_;
    Borrowed globals_;  // held by the module state
    Kept codes_[max_line + 1];
    Kept frames_[max_line + 1];
};

}  // namespace host
