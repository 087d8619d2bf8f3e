/*
 * Builds a small world map from stereo points and measures later camera poses against it to
 * correct the filter. Each call to process either tries to anchor the map, which applies no
 * update, or solves the pose of camera 0 from tracks still in the map and feeds it to the filter.
 * Losing too many tracks, or losing the anchor frame from the trail, sends the next call back to
 * anchoring. The count of applied updates decides when the work is done.
 */
#include "odometry/pipeline/ekf_init.hpp"

#include <unordered_map>

#include <Eigen/Dense>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/consensus/consensus_settings.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/find_pose.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// With fewer matches than this the map is given up and a new anchor is sought.
constexpr std::size_t kMinCorrespondences = 3;

bool hasStereoPair(const std::vector<tracker::Frame*>& frames) {
    int present = 0;
    for (const tracker::Frame* f : frames)
        present += f != nullptr;
    return present >= 2;
}

class EkfInitImplementation : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters& parameters)
        : parameters(parameters),
          findPose(util::FindPose::create(tracker::findPoseSettings(parameters),
                                          parameters.odometry.poseSolverIterations, false)) {}

    void setDebugAPI(DebugAPI* hook) override { debugAPI = hook; }

    bool isDone() const override {
        // Integer division: a trail length of 20 or 21 asks for 10 updates.
        return noStereo || updates >= parameters.odometry.cameraTrailLength / 2;
    }

    bool isAnchored() const override { return anchored; }
    int updateCount() const override { return updates; }

    bool process(EKF& ekf, const CameraTrail& trail, const tracker::Camera& camera,
                 const TrackerControl::Output& trackerOutput,
                 const std::vector<tracker::Frame*>& trackerFrames,
                 const tracker::FrameSet& frameSet) override {
        // The stereo test is made once, on the first call; its outcome holds for the rest of the
        // session.
        if (firstCall) {
            firstCall = false;
            if (!hasStereoPair(trackerFrames)) {
                noStereo = true;
                return true;
            }
        }
        // The whole procedure works in camera 0, so its frame must be present in every later call.
        const Eigen::Matrix4d& c = trackerFrames.at(0)->getImuToCamera();
        if (!anchored) {
            buildAnchor(ekf, trail, c, trackerOutput, frameSet);
            return false;
        }
        return trackAnchor(ekf, trail, camera, c, trackerOutput);
    }

private:
    // The stereo points of the newest frame, in the world through the
    // filter's current camera pose.
    void buildAnchor(const EKF& ekf, const CameraTrail& trail, const Eigen::Matrix4d& c,
                     const TrackerControl::Output& trackerOutput,
                     const tracker::FrameSet& frameSet) {
        // Camera-to-world transform of camera 0 at this moment. It is kept because trackAnchor
        // needs the pose under which the map was made, even after the filter has revised it.
        anchor = util::poseToMatrixTimesInverse(ekf.getPosition(), ekf.getOrientation(), c);
        map.clear();
        debugPoints.clear();
        for (const tracker::Feature& track : trackerOutput.tracks) {
            Eigen::Vector3d point;
            int cameraIndex = 0, frameIndex = 0;
            // Only points given in camera 0 of the newest frame fit the anchor transform; a point
            // from another camera or an older frame would land in the wrong place.
            if (!trail.findTrackPoint(track.id, 0, 1, point, cameraIndex, frameIndex) ||
                frameIndex != 0 || cameraIndex != 0)
                continue;
            map[track.id] = (anchor * point.homogeneous()).head<3>();
        }
        // With 19 points the anchor stays unset, and the next call clears the map and tries again.
        if (map.size() >= kMinAnchorPoints) {
            anchorFrame = frameSet.tag;
            anchored = true;
        }
    }

    bool trackAnchor(EKF& ekf, const CameraTrail& trail, const tracker::Camera& camera,
                     const Eigen::Matrix4d& c, const TrackerControl::Output& trackerOutput) {
        if (debugAPI)
            debugAPI->reportAnchorPoints(debugPoints);
        correspondences.clear();
        stereoPoints.clear();
        for (const tracker::Feature& track : trackerOutput.tracks) {
            const auto it = map.find(track.id);
            if (it == map.end())
                continue;
            int cameraIndex = 0, frameIndex = 0;
            Eigen::Vector2f pixel;
            if (!trail.findRecentTrackReference(track.id, cameraIndex, pixel, frameIndex) ||
                frameIndex != 0 || cameraIndex != 0)
                continue;
            util::consensus::FeatureCorrespondence2D3D entry;
            if (!camera.pixelToNormalized(pixel.cast<double>(), entry.feature))
                continue;
            Eigen::Vector3d point;
            // The track must also have a stereo point in the present frame, which the solver gets
            // beside the map position and the pixel.
            if (!trail.findTrackPoint(track.id, 0, 1, point, cameraIndex, frameIndex) ||
                frameIndex != 0 || cameraIndex != 0)
                continue;
            entry.worldPoint = it->second;
            // Both lists grow together, so entry i of each belongs to the same track.
            stereoPoints.push_back(point);
            correspondences.push_back(entry);
            if (debugAPI)
                debugPoints.push_back(it->second.cast<float>());
        }
        if (correspondences.size() < kMinCorrespondences) {
            // Progress is lost along with the map: after 4 updates, a frame with 2 matches sets
            // the count to 0 and the next call anchors again.
            anchored = false;
            updates = 0;
            return false;
        }
        const Eigen::Matrix4d seed =
            util::inversePoseToMatrixTimes(ekf.getPosition(), ekf.getOrientation(), c);
        // A failed solve changes neither the map nor the count, so the next frame tries against
        // the same anchor.
        if (!findPose->find(correspondences, stereoPoints, seed, solved, 0))
            return false;
        // The filter's pose trail starts one frame behind the camera trail, hence k - 1 below:
        // anchor frame 3 in the trail is stored pose 2. If the frame has left the trail, a new
        // anchor is needed, but the updates already made still count.
        const int k = trail.findFrame(anchorFrame);
        if (k < 0) {
            anchored = false;
            return false;
        }
        // The map was anchored at the filter's pose of the anchor frame then;
        // the pose found is expressed against where that frame is now.
        const Eigen::Matrix4d ta = util::inversePoseToMatrixTimes(
            ekf.getCamPosePosition(k - 1), ekf.getCamPoseOrientation(k - 1), c);
        // Read from the right: world to anchor camera by the filter's present estimate, back to
        // the world as it was at anchoring, then into the present camera. If the filter has not
        // revised the anchor pose, the last two factors cancel and y equals the solved pose.
        const Eigen::Matrix4d y = solved.pose * anchor * ta;
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        util::inverseTimesMatrixToPose(y, c, p, q);
        // Keeps a degenerate solution out of the filter, where NaN would spread through the state.
        if (!p.allFinite() || !q.allFinite())
            return false;
        // One joint update: applied one after the other, the position update
        // alone, at this variance, can turn a fresh filter's orientation by
        // tens of degrees through their correlation before the orientation
        // update pulls it back, far outside what the linearisation holds for.
        poseMeasurement[0].position = p;
        poseMeasurement[0].orientation = q.normalized();
        // In the same numbering as k - 1, the newest frame is -1, the filter's current pose.
        poseMeasurement[0].poseIndex = -1;
        ekf.updatePoses(poseMeasurement, parameters.odometry.ekfInitVariance, true);
        if (debugAPI)
            debugAPI->reportStereoInitPose(y.cast<float>());
        // Reached only after a measurement was applied, so failed frames do not bring isDone
        // closer.
        ++updates;
        return true;
    }

    const Parameters& parameters;
    std::unique_ptr<util::FindPose> findPose;
    DebugAPI* debugAPI = nullptr;
    bool anchored = false;
    bool firstCall = true;
    bool noStereo = false;
    int anchorFrame = -1;
    Eigen::Matrix4d anchor = Eigen::Matrix4d::Identity();
    int updates = 0;
    // World position of each track at anchoring, by track id.
    std::unordered_map<int, Eigen::Vector3d> map;
    std::vector<Eigen::Vector3f> debugPoints;
    std::vector<util::consensus::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> stereoPoints;
    util::FindPose::Result solved;
    // Holds a single element that is rewritten for every update.
    std::vector<EKF::PoseMeasurement> poseMeasurement = std::vector<EKF::PoseMeasurement>(1);
};

}  // namespace

std::unique_ptr<EkfInit> EkfInit::create(const Parameters& parameters) {
    if (!parameters.odometry.useEkfInitializer)
        return nullptr;
    if (!parameters.tracker.useStereo)
        util::throwError("EkfInit requires -useStereo.");
    return std::make_unique<EkfInitImplementation>(parameters);
}

}  // namespace odometry
