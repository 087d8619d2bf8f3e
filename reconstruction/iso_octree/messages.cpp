#include "reconstruction/iso_octree/messages.hpp"

#include <cstdarg>
#include <cstdio>

namespace isoOctree {

void report(const char* format, ...) {
    // Formatted first and written with one call so that lines from
    // concurrent extractions do not interleave.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fputs(buffer, stderr);
}

}  // namespace isoOctree
