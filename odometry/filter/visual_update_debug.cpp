/*
 * Projects the normalised image coordinates of one track's entries through their cameras. The four
 * pixel vectors are sized and zeroed together, then each entry is written at the place of its
 * trail frame, so that the predicted and measured pixels of a frame share an index.
 */
#include "odometry/filter/visual_update_debug.hpp"

#include <algorithm>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace odometry {

void fillDebugPixels(VisualUpdateDebugRecord& record, const std::vector<tracker::Frame*>& frames,
                     const std::vector<TrackFrameRef>& entries, const Eigen::VectorXd& predicted,
                     const Eigen::VectorXd& measured, std::int32_t firstCamera) {
    std::int32_t largest = -1;
    for (const TrackFrameRef& entry : entries)
        largest = std::max(largest, entry.frameIndex);
    // A largest frame index of 4 gives 10 numbers; without entries it stays -1 and the vectors
    // become empty.
    const Eigen::Index size = 2 * (static_cast<Eigen::Index>(largest) + 1);
    for (Eigen::VectorXd* pixels : {&record.predictedFirst, &record.measuredFirst,
                                    &record.predictedOther, &record.measuredOther})
        pixels->setZero(size);

    for (std::size_t u = 0; u < entries.size(); ++u) {
        const TrackFrameRef& entry = entries[u];
        const tracker::Frame* frame = util::at(frames, entry.cameraIndex);
        util::check(frame != nullptr && frame->camera != nullptr,
                    util::kCheckVisualUpdateDebugFrame);
        // A negative `firstCamera` matches no entry, so all go to the second pair.
        const bool first =
            firstCamera >= 0 && entry.cameraIndex == static_cast<std::uint64_t>(firstCamera);
        Eigen::VectorXd& predictedPixels = first ? record.predictedFirst : record.predictedOther;
        Eigen::VectorXd& measuredPixels = first ? record.measuredFirst : record.measuredOther;
        // Reading follows the list position, writing the frame index: entry 1 of frame 3 is read
        // at 2 and 3 and stored at 6 and 7.
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(u);
        const Eigen::Index at = 2 * static_cast<Eigen::Index>(entry.frameIndex);
        Eigen::Vector2d pixel;
        // An input vector may be shorter than the list: entries past its end keep their zeros.
        if (row + 1 < predicted.size() &&
            frame->camera->rayToPixel(Eigen::Vector3d(predicted(row), predicted(row + 1), 1),
                                      pixel))
            predictedPixels.segment<2>(at) = pixel;
        if (row + 1 < measured.size() &&
            frame->camera->rayToPixel(Eigen::Vector3d(measured(row), measured(row + 1), 1), pixel))
            measuredPixels.segment<2>(at) = pixel;
    }
}

}  // namespace odometry
