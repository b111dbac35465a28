// Call sites of fallible host operations.
//
// Every operation of ours that can fail takes an `At` first, written
// `HERE(line)` at the call site: `line` is the line the traceback entry of
// our function shows when the operation fails there. A failure is reported
// with `line_of(at)`, so the line a site reports is written once, at the
// site.
//
// In a release build `At` is that line and nothing else. In the
// fault-injection build (KESTRIN_FAULT_INJECTION) each `HERE` is a record of
// its own, placed in one linker section, which holds the line too: the test
// driver lists every call site with the line a failure there reports
// (including those it never reached) and arms one of them to fail with a
// synthetic exception. HERE is written only in plain functions of the .cpp
// files, never inside a template or an inline function of a header: there
// its record would not land in the section. A helper that serves several
// lines takes the `At` of its caller.
//
// Two kinds of site report something else than their failure at their
// line, and say so: `HERE_ENTRY`, where the traceback entry itself is
// built (a failure there leaves the exception without that entry), and
// `HERE_NAME_ERROR(line)`, where a failure is replaced by a NameError for
// the name being read.
#pragma once

#include "host/compat.hpp"

namespace host {

// What a failure at a site shows.
enum class SiteKind : int {
    fault = 0,       // the failure itself, with an entry at the site's line
    entry = 1,       // the failure is absorbed: the entry being built is left out
    name_error = 2,  // a NameError for the name read there, with an entry at the line
};

#ifdef KESTRIN_FAULT_INJECTION

// Aligned to its own size, so that the records lie in the section at a
// fixed stride whatever alignment the compiler picks for each of them.
struct alignas(32) SiteRecord {
    const char* file;
    int line;     // where the HERE is written
    int reports;  // the traceback line a failure here shows
    SiteKind kind;
    unsigned long reached;
};
static_assert(sizeof(SiteRecord) == 32, "site records lie at a stride of 32 bytes");

struct At {
    SiteRecord* site;
};

inline int line_of(At at) { return at.site->reports; }

#define KESTRIN_SITE_SECTION "kestrin_fault_sites"
#define KESTRIN_SITE(reported, what)                                                        \
    (::host::At{[]() {                                                                      \
        static ::host::SiteRecord record __attribute__((section(KESTRIN_SITE_SECTION), used)) = \
            {__FILE__, __LINE__, (reported), (what), 0};                                     \
        return &record;                                                                     \
    }()})

// Counts the visit; when this site is the armed one, sets the synthetic
// exception and answers true.
bool injected(At at);

// Reads KESTRIN_FAULT_ARM (the index of a site) from the environment, for
// faults at import time.
void arm_from_environment();

#else

struct At {
    int line;
};

constexpr int line_of(At at) { return at.line; }

#define KESTRIN_SITE(reported, what) (::host::At{(reported)})

constexpr bool injected(At) { return false; }
inline void arm_from_environment() {}

#endif

#define HERE(line) KESTRIN_SITE(line, ::host::SiteKind::fault)
#define HERE_ENTRY KESTRIN_SITE(0, ::host::SiteKind::entry)
#define HERE_NAME_ERROR(line) KESTRIN_SITE(line, ::host::SiteKind::name_error)

}  // namespace host
