/*
 * Finds markers in the images of a frame set, gives those with a definition a refined pose and, in
 * landmark mode, stores the results in the map. Each frame goes through detection per camera, an
 * optional reading of corner depths, refinement on a private map and then recording, with the
 * tables in `detections` carrying the results between the steps. Depths have to be read before
 * refinement, which copies them into its observations. The private map, the slice and the buffers
 * are reused from call to call, so calls on one object must not overlap.
 */
#include "slam/apriltag.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/apriltag_definitions.hpp"
#include "slam/apriltag_detector.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

AprilTag::~AprilTag() = default;

namespace {

// Corner k of a marker of side `size` in its own frame.
Eigen::Vector3d markerCorner(int k, double size) {
    // The order has to match the corners of a detection, because refine pairs image corner k with
    // corner k from here. For a side of 0.2, h is 0.1 and corners 0 to 3 are (-0.1, 0.1), (0.1,
    // 0.1), (0.1, -0.1) and (-0.1, -0.1) in the plane z = 0.
    const double h = 0.5 * size;
    switch (k) {
        case 0:
            return {-h, h, 0};
        case 1:
            return {h, h, 0};
        case 2:
            return {h, -h, 0};
        case 3:
            return {-h, -h, 0};
        default:
            util::throwError("AprilTag: invalid corner id: %d", k);
    }
}

struct Intrinsics {
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

// One marker as seen by one camera. `valid` starts false and becomes true only when refine
// succeeds and the corners pass the reprojection check, so an unrefined detection stays invalid.
struct TagDetection {
    int id = 0;
    int cameraIndex = 0;
    // The camera frame in the marker frame; identity without a definition.
    util::SE3 pose;
    std::array<Eigen::Vector2f, 4> corners;  // model pixels
    Eigen::Vector2f centre = Eigen::Vector2f::Zero();
    bool hasDepth = false;
    std::array<float, 4> depths{};
    bool valid = false;
    bool hasDefinition = false;
};

using DetectionMap = std::map<int, TagDetection>;

// The private map holds a single key frame, so there is no second one for an IMU term to connect
// to. The caller's parameters keep their setting.
odometry::Parameters withoutImu(const odometry::Parameters& parameters) {
    odometry::Parameters copy = parameters;
    copy.slam.disableImuPreIntegration = true;
    return copy;
}

class AprilTagImpl : public AprilTag {
public:
    // Without useAprilTags this returns before the detector is made, and process takes the null
    // detector as its sign to do nothing.
    explicit AprilTagImpl(const odometry::Parameters& given)
        : parameters(withoutImu(given)), useStereo(given.tracker.useStereo) {
        const odometry::ParametersSlam& slam = parameters.slam;
        if (!slam.useAprilTags)
            return;
        privateMap = createMap();
        if (!slam.aprilTagPath.empty()) {
            std::vector<AprilTagDefinition> list;
            loadAprilTagDefinitions(list, slam.aprilTagPath);
            if (list.empty())
                util::throwError("AprilTag: 0 markers defined in %s!", slam.aprilTagPath.c_str());
            for (const AprilTagDefinition& d : list) {
                if (d.family != list.front().family)
                    util::throwError("All AprilTags must have the same family!");
                definitions.emplace(d.id, d);
            }
            family = list.front().family;
        }
        if (family.empty())
            family = slam.aprilTagFamily;
        detector = createAprilTagDetector(family, 1);
        optimizer = createMapOptimizer(parameters, 0);
    }

    void process(const tracker::FrameSet& frameSet, Map& map) override {
        if (!detector)
            return;
        const std::size_t count = frameCount(frameSet, scratch);
        if (count == 0)
            return;
        // Both tables are emptied even when only camera 0 is used, since addObservations reads
        // both and would otherwise record an earlier frame's markers again.
        detections[0].clear();
        detections[1].clear();
        // A depth frame takes precedence over a second image. With stereo configured but neither
        // of them in the frame set, camera 0 is processed alone, just as without stereo.
        if (!useStereo) {
            detectAndRefine(frameSet, map, 0);
        } else if (hasDepthFrame(frameSet, scratch)) {
            detect(frameSet, map, 0, detections[0]);
            readCornerDepths(frameSet, map, detections[0]);
            refineAll(map, detections[0]);
        } else if (count >= 2) {
            processStereo(frameSet, map);
        } else {
            detectAndRefine(frameSet, map, 0);
        }
        if (parameters.slam.useLandmarks) {
            addObservations(map, detections[0]);
            addObservations(map, detections[1]);
        }
    }

private:
    void detectAndRefine(const tracker::FrameSet& frameSet, Map& map, int index) {
        detect(frameSet, map, index, detections[index]);
        refineAll(map, detections[index]);
    }

    void refineAll(const Map& map, DetectionMap& found) {
        for (auto& entry : found)
            if (entry.second.hasDefinition)
                refine(map, entry.second, nullptr);
    }

    // A marker seen by both cameras is refined once with both views, which updates both entries;
    // the second loop takes only the markers that camera 1 saw alone. With
    // aprilTagRequireBothViews a marker seen once is still refined, but marked invalid afterwards.
    void processStereo(const tracker::FrameSet& frameSet, Map& map) {
        detect(frameSet, map, 0, detections[0]);
        detect(frameSet, map, 1, detections[1]);
        const bool requireBoth = parameters.slam.aprilTagRequireBothViews;
        for (auto& entry : detections[0]) {
            TagDetection& d = entry.second;
            if (!d.hasDefinition)
                continue;
            auto other = detections[1].find(entry.first);
            if (other != detections[1].end() && other->second.hasDefinition) {
                refine(map, d, &other->second);
            } else {
                refine(map, d, nullptr);
                if (requireBoth)
                    d.valid = false;
            }
        }
        for (auto& entry : detections[1]) {
            TagDetection& d = entry.second;
            if (!d.hasDefinition || detections[0].count(entry.first) != 0)
                continue;
            refine(map, d, nullptr);
            if (requireBoth)
                d.valid = false;
        }
    }

    // Read from the camera at the first request and kept under its index, so later frames reuse
    // those first values.
    const Intrinsics& intrinsicsOf(int cameraId, const tracker::Camera& camera) {
        auto it = intrinsics.find(cameraId);
        if (it != intrinsics.end())
            return it->second;
        const tracker::CameraDefinition d = camera.getParameters();
        Intrinsics i;
        i.fx = d.focalLengthX;
        i.fy = d.focalLengthY;
        i.cx = d.principalPointX;
        i.cy = d.principalPointY;
        return intrinsics.emplace(cameraId, i).first->second;
    }

    // The frame's pixels as one 8-bit channel; null without an image.
    const cv::Mat* grayImage(const tracker::FrameSet& frameSet, std::size_t index) {
        const util::Bitmap* bitmap = frameImage(frameSet, index, scratch);
        if (bitmap == nullptr || bitmap->empty())
            return nullptr;
        const cv::Mat& mat = bitmap->getMat();
        if (mat.type() == CV_8UC1)
            return &mat;
        // The converted image lives in the member `gray`, which the next conversion overwrites.
        // 16-bit samples are divided by 256: 32768 becomes 128, and 65535 gives 255.996, which
        // rounds to 256 and saturates at 255.
        if (mat.type() == CV_8UC3)
            cv::cvtColor(mat, gray, cv::COLOR_RGB2GRAY);
        else if (mat.type() == CV_8UC4)
            cv::cvtColor(mat, gray, cv::COLOR_RGBA2GRAY);
        else if (mat.depth() == CV_16U && mat.channels() == 1)
            mat.convertTo(gray, CV_8U, 1.0 / 256.0);
        else
            return nullptr;
        return &gray;
    }

    void detect(const tracker::FrameSet& frameSet, const Map& map, int index, DetectionMap& out) {
        out.clear();
        const std::shared_ptr<const tracker::Camera> trackerCamera =
            frameCamera(frameSet, static_cast<std::size_t>(index), scratch);
        const cv::Mat* image = grayImage(frameSet, static_cast<std::size_t>(index));
        if (!trackerCamera || image == nullptr || !map.hasCamera(index))
            return;
        const Camera& camera = map.getCamera(index);
        if (!camera.model)
            return;
        const Intrinsics& k = intrinsicsOf(index, *trackerCamera);
        const Eigen::Matrix3d rays = trackerCamera->getRotation();
        // step[0] is the row length in bytes, which exceeds the width when rows are padded. Poses
        // are estimated inside this loop because estimatePose follows a pointer into the
        // detector's current results, which the next detect call frees.
        for (const AprilTagDetection& raw : detector->detect(image->data, image->cols, image->rows,
                                                             static_cast<int>(image->step[0]))) {
            // Without a definitions file this holds only for the first detection; the entry it
            // adds ends the condition for good, and markers with other ids get no pose. With
            // aprilTagId 7 and a first detection of 3, marker 7 is defined and 3 is not.
            if (definitions.empty())
                registerDefaultDefinition(raw.id);
            if (out.count(raw.id) != 0) {
                util::warn("Detected AprilTag with id=%d multiple times in the same image!\n",
                           raw.id);
                continue;
            }
            TagDetection d;
            d.id = raw.id;
            d.cameraIndex = index;
            if (!toModelPixels(*camera.model, raw, d))
                continue;
            auto definition = definitions.find(raw.id);
            if (definition != definitions.end()) {
                Eigen::Matrix3d r;
                Eigen::Vector3d t;
                detector->estimatePose(raw, definition->second.size, k.fx, k.fy, k.cx, k.cy, r, t);
                // The library's pose takes marker coordinates to camera coordinates, so it is
                // inverted to place the camera in the marker frame. The camera's own rotation is
                // then composed with it, without a shift.
                const util::SE3 cameraFromMarker(t, Eigen::Quaterniond(r).normalized());
                d.pose = util::SE3::compose(
                    util::SE3::inverse(cameraFromMarker),
                    util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(rays).normalized()));
                d.hasDefinition = true;
            }
            out.emplace(d.id, d);
        }
    }

    static bool toModelPixels(const Camera::Model& model, const AprilTagDetection& raw,
                              TagDetection& d) {
        for (int k = 0; k < 4; ++k)
            if (!model.imageToPixel(raw.corners[static_cast<std::size_t>(k)].cast<float>(),
                                    d.corners[static_cast<std::size_t>(k)]))
                return false;
        return model.imageToPixel(raw.centre.cast<float>(), d.centre);
    }

    void registerDefaultDefinition(int detectedId) {
        const odometry::ParametersSlam& slam = parameters.slam;
        if (!(slam.aprilTagSize > 0))
            util::throwError("Invalid aprilTagSize: %f", static_cast<double>(slam.aprilTagSize));
        AprilTagDefinition d;
        d.id = slam.aprilTagId != -1 ? slam.aprilTagId : detectedId;
        d.size = slam.aprilTagSize;
        d.family = family;
        Eigen::Matrix3d r;
        // Takes (x, y, z) of the marker to (x, z, -y) of the world, so the marker's y axis points
        // along world -z. Corner 0 of a marker of side 0.2, (-0.1, 0.1, 0), lands at (-0.1, 0,
        // -0.1).
        r << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        d.tagToWorld = util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(r).normalized());
        definitions.emplace(d.id, d);
    }

    void readCornerDepths(const tracker::FrameSet& frameSet, const Map& map, DetectionMap& found) {
        const std::shared_ptr<tracker::DepthFrame> depth = slam::depthFrame(frameSet, scratch);
        const util::Bitmap* image = frameImage(frameSet, 0, scratch);
        if (!depth || image == nullptr || !map.hasCamera(0) || !map.getCamera(0).model)
            return;
        const Camera::Model& model = *map.getCamera(0).model;
        for (auto& entry : found) {
            TagDetection& d = entry.second;
            // Taken as true until a corner fails, which ends the loop; depths stored before that
            // are ignored, since their readers look at hasDepth first. In an image 640 wide, x may
            // reach 639. The negated comparisons below also refuse NaN, for the position as well
            // as the depth.
            d.hasDepth = true;
            for (int k = 0; k < 4 && d.hasDepth; ++k) {
                Eigen::Vector2f pixel;
                // A corner that converts to a pixel outside the image has no
                // depth to read there.
                if (!model.pixelToImage(d.corners[static_cast<std::size_t>(k)], pixel) ||
                    !(pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() <= image->getWidth() - 1 &&
                      pixel.y() <= image->getHeight() - 1)) {
                    d.hasDepth = false;
                    break;
                }
                const float z = depth->getDepthAt(pixel);
                d.depths[static_cast<std::size_t>(k)] = z;
                if (!(z > 0))
                    d.hasDepth = false;
            }
        }
    }

    // Refines `d` (and `second`, the same marker in the other image) on the
    // private map: the body pose of key frame 0 against the marker's fixed
    // corners.
    void refine(const Map& map, TagDetection& d, TagDetection* second) {
        const AprilTagDefinition& definition = definitions.at(d.id);
        // The map is rebuilt for each marker: the cameras are copied from the real map, and the
        // key frame is placed in the marker frame, not in the world.
        privateMap->clear();
        for (const auto& entry : map.cameras())
            privateMap->addCamera(entry.first) = entry.second;
        const Camera& camera = privateMap->getCamera(d.cameraIndex);
        KeyFrame& keyFrame = privateMap->addKeyFrame(0);
        // Turns the camera's pose into the body's through camera.pose; after optimisation the
        // inverse of the same camera.pose leads back to the camera.
        keyFrame.pose = keyFrame.vioPose = util::SE3::compose(d.pose, camera.pose);
        // Map points 1 to 4 stand for corners 0 to 3. Two views put two key points into one
        // observation per corner and set no depth; a single view sets the depth, or -1 for none.
        for (int k = 0; k < 4; ++k) {
            const std::size_t c = static_cast<std::size_t>(k);
            privateMap->addMapPoint(k + 1).position = markerCorner(k, definition.size);
            MapPointObservation& o = privateMap->addObservation(0, k + 1);
            o.keyPoints.push_back({d.cameraIndex, d.corners[c].x(), d.corners[c].y()});
            if (second != nullptr) {
                o.keyPoints.push_back(
                    {second->cameraIndex, second->corners[c].x(), second->corners[c].y()});
            } else {
                o.depth = d.hasDepth ? d.depths[c] : -1.0f;
                o.useDepth = d.hasDepth;
            }
        }
        slice.setFromMap(*privateMap, nullptr);
        for (const VariableId& v : slice.variables)
            // The corners are the marker's truth; a single view says nothing
            // about the calibration of the cameras either.
            if (v.kind != VariableId::kKeyFrame)
                slice.fixed.insert(v);
        // On failure the detection keeps the library's pose and stays invalid.
        if (optimizer->optimize(*privateMap, &slice) == MapOptimizer::kFailed)
            return;
        const util::SE3 body = privateMap->getKeyFrame(0, false).pose;
        d.pose = util::SE3::compose(body, util::SE3::inverse(camera.pose));
        d.valid = reprojects(d, definition.size, *camera.model);
        if (second == nullptr)
            return;
        // Both cameras take their pose from the one optimised body pose, but each is checked
        // against its own corners.
        const Camera& otherCamera = privateMap->getCamera(second->cameraIndex);
        second->pose = util::SE3::compose(body, util::SE3::inverse(otherCamera.pose));
        second->valid = reprojects(*second, definition.size, *otherCamera.model);
        if (parameters.slam.aprilTagRequireBothViews) {
            const bool both = d.valid && second->valid;
            d.valid = second->valid = both;
        }
    }

    // The error is measured on the normalised image plane, so the limit is not in pixels: 0.01
    // corresponds to about 5 pixels at a focal length of 500. Each of the four corners has to pass
    // by itself; a good average does not make up for one bad corner.
    bool reprojects(const TagDetection& d, double size, const Camera::Model& model) const {
        const float limit = static_cast<float>(parameters.slam.aprilTagMaxReprojectionError);
        const util::SE3 markerToCamera = util::SE3::inverse(d.pose);
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector3d p =
                util::SE3::transformPoint(markerToCamera, markerCorner(k, size));
            Eigen::Vector2d n;
            if (!model.pixelToNormalized(d.corners[static_cast<std::size_t>(k)], n))
                return false;
            const Eigen::Vector2f e =
                (Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()) - n).cast<float>();
            if (e.squaredNorm() > limit * limit)
                return false;
        }
        return true;
    }

    // Invalid and undefined detections are recorded too, so a reader of the observations has to
    // look at `valid` and `hasDefinition` before using the pose.
    void addObservations(Map& map, const DetectionMap& found) {
        const KeyFrame* candidate = map.candidateKeyFrame();
        if (candidate == nullptr)
            return;
        for (const auto& entry : found) {
            const TagDetection& d = entry.second;
            auto definition = definitions.find(d.id);
            const bool defined = d.hasDefinition && definition != definitions.end();
            // Pose and corners are set only when the landmark is made, with the corners in world
            // coordinates. An undefined marker gets neither, and later sightings add observations
            // without touching the landmark.
            if (!map.hasLandmark(d.id)) {
                Landmark& landmark = map.addLandmark(d.id);
                if (defined) {
                    landmark.pose = definition->second.tagToWorld;
                    for (int k = 0; k < 4; ++k)
                        landmark.corners.push_back(util::SE3::transformPoint(
                            landmark.pose, markerCorner(k, definition->second.size)));
                }
            }
            LandmarkObservation& o = map.addLandmarkObservation(candidate->id, d.id, d.cameraIndex);
            o.pose = d.pose;
            o.cornerPixels.assign(d.corners.begin(), d.corners.end());
            o.hasDepth = d.hasDepth;
            o.cornerDepths.clear();
            if (d.hasDepth)
                o.cornerDepths.assign(d.depths.begin(), d.depths.end());
            o.valid = d.valid;
            o.markerSize = defined ? definition->second.size : 0.0f;
            o.hasDefinition = d.hasDefinition;
            o.centre = d.centre;
        }
    }

    const odometry::Parameters parameters;
    const bool useStereo;
    std::map<int, Intrinsics> intrinsics;
    std::string family;
    std::map<int, AprilTagDefinition> definitions;
    // Indexed by camera, 0 or 1, then by marker id.
    std::array<DetectionMap, 2> detections;
    FrameScratch scratch;
    std::unique_ptr<Map> privateMap;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<AprilTagDetector> detector;
    MapSlice slice;
    cv::Mat gray;
};

}  // namespace

std::unique_ptr<AprilTag> createAprilTag(const odometry::Parameters& parameters, DebugPublisher*) {
    return std::make_unique<AprilTagImpl>(parameters);
}

}  // namespace slam
