#include "host/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace host {

namespace {

Ref ascii_text(const char* text, size_t length) {
    Ref made = Ref::consume(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (made) std::memcpy(PyUnicode_DATA(made.get()), text, length);
    return made;
}

// Lays out `digits` (no sign, no point) with the decimal point after
// `point` digits, as repr() of a float does: positional notation when
// -4 < point <= 16, otherwise d.ddde+XX; a positional text without a
// fraction gets ".0".
size_t float_layout(char* out, bool negative, const char* digits, int count, int point) {
    char* at = out;
    if (negative) *at++ = '-';
    if (point <= -4 || point > 16) {
        *at++ = digits[0];
        if (count > 1) {
            *at++ = '.';
            std::memcpy(at, digits + 1, static_cast<size_t>(count - 1));
            at += count - 1;
        }
        int exponent = point - 1;
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        if (exponent < 0) exponent = -exponent;
        if (exponent < 10) *at++ = '0';
        at = std::to_chars(at, at + 4, exponent).ptr;
    } else if (point <= 0) {
        *at++ = '0';
        *at++ = '.';
        std::memset(at, '0', static_cast<size_t>(-point));
        at += -point;
        std::memcpy(at, digits, static_cast<size_t>(count));
        at += count;
    } else if (point >= count) {
        std::memcpy(at, digits, static_cast<size_t>(count));
        at += count;
        std::memset(at, '0', static_cast<size_t>(point - count));
        at += point - count;
        *at++ = '.';
        *at++ = '0';
    } else {
        std::memcpy(at, digits, static_cast<size_t>(point));
        at += point;
        *at++ = '.';
        std::memcpy(at, digits + point, static_cast<size_t>(count - point));
        at += count - point;
    }
    return static_cast<size_t>(at - out);
}

// Powers of ten up to 10^17, each exactly a double (5^17 < 2^53).
const double exact_tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// The repr digits of a nonzero finite value that is a short decimal, found
// without the general conversion: if for some k the product t = |value| *
// 10^k is an integer n below 10^15 and n / 10^k gives back |value| exactly,
// then the decimal n * 10^-k rounds to the value (the division of two exact
// doubles is correctly rounded). A decimal of at most 15 significant digits
// round-trips through a double (values here are at least 10^-17, far from
// the subnormals), so no other decimal of at most 15 digits maps to the
// same double, and the shortest round-trip form that repr gives is n's
// digits without their trailing zeros, the point `digits(n) - k` places in.
// Sets `digits`, `count` and `point` and answers true, or answers false
// when no such k is found.
bool short_decimal(double magnitude, char (&digits)[20], int& count, int& point) {
    for (int k = 0; k < static_cast<int>(sizeof exact_tens / sizeof exact_tens[0]); ++k) {
        const double scaled = magnitude * exact_tens[k];
        if (scaled >= 1e15) return false;
        if (scaled != std::floor(scaled) || scaled / exact_tens[k] != magnitude) continue;
        const uint64_t whole = static_cast<uint64_t>(scaled);
        count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, whole).ptr - digits);
        point = count - k;
        while (count > 1 && digits[count - 1] == '0') --count;
        return true;
    }
    return false;
}

// The shortest round-trip digits of any finite value, from the general
// conversion; false when its output is not what this function reads.
bool shortest_digits(double value, char (&digits)[20], int& count, int& point) {
    // Shortest scientific form: [-]d[.ddd]e(+|-)XX
    char scientific[40];
    const std::to_chars_result made =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    if (made.ec != std::errc()) return false;
    const char* at = scientific;
    if (*at == '-') ++at;
    count = 0;
    for (; at < made.ptr && *at != 'e'; ++at)
        if (*at != '.') {
            if (count == static_cast<int>(sizeof digits)) return false;
            digits[count++] = *at;
        }
    if (at == made.ptr) return false;
    int exponent = 0;
    const char* exponent_text = at + 1;
    if (*exponent_text == '+') ++exponent_text;
    if (std::from_chars(exponent_text, made.ptr, exponent).ec != std::errc()) return false;
    point = exponent + 1;
    return true;
}

// The repr() characters of a float into `text`, their count answered; 0
// for a value laid out the general way (not finite, zero, or digits this
// file does not read). Plain C++: no host object is touched.
size_t float_chars(double value, char (&text)[64]) {
    if (!std::isfinite(value)) return 0;
    char digits[20];
    int count = 0, point = 0;
    // Zeros go the general way, which gives them their sign and "0.0".
    const bool found = (value != 0 && short_decimal(std::fabs(value), digits, count, point)) ||
                       shortest_digits(value, digits, count, point);
    if (!found) return 0;
    return float_layout(text, std::signbit(value), digits, count, point);
}

}  // namespace

// Guard: an exact int within a long long, or an exact finite float whose shortest digits are read here.
// Anything else is the host's str().
Ref number_text(Borrowed value) {
    PyObject* object = value.get();
    if (PyFloat_CheckExact(object)) {
        char text[64];
        const size_t length = float_chars(PyFloat_AS_DOUBLE(object), text);
        if (length != 0) return ascii_text(text, length);
    } else if (PyLong_CheckExact(object)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (number == -1 && PyErr_Occurred()) return Ref();
        if (overflow == 0) {
            char text[24];
            const std::to_chars_result made = std::to_chars(text, text + sizeof text, number);
            return ascii_text(text, static_cast<size_t>(made.ptr - text));
        }
    }
    return Ref::consume(PyObject_Str(object));
}

}  // namespace host
