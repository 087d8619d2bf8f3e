#ifndef TAVIREL_TESTS_ODOMETRY_FILTER_EXTERNAL_UPDATE_FIXTURES_HPP
#define TAVIREL_TESTS_ODOMETRY_FILTER_EXTERNAL_UPDATE_FIXTURES_HPP

// The scripted scene of the visual-update tests, prepared for the SLAM-result
// and VPS updates: a trail of frames at their true poses, pose covariances
// loose enough for outside measurements to move them, and the true camera
// matrices of the trail frames. After `SlamScene(n)`, trail frame f >= 1 is
// scene frame n - f at filter pose f - 1, and trail frame 0 (the newest, not
// yet observed) stands at the current pose, which is that of scene frame
// n - 1.

#include <functional>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug_api.hpp"
#include "slam/slam.hpp"
#include "tests/odometry_filter/visual_update_fixtures.hpp"
#include "util/pose_math.hpp"

namespace external_update_test {

class SlamScene : public visual_update_test::Scene {
public:
    explicit SlamScene(int frames = 6,
                       const std::function<void(odometry::Parameters&)>& configure = {})
        : Scene(false, configure) {
        addGrid(32);
        fill(frames);
        loosenPoses(0.3, 0.01);
    }

    // Every pose block (current and trail) gets these standard deviations,
    // without correlations.
    void loosenPoses(double positionStd, double quaternionStd) {
        Eigen::MatrixXd p = ekf->getCovariance();
        const odometry::EkfStateLayout& l = ekf->getStateLayout();
        const double s = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        for (int pose = -1; pose < ekf->getCamPoseCount(); ++pose) {
            for (const auto& [offset, size, deviation] :
                 {std::tuple<int, int, double>{l.camPositionIndex(pose), 3, positionStd},
                  std::tuple<int, int, double>{l.camOrientationIndex(pose), 4, quaternionStd}}) {
                p.middleRows(offset, size).setZero();
                p.middleCols(offset, size).setZero();
                p.block(offset, offset, size, size) =
                    deviation * deviation * s * Eigen::MatrixXd::Identity(size, size);
            }
        }
        ekf->setCovariance(p);
    }

    // The true position of trail frame f's filter pose.
    Eigen::Vector3d truePosition(int trailFrame) const {
        return position(frame - std::max(trailFrame, 1));
    }

    const Eigen::Matrix4d& imuToCamera() const { return rig->frames()[0]->getImuToCamera(); }

    // World-to-camera matrix of the first camera at trail frame f.
    Eigen::Matrix4d trueCamera(int trailFrame) const {
        return util::inversePoseToMatrixTimes(truePosition(trailFrame), Eigen::Vector4d(1, 0, 0, 0),
                                              imuToCamera());
    }

    // A SLAM result with the given trail frames as key frames (in that order)
    // at their true poses, and the first `pointCount` scene points with their
    // true projections as observations; every key frame is matched.
    slam::Slam::Result trueResult(const std::vector<int>& trailFrames, int pointCount) {
        slam::Slam::Result result;
        result.localized = true;
        matched.clear();
        for (const int f : trailFrames) {
            slam::SlamKeyFramePose keyFrame;
            keyFrame.frameNumber = trail->getFrameNumber(f);
            keyFrame.pose = trueCamera(f);
            matched.push_back({f, result.keyFrames.size(), keyFrame.frameNumber});
            result.keyFrames.push_back(keyFrame);
        }
        for (int i = 0; i < pointCount; ++i) {
            slam::SlamMapPoint point;
            point.id = i;
            point.position = points[static_cast<std::size_t>(i)];
            for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
                slam::SlamKeyFramePose& keyFrame = result.keyFrames[k];
                const Eigen::Vector4d v = keyFrame.pose * point.position.homogeneous();
                if (v.z() <= 0)
                    continue;
                point.observations.push_back({k, keyFrame.observations.size()});
                keyFrame.observations.push_back({static_cast<std::uint64_t>(i),
                                                 static_cast<float>(v.x() / v.z()),
                                                 static_cast<float>(v.y() / v.z())});
            }
            result.mapPoints.push_back(point);
        }
        return result;
    }

    void applySlam(const slam::Slam::Result& result) {
        update->updateWithSlamResult(*ekf, *trail, rig->frames(), result, matched);
    }

    // Largest position error over trail frames.
    double positionError(const std::vector<int>& trailFrames) const {
        double largest = 0;
        for (const int f : trailFrames) {
            largest = std::max(largest, (ekf->getCamPosePosition(f - 1) - truePosition(f)).norm());
        }
        return largest;
    }

    std::vector<odometry::SlamMatchedFrame> matched;
};

// Records the SLAM pose hooks.
class PoseRecorder : public odometry::DebugAPI {
public:
    void beginSlamPoses() override { ++begun; }
    void reportSlamPose(const Eigen::Matrix4f& cameraToWorld) override {
        poses.push_back(cameraToWorld);
    }
    int begun = 0;
    std::vector<Eigen::Matrix4f> poses;
};

}  // namespace external_update_test

#endif
