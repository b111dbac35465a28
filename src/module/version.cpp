/*
 * Formats both version texts into four-byte buffers, where snprintf truncates: major 3 and minor
 * 12 give "3.1".
 */
#include "module/version.hpp"

#include <cstdio>

namespace kestrin {

VersionTexts version_texts(int major, int minor, const char* runtime_version) {
    VersionTexts texts;
    std::snprintf(texts.build, sizeof texts.build, "%d.%d", major, minor);
    std::snprintf(texts.runtime, sizeof texts.runtime, "%s", runtime_version);
    return texts;
}

}  // namespace kestrin
