// The line that the traceback entry "init kestrin" shows for each step of
// the initialisation. The numbers are fixed: callers read them in their
// logs.
#pragma once

namespace kestrin {
namespace line {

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
