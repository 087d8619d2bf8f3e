// Plain images made from bitmaps, and their factory.

#include <array>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tracker/images/image_shared_data.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/primitives/image_comparison.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "tracker/primitives/sub_pixel_adjuster.hpp"
#include "tracker/stereo/stereo_disparity.hpp"
#include "tracker/stereo/stereo_rectifier.hpp"
#include "tracker/stereo/undistorter.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// The primitives all plain images of one factory use.
class ImageSharedData : public ImageWithDepthMap::SharedDataBase {
public:
    // Takes the working size, which is that of the undistorted or rectified image and may differ
    // from the input's. The disparity and `stereoDepth` are left unset here;
    // FactoryImplementation::initialize fills them in right after construction, before an image is
    // made.
    ImageSharedData(int width, int height, const odometry::Parameters& parameters,
                    const Image::Transforms& transforms)
        : SharedDataBase(parameters, transforms) {
        const odometry::ParametersTracker& p = trackerParameters();
        detector = FeatureDetector::create(width, height, featureDetectorSettings(p), nullptr, 0);
        if (p.subPixelMaxIterations >= 1)
            subPixelAdjuster = SubPixelAdjuster::create(subPixelSettings(p));
        pyramidFactory = ImagePyramid::Factory::create(pyramidSettings(p));
        opticalFlow = OpticalFlow::create(opticalFlowSettings(p));
    }

    // Released in the reverse order of creation: the disparity first.
    std::unique_ptr<FeatureDetector> detector;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    // Shared rather than unique because computeStereoDepth also hands it to the depth frame
    // together with the disparity bitmap.
    std::shared_ptr<StereoDisparity> stereoDisparity;
    // The pair has a disparity-to-depth matrix (the rectifier may refuse one).
    bool stereoDepth = false;
};

// A grey image whose pyramid is built when tracking or comparison first asks for it. Methods
// taking another image, except computeStereoDepth, need one of this same class.
class ImageImplementation : public ImageWithDepthMap {
public:
    // Members initialise in declaration order, `mat` before `bitmap`, so `bitmapIn` is still
    // filled when its matrix is read. Declaring `bitmap` above `mat` would dereference an emptied
    // pointer. One camera serves as colour and depth camera, with aligned depth, since a disparity
    // is computed on this image's own pixels.
    ImageImplementation(std::shared_ptr<ImageSharedData> data,
                        std::shared_ptr<util::Bitmap> bitmapIn,
                        std::shared_ptr<const Camera> camera, int cameraIndex)
        : ImageWithDepthMap(bitmapIn->getWidth(), bitmapIn->getHeight(), cameraIndex, camera,
                            camera, 1.0, true, data),
          data(std::move(data)),
          mat(bitmapIn->getMat()),
          bitmap(std::move(bitmapIn)) {}

    void detectFeatures(const Points& existing, int minDistance, Points& out,
                        FrameVisualization* debug) override {
        data->detector->detectInMat(mat, out, existing, minDistance, debug);
        if (data->subPixelAdjuster)
            data->subPixelAdjuster->refine(mat, out);
    }

    void trackFeatures(Image& previous, const Points& previousPoints, Points& out,
                       std::vector<std::int32_t>& statuses, bool usePrediction,
                       int iterationOverride) override {
        ImageImplementation& prev = plain(previous);
        prev.ensurePyramid();
        ensurePyramid();
        data->opticalFlow->track(*prev.pyramid, *pyramid, previousPoints, out, statuses,
                                 usePrediction, iterationOverride);
    }

    void computeStereoDepth(Image& other) override {
        const odometry::ParametersTracker& p = data->trackerParameters();
        util::check(p.undistort || p.alreadyRectified, util::kCheckStereoDepthUnrectified);
        // Depth already present is kept and not computed again. A setup without a
        // disparity-to-depth matrix, such as mono, returns here too.
        if (getSharedDepthBitmap() || !data->stereoDepth)
            return;
        std::shared_ptr<util::Bitmap> disparity =
            data->stereoDisparity->computeDisparity(*bitmap, other.getBitmap());
        // The depth frame is given disparities, not depths, so the StereoDisparity object that
        // made them goes along.
        depthFrame->setDepthBitmap(std::move(disparity), data->stereoDisparity);
    }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return true; }

    // Compares pyramid levels, and the pyramids built here are kept for later tracking, so the
    // check costs no second build.
    bool differsFrom(Image& other) override {
        ImageImplementation& o = plain(other);
        o.ensurePyramid();
        ensurePyramid();
        return isDifferentImage(o.pyramid->levels(), pyramid->levels(),
                                data->trackerParameters().duplicateImageTolerance);
    }

    const util::Bitmap& getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    double getDepthScale() const override { return Image::getDepthScale(); }
    const cv::Mat& getMat() const override { return mat; }

    void drawVisualization(cv::Mat& out, int kind) override {
        const std::shared_ptr<util::Bitmap> depthBitmap = depthFrame->getDepthBitmap();
        switch (kind) {
            // Draws a pyramid only when one was already built; a request to draw never builds one,
            // and `out` is then left as it was.
            case 0:
                if (pyramid)
                    data->pyramidFactory->draw(*pyramid, out);
                break;
            case 2:
            case 3: {
                if (!depthBitmap)
                    break;
                // `out` must have its final size before it is wrapped, because the view writes
                // into the memory `out` holds at that moment.
                out.create(height, width, CV_8UC4);
                const std::unique_ptr<util::Bitmap> view = util::Bitmap::createReference(out);
                if (kind == 2)
                    data->stereoDisparity->visualizeDisparity(*depthBitmap, *view);
                else
                    data->stereoDisparity->visualizeDepth(*depthBitmap, *view);
                break;
            }
            default:  // the detectors draw no mask
                break;
        }
    }

private:
    // The callers reach into the other image's pyramid, which this class alone declares;
    // dynamic_cast gives null for another kind, and the check catches that.
    static ImageImplementation& plain(Image& image) {
        auto* p = dynamic_cast<ImageImplementation*>(&image);
        util::check(p != nullptr, util::kCheckPlainImageKind);
        return *p;
    }

    // Builds the pyramid once and caches it. The test is not locked, so two threads must not ask
    // for the same image's pyramid at once.
    void ensurePyramid() {
        if (!pyramid)
            pyramid = data->pyramidFactory->createFromMat(mat);
    }

    std::shared_ptr<ImageSharedData> data;
    cv::Mat mat;
    std::shared_ptr<ImagePyramid> pyramid;
    std::shared_ptr<util::Bitmap> bitmap;
};

// Each creation call makes sure initialize has run, then goes through prepareBitmap, which turns
// an input into working grey pixels plus the camera that fits them. The setup is not revisited, so
// later inputs need the same size and channel layout as the first.
class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters& parameters)
        : parameters(parameters) {}

    std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                       std::shared_ptr<const Camera> camera, int cameraIndex,
                                       const Image::Transforms& transforms) override {
        if (!sharedData)
            initialize(bitmap, camera, nullptr, transforms);
        // Index 0 selects the undistorter slot, the only one a mono setup fills, whatever camera
        // index the image carries.
        return makeImage(bitmap, std::move(camera), 0, cameraIndex, transforms);
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereo(
        const util::Bitmap& bitmap0, const util::Bitmap& bitmap1,
        std::shared_ptr<const Camera> camera0, std::shared_ptr<const Camera> camera1,
        const Image::Transforms& transforms) override {
        // This has to come before makeImage: prepareBitmap would otherwise initialise with one
        // camera, and the pair would get no rectifier and no stereo depth.
        if (!sharedData)
            initialize(bitmap0, camera0, camera1, transforms);
        std::unique_ptr<Image> second = makeImage(bitmap1, std::move(camera1), 1, 1, transforms);
        std::unique_ptr<Image> first = makeImage(bitmap0, std::move(camera0), 0, 0, transforms);
        return {std::move(first), std::move(second)};
    }

    std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepareBitmap(
        const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera, int index,
        const Image::Transforms& transforms) override {
        if (!sharedData)
            initialize(bitmap, camera, nullptr, transforms);
        const int channels = bitmap.getChannelCount();
        if (channels == 1 && bitmap.getDataType() == util::DataType::UINT16)
            util::throwError("(Legacy) Tracker does not support 16 bit images.");
        const std::unique_ptr<Undistorter>& undistorter = util::at(undistorters, index);
        // Without a copy the undistorter writes the working bitmap; without an
        // undistorter the pooled copy is the working bitmap.
        const bool copy = copyInput || !undistorter;
        const util::Bitmap* used = &bitmap;
        if (copy) {
            frameBuffer = frameBufferPool->next();
            // copyTo and cvtColor reuse the buffer's memory while size and type match, so the pool
            // pays off only for inputs shaped like the first.
            cv::Mat& target = frameBuffer->getMat();
            switch (channels) {
                case 1:
                    bitmap.getMat().copyTo(target);
                    break;
                case 3:
                    cv::cvtColor(bitmap.getMat(), target, cv::COLOR_RGB2GRAY);
                    break;
                case 4:
                    cv::cvtColor(bitmap.getMat(), target, cv::COLOR_RGBA2GRAY);
                    break;
                default:
                    util::throwError("Input image has unsupported amount of channels");
            }
            used = frameBuffer.get();
        }
        // Moving the buffer out leaves the member empty, so the caller becomes the holder of the
        // working pixels. With an undistorter the member keeps the buffer until the next
        // conversion replaces it.
        if (!undistorter)
            return {std::move(frameBuffer), std::move(camera)};
        Undistorter::Result result = undistorter->undistort(*used, camera);
        return {std::move(result.image), std::move(result.camera)};
    }

private:
    std::unique_ptr<Image> makeImage(const util::Bitmap& bitmap,
                                     std::shared_ptr<const Camera> camera, int index,
                                     int cameraIndex, const Image::Transforms& transforms) {
        // The returned camera, not the one passed in, goes to the image, as undistortion can
        // change which camera describes the pixels.
        auto [grey, greyCamera] = prepareBitmap(bitmap, std::move(camera), index, transforms);
        return std::make_unique<ImageImplementation>(sharedData, std::move(grey),
                                                     std::move(greyCamera), cameraIndex);
    }

    // Decided once, from the first call: undistortion, stereo rectification,
    // the working size and whether inputs are copied.
    void initialize(const util::Bitmap& bitmap, const std::shared_ptr<const Camera>& camera,
                    const std::shared_ptr<const Camera>& secondCamera,
                    const Image::Transforms& transforms) {
        const int width = bitmap.getWidth(), height = bitmap.getHeight();
        const odometry::ParametersTracker& p = parameters.tracker;
        Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
        if (!secondCamera) {
            const CameraDefinition definition = camera->getParameters();
            // A pinhole camera without distortion coefficients needs no resampling and is used as
            // is; another model, or even a single coefficient, asks for an undistorter.
            if (definition.model != kPinholeCameraModel ||
                !definition.distortionCoefficients.empty())
                undistorters[0] = Undistorter::create(
                    width, height, static_cast<float>(camera->getFocalLength()), p, false);
        } else {
            rectifier =
                StereoRectifier::create(width, height, camera->getParameters(),
                                        secondCamera->getParameters(), transforms, parameters);
            const auto cameras = rectifier->getRectifiedCameras();
            for (int i = 0; i < 2; ++i)
                undistorters[i] = Undistorter::createForCamera(width, height, cameras[i], p);
            disparityToDepth = rectifier->getDisparityToDepth();
        }
        int workWidth = width, workHeight = height;
        // Detector and disparity are sized for what the undistorter puts out. If a 640 by 480
        // input had a target camera of 600 by 440, the work size would be 600 by 440, while the
        // frame buffers would stay 640 by 480.
        if (undistorters[0])
            undistorters[0]->getTargetCamera()->getImageSize(workWidth, workHeight);
        sharedData =
            std::make_shared<ImageSharedData>(workWidth, workHeight, parameters, transforms);
        sharedData->stereoDisparity =
            StereoDisparity::create(workWidth, workHeight, disparityToDepth);
        // The tolerance of 0.0 makes this an exact test: one tiny nonzero entry is enough to turn
        // stereo depth on, while the untouched zero matrix of a mono setup leaves it off.
        sharedData->stereoDepth = !disparityToDepth.isZero(0.0);
        // The buffers hold grey copies of the inputs, before undistortion.
        frameBufferPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height] {
                return util::Bitmap::create(width, height, 1, util::DataType::UINT8);
            },
            "image frame buffer");
        // A three-channel input gives true and is converted first. A one-channel input with an
        // undistorter gives false and is read straight from the caller's bitmap. A one-channel
        // input without one gives true, so that the image has its own pixels.
        copyInput = bitmap.getChannelCount() != 1 || !undistorters[0];
    }

    // Declared so that destruction runs: rectifier, undistorters, frame
    // buffer, its pool, shared data (which images may still hold).
    std::shared_ptr<ImageSharedData> sharedData;
    const odometry::Parameters parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameBufferPool;
    std::shared_ptr<util::Bitmap> frameBuffer;
    bool copyInput = false;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::unique_ptr<StereoRectifier> rectifier;
};

}  // namespace

std::unique_ptr<Image::Factory> Image::Factory::create(const odometry::Parameters& parameters) {
    // Only stores the parameters; cameras and sizes are settled at the first bitmap.
    return std::make_unique<FactoryImplementation>(parameters);
}

}  // namespace tracker
