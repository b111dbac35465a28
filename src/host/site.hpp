// Call sites of fallible host operations.
//
// Every operation of ours that can fail takes an `At` first, written `HERE`
// at the call site. In a release build `At` is empty and costs nothing. In
// the fault-injection build (KESTRIN_FAULT_INJECTION) each `HERE` is a
// record of its own, placed in one linker section so that the test driver
// can list every call site, including those it never reached, and arm one
// of them to fail with a synthetic exception. HERE is written only in plain
// functions of the .cpp files, never inside a template or an inline
// function of a header: there its record would not land in the section.
#pragma once

#include "host/compat.hpp"

namespace host {

#ifdef KESTRIN_FAULT_INJECTION

// Aligned to its own size, so that the records lie in the section at a
// fixed stride whatever alignment the compiler picks for each of them.
struct alignas(32) SiteRecord {
    const char* file;
    int line;
    unsigned long reached;
};
static_assert(sizeof(SiteRecord) == 32, "site records lie at a stride of 32 bytes");

struct At {
    SiteRecord* site;
};

#define KESTRIN_SITE_SECTION "kestrin_fault_sites"
#define HERE                                                                      \
    (::host::At{[]() {                                                            \
        static ::host::SiteRecord record                                          \
            __attribute__((section(KESTRIN_SITE_SECTION), used)) = {__FILE__, __LINE__, 0}; \
        return &record;                                                           \
    }()})

// Counts the visit; when this site is the armed one, sets the synthetic
// exception and answers true.
bool injected(At at);

// Reads KESTRIN_FAULT_ARM (the index of a site) from the environment, for
// faults at import time.
void arm_from_environment();

#else

struct At {};
#define HERE (::host::At{})

constexpr bool injected(At) { return false; }
inline void arm_from_environment() {}

#endif

}  // namespace host
