#include "host/number_text.hpp"

#include <charconv>
#include <cmath>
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

Ref float_text(double value, bool& handled) {
    if (!std::isfinite(value)) return Ref();
    // Shortest scientific form: [-]d[.ddd]e(+|-)XX
    char scientific[40];
    const std::to_chars_result made =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    if (made.ec != std::errc()) return Ref();
    const char* at = scientific;
    const bool negative = *at == '-';
    if (negative) ++at;
    char digits[20];
    int count = 0;
    for (; at < made.ptr && *at != 'e'; ++at)
        if (*at != '.') {
            if (count == static_cast<int>(sizeof digits)) return Ref();
            digits[count++] = *at;
        }
    if (at == made.ptr) return Ref();
    int exponent = 0;
    const char* exponent_text = at + 1;
    if (*exponent_text == '+') ++exponent_text;
    if (std::from_chars(exponent_text, made.ptr, exponent).ec != std::errc()) return Ref();
    char text[64];
    const size_t length = float_layout(text, negative, digits, count, exponent + 1);
    handled = true;
    return ascii_text(text, length);
}

Ref int_text(PyObject* value, bool& handled) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return Ref();
    if (number == -1 && PyErr_Occurred()) {
        handled = true;
        return Ref();
    }
    char text[24];
    const std::to_chars_result made = std::to_chars(text, text + sizeof text, number);
    handled = true;
    return ascii_text(text, static_cast<size_t>(made.ptr - text));
}

}  // namespace

Ref number_text(Borrowed value, bool& handled) {
    handled = false;
    PyObject* object = value.get();
    if (PyFloat_CheckExact(object)) return float_text(PyFloat_AS_DOUBLE(object), handled);
    if (PyLong_CheckExact(object)) return int_text(object, handled);
    return Ref();
}

}  // namespace host
