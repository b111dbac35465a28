#include "host/rounding.hpp"

#include <cmath>
#include <cstring>

namespace host {

bool is_builtin_round(Borrowed candidate) {
    PyObject* object = candidate.get();
    if (!PyCFunction_Check(object)) return false;
    PyObject* self = PyCFunction_GET_SELF(object);
    if (self == nullptr || !PyModule_CheckExact(self)) return false;
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins == nullptr || PyModule_GetDict(self) != builtins) return false;
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(object)->m_ml->ml_name, "round") == 0;
}

// The host rounds the exact value of x to the nearest multiple of 1/100,
// ties to even, and converts that decimal to the nearest double. Below the
// bound |x * 100| < 2^50, where every integer and every integer and a half
// is a double and the doubles are at most a quarter apart, so:
// - n, the integer nearest to the exact x * 100 (ties to even), is
//   floor(x * 100), moved up by one when the exact x * 100 lies beyond
//   n + 0.5, or on it with n odd. The rounded product never falls below an
//   integer the exact one reaches (integers are doubles here), and may go
//   up to the next integer m only from less than an eighth below it; then
//   the floor is m, the nearest integer already, and the test keeps it.
//   The test is decided by the sign of x * 100 - (n + 0.5), which a fused
//   multiply-add computes exactly before rounding it once: rounding keeps
//   a sign, and zero only for zero (the difference is a multiple of the
//   smallest subnormal, so it cannot underflow to zero);
// - n / 100, both exact, is correctly rounded by the division, the nearest
//   double to the decimal, as the host's conversion gives;
// - a zero result has the sign of x, as the host's "-0e-2" does.
// NaNs and infinities round to themselves.
// Guard: |x| < 2**50 / 100, or x not finite (the caller checks that round is the builtin).
bool round_to_hundredths(double x, double& rounded) {
    if (!std::isfinite(x)) {
        rounded = x;
        return true;
    }
    if (!(std::fabs(x) < 0x1p50 / 100)) return false;
    double n = std::floor(x * 100);
    const double beyond_half = std::fma(x, 100, -(n + 0.5));
    if (beyond_half > 0 || (beyond_half == 0 && std::fmod(n, 2) != 0)) n += 1;
    rounded = n == 0 ? std::copysign(0.0, x) : n / 100;
    return true;
}

}  // namespace host
