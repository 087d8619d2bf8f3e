/*
 * Reduces tracks to one map per camera from track id to unit ray, and compares two such maps to
 * tell whether the cameras' view stood still. Storing unit rays lets the comparison use a plain
 * dot product as the cosine of the angle between them.
 */
#include "tracker/bearing_view.hpp"

#include <cmath>

#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

void buildBearingView(const std::vector<Feature>& tracks, const std::vector<Frame*>& frames,
                      BearingView& view) {
    // A view that already has maps keeps its size, hence the separate bound on view.size() below.
    if (view.empty())
        view.resize(frames.size());
    for (BearingMap& map : view)
        map.clear();
    for (const Feature& track : tracks) {
        if (!Feature::isTracked(track.status[0]))
            continue;
        const std::int32_t camera = track.cameraIndex[0];
        if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size() ||
            static_cast<std::size_t>(camera) >= view.size())
            continue;
        const Frame* frame = frames[camera];
        if (frame == nullptr || !frame->camera)
            continue;
        Eigen::Vector3d ray;
        if (!frame->camera->pixelToRay(Eigen::Vector2d(track.point[0].x, track.point[0].y), ray))
            continue;
        view[camera][track.id] = ray.normalized().cast<float>();
    }
}

bool sameBearingView(const BearingView& reference, const BearingView& current,
                     const odometry::ParametersTracker& parameters) {
    if (reference.empty() || current.empty())
        return false;
    // The loop indexes reference by current's cameras.
    util::check(reference.size() >= current.size(), util::kCheckControlViewCameras);
    const float cosine =
        std::cos(static_cast<float>(parameters.visualStationarityAngleDegrees * M_PI / 180.0));
    int common = 0;
    int unchanged = 0;
    for (std::size_t j = 0; j < current.size(); ++j) {
        for (const auto& [id, ray] : current[j]) {
            const auto it = reference[j].find(id);
            if (it == reference[j].end())
                continue;
            // Counted per camera, so a track seen by two cameras can count twice.
            ++common;
            if (it->second.dot(ray) >= cosine)
                ++unchanged;
        }
    }
    // Avoids 0 / 0 below when the required common share is zero.
    if (common == 0)
        return false;
    // With maxTracks 150 and a share of 0.5, 75 common tracks suffice and 74 do not.
    if (static_cast<float>(parameters.maxTracks) * parameters.visualStationarityCommonShare >
        static_cast<float>(common))
        return false;
    return parameters.visualStationarityUnchangedShare <=
           static_cast<float>(unchanged) / static_cast<float>(common);
}

}  // namespace tracker
