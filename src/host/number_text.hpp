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

// The text, or an empty Ref with no exception set when `value` is not one
// this function handles (not finite, too large, not an exact int or float),
// or with an exception set when the text could not be made.
Ref number_text(Borrowed value, bool& handled);

}  // namespace host
