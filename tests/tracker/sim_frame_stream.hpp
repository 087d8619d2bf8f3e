#ifndef TAVIREL_TESTS_TRACKER_SIM_FRAME_STREAM_HPP
#define TAVIREL_TESTS_TRACKER_SIM_FRAME_STREAM_HPP

// Frame sets of a simulated sequence for the tracker tests and benchmarks:
// rendered camera images (any number of cameras), or a colour image with its
// aligned depth image, or images of the plain image factory carried by the
// frame set itself; one shared configuration derived from the first set, the
// overlap rectangles of that configuration, and a predictor that keeps points
// in place over time and carries them between cameras at an assumed depth.

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tools/sim/sequence.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/overlap_rect.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "tracker/tracker_settings.hpp"

namespace test_support {

enum class StreamKind {
    kCameras,  // camera frames: the multi-camera variant
    kRgbd,     // camera 0 with an aligned depth image: the RGB-D variant
    kImages,   // frame-set images: the legacy variant
};

inline std::shared_ptr<const tracker::Camera> trackerCamera(const sim::CameraModel& m) {
    tracker::CameraDefinition d;
    d.focalLengthX = m.fx;
    d.focalLengthY = m.fy;
    d.principalPointX = m.cx;
    d.principalPointY = m.cy;
    d.model = m.kind == sim::CameraModelKind::KannalaBrandt4 ? tracker::kKannalaBrandtCameraModel
              : m.kind == sim::CameraModelKind::BrownConrady ? tracker::kBrownConradyCameraModel
                                                             : tracker::kPinholeCameraModel;
    d.distortionCoefficients = m.coefficients;
    return tracker::buildCamera(d, m.width, m.height);
}

// Three forward cameras: the stereo pair and a third one 7.5 cm to the right
// of camera 1, turned slightly inwards.
inline std::vector<sim::CameraConfig> threeCameraRig(const sim::CameraModel& model) {
    std::vector<sim::CameraConfig> rig = sim::stereoRig(model);
    sim::CameraConfig third = rig[1];
    Eigen::Isometry3d shift = Eigen::Isometry3d::Identity();
    shift.translation() = Eigen::Vector3d(-0.075, 0.0, 0.0);
    shift.linear() = Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
    third.imuToCamera = shift * rig[1].imuToCamera;
    rig.push_back(third);
    return rig;
}

class SimFrameStream {
public:
    SimFrameStream(const sim::SequenceConfig& config, StreamKind kind,
                   const odometry::Parameters& parameters)
        : kind(kind), parameters(parameters), sequence(sim::createSequence(config)) {
        for (const sim::CameraConfig& c : config.cameras) {
            cameras.push_back(trackerCamera(c.model));
            transforms.push_back(c.imuToCamera.matrix());
        }
        if (kind == StreamKind::kRgbd) {
            cameras.resize(2, cameras[0]);
            transforms.resize(2, transforms[0]);
        }
        if (kind == StreamKind::kImages)
            imageFactory = tracker::Image::Factory::create(parameters);
        predictor = [](const std::vector<tracker::Feature::Point>& points,
                       const std::vector<std::int32_t>&, const tracker::Frame& a,
                       const tracker::Frame& b, int previousA, int previousB,
                       std::vector<tracker::Feature::Point>& out) {
            out.assign(points.begin(), points.end());
            if (previousA != previousB || &a == &b)
                return;
            for (tracker::Feature::Point& p : out) {
                Eigen::Vector2d q;
                tracker::projectPixelToFrame(Eigen::Vector2d(p.x, p.y), q, a, b, 3.0f);
                if (std::isfinite(q.x()) && std::isfinite(q.y()))
                    p = {static_cast<float>(q.x()), static_cast<float>(q.y())};
            }
        };
    }

    const sim::Sequence& simulation() const { return *sequence; }
    int frameCount() const { return sequence->frameCount(); }
    std::size_t cameraCount() const { return cameras.size(); }

    // Renders sim frame k; cameras listed in `missing` have no image.
    std::shared_ptr<tracker::FrameSet> frameSet(int k, const std::vector<int>& missing = {}) {
        std::vector<cv::Mat> images, depths;
        const std::size_t n = kind == StreamKind::kRgbd ? 1 : cameras.size();
        for (std::size_t c = 0; c < n; ++c) {
            const sim::RenderedImage r = sequence->render(k, static_cast<int>(c));
            images.push_back(r.image);
            depths.push_back(r.depth);
        }
        return frameSetOf(k, images, depths, missing);
    }

    // A frame set from images rendered beforehand (depths only for RGB-D).
    std::shared_ptr<tracker::FrameSet> frameSetOf(int k, const std::vector<cv::Mat>& images,
                                                  const std::vector<cv::Mat>& depths,
                                                  const std::vector<int>& missing = {}) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(sequence->captureTime(k), k, nullptr);
        set->tag = k;
        set->resize(cameras.size());
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            tracker::Frame& f = *set->frames[c];
            f.reset();
            f.camera = cameras[c];
            f.width = width(c);
            f.height = height(c);
            const bool isMissing =
                std::find(missing.begin(), missing.end(), static_cast<int>(c)) != missing.end();
            f.hasImage = !isMissing;
            if (isMissing)
                continue;
            if (kind == StreamKind::kRgbd && c == 1) {
                f.isDepth = true;
                f.depthScale = 0.001;
                cv::Mat millimetres;
                depths[0].convertTo(millimetres, CV_16UC1, 1000.0);
                f.image = util::Bitmap::createReference(millimetres);
            } else {
                f.image = util::Bitmap::createReference(images[c]);
            }
            if (kind == StreamKind::kImages) {
                f.isDepth = true;  // lists no camera frames: the trackers take the images
                set->images[c] = imageFactory->createImage(*f.image, cameras[c],
                                                           static_cast<int>(c), transforms);
            }
        }
        if (!config) {
            // The roles come from the complete rig, whatever this set lacks.
            std::vector<bool> had;
            for (auto& f : set->frames) {
                had.push_back(f->hasImage);
                f->hasImage = true;
            }
            auto made = tracker::FrameSetConfig::create();
            made->update(*set, transforms, {}, tracker::frameSetConfigSettings(parameters.tracker));
            for (std::size_t c = 0; c < had.size(); ++c)
                set->frames[c]->hasImage = had[c];
            config = std::move(made);
            for (const auto& entry : config->fields().cameras)
                rects.insert(rects.end(), entry.overlaps.begin(), entry.overlaps.end());
        }
        set->config = config;
        config->bindFrames(*set);
        if (kind == StreamKind::kRgbd && set->frames[1]->hasImage) {
            auto depth = tracker::DepthFrame::create(parameters);
            depth->setup(width(0), height(0), 0.001, true, cameras[0], cameras[1], transforms[0],
                         transforms[1]);
            depth->setDepthBitmap(set->frames[1]->image, nullptr);
            set->frames[1]->depthFrame = std::move(depth);
        }
        return set;
    }

    tracker::TrackerInput input(std::shared_ptr<tracker::FrameSet> set) const {
        tracker::TrackerInput in;
        in.frameSet = std::move(set);
        in.overlapRects = &rects;
        in.predictor = &predictor;
        return in;
    }

    const std::vector<tracker::OverlapRect>& overlapRects() const { return rects; }

    tracker::PointPredictor predictor;

private:
    int width(std::size_t c) const {
        int w, h;
        cameras[c]->getImageSize(w, h);
        return w;
    }
    int height(std::size_t c) const {
        int w, h;
        cameras[c]->getImageSize(w, h);
        return h;
    }

    StreamKind kind;
    const odometry::Parameters& parameters;
    std::unique_ptr<sim::Sequence> sequence;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> transforms;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::shared_ptr<const tracker::FrameSetConfig> config;
    std::vector<tracker::OverlapRect> rects;
};

}  // namespace test_support

#endif
