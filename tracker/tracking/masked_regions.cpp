/*
 * Turns the configured mask fractions into pixel rectangles per camera and marks the track
 * observations that fall inside them. Rectangles are recomputed on each call until no frame is
 * missing and are then cached in the caller's state, so later changes of parameters or image size
 * have no effect on that state. Masking only writes statuses; the track list keeps its length and
 * order.
 */
#include "tracker/tracking/masked_regions.hpp"

#include <algorithm>
#include <string>

namespace tracker {

namespace {

// Keeps empty pieces: "1,,2" gives three parts and an empty text gives one. A trailing comma
// therefore reaches std::stod as an empty string, which throws std::invalid_argument.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

// Groups of four fractions as rectangles of one frame, clipped to its image.
void appendRectangles(const std::vector<double>& values, const Frame& frame, int cameraIndex,
                      std::vector<MaskRect>& out) {
    const int w = frame.getCameraWidth(), h = frame.getCameraHeight();
    // Values left over after the last full group of four are ignored, so six values give one
    // rectangle.
    for (std::size_t k = 0; k + 4 <= values.size(); k += 4) {
        MaskRect r;
        // Bounds are whole pixels and inclusive. At width 640, fractions 0.25 and 0.5 give 160 to
        // 320, and a right edge of 1.0 gives 640, clipped to 639.
        r.left = std::max(0, static_cast<int>(w * values[k]));
        r.top = std::max(0, static_cast<int>(h * values[k + 1]));
        r.right = std::min(w - 1, static_cast<int>(w * values[k + 2]));
        r.bottom = std::min(h - 1, static_cast<int>(h * values[k + 3]));
        r.cameraIndex = cameraIndex;
        if (r.left <= r.right && r.top <= r.bottom)
            out.push_back(r);
    }
}

}  // namespace

std::vector<MaskRect> computeMaskedRegions(const std::vector<Frame*>& frames,
                                           const odometry::Parameters& parameters) {
    std::vector<MaskRect> out;
    const std::string& text = parameters.tracker.maskRectangles;
    if (!text.empty()) {
        const std::vector<std::string> parts = split(text, '_');
        // A single part applies to every camera. With several, part p belongs to the frame at
        // index p, and cameras beyond the last part get no rectangle.
        const bool forEveryFrame = parts.size() == 1;
        std::vector<double> values;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            values.clear();
            for (const std::string& piece : split(parts[p], ','))
                values.push_back(std::stod(piece));
            for (std::size_t i = 0; i < frames.size(); ++i) {
                if ((forEveryFrame || i == p) && frames[i])
                    appendRectangles(values, *frames[i], static_cast<int>(i), out);
            }
        }
        return out;
    }
    const std::vector<double>& values = parameters.tracker.maskRectangleValues;
    if (values.size() >= 2) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i])
                appendRectangles(values, *frames[i], static_cast<int>(i), out);
    }
    return out;
}

void applyMaskedRegions(const std::vector<Frame*>& frames, std::vector<Feature>& tracks,
                        MaskState& state, const odometry::Parameters& parameters) {
    if (!state.computed) {
        // Replaces the earlier list, so repeated computation while a camera is missing does not
        // duplicate rectangles.
        state.rectangles = computeMaskedRegions(frames, parameters);
        // A camera missing now gets its rectangles once it is present.
        state.computed =
            std::none_of(frames.begin(), frames.end(), [](const Frame* f) { return f == nullptr; });
    }
    const bool keepOneCamera = parameters.tracker.keepOneCameraTracks;
    for (const MaskRect& r : state.rectangles) {
        for (Feature& track : tracks) {
            for (int slot = 0; slot < 2; ++slot) {
                // An unused second slot has camera index -1, which matches no rectangle.
                if (track.cameraIndex[slot] != r.cameraIndex)
                    continue;
                // Truncated to whole pixels to match the inclusive bounds: with a right edge of
                // 320, x = 320.9 is still inside.
                const int x = static_cast<int>(track.point[slot].x);
                const int y = static_cast<int>(track.point[slot].y);
                if (x < r.left || x > r.right || y < r.top || y > r.bottom)
                    continue;
                if (slot == 1 && keepOneCamera) {
                    track.status[1] = kStatusMasked;
                } else {
                    track.status[0] = kStatusMasked;
                    track.status[1] = kStatusMasked;
                }
                // One hit settles the track for this rectangle. Later rectangles are still tried,
                // so a track that lost only its second observation can yet lose the first.
                break;
            }
        }
    }
}

}  // namespace tracker
