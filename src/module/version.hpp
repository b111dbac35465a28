// The check of the host's version against the one the module was built for.
// Plain C++: the texts are compared here; the glue in init.cpp warns.
#pragma once

namespace kestrin {

// The build version is the one of the headers we compile against, unless a
// test build declares another.
#ifndef KESTRIN_BUILD_MAJOR
#define KESTRIN_BUILD_MAJOR PY_MAJOR_VERSION
#endif
#ifndef KESTRIN_BUILD_MINOR
#define KESTRIN_BUILD_MINOR PY_MINOR_VERSION
#endif

struct VersionTexts {
    char build[4];    // "%d.%d" of the build version, at most three characters
    char runtime[4];  // the first three characters of the host's version text
};

VersionTexts version_texts(int major, int minor, const char* runtime_version);

// Only the major digit and the first digit of the minor number are compared.
inline bool versions_match(const VersionTexts& texts) {
    return texts.build[0] == texts.runtime[0] && texts.build[2] == texts.runtime[2];
}

}  // namespace kestrin
