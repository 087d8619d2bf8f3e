#ifndef TAVIREL_TESTS_TRACKER_RANSAC_RIG_HPP
#define TAVIREL_TESTS_TRACKER_RANSAC_RIG_HPP

// Camera rigs with two frame sets and exact feature tracks for the track
// RANSAC tests and benchmarks: world points projected into every camera at
// the reference and at the current pose of the rig, with outliers made by
// moving current image points off their epipolar lines.

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tests/tracker/camera_cases.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/consensus/ransac_result.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/overlap_rect.hpp"

namespace test_support {

// 640×480, focal length 500 px, principal point at the centre, no distortion.
inline std::shared_ptr<const tracker::Camera> plainPinhole() {
    return tracker::buildCamera(
        cameraDefinition(tracker::kPinholeCameraModel, 500, 500, 320, 240, {}), 640, 480);
}

class RansacRig {
public:
    // Cameras with their IMU-to-camera transforms; the rig starts with the IMU
    // at the world origin for both frame sets.
    void addCamera(std::shared_ptr<const tracker::Camera> camera,
                   const Eigen::Matrix4d& imuToCamera) {
        tracker::FrameSetConfig::CameraEntry entry;
        entry.index = entries.size();
        camera->getImageSize(entry.width, entry.height);
        entry.imuToCamera = imuToCamera;
        entries.push_back(entry);
        cameras.push_back(std::move(camera));
        for (auto* store : {&referenceStore, &currentStore}) {
            store->push_back(tracker::Frame::create());
            store->back()->camera = cameras.back();
            store->back()->cameraEntry = &entries.back();
        }
        referenceFrames.clear();
        currentFrames.clear();
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            referenceFrames.push_back(referenceStore[i].get());
            currentFrames.push_back(currentStore[i].get());
        }
        if (cameras.size() == 2)
            pairs = {tracker::OverlapRect{0, 1, 0, 0, 0, 0}};
    }

    // IMU-to-world poses of the two frame sets.
    void setMotion(const Eigen::Matrix4d& referenceImuToWorld,
                   const Eigen::Matrix4d& currentImuToWorld) {
        imuToWorld = {referenceImuToWorld, currentImuToWorld};
        for (int side = 0; side < 2; ++side)
            hints[side] = cameraToWorld(0, side);
    }

    // Camera-to-world pose of camera `c` at the reference (side 0) or current
    // (side 1) frame set.
    Eigen::Matrix4d cameraToWorld(std::size_t c, int side) const {
        return imuToWorld[side] * entries[c].imuToCamera.inverse();
    }

    // Projects a world point; false when it misses the image.
    bool project(std::size_t c, int side, const Eigen::Vector3d& world,
                 tracker::Feature::Point& pixel) const {
        const Eigen::Vector4d x = cameraToWorld(c, side).inverse() * world.homogeneous();
        Eigen::Vector2d p;
        if (!(x.z() > 0.05) || !cameras[c]->rayToPixel(x.head<3>(), p))
            return false;
        int w = 0, h = 0;
        cameras[c]->getImageSize(w, h);
        if (p.x() < 0 || p.y() < 0 || p.x() > w - 1 || p.y() > h - 1)
            return false;
        pixel = {static_cast<float>(p.x()), static_cast<float>(p.y())};
        return true;
    }

    // A track of a world point in `first` (and `second`, −1 for none) at both
    // frame sets; false, nothing added, when a camera misses it.
    bool addTrack(const Eigen::Vector3d& world, int first, int second = -1) {
        tracker::Feature reference, current;
        reference.id = current.id = static_cast<std::int32_t>(referenceTracks.size()) + 1;
        for (int slot = 0; slot < 2; ++slot) {
            const int c = slot == 0 ? first : second;
            if (c < 0)
                continue;
            if (!project(c, 0, world, reference.point[slot]) ||
                !project(c, 1, world, current.point[slot]))
                return false;
            reference.cameraIndex[slot] = current.cameraIndex[slot] = c;
            reference.status[slot] = current.status[slot] = tracker::kStatusTracked;
        }
        referenceTracks.push_back(reference);
        currentTracks.push_back(current);
        referenceToCurrent.push_back(referenceToCurrent.size());
        outlier.push_back(false);
        points.push_back(world);
        return true;
    }

    // Moves the current first-camera pixel of a track `pixels` away from the
    // epipolar line of its reference pixel (pixels as normalised units times
    // the focal length), so that the rig's motion does not explain it. With an
    // engine the move is random (1 to 2 times `pixels`, up to 60° from the
    // line's normal, either side), so that outliers agree on no other motion
    // either. False when the moved pixel leaves the image.
    bool corrupt(std::size_t track, double pixels, std::mt19937* engine = nullptr) {
        tracker::Feature& current = currentTracks[track];
        const std::size_t c = static_cast<std::size_t>(current.cameraIndex[0]);
        const tracker::Camera& camera = *cameras[c];
        const Eigen::Matrix4d refToCur = cameraToWorld(c, 1).inverse() * cameraToWorld(c, 0);
        const Eigen::Matrix3d r = refToCur.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = refToCur.topRightCorner<3, 1>();
        Eigen::Vector2d a, b;
        const tracker::Feature::Point& rp = referenceTracks[track].point[0];
        const tracker::Feature::Point& cp = current.point[0];
        if (!camera.pixelToNormalized({rp.x, rp.y}, a) ||
            !camera.pixelToNormalized({cp.x, cp.y}, b))
            return false;
        // The line through the current point along the epipolar direction; with
        // no translation, any direction will do.
        Eigen::Vector3d line =
            (Eigen::Matrix3d() << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0).finished() *
            r * a.homogeneous();
        Eigen::Vector2d normal = line.head<2>();
        if (normal.norm() < 1e-12)
            normal = Eigen::Vector2d(0.6, 0.8);
        normal.normalize();
        if (engine) {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            const double angle = (unit(*engine) - 0.5) * 2.0 * M_PI / 3.0;
            normal = Eigen::Rotation2Dd(angle) * normal * (unit(*engine) < 0.5 ? -1.0 : 1.0);
            pixels *= 1.0 + unit(*engine);
        }
        // Either side of the line, whichever stays in the image.
        int w = 0, h = 0;
        camera.getImageSize(w, h);
        Eigen::Vector2d pixel;
        bool inside = false;
        for (double side : {1.0, -1.0}) {
            const Eigen::Vector2d moved = b + side * pixels / camera.getFocalLength() * normal;
            inside = camera.rayToPixel(moved.homogeneous(), pixel) && pixel.x() >= 0 &&
                     pixel.y() >= 0 && pixel.x() <= w - 1 && pixel.y() <= h - 1;
            if (inside)
                break;
        }
        if (!inside)
            return false;
        current.point[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        outlier[track] = true;
        return true;
    }

    // Replaces the current first-camera pixel of a track by a random pixel of
    // the image: a mismatch unrelated to any motion.
    void scramble(std::size_t track, std::mt19937& engine) {
        tracker::Feature& current = currentTracks[track];
        int w = 0, h = 0;
        cameras[static_cast<std::size_t>(current.cameraIndex[0])]->getImageSize(w, h);
        std::uniform_real_distribution<float> x(0.0f, w - 1.0f), y(0.0f, h - 1.0f);
        current.point[0] = {x(engine), y(engine)};
        outlier[track] = true;
    }

    std::deque<tracker::FrameSetConfig::CameraEntry> entries;  // stable addresses
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<std::unique_ptr<tracker::Frame>> referenceStore, currentStore;
    std::vector<tracker::Frame*> referenceFrames, currentFrames;
    std::vector<tracker::OverlapRect> pairs;
    std::array<Eigen::Matrix4d, 2> imuToWorld{Eigen::Matrix4d::Identity(),
                                              Eigen::Matrix4d::Identity()};
    tracker::PoseHints hints{Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};

    std::vector<tracker::Feature> referenceTracks, currentTracks;
    std::vector<std::uint64_t> referenceToCurrent;
    std::vector<bool> outlier;
    std::vector<Eigen::Vector3d> points;
};

inline Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d& rotation,
                                      const Eigen::Vector3d& translation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = rotation;
    t.topRightCorner<3, 1>() = translation;
    return t;
}

// IMU axes x forward, y left, z up; cameras look forward (x right, y down,
// z forward). Camera i sits `baseline`·i to the right of camera 0.
inline Eigen::Matrix4d forwardCamera(double rightOffset) {
    Eigen::Matrix3d r;
    r << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    return rigidTransform(r, -r * Eigen::Vector3d(0, -rightOffset, 0));
}

// A world point `depth` metres ahead of the rig's reference pose, at a random
// position in the view of camera 0.
inline Eigen::Vector3d pointAhead(std::mt19937& engine, double depth, double spread = 0.6) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    return Eigen::Vector3d(depth, spread * depth * unit(engine), 0.45 * depth * unit(engine));
}

}  // namespace test_support

#endif
