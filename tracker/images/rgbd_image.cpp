// RGB-D instants: the primary wraps a plain image of the colour bitmap and
// holds the depth; the secondary stands for the second view, into which the
// primary's points are carried through the depth. Both share the wrapped
// image, so either stays usable without the other.

#include <utility>

#include "tracker/images/image_shared_data.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Common half of both images. Everything about pixels is forwarded to `inner`, so the two images
// of a pair answer with the same bitmap and matrix, while size, cameras and depth live in
// ImageWithDepthMap.
class RGBDBase : public ImageWithDepthMap {
public:
    // `innerIn` must not be null: its width and height are read while the base is built. It is
    // moved from only afterwards, because bases are initialised before members whatever the order
    // of the text.
    RGBDBase(std::shared_ptr<SharedDataBase> data, std::shared_ptr<CpuImage> innerIn, int serial,
             int cameraIndex, std::shared_ptr<const Camera> camera,
             std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned)
        : ImageWithDepthMap(innerIn->getWidth(), innerIn->getHeight(), cameraIndex,
                            std::move(camera), std::move(depthCamera), depthScale, aligned,
                            std::move(data)),
          serial(serial),
          inner(std::move(innerIn)) {}

    // Nothing to compute: the primary's depth is set in its constructor and the secondary holds
    // none.
    void computeStereoDepth(Image&) override {}
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return false; }
    const util::Bitmap& getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
        return inner->getSharedBitmap();
    }
    void drawVisualization(cv::Mat& out, int kind) override { inner->drawVisualization(out, kind); }
    const cv::Mat& getMat() const override { return inner->getMat(); }

    int getSerial() const { return serial; }
    const std::shared_ptr<CpuImage>& getInner() const { return inner; }

protected:
    // Number of the pair, the same in both of its images.
    const int serial;
    std::shared_ptr<CpuImage> inner;
};

class RGBDPrimary : public RGBDBase {
public:
    // `data` is copied into the base, not moved, because the body still needs it. `depthCamera` is
    // copied too: `!depthCamera` stands in the same argument list, whose evaluation order is
    // unspecified, so a move could empty it first. A null depth camera marks the depth as aligned
    // with the colour image.
    RGBDPrimary(std::shared_ptr<SharedDataBase> data, std::shared_ptr<CpuImage> inner, int serial,
                std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                const util::Bitmap& depth, double depthScale)
        : RGBDBase(data, std::move(inner), serial, 0, std::move(camera), depthCamera, depthScale,
                   !depthCamera) {
        depthFrame->setDepthBitmap(data->copyDepthImage(depth), nullptr);
    }

    void detectFeatures(const Points& existing, int minDistance, Points& out,
                        FrameVisualization* debug) override {
        inner->detectFeatures(existing, minDistance, out, debug);
    }

    void trackFeatures(Image& previous, const Points& previousPoints, Points& out,
                       std::vector<std::int32_t>& statuses, bool usePrediction,
                       int iterationOverride) override {
        // The wrapped image is given the other wrapped image, never the wrapper, so it tracks
        // between two plain images.
        inner->trackFeatures(*primaryOf(previous).inner, previousPoints, out, statuses,
                             usePrediction, iterationOverride);
    }

    bool hasBitmap() const override { return true; }
    bool differsFrom(Image& other) override { return inner->differsFrom(*primaryOf(other).inner); }

private:
    // Unwraps the other image of a comparison or a tracking step. A secondary fails the check here
    // even though it wraps a colour image as well.
    static RGBDPrimary& primaryOf(Image& image) {
        auto* p = dynamic_cast<RGBDPrimary*>(&image);
        util::check(p != nullptr, util::kCheckRgbdImageKind);
        return *p;
    }
};

class RGBDSecondaryImage : public RGBDBase {
public:
    // The second view has camera index 1 and uses one camera for both colour and depth, hence the
    // neutral scale 1.0 and the aligned flag.
    RGBDSecondaryImage(std::shared_ptr<SharedDataBase> data, const RGBDPrimary& primary,
                       std::shared_ptr<const Camera> camera)
        : RGBDBase(std::move(data), primary.getInner(), primary.getSerial(), 1, camera, camera, 1.0,
                   true) {}

    void detectFeatures(const Points&, int, Points&, FrameVisualization*) override {
        util::throwInternalError(util::kCheckRgbdSecondaryDetect);
    }

    // `primary` is the primary image of the same instant.
    void trackFeatures(Image& primary, const Points& points, Points& out,
                       std::vector<std::int32_t>& statuses, bool, int) override {
        // The transfer needs only a depth map, so the cast asks for that and not for RGBDPrimary.
        // That both images belong to one instant is left to the caller.
        auto* p = dynamic_cast<ImageWithDepthMap*>(&primary);
        util::check(p != nullptr, util::kCheckRgbdImageKind);
        RGBDSecondary::transferPoints(*p, points, out, statuses);
    }

    // False although getBitmap() still works: the bitmap it returns is the primary's colour view,
    // not a picture from this camera.
    bool hasBitmap() const override { return false; }
    bool differsFrom(Image&) override { return true; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    // The shared data is made once here and handed to every image the factory creates.
    RGBDFactoryImplementation(const odometry::Parameters& parameters,
                              const Image::Transforms& transforms)
        : inner(Image::Factory::create(parameters)),
          sharedData(std::make_shared<ImageWithDepthMap::SharedDataBase>(parameters, transforms)) {}

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createRgbd(
        std::shared_ptr<const Camera> camera, const util::Bitmap& colour,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap& depth, double depthScale,
        const Image::Transforms& transforms) override {
        std::shared_ptr<Image> plain = inner->createImage(colour, camera, 0, transforms);
        // The wrappers need the CpuImage interface, such as getMat(), so another kind of plain
        // image fails the check.
        std::shared_ptr<CpuImage> wrapped = std::dynamic_pointer_cast<CpuImage>(plain);
        util::check(wrapped != nullptr, util::kCheckRgbdImageKind);
        // Counted from 0, one number per pair.
        const int serial = count++;
        // Has to be chosen before the two cameras are moved into the primary below. Without a
        // depth camera the second view uses the colour camera.
        std::shared_ptr<const Camera> secondCamera = depthCamera ? depthCamera : camera;
        auto primary =
            std::make_unique<RGBDPrimary>(sharedData, std::move(wrapped), serial, std::move(camera),
                                          std::move(depthCamera), depth, depthScale);
        // Takes the wrapped image and the serial out of `*primary`, so it must be built before the
        // return statement moves the primary away.
        auto secondary =
            std::make_unique<RGBDSecondaryImage>(sharedData, *primary, std::move(secondCamera));
        return {std::move(primary), std::move(secondary)};
    }

private:
    int count = 0;
    std::unique_ptr<Image::Factory> inner;
    std::shared_ptr<ImageWithDepthMap::SharedDataBase> sharedData;
};

}  // namespace

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::create(
    const odometry::Parameters& parameters, const Image::Transforms& transforms) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, transforms);
}

}  // namespace tracker
