// The switches of the fast paths.
//
// A fast path reads or makes exact built-in objects directly where the
// general path would ask the host, and gives the same outcome; each falls
// back to the general path wherever anything but the host's own code could
// run or see the difference, and states that guard at its top. A build
// with KESTRIN_GENERAL_<NAME> defined takes the general path instead: so
// benchmarks/fastpaths.py counts what each one saves, and
// tests/test_fast_paths.py checks them against the general path. Each
// switch holds for one fast path alone: a fast path never asks another's
// switch, so switching one off leaves the others as they are.
//
// Where a fast path has done its work it says so with took(). A counting
// build (KESTRIN_COUNT_FAST_PATHS defined) counts those, which
// benchmarks/fastpaths.py reads through ctypes to show that each fast path
// runs on the scenario it is measured on:
//   kestrin_fast_path_count()      how many fast paths there are
//   kestrin_fast_path_name(i)      the <NAME> of the switch of fast path i
//   kestrin_fast_path_taken(i)     how often it was taken
//   kestrin_fast_path_reset()      sets every count back to zero
// In any other build took() is nothing.
#pragma once

namespace host {
namespace fast {

// str() of an exact int or float laid out here (host/number_text.cpp).
#ifdef KESTRIN_GENERAL_NUMBER_TEXT
constexpr bool number_text = false;
#else
constexpr bool number_text = true;
#endif

// round(x, 2) of an exact float computed here (host/rounding.cpp).
#ifdef KESTRIN_GENERAL_ROUNDING
constexpr bool rounding = false;
#else
constexpr bool rounding = true;
#endif

// The pieces and fields of an exact window text read in place
// (coverage/windows.cpp).
#ifdef KESTRIN_GENERAL_WINDOW_FIELDS
constexpr bool window_fields = false;
#else
constexpr bool window_fields = true;
#endif

// The default loose condition chosen without raising the KeyError nothing
// could see (coverage/conditions.cpp).
#ifdef KESTRIN_GENERAL_QUIET_UNIT
constexpr bool quiet_unit = false;
#else
constexpr bool quiet_unit = true;
#endif

// The three replacements of an exact alarm text in one pass, written
// straight into the strict condition, when the range part is an exact text
// (coverage/conditions.cpp).
#ifdef KESTRIN_GENERAL_ALARM_REWRITE
constexpr bool alarm_rewrite = false;
#else
constexpr bool alarm_rewrite = true;
#endif

// A point record of text keys read once where the general path reads it
// twice with nothing in between (coverage/conditions.cpp).
#ifdef KESTRIN_GENERAL_POINT_READS
constexpr bool point_reads = false;
#else
constexpr bool point_reads = true;
#endif

// A range clause of exact texts written straight into the condition's
// characters (coverage/conditions.cpp).
#ifdef KESTRIN_GENERAL_RANGE_CLAUSE
constexpr bool range_clause = false;
#else
constexpr bool range_clause = true;
#endif

// Lists of our own made with room for the items they will hold, which are
// put into place without the host's append growing them (host/ops.hpp,
// coverage/request.cpp, coverage/windows.cpp).
#ifdef KESTRIN_GENERAL_LIST_ROOM
constexpr bool list_room = false;
#else
constexpr bool list_room = true;
#endif

// A counting answer that is an exact tuple kept whole for the items after
// the count, instead of a new tuple of them (coverage/counting.cpp).
#ifdef KESTRIN_GENERAL_ANSWER_REST
constexpr bool answer_rest = false;
#else
constexpr bool answer_rest = true;
#endif

// The fast paths, in the order of the counts (host/fast_paths.cpp names
// them).
enum class Path : int {
    number_text,
    rounding,
    window_fields,
    quiet_unit,
    alarm_rewrite,
    point_reads,
    range_clause,
    list_room,
    answer_rest,
    count
};

#ifdef KESTRIN_COUNT_FAST_PATHS
void took(Path path);
#else
inline void took(Path) {}
#endif

}  // namespace fast
}  // namespace host
