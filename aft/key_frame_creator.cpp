/*
 * Opens key frames from a stream of VIO samples, ties each to its predecessor with an IMU factor,
 * and fills them with cameras and map points. `addVioSample` integrates the readings and, when a
 * sample carries a frame and a factor can be formed, creates a candidate key frame with an initial
 * pose. `completeKeyFrame` then adds the tracker's data to that candidate, while
 * `createSlamMapPoints` triangulates on the newest key frame already in the map. The steps share
 * the map-point id counter, the two track/map-point tables and the list of tracker frames, which
 * must be refilled before cameras or points are made.
 */
#include "aft/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Geometry>

#include "aft/imu_preintegrator.hpp"
#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace aft {

KeyFrameCreator::~KeyFrameCreator() = default;

// Works on world-to-device quaternions in w, x, y, z order: the odometry orientation is conjugated
// on the way in and the merged result conjugated back on the way out, so the caller gets device to
// world. A reading that is not finite, or no longer than 1e-6, leaves the tilt at identity, as if
// the device were level.
Eigen::Quaterniond initialOrientation(const Eigen::Vector3f& acceleration,
                                      const Eigen::Vector4f& odometryOrientation) {
    // At rest the accelerometer reads the specific force, gravity's reaction:
    // (0, 0, +g) in a level device. The rotation of world up onto the reading
    // is the world-to-device tilt.
    Eigen::Quaternionf tilt = Eigen::Quaternionf::Identity();
    // A reading of (0, 9.81, 0) gives a turn of -90° about x, which carries world up onto the
    // device's y axis.
    if (acceleration.allFinite() && acceleration.squaredNorm() > 1e-12f)
        tilt = Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), acceleration);
    const Eigen::Vector4f& q = odometryOrientation;  // device to world, x, y, z, w
    const Eigen::Vector4d worldToDevice(q(3), -q(0), -q(1), -q(2));
    const Eigen::Vector4d tiltWxyz(tilt.w(), tilt.x(), tilt.y(), tilt.z());
    // Tilt from the reading, heading from the odometry.
    const Eigen::Vector4d r = util::alignOrientationYaw(worldToDevice, tiltWxyz);
    return Eigen::Quaterniond(r(0), -r(1), -r(2), -r(3)).normalized();
}

namespace {

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(int* nextMapPointId, const odometry::Parameters& parameters, bool vioSide,
                        slam::DebugPublisher* debugPublisher)
        : parameters(parameters),
          weights(parameters),
          vioSide(vioSide),
          debugPublisher(debugPublisher),
          nextMapPointId(nextMapPointId),
          vioMapPoints(slam::createVioMapPointCreator(nextMapPointId, parameters)) {
        // With pre-integration disabled the pointer stays null, and `addVioSample` then makes key
        // frames without velocity, biases or odometry links.
        if (!parameters.slam.disableImuPreIntegration)
            preIntegrator = createImuPreIntegrator(weights);
    }

    bool addVioSample(slam::Map& map, const VioSample& sample) override {
        // The flag is read and cleared before any early return, so the pre-integrator is reset
        // once per candidate, on the sample after it. Waiting until then lets the reset pick up
        // the pose and velocity the map holds by that time.
        const bool afterCandidate = candidateOpen;
        candidateOpen = false;
        // The times are subtracted in double and only the small difference is narrowed. The first
        // difference is taken against 0, but it is not used because no key frame exists yet.
        const double dt = static_cast<float>(sample.time - previousSampleTime);
        previousSampleTime = sample.time;

        if (preIntegrator && previousKeyFrameId >= 0) {
            if (afterCandidate) {
                const slam::KeyFrame& previous = map.getKeyFrame(previousKeyFrameId, true);
                preIntegrator->reset(previous.pose, map.getVelocityBias(previousKeyFrameId).values);
            }
            ImuSample imu;
            imu.angularVelocity = sample.angularVelocity;
            imu.acceleration = sample.acceleration;
            preIntegrator->integrate(dt, imu);
            if (!preIntegrator->isValid())
                return false;
        }
        if (!sample.hasFrame)
            return false;

        slam::KeyFrame* previous = map.findKeyFrame(previousKeyFrameId, false);
        NonLinearRecoveredImuFactor factor;
        const bool linked = preIntegrator && previous != nullptr;
        // A factor that cannot be formed (a singular interval) opens no key
        // frame: the interval goes on into the next frame.
        if (linked && !preIntegrator->makeImuFactor(factor)) {
            // The factor is tried before the map or the id counter is touched, so a refusal leaves
            // no half-made key frame. `candidateOpen` stays false, hence the next sample does not
            // reset the interval.
            util::warn("no IMU factor for the frame at %.6f s; the frame is skipped", sample.time);
            return false;
        }

        candidateOpen = true;
        const int id = static_cast<int>(nextKeyFrameId++);
        slam::KeyFrame* candidate = map.createCandidateKeyFrame(id);
        candidate->time = sample.time;
        const Eigen::Vector4f& q = sample.orientation;
        const util::SE3 samplePose(sample.position,
                                   Eigen::Quaterniond(q(3), q(0), q(1), q(2)).normalized());
        candidate->vioPose = samplePose;
        candidate->pose = samplePose;
        // Holds until `completeKeyFrame` sets the number of the real frame.
        candidate->frameNumber = -1;
        candidate->previous = previous;

        // Without IMU prediction the start value is the previous key frame's pose; the first key
        // frame keeps the sample's pose.
        if (!preIntegrator) {
            if (previous != nullptr)
                candidate->pose = previous->pose;
        } else {
            slam::VelocityBias& state = map.addVelocityBias(id);
            // Velocity and biases stay at zero for a key frame without a link; otherwise `predict`
            // overwrites them below.
            state.values.setZero();
            if (linked) {
                map.addOdometryLink(previous->id, id).setRecoveredImuFactor(factor);
                preIntegrator->predict(candidate->pose, state.values);
            } else {
                candidate->pose = util::SE3(
                    sample.position, initialOrientation(sample.acceleration, sample.orientation));
                map.addKeyFramePoseSample(id).initKind4();
            }
        }
        candidate->vioPose = candidate->pose;
        previousKeyFrameId = id;
        return true;
    }

    // The result tells whether triangulation made points, not whether the key frame was completed:
    // with `createVioMapPoints` off it is false although the frame number, time and cameras have
    // been written.
    bool completeKeyFrame(slam::Map& map, const slam::SlamAft::FrameInput& input) override {
        slam::KeyFrame* keyFrame = map.candidateKeyFrame();
        if (keyFrame == nullptr || !input.frameSet)
            return false;
        const tracker::FrameSet& frameSet = *input.frameSet;
        // Has to be recorded before any point is made, since `isNewMapPoint` counts from here.
        firstNewMapPointId = *nextMapPointId;
        keyFrame->frameNumber = frameSet.frameNumber;
        keyFrame->time = frameSet.time;
        if (parameters.odometry.storeFrameMarkers && input.marker)
            map.addKeyFramePoseSample(keyFrame->id).initKind2();

        listTrackerFrames(frameSet);
        addCameras(map, false);
        std::vector<slam::TrackerFeatureRef>& references =
            map.addKeyFrameDescriptors(keyFrame->id).useTrackerFeatures();
        if (!parameters.slam.createVioMapPoints)
            return false;
        slam::VioFeatures features;
        features.tracks = &input.trackerOutput.tracks;
        features.descriptors = &input.trackerOutput.observations;
        vioMapPoints->create(map, *keyFrame, trackToMapPoint, mapPointToTrack, references,
                             constFrames, features);
        bool triangulated = false;
        if (!frameSet.usesDescriptors()) {
            // The lower bound of 1 keeps the modulo in `triangulateMapPoints` from dividing by
            // zero.
            const int period =
                std::max(1, static_cast<int>(parameters.slam.keyframeCandidateInterval));
            triangulated =
                triangulateMapPoints(map, *keyFrame, frameSet, &input.trackerOutput.tracks, period);
        }
        // Runs after both creators so that points from either are checked. The return value is
        // settled before this and ignores what is dropped.
        dropObservationsBehindCameras(map, *keyFrame);
        return triangulated;
    }

    bool createSlamMapPoints(slam::Map& map, const tracker::FrameSet& frameSet) override {
        firstNewMapPointId = *nextMapPointId;
        listTrackerFrames(frameSet);
        if (parameters.slam.maxOrbFeatures != 0) {
            // The cameras are rebuilt from this frame set, whereas `completeKeyFrame` adds just
            // the missing ones.
            map.clearCameras();
            addCameras(map, true);
        }
        const auto newest = map.keyFramesReversed();
        if (newest.empty())
            return false;
        return triangulateMapPoints(map, newest.begin()->second, frameSet, nullptr, 1);
    }

    int trackIdOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

    // Map-point ids come from the shared counter in ascending order.
    bool isNewMapPoint(int mapPointId) const override {
        // With a first id of 40 and the counter at 43, the ids 40, 41 and 42 are new; 43 has not
        // been handed out.
        return mapPointId >= firstNewMapPointId && mapPointId < *nextMapPointId;
    }

private:
    // A point that lies on or behind a camera that is said to see it makes
    // the window's cost infinite (and every later window with it). Placing a
    // track from nearly the same pose (a device at rest) can give one; its
    // impossible observations go.
    void dropObservationsBehindCameras(slam::Map& map, const slam::KeyFrame& keyFrame) {
        constexpr double kMinimumDepth = 1e-3;  // metres in front of the camera
        const std::vector<int>& observed = map.observedMapPointIds(keyFrame.id);
        // Copied because `removeObservation` changes the map while the loop runs; the observers
        // are copied for the same reason.
        pointIds.assign(observed.begin(), observed.end());
        for (const int mapPointId : pointIds) {
            observers.clear();
            for (const int id : map.observingKeyFrames(mapPointId))
                observers.push_back(id);
            for (const int id : observers) {
                // Asked again for each observer, as an earlier removal may have taken the point
                // out of the map.
                if (!map.hasMapPoint(mapPointId))
                    break;
                const slam::MapPointObservation& o = map.getObservation(id, mapPointId);
                if (o.keyPoints.empty() || !map.hasCamera(o.keyPoints.front().cameraId))
                    continue;
                const slam::KeyFrame& k = map.getKeyFrame(id, true);
                const slam::Camera& camera = map.getCamera(o.keyPoints.front().cameraId);
                // The inverse key-frame pose takes world to body and the camera pose body to
                // camera, so z is the depth along the viewing axis. The first key point's camera
                // stands for the whole observation.
                const Eigen::Vector3d p = util::SE3::transformPoint(
                    util::SE3::compose(camera.pose, util::SE3::inverse(k.pose)),
                    map.getMapPoint(mapPointId).position);
                // The negated test also removes observations whose depth is NaN.
                if (!(p.z() > kMinimumDepth))
                    map.removeObservation(id, mapPointId);
            }
        }
    }

    void listTrackerFrames(const tracker::FrameSet& frameSet) {
        frameSet.getTrackerFrames(trackerFrames);
        constFrames.assign(trackerFrames.begin(), trackerFrames.end());
    }

    // Cameras come from the tracker frames: the model wraps the frame's
    // camera, the pose is the frame's IMU-to-camera transform.
    void addCameras(slam::Map& map, bool replace) {
        for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
            const tracker::Frame* frame = trackerFrames[i];
            const int id = static_cast<int>(i);
            // Skipped frames still use up their index, so a camera's id remains its position in
            // the tracker's list.
            if (frame == nullptr || !frame->camera || (!replace && map.hasCamera(id)))
                continue;
            slam::Camera& camera = map.addCamera(id);
            camera.model = slam::Camera::Model::fromTrackerCamera(parameters.slam, frame->camera);
            camera.pose = util::SE3::fromMatrix(frame->getImuToCamera());
        }
    }

    bool triangulateMapPoints(slam::Map& map, slam::KeyFrame& keyFrame,
                              const tracker::FrameSet& frameSet,
                              const std::vector<tracker::Feature>* features, int period) {
        if (!triangulation.creator) {
            if (trackerFrames.empty())
                return false;
            // The period is fixed by the call that makes the creator; later calls' `period`
            // argument has no effect.
            triangulation.period = period;
            triangulation.creator =
                slam::createMapPointCreator(nextMapPointId, frameSet, parameters, debugPublisher);
        }
        // Counts calls, including those that go on to fail the camera check. With a period of 3,
        // calls 0, 3 and 6 triangulate and the ones between return false.
        const int n = triangulation.count++;
        if (n % triangulation.period != 0)
            return false;
        if (!map.hasCamera(0) || trackerFrames.empty() || trackerFrames[0] == nullptr ||
            !trackerFrames[0]->camera)
            return false;

        // The baseline runs from the last key frame triangulated on. If there is none, or it has
        // left the map, the direct predecessor serves; if that is missing too, the relative pose
        // is identity and no reference id is passed.
        const slam::KeyFrame* reference = map.findKeyFrame(triangulation.lastKeyFrameId, false);
        if (reference == nullptr)
            reference = keyFrame.previous;
        // Takes coordinates in the reference's body frame to world and then into this key frame's
        // body frame.
        const util::SE3 relative =
            reference ? util::SE3::compose(util::SE3::inverse(keyFrame.pose), reference->pose)
                      : util::SE3();
        const int referenceId = reference ? reference->id : -1;
        const float focalLength = static_cast<float>(trackerFrames[0]->camera->getFocalLength());
        const std::size_t made = triangulation.creator->create(
            map, keyFrame, reference ? &referenceId : nullptr, frameSet, features, map.getCamera(0),
            focalLength, 1, trackToMapPoint, mapPointToTrack, relative, true, true);
        // Moves on even when no point was made, so the next baseline starts here.
        triangulation.lastKeyFrameId = keyFrame.id;
        return made > 0;
    }

    // Held by reference, like the id counter and the publisher by pointer: the caller's objects
    // must outlive this one.
    const odometry::Parameters& parameters;
    const slam::ResidualWeights weights;
    const bool vioSide;
    slam::DebugPublisher* debugPublisher;
    int* nextMapPointId;
    // The counter's value when the last map points were begun.
    int firstNewMapPointId = 0;
    std::unique_ptr<ImuPreIntegratorBase> preIntegrator;
    std::unique_ptr<slam::VioMapPointCreator> vioMapPoints;
    struct Triangulation {
        int period = 1;
        std::unique_ptr<slam::MapPointCreator> creator;
        int lastKeyFrameId = -1;
        int count = 0;
    } triangulation;
    unsigned nextKeyFrameId = 1;
    int previousKeyFrameId = -1;
    double previousSampleTime = 0;
    bool candidateOpen = false;
    // Feature track ↔ map point, kept by the VIO map-point creator.
    absl::flat_hash_map<int, int> trackToMapPoint;
    absl::flat_hash_map<int, int> mapPointToTrack;
    tracker::FrameSet::FrameList trackerFrames;
    std::vector<const tracker::Frame*> constFrames;
    std::vector<int> pointIds;
    std::vector<int> observers;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(int* nextMapPointId,
                                                       const odometry::Parameters& parameters,
                                                       bool vioSide,
                                                       slam::DebugPublisher* debugPublisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters, vioSide,
                                                 debugPublisher);
}

}  // namespace aft
