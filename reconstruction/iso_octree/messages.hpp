#ifndef TAVIREL_RECONSTRUCTION_ISO_OCTREE_MESSAGES_HPP
#define TAVIREL_RECONSTRUCTION_ISO_OCTREE_MESSAGES_HPP

// The extraction reports its problems as "IsoOctree ERROR: " and
// "IsoOctree WARNING: " lines on standard error and always completes; this is
// the one place that writes them.

namespace isoOctree {

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace isoOctree

#endif
