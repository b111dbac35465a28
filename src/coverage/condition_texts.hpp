// The fixed pieces of the strict condition, spelled here once. The module
// makes its fixed texts of them at import (module/fixed.cpp), which the
// general path joins; the fast paths of conditions.cpp write the same
// characters straight into a condition, with lengths the compiler counts.
#pragma once

// Python.h comes before any standard header, wherever this one is included
#include "host/ref.hpp"

#include <cstddef>

namespace kestrin {
namespace piece {

// the range clause: "[" id "]>" lower " and " "[" id "]<" upper " and "
constexpr char open_bracket[] = "[";
constexpr char above[] = "]>";
constexpr char below[] = "]<";
constexpr char and_text[] = " and ";

// the alarm clause: " and (" rewritten alarm ")"
constexpr char alarm_open[] = " and (";
constexpr char alarm_close[] = ")";

// the rewrite of the alarm condition: "=" -> "==", then ">=" -> ">", then
// "<=" -> "<"
constexpr char equals[] = "=";
constexpr char double_equals[] = "==";
constexpr char at_least[] = ">=";
constexpr char greater[] = ">";
constexpr char at_most[] = "<=";
constexpr char less[] = "<";

// The characters of a piece, without the terminating zero.
template <std::size_t N>
constexpr std::size_t length(const char (&)[N]) {
    return N - 1;
}

// Whether `whole` is `first` followed by `second`.
template <std::size_t N, std::size_t A, std::size_t B>
constexpr bool joins(const char (&whole)[N], const char (&first)[A], const char (&second)[B]) {
    if (N - 1 != (A - 1) + (B - 1)) return false;
    for (std::size_t i = 0; i + 1 < A; ++i)
        if (whole[i] != first[i]) return false;
    for (std::size_t i = 0; i + 1 < B; ++i)
        if (whole[A - 1 + i] != second[i]) return false;
    return true;
}

// Two pieces one after the other, as one piece (`chars`), made by the
// compiler.
template <std::size_t A, std::size_t B>
struct Joined {
    char chars[A + B - 1];
};
template <std::size_t A, std::size_t B>
constexpr Joined<A, B> join(const char (&first)[A], const char (&second)[B]) {
    Joined<A, B> whole{};
    for (std::size_t i = 0; i + 1 < A; ++i) whole.chars[i] = first[i];
    for (std::size_t i = 0; i < B; ++i) whole.chars[A - 1 + i] = second[i];
    return whole;
}

}  // namespace piece
}  // namespace kestrin
