// SLAM results and VPS samples built from the simulator's truth correct the
// filter running over a simulated sequence (simulated_odometry.hpp, mono, so
// that position and heading drift): from a chosen time on, once a second, a
// SLAM result (key frames at their true poses among the trail frames, true
// map points with their noisy observations) or a VPS sample (noisy rays to
// true points) goes through the visual update. Printed: the position and
// heading error just before and just after the first correction, and at the
// end of the run, against the same run without corrections.

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "odometry/filter/slam_result_update.hpp"
#include "tests/odometry_filter/simulated_odometry.hpp"
#include "tests/support/temp_dir.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/pose_math.hpp"

namespace {

using sim_odometry::Run;
using sim_odometry::RunConfig;

struct Correction {
    std::string name;
    // A SLAM-result mode, or 0 for VPS samples.
    int mode = 0;
    // It measures where the device is, not only how it moved.
    bool absolute = true;
    std::function<void(odometry::Parameters&)> configure;
};

struct Errors {
    double position = 0;
    double heading = 0;  // degrees, about the vertical
};

struct Outcome {
    Errors before, after;
    double finalError = 0;
    double ate = 0;
    int corrections = 0;
    int vpsApplied = 0;
};

double headingDegrees(const Eigen::Vector4d& q) {
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
    return std::atan2(r(0, 1), r(0, 0)) * 180 / M_PI;
}

// Builds and applies the corrections of one run from the simulator's truth.
class TruthCorrections {
public:
    TruthCorrections(const Correction& correction, double start, std::uint64_t seed)
        : correction(correction), nextTime(start), random(seed) {}

    void operator()(Run& run, const sim::FrameTruth& truth) {
        odometry::CameraTrail& trail = run.cameraTrail();
        // The newest trail frame holds this frame's observations and stands at
        // the current pose.
        imuTruth[trail.getFrameNumber(0)] = truth.imu;
        if (truth.captureTime < nextTime)
            return;
        nextTime += 1.0;
        const Errors before = errors(run, truth);
        if (correction.mode == 0) {
            const odometry::VpsSample sample = vpsSample(run, truth);
            if (run.visualUpdate().updateVps(run.filter(), trail, run.frames(), sample, nullptr) ==
                odometry::kVpsApplied)
                ++outcome.vpsApplied;
        } else {
            std::vector<odometry::SlamMatchedFrame> matched;
            const slam::Slam::Result result = slamResult(run, matched);
            run.visualUpdate().updateWithSlamResult(run.filter(), trail, run.frames(), result,
                                                    matched);
        }
        if (outcome.corrections++ == 0) {
            outcome.before = before;
            outcome.after = errors(run, truth);
        }
    }

    Outcome outcome;

private:
    Errors errors(Run& run, const sim::FrameTruth& truth) const {
        const sim_odometry::AlignedTruth& aligned = run.alignedTruth();
        Errors e;
        e.position = (run.filter().getPosition() - aligned.position(truth.imu)).norm();
        double d = headingDegrees(run.filter().getOrientation()) -
                   headingDegrees(aligned.orientation(truth.imu));
        d = std::remainder(d, 360.0);
        e.heading = std::abs(d);
        return e;
    }

    Eigen::Matrix4d trueCamera(Run& run, const sim::TrajectorySample& imu) const {
        const sim_odometry::AlignedTruth& aligned = run.alignedTruth();
        return util::inversePoseToMatrixTimes(aligned.position(imu), aligned.orientation(imu),
                                              run.frames()[0]->getImuToCamera());
    }

    // Normalised coordinates of a world point in a camera, when it lies in
    // front and inside the image.
    static bool project(const tracker::Frame& frame, const Eigen::Matrix4d& camera,
                        const Eigen::Vector3d& point, Eigen::Vector2d& normalised) {
        const Eigen::Vector3d ray = (camera * point.homogeneous()).head<3>();
        Eigen::Vector2d pixel;
        if (ray.z() <= 0.1 || !frame.camera->rayToPixel(ray, pixel))
            return false;
        if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= frame.getWidth() ||
            pixel.y() >= frame.getHeight())
            return false;
        normalised = ray.head<2>() / ray.z();
        return true;
    }

    Eigen::Vector2d pixelNoise(const tracker::Frame& frame) {
        std::normal_distribution<double> normal(0.0, 0.5 / frame.camera->getFocalLength());
        return Eigen::Vector2d(normal(random), normal(random));
    }

    // Key frames: every other trail frame from the previous one on, newest
    // first; map points: landmarks seen by the newest key frame, with their
    // track ids and noisy observations in every key frame that sees them.
    slam::Slam::Result slamResult(Run& run, std::vector<odometry::SlamMatchedFrame>& matched) {
        odometry::CameraTrail& trail = run.cameraTrail();
        const tracker::Frame& frame = *run.frames()[0];
        slam::Slam::Result result;
        result.localized = true;
        result.vioLinkRefined = true;
        for (int f = 1; f < trail.getFrameCount(); f += 2) {
            const auto it = imuTruth.find(trail.getFrameNumber(f));
            if (it == imuTruth.end())
                continue;
            slam::SlamKeyFramePose keyFrame;
            keyFrame.frameNumber = it->first;
            keyFrame.pose = trueCamera(run, it->second);
            matched.push_back({f, result.keyFrames.size(), keyFrame.frameNumber});
            result.keyFrames.push_back(keyFrame);
        }
        if (result.keyFrames.empty())
            return result;
        const sim_odometry::AlignedTruth& aligned = run.alignedTruth();
        for (const sim::Landmark& landmark : run.simulation().landmarks()) {
            if (result.mapPoints.size() >= 200)
                break;
            const Eigen::Vector3d position = aligned.point(landmark.position);
            Eigen::Vector2d normalised;
            if (!project(frame, result.keyFrames[0].pose, position, normalised))
                continue;
            slam::SlamMapPoint point;
            point.id = landmark.id;
            point.trackId = run.simulatedTracker().trackOf(landmark.id);
            point.position = position;
            for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
                slam::SlamKeyFramePose& keyFrame = result.keyFrames[k];
                if (!project(frame, keyFrame.pose, position, normalised))
                    continue;
                normalised += pixelNoise(frame);
                point.observations.push_back({k, keyFrame.observations.size()});
                keyFrame.observations.push_back({result.mapPoints.size(),
                                                 static_cast<float>(normalised.x()),
                                                 static_cast<float>(normalised.y())});
            }
            result.mapPoints.push_back(point);
        }
        return result;
    }

    // Rays of the current first camera to 30 landmarks it sees.
    odometry::VpsSample vpsSample(Run& run, const sim::FrameTruth& truth) {
        const tracker::Frame& frame = *run.frames()[0];
        odometry::VpsSample sample;
        sample.time = run.cameraTrail().getTime(0);
        const Eigen::Matrix4d camera = trueCamera(run, truth.imu);
        const sim_odometry::AlignedTruth& aligned = run.alignedTruth();
        for (const sim::FeatureObservation& feature : truth.cameras[0].features) {
            if (feature.outlier || sample.points.size() >= 30)
                continue;
            const Eigen::Vector3d position = aligned.point(
                run.simulation().landmarks().at(static_cast<std::size_t>(feature.id)).position);
            Eigen::Vector2d normalised;
            if (!project(frame, camera, position, normalised))
                continue;
            normalised += pixelNoise(frame);
            odometry::VpsEntry match;
            match.ray = Eigen::Vector3d(normalised.x(), normalised.y(), 1.0);
            match.point = position;
            match.cameraIndex = 0;
            sample.points.push_back(match);
        }
        return sample;
    }

    Correction correction;
    double nextTime;
    std::mt19937 random;
    std::map<int, sim::TrajectorySample> imuTruth;
};

RunConfig driftingRun(double duration) {
    RunConfig config;
    config.stereo = false;
    config.duration = duration;
    config.seed = 3;
    // Few tracks, so that the filter drifts.
    config.maxTracks = 40;
    return config;
}

Outcome runWith(const Correction& correction, double duration, double start) {
    RunConfig config = driftingRun(duration);
    TruthCorrections corrections(correction, start, 41);
    config.configure = correction.configure;
    config.afterVisualUpdate = [&](Run& run, const sim::FrameTruth& truth) {
        corrections(run, truth);
    };
    Run run(config);
    const sim_odometry::RunResult r = run.run();
    Outcome outcome = corrections.outcome;
    outcome.finalError = r.finalError;
    outcome.ate = r.ate;
    return outcome;
}

std::function<void(odometry::Parameters&)> slamMode(
    int mode, std::function<void(odometry::Parameters&)> more = {}) {
    return [mode, more](odometry::Parameters& p) {
        p.slam.slamOdometryUpdateMode = mode;
        p.odometry.statePointCount = 8;
        if (more)
            more(p);
    };
}

const std::vector<Correction>& corrections() {
    static const std::vector<Correction> list = {
        {"map points in the key frames (mode 1)", odometry::kSlamUpdateMapPointsInKeyFrames, true,
         slamMode(odometry::kSlamUpdateMapPointsInKeyFrames)},
        {"map-point observations (mode 2)", odometry::kSlamUpdateMapPoints, true,
         slamMode(odometry::kSlamUpdateMapPoints)},
        {"state points (mode 4)", odometry::kSlamUpdateStatePoints, true,
         slamMode(odometry::kSlamUpdateStatePoints)},
        {"absolute pose list (mode 5)", odometry::kSlamUpdatePoses, true,
         slamMode(odometry::kSlamUpdatePoses,
                  [](odometry::Parameters& p) {
                      p.slam.slamAbsolutePoseUpdate = true;
                      p.slam.slamPosesRelativeToFilter = false;
                  })},
        {"relative pose list (mode 5, defaults)", odometry::kSlamUpdatePoses, false,
         slamMode(odometry::kSlamUpdatePoses)},
        {"absolute pose pair (mode 6)", odometry::kSlamUpdatePosePair, true,
         slamMode(odometry::kSlamUpdatePosePair,
                  [](odometry::Parameters& p) {
                      p.slam.slamPairPoseUpdate = true;
                      p.slam.slamAbsolutePoseUpdate = true;
                      p.slam.slamPosesRelativeToFilter = false;
                  })},
        {"VPS samples", 0, true, slamMode(odometry::kSlamUpdateNone)},
    };
    return list;
}

void print(const std::string& name, const Outcome& o, const Outcome& none) {
    std::printf(
        "%s: %d corrections; at the first: position error %.3f -> %.3f m, heading error %.2f "
        "-> %.2f deg; end of run %.3f m (uncorrected %.3f m), ATE %.3f m (uncorrected %.3f m)\n",
        name.c_str(), o.corrections, o.before.position, o.after.position, o.before.heading,
        o.after.heading, o.finalError, none.finalError, o.ate, none.ate);
}

// The absolute corrections pull the drifted filter back at once and keep it
// there; the state points act through the following visual updates; the
// relative pose list corrects only the motion between its key frames.
void expectCorrected(const Correction& c, const Outcome& o, const Outcome& none) {
    EXPECT_GT(o.corrections, 0);
    EXPECT_GT(o.before.position, 0.05);
    if (c.mode == odometry::kSlamUpdateStatePoints) {
        EXPECT_LT(o.finalError, none.finalError);
    } else if (c.absolute) {
        EXPECT_LT(o.after.position, 0.2 * o.before.position);
        EXPECT_LT(o.finalError, 0.2 * none.finalError);
    } else {
        EXPECT_LT(o.ate, 1.05 * none.ate);
    }
    if (c.mode == 0) {
        EXPECT_EQ(o.vpsApplied, o.corrections);
    }
}

// The same run without corrections is the baseline of each correction.
void runAndCheck(const Correction& c, double duration, double start) {
    SCOPED_TRACE(c.name);
    const Outcome none = runWith(c, duration, duration + 1);
    const Outcome o = runWith(c, duration, start);
    print(c.name, o, none);
    expectCorrected(c, o, none);
}

TEST(SlamResultSimulation, CorrectionsPullADriftedFilterBack) {
    for (const Correction& c : corrections()) {
        if (c.mode == odometry::kSlamUpdateMapPoints || c.mode == 0)
            runAndCheck(c, 16, 12);
    }
}

TEST(SlamResultSimulation, EveryModeOverFortySeconds) {
    TAVIREL_SKIP_UNLESS_HEAVY();
    for (const Correction& c : corrections())
        runAndCheck(c, 40, 25);
}

}  // namespace
