// The str() form of an exact int or float, made without the host's
// general-purpose conversion.
//
// A limit is converted once per point; for floats the host runs its
// correctly rounded decimal conversion, which dominates the cost of a large
// model. The shortest round-trip digits from std::to_chars are the same
// digits, laid out here by the host's repr rules; a value that is a short
// decimal (most limits are) has its digits found more cheaply still.
#pragma once

#include "host/ref.hpp"

namespace host {

// str(value) of an exact int or float. A value this shortcut does not lay
// out itself (not finite, too large for a long long) goes to the host's own
// conversion.
Ref number_text(Borrowed value);

}  // namespace host
