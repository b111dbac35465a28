// The counts of the fast paths, built only with KESTRIN_COUNT_FAST_PATHS
// (see host/fast_paths.hpp).
#include "host/fast_paths.hpp"

#ifdef KESTRIN_COUNT_FAST_PATHS

#include "host/compat.hpp"

namespace host {
namespace fast {

namespace {

// `count` stands last in Path, so its value is the number of paths before it, 9 here.
constexpr int path_count = static_cast<int>(Path::count);

// In the order of Path.
const char* const names[] = {"NUMBER_TEXT",  "ROUNDING",     "WINDOW_FIELDS", "QUIET_UNIT", "ALARM_REWRITE",
                             "POINT_READS",  "RANGE_CLAUSE", "LIST_ROOM",     "ANSWER_REST"};
// Checks the number of names only; their order must be kept by hand.
static_assert(sizeof names / sizeof names[0] == path_count, "one name for each fast path");

unsigned long taken[path_count];

}  // namespace

// `path` must not be Path::count, which would index one past the end.
void took(Path path) { ++taken[static_cast<int>(path)]; }

}  // namespace fast
}  // namespace host

// C linkage keeps the names unmangled, so ctypes can find them.
#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))

KESTRIN_EXPORT int kestrin_fast_path_count() { return host::fast::path_count; }

KESTRIN_EXPORT const char* kestrin_fast_path_name(int index) {
    return index >= 0 && index < host::fast::path_count ? host::fast::names[index] : nullptr;
}

// An index outside 0 to 8 gives 0, like a path never taken; only the name, then null, tells them
// apart.
KESTRIN_EXPORT unsigned long kestrin_fast_path_taken(int index) {
    return index >= 0 && index < host::fast::path_count ? host::fast::taken[index] : 0;
}

KESTRIN_EXPORT void kestrin_fast_path_reset() {
    for (unsigned long& count : host::fast::taken) count = 0;
}

#endif
