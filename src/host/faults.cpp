// Fault injection, built only with KESTRIN_FAULT_INJECTION.
//
// The test driver reaches these functions through ctypes:
//   kestrin_fault_count()            how many call sites there are
//   kestrin_fault_site(i, &file, &line, &reports, &kind, &reached)
//                                    where site i is, the traceback line a
//                                    failure there shows, what it shows
//                                    (a host::SiteKind) and how often it
//                                    was reached
//   kestrin_fault_arm(i, nth)        site i fails the nth time it is reached
//                                    from now on (i < 0 disarms)
//   kestrin_fault_fired()            whether the armed site has failed
//   kestrin_fault_reset_counts()     sets every `reached` back to zero
#include "host/site.hpp"

#ifdef KESTRIN_FAULT_INJECTION

#include <cstdlib>

extern "C" {
extern host::SiteRecord __start_kestrin_fault_sites[];
extern host::SiteRecord __stop_kestrin_fault_sites[];
}

namespace host {

namespace {
SiteRecord* armed = nullptr;
unsigned long armed_countdown = 0;
bool fired = false;

Py_ssize_t site_count() { return __stop_kestrin_fault_sites - __start_kestrin_fault_sites; }
}  // namespace

bool injected(At at) {
    ++at.site->reached;
    if (at.site != armed) return false;
    if (--armed_countdown != 0) return false;
    armed = nullptr;
    fired = true;
    PyErr_Format(PyExc_MemoryError, "injected fault at %s:%d", at.site->file, at.site->line);
    return true;
}

void arm_from_environment() {
    const char* wanted = std::getenv("KESTRIN_FAULT_ARM");
    if (wanted == nullptr || *wanted == '\0') return;
    char* end = nullptr;
    const long index = std::strtol(wanted, &end, 10);
    if (*end != '\0' || index < 0 || index >= site_count()) return;
    armed = &__start_kestrin_fault_sites[index];
    armed_countdown = 1;
    fired = false;
}

}  // namespace host

#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))

KESTRIN_EXPORT Py_ssize_t kestrin_fault_count() { return host::site_count(); }

KESTRIN_EXPORT int kestrin_fault_site(Py_ssize_t index, const char** file, int* line, int* reports,
                                      int* kind, unsigned long* reached) {
    if (index < 0 || index >= host::site_count()) return -1;
    const host::SiteRecord& site = __start_kestrin_fault_sites[index];
    *file = site.file;
    *line = site.line;
    *reports = site.reports;
    *kind = static_cast<int>(site.kind);
    *reached = site.reached;
    return 0;
}

KESTRIN_EXPORT void kestrin_fault_arm(Py_ssize_t index, unsigned long nth) {
    host::fired = false;
    if (index < 0 || index >= host::site_count() || nth == 0) {
        host::armed = nullptr;
        return;
    }
    host::armed = &__start_kestrin_fault_sites[index];
    host::armed_countdown = nth;
}

KESTRIN_EXPORT int kestrin_fault_fired() { return host::fired ? 1 : 0; }

KESTRIN_EXPORT void kestrin_fault_reset_counts() {
    for (host::SiteRecord* site = __start_kestrin_fault_sites; site != __stop_kestrin_fault_sites; ++site)
        site->reached = 0;
}

#endif
