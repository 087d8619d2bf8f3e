/*
 * Turns a simulated camera rig into the frame sets the tracker works on. Construction does the
 * work that depends on the rig alone: it builds one tracker camera per simulated one and a single
 * frame-set configuration. Each call to make then fills a new set from that stored data and binds
 * it to the shared configuration. The overload with images builds the same set first and then
 * attaches the pixels.
 */
#include "tools/sim_tracks/simulated_frame_sets.hpp"

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace sim_tracks {

tracker::CameraDefinition cameraDefinition(const sim::CameraModel& model) {
    tracker::CameraDefinition d;
    d.focalLengthX = model.fx;
    d.focalLengthY = model.fy;
    d.principalPointX = model.cx;
    d.principalPointY = model.cy;
    d.distortionCoefficients = model.coefficients;
    // The last two kinds have no tracker counterpart and throw, so a rig with such a camera
    // already fails in the SimulatedFrameSets constructor.
    switch (model.kind) {
        case sim::CameraModelKind::Pinhole:
            d.model = tracker::kPinholeCameraModel;
            break;
        case sim::CameraModelKind::BrownConrady:
            d.model = tracker::kBrownConradyCameraModel;
            break;
        case sim::CameraModelKind::KannalaBrandt4:
            d.model = tracker::kKannalaBrandtCameraModel;
            break;
        case sim::CameraModelKind::DoubleSphere:
        case sim::CameraModelKind::ExtendedUnified:
            util::throwError("the tracker has no %s camera model",
                             sim::calibrationModelName(model.kind));
    }
    return d;
}

namespace {

// Describes both the constructor's template set and each set from make, so that the two agree. The
// vectors run in parallel: models[i] must belong to cameras[i].
void fillFrames(tracker::FrameSet& set, const std::vector<sim::CameraConfig>& cameras,
                const std::vector<std::shared_ptr<const tracker::Camera>>& models) {
    set.resize(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        tracker::Frame& f = *set.frames[i];
        f.camera = models[i];
        f.width = cameras[i].model.width;
        f.height = cameras[i].model.height;
        f.imuToCamera = cameras[i].imuToCamera.matrix();
        f.rollingShutter.rollTime = cameras[i].readoutTime;
        f.rollingShutter.leftToRight = cameras[i].leftToRight;
        // Set for sets without pixels too; only the overload with images attaches a bitmap.
        f.hasImage = true;
    }
}

}  // namespace

namespace {

tracker::FrameSetConfig::Settings overlapOnly() {
    tracker::FrameSetConfig::Settings settings;
    settings.overlapMode = 1;
    return settings;
}

}  // namespace

SimulatedFrameSets::SimulatedFrameSets(const std::vector<sim::CameraConfig>& cameras)
    : SimulatedFrameSets(cameras, overlapOnly()) {}

SimulatedFrameSets::SimulatedFrameSets(const std::vector<sim::CameraConfig>& cameras,
                                       const tracker::FrameSetConfig::Settings& settings)
    : cameras(cameras), config(tracker::FrameSetConfig::create()) {
    if (cameras.empty())
        util::throwError("a simulated rig needs a camera");
    for (const sim::CameraConfig& c : cameras)
        models.push_back(
            tracker::buildCamera(cameraDefinition(c.model), c.model.width, c.model.height));
    // This local set exists to show the configuration what the rig's frames look like; the sets
    // handed out are made later.
    tracker::FrameSet first;
    fillFrames(first, cameras, models);
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<tracker::RollingShutter> shutters;
    for (const sim::CameraConfig& c : cameras) {
        imuToCamera.push_back(c.imuToCamera.matrix());
        shutters.push_back({c.readoutTime, c.leftToRight});
    }
    config->update(first, imuToCamera, shutters, settings);
}

std::shared_ptr<tracker::FrameSet> SimulatedFrameSets::make(int frame, double timestamp) const {
    auto set = std::make_shared<tracker::FrameSet>();
    fillFrames(*set, cameras, models);
    set->config = config;
    // The configuration was computed once in the constructor; here the new set's own frames are
    // tied to it.
    config->bindFrames(*set);
    set->time = timestamp;
    set->frameTime = timestamp;
    set->frameNumber = frame;
    return set;
}

std::shared_ptr<tracker::FrameSet> SimulatedFrameSets::make(
    int frame, double timestamp, const std::vector<cv::Mat>& images) const {
    // Checked first, since the loop below indexes the set's frames by image number.
    if (images.size() != cameras.size())
        util::throwError("a simulated frame set needs one image per camera, not %zu",
                         images.size());
    auto set = make(frame, timestamp);
    for (std::size_t i = 0; i < images.size(); ++i)
        set->frames[i]->image = util::Bitmap::createReference(images[i]);
    return set;
}

}  // namespace sim_tracks
