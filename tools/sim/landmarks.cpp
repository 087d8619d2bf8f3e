/*
 * Places random points on the faces of a scene and works out which of them a camera sees in one
 * frame. Sampling picks a face in proportion to its area, then a point on it, and rejects points
 * covered by a solid. Observation projects each landmark, with one pose for a global shutter or
 * the pose at the landmark's own image line for a rolling one, and then casts a ray to test for
 * occlusion.
 */
#include "tools/sim/landmarks.hpp"

#include <algorithm>
#include <cmath>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

std::vector<Landmark> sampleLandmarks(const Scene& scene, int count, std::uint64_t seed,
                                      int firstId) {
    if (count < 0)
        util::throwError("landmark count %d is negative", count);
    const std::vector<SceneFace>& faces = scene.faces();
    std::vector<double> cumulative;
    double total = 0.0;
    // Running sums of the face areas turn one uniform draw into an area-weighted choice. Areas 2,
    // 3 and 5 give 2, 5, 10; a pick of 4.2 lands on the second face. A face of zero area is never
    // chosen, because upper_bound needs a sum strictly above the pick.
    for (const SceneFace& f : faces) {
        total += f.uLength * f.vLength;
        cumulative.push_back(total);
    }
    Random random(deriveSeed(seed, 31));
    std::vector<Landmark> landmarks;
    landmarks.reserve(static_cast<std::size_t>(count));
    // Rejection of points hidden inside solids; a bounded number of tries keeps
    // a degenerate scene from looping forever.
    long tries = 0;
    // For 50 landmarks this allows 51000 tries.
    const long maxTries = 1000L * (count + 1);
    while (static_cast<int>(landmarks.size()) < count && tries++ < maxTries) {
        const double pick = random.uniform(0.0, total);
        const int face = static_cast<int>(
            std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
        // Reached when the pick rounds up to the total or the scene has no faces; the try still
        // counts towards the limit.
        if (face >= static_cast<int>(faces.size()))
            continue;
        const SceneFace& f = faces[face];
        const Eigen::Vector3d p = f.origin + random.uniform(0.0, f.uLength) * f.uAxis +
                                  random.uniform(0.0, f.vLength) * f.vAxis;
        // Probe just off the surface on its visible side.
        if (scene.isInsideSolid(p + 1e-6 * f.normal))
            continue;
        // The id comes from the number accepted so far, so rejected points leave no gaps.
        landmarks.push_back({firstId + static_cast<int>(landmarks.size()), p, face});
    }
    // Callers get the full count or an error, never a shorter list.
    if (static_cast<int>(landmarks.size()) < count)
        util::throwError("could not place %d landmarks in the scene", count);
    return landmarks;
}

std::vector<LandmarkObservation> observeLandmarks(const Scene& scene,
                                                  const std::vector<Landmark>& landmarks,
                                                  const CameraConfig& camera,
                                                  const Trajectory& trajectory, double captureTime,
                                                  double border) {
    std::vector<LandmarkObservation> observations;
    const bool globalShutter = camera.readoutTime == 0.0;
    // The pose at the capture time is exact for a global shutter; with a rolling shutter it serves
    // only the coarse test below.
    const Eigen::Isometry3d fixedPose = worldFromCamera(trajectory, camera, captureTime);
    const Eigen::Isometry3d fixedInverse = fixedPose.inverse();
    for (const Landmark& landmark : landmarks) {
        LandmarkObservation o;
        o.id = landmark.id;
        Eigen::Isometry3d pose = fixedPose;
        if (globalShutter) {
            const Eigen::Vector3d inCamera = fixedInverse * landmark.position;
            if (!camera.model.project(inCamera, o.pixel) || !camera.model.isInside(o.pixel, border))
                continue;
            o.depth = inCamera.z();
            o.lineTime = captureTime;
        } else {
            // Points far outside the image at the capture time cannot reach it
            // within the readout; skip them before the line-time solve.
            Eigen::Vector2d guess;
            // A quarter of the longer side: 160 pixels for a 640 x 480 image.
            const double margin = 0.25 * std::max(camera.model.width, camera.model.height);
            if (!camera.model.project(fixedInverse * landmark.position, guess) ||
                guess.x() < -margin || guess.y() < -margin ||
                guess.x() > camera.model.width + margin ||
                guess.y() > camera.model.height + margin) {
                continue;
            }
            if (!projectWorldPoint(trajectory, camera, captureTime, landmark.position, o.pixel,
                                   &o.depth, border)) {
                continue;
            }
            // The occlusion ray must start where the camera was when this line was exposed, so the
            // pose is replaced to match the solved pixel.
            o.lineTime = lineTime(camera, o.pixel, captureTime);
            pose = worldFromCamera(trajectory, camera, o.lineTime);
        }
        // Visible when the first surface along the line of sight is the landmark's.
        const Eigen::Vector3d centre = pose.translation();
        const Eigen::Vector3d toPoint = landmark.position - centre;
        // The ray direction is divided by this length, so the hit distance and this one can be
        // compared directly.
        const double distance = toPoint.norm();
        SurfaceHit hit;
        if (!scene.intersect(centre, toPoint / distance, hit))
            continue;
        // The ray normally ends on the landmark's own face, where rounding may put the hit
        // slightly short. The tolerance, 5e-6 at a distance of 4, keeps such landmarks from hiding
        // themselves.
        if (hit.distance < distance - 1e-6 * (1.0 + distance))
            continue;
        observations.push_back(o);
    }
    return observations;
}

}  // namespace sim
