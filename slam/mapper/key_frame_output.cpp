#include "slam/mapper/key_frame_output.hpp"

#include <Eigen/Geometry>

#include "api/types/camera_impl.hpp"
#include "parameters/json_helpers.hpp"
#include "slam/mapper/point_cloud_wrapper.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

using tavirel::mapping::Frame;

// The camera pose of camera E of a key frame at pose P and time t: C = P ∘ E,
// moving with the key frame's velocity plus the rotation's share at the lever
// arm from the primary camera to this one.
void setCameraPose(double time, const util::SE3& keyFramePose, const util::SE3& cameraToPrimary,
                   const FrameSetMotion& motion, Frame& frame) {
    const util::SE3 camera = util::SE3::compose(keyFramePose, cameraToPrimary);
    frame.cameraPose.pose =
        tavirel::Pose::fromMatrix(time, api::toArray4x4(util::SE3::matrix(camera)));
    const Eigen::Matrix3d rotation = util::SE3::rotationMatrix(keyFramePose);
    const Eigen::Vector3d angular = rotation * motion.angularVelocity;
    const Eigen::Vector3d velocity =
        rotation * motion.velocity + angular.cross(camera.translation - keyFramePose.translation);
    frame.cameraPose.velocity = api::toVector3d(velocity);
}

// Frame's features from the key frame's observations in camera `cameraId`.
// Every observed map point goes into `marked` when given, whatever camera its
// key points are in.
void fillSparseFeatures(const Map& map, int keyFrameId, int cameraId, Frame& frame,
                        MapPointPositions& positions, DescendingIds* marked) {
    frame.sparseFeatures.clear();
    if (!map.hasCamera(cameraId))
        return;
    const Camera::Model* model = map.getCamera(cameraId).model.get();
    for (const MapPointObservation& observation : map.keyFrameObservations(keyFrameId)) {
        if (marked)
            marked->insert(observation.mapPointId);
        if (!model)
            continue;
        for (const KeyPointReference& keyPoint : observation.keyPoints) {
            if (keyPoint.cameraId != cameraId)
                continue;
            Eigen::Vector2f pixel;
            if (!model->pixelToImage(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel))
                continue;
            const tavirel::Vector3d position =
                api::toVector3d(map.getMapPoint(observation.mapPointId).position);
            positions[observation.mapPointId] = position;
            tavirel::FeaturePoint feature;
            feature.id = observation.mapPointId;
            feature.pixelCoordinates = {pixel.x(), pixel.y()};
            feature.position = position;
            frame.sparseFeatures.push_back(feature);
        }
    }
}

bool toImagePixel(const Camera::Model& model, const Eigen::Vector2f& keyPoint,
                  tavirel::PixelCoordinates& pixel) {
    Eigen::Vector2f image;
    if (!model.pixelToImage(keyPoint, image))
        return false;
    pixel = {image.x(), image.y()};
    return true;
}

// The key frame's AprilTag sightings of cameras 0 (primary and RGB frames)
// and 1 (secondary frame). A sighting whose centre or a corner does not
// convert to image pixels, or whose camera the map lacks, is left out.
void addVisualMarkers(const Map& map, int keyFrameId, FrameSetWrapper& frameSet) {
    for (const LandmarkObservation& observation : map.keyFrameLandmarkObservations(keyFrameId)) {
        if (observation.cameraId != 0 && observation.cameraId != 1)
            continue;
        if (!map.hasCamera(observation.cameraId) || observation.cornerPixels.size() < 4)
            continue;
        const Camera::Model* model = map.getCamera(observation.cameraId).model.get();
        if (!model)
            continue;
        tavirel::VisualMarker marker;
        bool converts = toImagePixel(*model, observation.centre, marker.center);
        for (std::size_t k = 0; k < 4 && converts; ++k)
            converts = toImagePixel(*model, observation.cornerPixels[k], marker.corners[k]);
        if (!converts)
            continue;
        marker.id = observation.landmarkId;
        marker.size = observation.markerSize;
        // A marker pose needs the marker's size, which its definition gives.
        marker.hasPose = observation.hasDefinition;
        marker.pose =
            tavirel::Pose::fromMatrix(0.0, api::toArray4x4(util::SE3::matrix(observation.pose)));
        if (observation.cameraId == 0) {
            for (const std::shared_ptr<Frame>& frame : {frameSet.primary(), frameSet.rgb()}) {
                if (frame)
                    frame->visualMarkers.push_back(marker);
            }
        } else if (frameSet.secondary()) {
            frameSet.secondary()->visualMarkers.push_back(marker);
        }
    }
}

// Cameras seen for the first time join the rig: the primary camera over frame
// 0's model; the depth camera over the depth frame's own model, or, for depth
// registered to frame 0, the primary camera (at its size) or that model scaled
// to the depth image; the secondary camera over frame 1's model when frame 1
// has an image of its own.
void adoptCameras(const tracker::FrameSet& frameSet, MapperRig& rig, FrameScratch& scratch) {
    const std::size_t count = frameCount(frameSet, scratch);
    const std::shared_ptr<const tracker::Camera> camera0 =
        count > 0 ? frameCamera(frameSet, 0, scratch) : nullptr;
    if (!rig.cameras.primary && camera0)
        rig.cameras.primary = std::make_shared<api::CameraImpl>(camera0);

    const std::shared_ptr<tracker::DepthFrame> depth = depthFrame(frameSet, scratch);
    if (depth && !depth->getDepthBitmap())
        util::throwError("no depth frame available");
    if (depth && !rig.cameras.depth) {
        const std::shared_ptr<const tracker::Camera> depthCamera = depth->getDepthCamera();
        if (depthCamera && depthCamera != camera0) {
            rig.cameras.depth = std::make_shared<api::CameraImpl>(depthCamera);
        } else if (camera0) {
            // A depth frame without a camera of its own is read as registered
            // to the primary camera.
            rig.depthAlignedToPrimary = true;
            int width = 0;
            int height = 0;
            camera0->getImageSize(width, height);
            const std::shared_ptr<util::Bitmap> image = depth->getDepthBitmap();
            if (image->getWidth() == width && image->getHeight() == height)
                rig.cameras.depth = rig.cameras.primary;
            else
                rig.cameras.depth = std::make_shared<api::ScaledCamera>(camera0, image->getWidth(),
                                                                        image->getHeight());
        }
    }

    if (!rig.cameras.secondary && count > 1) {
        const std::shared_ptr<util::Bitmap> image1 = frameImageShared(frameSet, 1);
        if (image1 && image1 != frameImageShared(frameSet, 0)) {
            if (const std::shared_ptr<const tracker::Camera> camera1 =
                    frameCamera(frameSet, 1, scratch))
                rig.cameras.secondary = std::make_shared<api::CameraImpl>(camera1);
        }
    }
}

}  // namespace

util::SE3 MapperRig::extrinsic(std::size_t i) const {
    return i < cameraToPrimary.size() ? cameraToPrimary[i] : util::SE3();
}

std::vector<util::SE3> cameraToPrimaryOf(const tracker::FrameSet& frameSet, FrameScratch& scratch) {
    frameSet.getTrackerFrames(scratch);
    std::vector<util::SE3> transforms;
    if (scratch.empty())
        return transforms;
    transforms.emplace_back();
    const tracker::Frame* first = scratch[0];
    for (std::size_t i = 1; i < scratch.size(); ++i) {
        if (!first || !scratch[i]) {
            transforms.emplace_back();
            continue;
        }
        const Eigen::Matrix4d m0 = first->getImuToCamera();
        const Eigen::Matrix4d mi = scratch[i]->getImuToCamera();
        transforms.push_back(util::SE3::fromMatrix(m0 * mi.inverse()));
    }
    return transforms;
}

KeyFrameRecord buildKeyFrameRecord(const Map& map, const KeyFrame& keyFrame,
                                   const tracker::FrameSet& frameSet, MapperRig& rig,
                                   FrameScratch& scratch) {
    FrameSetMotion motion;
    if (map.hasKeyFrameMotion(keyFrame.id)) {
        const KeyFrameMotion& stored = map.getKeyFrameMotion(keyFrame.id);
        motion.angularVelocity = stored.angularVelocity;
        motion.velocity = stored.velocity;
    }
    adoptCameras(frameSet, rig, scratch);

    KeyFrameRecord record;
    record.frameSet = std::make_shared<FrameSetWrapper>(
        frameSet, rig.cameras, rig.depthAlignedToPrimary, rig.helpers, motion);
    record.output = std::make_shared<tavirel::mapping::KeyFrame>();
    record.output->id = keyFrame.id;
    record.output->frameSet = record.frameSet;
    if (keyFrame.pointCloud)
        record.output->pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
    record.pose = keyFrame.pose;
    addVisualMarkers(map, keyFrame.id, *record.frameSet);
    return record;
}

void refreshKeyFrameRecord(const Map& map, const KeyFrame& keyFrame, const MapperRig& rig,
                           KeyFrameRecord& record, MapPointPositions& positions,
                           DescendingIds& updatedMapPoints) {
    const FrameSetWrapper& frameSet = *record.frameSet;
    const FrameSetMotion& motion = frameSet.getMotion();
    const util::SE3& pose = keyFrame.pose;
    const double time = keyFrame.time;
    record.output->angularVelocity =
        api::toVector3d(util::SE3::rotationMatrix(pose) * motion.angularVelocity);

    const util::SE3 primaryExtrinsic = rig.extrinsic(0);
    if (const std::shared_ptr<Frame>& primary = frameSet.primary()) {
        setCameraPose(time, pose, primaryExtrinsic, motion, *primary);
        fillSparseFeatures(map, keyFrame.id, 0, *primary, positions, &updatedMapPoints);
    }
    if (const std::shared_ptr<Frame>& rgb = frameSet.rgb()) {
        if (const std::shared_ptr<Frame>& primary = frameSet.primary()) {
            rgb->cameraPose.pose = primary->cameraPose.pose;
            rgb->cameraPose.velocity = primary->cameraPose.velocity;
            rgb->sparseFeatures = primary->sparseFeatures;
        } else {
            // Only a colour image for camera 0: the RGB frame stands in for it.
            setCameraPose(time, pose, primaryExtrinsic, motion, *rgb);
            fillSparseFeatures(map, keyFrame.id, 0, *rgb, positions, &updatedMapPoints);
        }
    }
    if (const std::shared_ptr<Frame>& depth = frameSet.depth()) {
        setCameraPose(time, pose,
                      frameSet.isDepthAlignedToPrimary() ? primaryExtrinsic : rig.extrinsic(1),
                      motion, *depth);
    }
    if (const std::shared_ptr<Frame>& secondary = frameSet.secondary()) {
        setCameraPose(time, pose, rig.extrinsic(1), motion, *secondary);
        fillSparseFeatures(map, keyFrame.id, 1, *secondary, positions, nullptr);
    }
}

}  // namespace slam
