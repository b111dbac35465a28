// The line that the traceback entry of `main` shows for each failing
// operation. The numbers are fixed: callers read them in their logs.
#pragma once

namespace kestrin {
namespace line {

constexpr int create_result = 22;
constexpr int read_model_id = 23;
constexpr int read_version = 24;
constexpr int compare_version = 25;
constexpr int model_by_id = 26;
constexpr int model_by_version = 28;
constexpr int point_list = 30;
constexpr int loose_items = 31;
constexpr int window_records = 33;
constexpr int window_text = 34;
constexpr int window_key_error = 35;
constexpr int default_start = 36;
constexpr int default_end = 38;
constexpr int read_constraints = 41;
constexpr int constraints_key_error = 42;
constexpr int default_condition = 43;
constexpr int strict_items = 52;
constexpr int strict_points = 54;
constexpr int lower_text = 55;
constexpr int upper_text = 56;
constexpr int accept_point = 57;
constexpr int count_point = 58;
constexpr int range_clause = 59;
constexpr int range_clause_end = 60;
constexpr int cut_range = 62;
constexpr int alarm_clause = 66;
constexpr int alarm_rewrite = 67;
constexpr int alarm_line_feeds = 68;
constexpr int alarm_key_error = 69;
constexpr int ratio = 79;
constexpr int ratio_zero_division = 80;
constexpr int ratio_infinite = 81;
constexpr int render = 82;

// The two counting passes: the call and unpacking, the match against
// CleanError, the insertion in its handler, the insertion after success.
constexpr int first_count = 46;
constexpr int first_clean_error = 47;
constexpr int first_tolerated = 48;
constexpr int first_counted = 50;
constexpr int second_count = 73;
constexpr int second_clean_error = 74;
constexpr int second_tolerated = 75;
constexpr int second_counted = 77;

}  // namespace line
}  // namespace kestrin
