/*
 * Builds a candidate key frame in a fixed sequence: a pose from odometry and the running
 * correction, then the link to the newest key frame, which may replace that pose, then cameras,
 * motion, track observations and the map-point creator's work. Later steps read what earlier ones
 * left in members, such as the frame list, the camera poses and the set of observed map points.
 * Two hash maps tie odometry tracks to map points across key frames and are pruned when a call
 * runs to its end. The last raw odometry pose is kept so that the correction can be derived from
 * the committed map pose.
 */
#include "slam/mapping/key_frame_creator.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map_points/map_point_creator.hpp"
#include "slam/mapping/mapping_checks.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace slam {

KeyFrameCreator::~KeyFrameCreator() = default;

namespace {

// Quaternions this close to parallel are interpolated linearly: slerp's
// division by sin θ loses its precision there.
constexpr double kSlerpLinearLimit = 1.0 - 2.220446049250313e-16;

// Goes from a at s = 0 to b at s = 1 at constant angular speed. Both must be unit quaternions, or
// their dot product is no cosine. With a dot product of 0.5, θ is 60°, and s = 0.5 gives both
// weights sin 30° / sin 60° ≈ 0.577, which keeps the result at unit length.
Eigen::Quaterniond slerpShortest(const Eigen::Quaterniond& a, Eigen::Quaterniond b, double s) {
    double c = a.coeffs().dot(b.coeffs());
    // q and −q are the same rotation, so flipping b selects the shorter of the two arcs.
    if (c < 0) {
        b.coeffs() = -b.coeffs();
        c = -c;
    }
    double wa = 1 - s, wb = s;
    // The test also keeps acos from seeing a dot product that rounding pushed above 1, which would
    // give NaN; the linear weights then stand.
    if (c < kSlerpLinearLimit) {
        const double theta = std::acos(c);
        const double sinTheta = std::sin(theta);
        wa = std::sin((1 - s) * theta) / sinTheta;
        wb = std::sin(s * theta) / sinTheta;
    }
    Eigen::Quaterniond q;
    q.coeffs() = wa * a.coeffs() + wb * b.coeffs();
    return q;
}

// Without hasOrientation the orientation and its covariance keep their defaults, so readers must
// test the flag first.
AbsolutePoseSample toAbsolutePoseSample(const SlamPoseSample& in) {
    AbsolutePoseSample out;
    out.time = in.time;
    out.position = in.position;
    out.positionCovariance = in.positionCovariance;
    out.hasOrientation = in.hasOrientation;
    if (in.hasOrientation) {
        out.orientation = in.orientation;
        out.orientationCovariance = in.orientationCovariance;
    }
    return out;
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    // The parameters are copied and slam refers into that copy, which relies on parameters being
    // declared, and so initialised, before slam. The map-point creator gets the address of the
    // caller's counter, so both draw ids from one sequence.
    KeyFrameCreatorImpl(int& nextMapPointId, const tracker::FrameSet& firstFrameSet,
                        const odometry::Parameters& parameters, DebugPublisher* publisher)
        : parameters(parameters), slam(this->parameters.slam), nextMapPointId(nextMapPointId) {
        // With descriptor tracks the key points come with the tracks.
        if (!firstFrameSet.usesDescriptors())
            mapPointCreator =
                createMapPointCreator(&nextMapPointId, firstFrameSet, this->parameters, publisher);
    }

    // Needs at least one pose trail entry, since entry 0 supplies the pose. The order inside
    // matters: the pose must be final before track depths are turned into map points, and the
    // cameras must be in the map before observations refer to them.
    void createKeyFrame(Map& map, const Slam::Input& input, bool skipOdometryLink) override {
        const SlamPoseTrailEntry& newest = util::at(input.poseTrail, 0);
        // The trail stores world-to-camera transforms, while key frames hold camera-to-world,
        // hence the inverse.
        const util::SE3 odometryPose = util::SE3::inverse(util::SE3::fromMatrix(newest.cameraPose));

        KeyFrame& candidate = *map.createCandidateKeyFrame(nextKeyFrameId);
        ++nextKeyFrameId;
        // Taken before any point of this key frame is made, so isNewMapPoint can tell new ids by
        // range: if the counter goes from 40 to 43, ids 40 to 42 are new.
        firstNewMapPointId = nextMapPointId;
        candidate.frameNumber = input.frameNumber;
        candidate.time = input.frameSet ? input.frameSet->time : newest.time;
        candidate.previous = nullptr;

        if (slam.useAbsolutePosePrior && input.poseSample.valid)
            map.addKeyFramePoseSample(candidate.id) =
                KeyFramePoseSample::fromAbsolutePoseSample(toAbsolutePoseSample(input.poseSample));

        // Kept without the correction, because updateOdometryCorrection derives the new correction
        // from it.
        lastOdometryPose = odometryPose;
        // This is also the final pose when no link is made; with a link, linkToPrevious overwrites
        // pose and leaves vioPose alone.
        candidate.vioPose = util::SE3::compose(correction, odometryPose);
        candidate.pose = candidate.vioPose;

        if (!slam.fixedMap)
            map.addKeyFramePoseSample(candidate.id).initKind3();

        util::SE3 relative;
        const int previousId = linkToPrevious(map, input, candidate, skipOdometryLink, relative);

        // Updated only after linkToPrevious has searched for the old number; done earlier, the
        // search would stop at entry 0 and measure no motion. It is also updated when the link was
        // skipped.
        previousKeyFrameFrameNumber = newest.frameNumber;
        // Comes after the link so that it flattens whichever pose was chosen; vioPose keeps its
        // height.
        if (slam.planarKeyFrames)
            candidate.pose.translation.z() = 0;

        // Clearing the list keeps later steps from using the frames of an earlier input.
        if (input.frameSet)
            input.frameSet->getTrackerFrames(frames);
        else
            frames.clear();
        addCameras(map);
        addMotion(map, candidate, input);

        // Returning here leaves the track tables untouched, so tracks can resume their map points
        // at a later key frame.
        if (!slam.createVioMapPoints || !input.frameSet)
            return;
        addTrackObservations(map, candidate, input);
        // The map-point creator needs the first camera both in the map and in the frame, the
        // latter for its focal length.
        if (mapPointCreator && map.hasCamera(0) && !frames.empty() && frames[0] &&
            frames[0]->camera) {
            const bool linked = previousId >= 0 && !skipOdometryLink;
            mapPointCreator->create(map, candidate, linked ? &previousId : nullptr, *input.frameSet,
                                    &input.trackerOutput.tracks, map.getCamera(0),
                                    static_cast<float>(frames[0]->camera->getFocalLength()), 1,
                                    trackToMapPoint, mapPointToTrack, relative, false, false);
        }
        // Drops from both tables the links whose map point no track observed in this key frame. A
        // track that returns later gets a new map-point id instead of the old one.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (!observed.contains(it->second)) {
                mapPointToTrack.erase(it->second);
                // The iterator steps on before the erase, because erasing from an absl flat map
                // invalidates the erased iterator and returns no successor.
                trackToMapPoint.erase(it++);
            } else {
                ++it;
            }
        }
    }

    void resetPendingOdometryLink() override {
        pendingRelative = util::SE3();
        pendingStatistics.fill(0.0f);
    }

    // Equal to the current value is accepted: after key frames 1 to 7 the next id is 8, so 8 or
    // more passes and 7 throws. Going back would hand out an id twice.
    void setNextKeyFrameId(int id) override {
        if (id <= 0)
            util::throwInternalError(kCheckKeyFrameIdNotPositive);
        if (id < nextKeyFrameId)
            util::throwInternalError(kCheckKeyFrameIdDecreasing);
        nextKeyFrameId = id;
    }

    // Must follow the createKeyFrame call that made the committed key frame, since it pairs
    // mapPose with the odometry pose stored there.
    void updateOdometryCorrection(const util::SE3& mapPose, bool reset) override {
        const util::SE3 c = util::SE3::compose(mapPose, util::SE3::inverse(lastOdometryPose));
        // Only the yaw is kept, so roll and pitch of later corrected poses still come from
        // odometry.
        const Eigen::Matrix3d yaw = util::yawRotation(util::SE3::rotationMatrix(c));
        util::SE3 target;
        target.rotation = Eigen::Quaterniond(yaw);
        // Computed with the reduced rotation, so that the correction still carries the last
        // odometry position exactly onto mapPose's position although tilt was dropped.
        target.translation = mapPose.translation - yaw * lastOdometryPose.translation;
        if (!reset) {
            const double s = slam.odometryCorrectionSmoothing;
            target.rotation = slerpShortest(correction.rotation, target.rotation, s);
            // With no yaw, a map x of 5 and an odometry x of 2 give a target of 3; from a
            // correction of 1 and s = 0.25 the result is 0.75 · 1 + 0.25 · 3 = 1.5.
            target.translation = (1 - s) * correction.translation + s * target.translation;
        }
        correction = util::SE3::fromMatrix(util::SE3::matrix(target));
    }

    bool isDebugEnabled() const override {
        return mapPointCreator && mapPointCreator->isDebugEnabled();
    }

    int trackIdOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

    // Map-point ids come from the shared counter in ascending order.
    bool isNewMapPoint(int mapPointId) const override {
        return mapPointId >= firstNewMapPointId && mapPointId < nextMapPointId;
    }

    util::SE3 odometryCorrection() const override { return correction; }

private:
    // The odometry link from the newest key frame; returns that key frame's
    // id (−1 when there is none or no link is made) and the relative pose.
    int linkToPrevious(Map& map, const Slam::Input& input, KeyFrame& candidate,
                       bool skipOdometryLink, util::SE3& relative) {
        relative = util::SE3();
        if (map.keyFrameCount() == 0 || skipOdometryLink)
            return -1;
        // The newest key frame already in the map becomes the predecessor, even if the trail
        // search below fails.
        KeyFrame& previous = map.keyFramesReversed().begin()->second;
        candidate.previous = &previous;
        std::size_t i = 0;
        // Finds the trail entry of the last key frame. With trail frames 12, 11, 10, 9 and a last
        // key frame at 10, i ends at 2.
        while (i < input.poseTrail.size() &&
               input.poseTrail[i].frameNumber != previousKeyFrameFrameNumber)
            ++i;
        // The trail no longer reaches back to that frame. The id is still returned, relative keeps
        // its default and the candidate keeps its corrected odometry pose; no link is added to the
        // map.
        if (i == input.poseTrail.size()) {
            util::warn("missing key frame in pose trail, skipping VIO constraint");
            return previous.id;
        }
        // Takes a point from the earlier camera into the newest one: world-to-camera of now after
        // camera-to-world of then.
        const Eigen::Matrix4d r =
            input.poseTrail[0].cameraPose * input.poseTrail[i].cameraPose.inverse();
        // Motion still pending from before is applied first, then the new step.
        relative = util::SE3::compose(util::SE3::fromMatrix(r), pendingRelative);
        LinkStatistics statistics{};
        // Sums the uncertainty of the steps after the last key frame, entries 0 and 1 when i is 2.
        // At least entry 0 is counted, so an input for the same frame still gets statistics.
        const std::size_t summed = std::max<std::size_t>(i, 1);
        for (std::size_t k = 0; k < summed; ++k) {
            const double* values = input.poseTrail[k].uncertainty.data();
            for (std::size_t j = 0; j < statistics.size(); ++j)
                statistics[j] += static_cast<float>(values[j]);
        }
        // relative leads from the previous camera to the new one, so its inverse is needed to
        // extend a camera-to-world pose.
        candidate.pose = util::SE3::compose(previous.pose, util::SE3::inverse(relative));
        pendingRelative = relative;
        pendingStatistics = statistics;
        map.addOdometryLink(previous.id, candidate.id).setRelativePose(relative, statistics);
        return previous.id;
    }

    // Cameras already in the map are left as they are, so ones that are there before the first
    // input keep their model and pose.
    void addCameras(Map& map) {
        if (frames.empty() || !frames[0])
            return;
        const Eigen::Matrix4d inverse0 = frames[0]->getImuToCamera().inverse();
        for (std::size_t c = 0; c < frames.size(); ++c) {
            const int id = static_cast<int>(c);
            if (map.hasCamera(id) || !frames[c] || !frames[c]->camera)
                continue;
            Camera& camera = map.addCamera(id);
            camera.id = id;
            camera.model = Camera::Model::fromTrackerCamera(slam, frames[c]->camera);
            // The pose leads from camera 0 to camera c, which makes camera 0 the key frame's
            // reference with an identity pose. That is why nothing can be added without frame 0.
            camera.pose = util::SE3::fromMatrix(frames[c]->getImuToCamera() * inverse0);
        }
    }

    // The frames of this build carry no focal length of their own, so the
    // record's row terms stay zero: no readout correction.
    void addMotion(Map& map, const KeyFrame& candidate, const Slam::Input& input) {
        KeyFrameMotion& motion = map.hasKeyFrameMotion(candidate.id)
                                     ? map.getKeyFrameMotion(candidate.id)
                                     : map.addKeyFrameMotion(candidate.id);
        motion.angularVelocity = input.cameraVelocity.head<3>();
        motion.velocity = input.cameraVelocity.tail<3>();
        motion.referenceRow = 0;
        motion.rowTime = 0;
    }

    // Guards each use of a track's camera index. Passing also proves the index fits cameraToWorld,
    // which has one entry per frame.
    bool validCamera(const Map& map, int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < frames.size() && frames[index] &&
               frames[index]->camera && map.hasCamera(index) && map.getCamera(index).model;
    }

    // Turns the odometry tracks into observations of the candidate, making a map point where a
    // track has none yet and offers a depth. The set it fills decides afterwards which track links
    // survive.
    void addTrackObservations(Map& map, KeyFrame& candidate, const Slam::Input& input) {
        cameraToWorld.clear();
        for (std::size_t c = 0; c < frames.size(); ++c) {
            const int id = static_cast<int>(c);
            // A camera missing from the map still gets an entry, so that the vector stays indexed
            // by camera id.
            cameraToWorld.push_back(
                map.hasCamera(id)
                    ? util::SE3::compose(candidate.pose, util::SE3::inverse(map.getCamera(id).pose))
                    : candidate.pose);
        }
        observed.clear();
        const std::vector<tracker::Feature>& tracks = input.trackerOutput.tracks;
        const DescriptorStore& descriptors = input.trackerOutput.observations;
        // Descriptors are matched to tracks by position, so they are used only when there is
        // exactly one observation per track.
        const bool describe = !tracks.empty() && descriptors.observations.size() == tracks.size();
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const tracker::Feature& f = tracks[t];
            // The first view decides: a track lost there is skipped even if the second view still
            // has it.
            if (!tracker::Feature::isTracked(f.status[0]))
                continue;
            MapPointObservation observation;
            observation.depth = f.stereoDistance;
            observation.useDepth = false;
            bool hasPoint = false;
            Eigen::Vector3d point = Eigen::Vector3d::Zero();
            for (int j = 0; j < 2; ++j) {
                if (j == 1 && !slam.useSecondViewObservations)
                    break;
                if (!tracker::Feature::isTracked(f.status[j]) ||
                    !validCamera(map, f.cameraIndex[j]))
                    continue;
                const int cameraId = f.cameraIndex[j];
                const Eigen::Vector2f image(f.point[j].x, f.point[j].y);
                Eigen::Vector2f pixel;
                if (!map.getCamera(cameraId).model->imageToPixel(image, pixel))
                    continue;
                observation.keyPoints.push_back({cameraId, pixel.x(), pixel.y()});
                Eigen::Vector3d ray;
                // Only the first view places the point, because the stereo distance is applied
                // along its ray.
                if (j == 0 && f.stereoDistance > 0 &&
                    frames[static_cast<std::size_t>(cameraId)]->camera->pixelToRay(
                        image.cast<double>(), ray)) {
                    point =
                        util::SE3::transformPoint(cameraToWorld[static_cast<std::size_t>(cameraId)],
                                                  ray * static_cast<double>(f.stereoDistance));
                    hasPoint = true;
                }
            }
            if (observation.keyPoints.empty())
                continue;
            // Depth is used only when the second view was tracked but its key point is not stored,
            // so the two never constrain one observation together.
            if (tracker::Feature::isTracked(f.status[1]) && f.stereoDistance > 0)
                observation.useDepth = !slam.useSecondViewObservations;

            int id = -1;
            const auto link = trackToMapPoint.find(f.id);
            if (link != trackToMapPoint.end()) {
                if (map.hasMapPoint(link->second)) {
                    id = link->second;
                } else {
                    // The map point has been removed from the map meanwhile. Its reverse entry
                    // goes now, and the track continues under a new id below.
                    mapPointToTrack.erase(link->second);
                }
            }
            if (id < 0)
                id = nextMapPointId++;
            // Two tracks can lead to one map point; the first one wins, as a key frame holds one
            // observation per point.
            if (!observed.insert(id).second)
                continue;
            if (!map.hasMapPoint(id)) {
                // Without a depth there is no position, so the track waits for a later key frame.
                // The id drawn above is spent, which leaves gaps in the numbering.
                if (!hasPoint)
                    continue;
                map.addMapPoint(id).position = point;
                trackToMapPoint[f.id] = id;
                mapPointToTrack[id] = f.id;
            }
            observation.mapPointId = id;
            map.addObservation(candidate.id, id) = observation;
            if (describe)
                addDescriptors(map, id, f, descriptors, t);
        }
    }

    // Stores up to one descriptor per view, with the direction and scale from which the point was
    // seen. Requires the map point to exist already and cameraToWorld to be filled for this
    // candidate.
    void addDescriptors(Map& map, int mapPointId, const tracker::Feature& f,
                        const DescriptorStore& descriptors, std::size_t index) {
        const std::array<DescriptorStore::Entry, 2> entries = descriptors.readObservation(index);
        const Eigen::Vector3d position = map.getMapPoint(mapPointId).position;
        for (std::size_t k = 0; k < 2; ++k) {
            const int cameraId = f.cameraIndex[k];
            const DescriptorStore::Entry& e = entries[k];
            if (!tracker::Feature::isTracked(f.status[k]) || !e.present || !e.descriptor ||
                !validCamera(map, cameraId))
                continue;
            const Eigen::Vector3d diff =
                position - cameraToWorld[static_cast<std::size_t>(cameraId)].translation;
            const double distance = diff.norm();
            const double focal =
                frames[static_cast<std::size_t>(cameraId)]->camera->getFocalLength();
            DescriptorObservationBase record;
            record.scaleFactor = e.keyPoint.size;
            // Relates distance to key point size: 4 units away with focal length 500 and size 8
            // gives 4 / 4000 = 0.001, stored as ln 0.001 ≈ −6.9.
            const double ratio = distance / (focal * static_cast<double>(e.keyPoint.size));
            // A point at the camera centre has no direction, and a size of zero makes the ratio
            // infinite; both take the fallback, which leaves the direction at its default.
            if (distance > 0 && ratio > 0 && std::isfinite(ratio)) {
                record.direction = (diff / distance).cast<float>();
                record.logScale = static_cast<float>(std::log(ratio));
            } else {
                record.logScale = -1.0f;
            }
            map.addMapPointDescriptor(mapPointId, DescriptorObservationView(record, e.descriptor),
                                      descriptors.descriptorLength);
        }
    }

    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    int& nextMapPointId;
    // The counter's value when the last candidate was begun.
    int firstNewMapPointId = 0;
    // Starts at 1 because ids must be positive.
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    // Frame number of the last input turned into a key frame; −1 before the first.
    int previousKeyFrameFrameNumber = -1;
    util::SE3 pendingRelative;
    LinkStatistics pendingStatistics{};
    util::SE3 correction;
    util::SE3 lastOdometryPose;
    // This table and the next are inverses of each other; every insertion or removal must touch
    // both.
    absl::flat_hash_map<int, int> trackToMapPoint;
    absl::flat_hash_map<int, int> mapPointToTrack;
    absl::flat_hash_set<int> observed;
    tracker::FrameSet::FrameList frames;
    std::vector<util::SE3> cameraToWorld;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(int& nextMapPointId,
                                                       const tracker::FrameSet& firstFrameSet,
                                                       const odometry::Parameters& parameters,
                                                       DebugPublisher* debugPublisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, firstFrameSet, parameters,
                                                 debugPublisher);
}

}  // namespace slam
