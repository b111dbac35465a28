/*
 * Records a failed step's line in the traceback, one entry per call.
 */
#include "coverage/context.hpp"

namespace kestrin {

bool Context::fail(host::At at) {
    entries.add_entry(HERE_ENTRY, host::line_of(at));
    return false;
}

}  // namespace kestrin
