// round(x, 2) of a float, worked out here with the value the host gives.
//
// The host's float.__round__ writes the correctly rounded decimal with two
// digits after the point and reads it back, both through its general
// decimal conversion; for the coverage ratio the same value comes from a
// few exact floating-point operations.
#pragma once

#include "host/ref.hpp"

namespace host {

// Whether `candidate` is the host's own builtin round: a C function named
// "round" of the module whose namespace is the builtins of the running
// code.
bool is_builtin_round(Borrowed candidate);

// Sets `rounded` to the value of float.__round__(x, 2) and answers true, or
// answers false, leaving `rounded` alone, when |x| is too large for the
// exact computation.
bool round_to_hundredths(double x, double& rounded);

}  // namespace host
