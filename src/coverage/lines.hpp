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

// The lines of a counting pass: the call and unpacking, the match against
// CleanError, the insertion in its handler, the insertion after success.
struct CountingLines {
    int count;
    int clean_error;
    int tolerated;
    int counted;
};
constexpr CountingLines first_pass = {46, 47, 48, 50};
constexpr CountingLines second_pass = {73, 74, 75, 77};

// Initialisation.
constexpr int init_setup = 1;
constexpr int init_json = 11;
constexpr int init_datetime = 12;
constexpr int init_exceptions = 13;
constexpr int init_clean = 14;
constexpr int init_get_data = 15;
constexpr int init_registry = 16;
constexpr int init_config = 17;
constexpr int init_main = 20;

}  // namespace line
}  // namespace kestrin
