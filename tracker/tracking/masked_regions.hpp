#ifndef TAVIREL_TRACKER_MASKED_REGIONS_HPP
#define TAVIREL_TRACKER_MASKED_REGIONS_HPP

// The masked-region filter shared by the trackers: configured image
// rectangles (fractions of the image size, per camera or for every camera) in
// which observations are marked with status 9. Each user owns a MaskState; the
// rectangles are computed from the frame sizes of its first use and kept.

#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/mask_rect.hpp"

namespace tracker {

struct MaskState {
    bool computed = false;
    std::vector<MaskRect> rectangles;
};

// The rectangles of the mask parameters for these tracker frames (null
// entries: no rectangle for that camera). The text form "x0,y0,x1,y1,..."
// with one part per camera separated by "_" wins over the list form, which
// applies to every camera. Rectangles are clipped to their image; empty ones
// are left out. Malformed numbers fail with the conversion's error.
std::vector<MaskRect> computeMaskedRegions(const std::vector<Frame*>& frames,
                                           const odometry::Parameters& parameters);

// Computes the rectangles on first use, then marks masked observations: both
// statuses 9, or, for a masked second observation while tracks of one camera
// are kept, that observation's alone.
void applyMaskedRegions(const std::vector<Frame*>& frames, std::vector<Feature>& tracks,
                        MaskState& state, const odometry::Parameters& parameters);

}  // namespace tracker

#endif
