/*
 * Appends undistorted or stereo-rectified copies of the camera frames to a frame set. The
 * constructor looks at a first set, chooses one or two cameras, builds their undistorters and
 * fixes how many frames a set has afterwards. `rectify` then reuses those choices by index, so
 * later sets have to list their frames in the same order as the first. Inputs keep their places
 * and outputs follow behind them, one for each undistorter that exists.
 */
#include "tracker/stereo/frame_rectifier.hpp"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "tracker/stereo/stereo_rectifier.hpp"
#include "tracker/stereo/undistorter.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

class FrameRectifierImpl : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet& first, const std::vector<Eigen::Matrix4d>& imuToCameras,
                       const odometry::Parameters& parameters) {
        for (std::size_t i = 0; i < first.frames.size(); ++i) {
            const Frame& f = *first.frames[i];
            if (f.image && !f.isDepthFrame())
                candidates.push_back(static_cast<int>(i));
        }
        // A second entry of -1 marks a single camera. With more than two candidates just the first
        // two are used.
        if (candidates.size() == 1)
            cameraPairs.push_back({candidates[0], -1});
        else if (candidates.size() >= 2)
            cameraPairs.push_back({candidates[0], candidates[1]});
        // Inputs take the slots below `inputFrameCount`; `addUndistorter` raises `totalFrameCount`
        // for each output. Two inputs with two undistorters give outputs in slots 2 and 3 and a
        // total of 4.
        inputFrameCount = totalFrameCount = first.frames.size();
        if (cameraPairs.empty())
            return;

        const auto [a, b] = cameraPairs[0];
        const Frame& frameA = *first.frames[a];
        const int width = frameA.image->getWidth(), height = frameA.image->getHeight();
        const odometry::ParametersTracker& tp = parameters.tracker;
        if (b >= 0) {
            const auto rectifier = StereoRectifier::create(
                width, height, frameA.camera->getParameters(),
                first.frames[b]->camera->getParameters(),
                {util::at(imuToCameras, a), util::at(imuToCameras, b)}, parameters);
            // Added in the order of the pair, so that undistorter 0 serves camera a and
            // undistorter 1 camera b.
            for (const std::shared_ptr<const Camera>& camera : rectifier->getRectifiedCameras())
                addUndistorter(Undistorter::createForCamera(width, height, camera, tp));
            disparityToDepth = rectifier->getDisparityToDepth();
        } else {
            addUndistorter(Undistorter::create(
                width, height, static_cast<float>(frameA.camera->getFocalLength()), tp, false));
        }
    }

    void rectify(FrameSet& set, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        // Has to come before references to frames are taken below. A set that is already large
        // enough is left as it is.
        if (set.frames.size() < totalFrameCount)
            set.resize(totalFrameCount);
        if (cameraPairs.empty())
            return;
        // `next` is the output slot and `u` the undistorter. They are counted apart because a
        // missing undistorter uses up an index but no slot.
        std::size_t next = inputFrameCount;
        std::size_t u = 0;
        const auto [a, b] = cameraPairs[0];
        const bool stereo = b >= 0;
        for (const int j : {a, b}) {
            if (j < 0)
                continue;
            Frame& source = *set.frames[j];
            if (u < undistorters.size() && undistorters[u]) {
                // The slot is taken and cleared before the input is looked at. A camera without an
                // image thus leaves an empty frame behind, and the other camera's output keeps its
                // usual place.
                Frame& d = *set.frames[next++];
                d.reset();
                // Colour is preferred, so that the output can offer both a colour and a grey
                // image.
                const util::Bitmap* input =
                    source.colourImage ? source.colourImage.get() : source.image.get();
                if (!input) {  // no image from this camera at this instant
                    ++u;
                    continue;
                }
                const Undistorter::Result result =
                    undistorters[u]->undistort(*input, source.camera);
                d.setHasImage(true);
                d.setRectified(true);
                d.setSourceIndex(j);
                // A single-channel result serves as the grey image directly, shared and not
                // copied. Otherwise the result becomes the colour image and a grey copy is made
                // from it.
                if (result.image->getChannelCount() < 2) {
                    d.image = result.image;
                    d.colourImage.reset();
                } else {
                    d.image = copyAsGrayFrame(*result.image);
                    d.colourImage = result.image;
                }
                d.camera = result.camera;
                d.setImuToCamera(util::at(imuToCameras, static_cast<std::size_t>(j)));
                if (stereo && j == a)
                    d.disparityToDepth = disparityToDepth;
            } else if (stereo && j == a) {
                // Without an undistorter there is no output frame, so the first camera's input
                // frame carries the matrix itself.
                source.disparityToDepth = disparityToDepth;
            }
            ++u;
        }
    }

private:
    // A null undistorter is stored as well, to keep the list aligned with the cameras, but it does
    // not add a frame to the set.
    void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
        if (undistorter)
            ++totalFrameCount;
        undistorters.push_back(std::move(undistorter));
    }

    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap) {
        // Made on first use, when the size is known. The buffers keep the size of that first
        // bitmap, so later ones have to match it.
        if (!grayPool) {
            const int w = bitmap.getWidth(), h = bitmap.getHeight();
            grayPool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h] { return util::Bitmap::create(w, h, 1, util::DataType::UINT8); },
                "Frame Rectifier copy as gray frame");
        }
        std::shared_ptr<util::Bitmap> out = grayPool->next();
        const int channels = bitmap.getChannelCount();
        switch (channels) {
            case 1:
                bitmap.getMat().copyTo(out->getMat());
                break;
            case 3:
                cv::cvtColor(bitmap.getMat(), out->getMat(), cv::COLOR_RGB2GRAY);
                break;
            case 4:
                cv::cvtColor(bitmap.getMat(), out->getMat(), cv::COLOR_RGBA2GRAY);
                break;
            default:
                util::throwError("unsuppored number of channels %d", channels);
        }
        return out;
    }

    // Holds at most one pair; empty means that the first set had no usable camera image, and
    // `rectify` then adds nothing.
    std::vector<std::pair<int, int>> cameraPairs;
    // Stays zero for a single camera, where `rectify` does not hand it out.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> candidates;
    std::size_t inputFrameCount = 0;
    std::size_t totalFrameCount = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayPool;
};

}  // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier> FrameRectifier::create(
    const FrameSet& first, const std::vector<Eigen::Matrix4d>& imuToCameras,
    const odometry::Parameters& parameters) {
    return std::make_unique<FrameRectifierImpl>(first, imuToCameras, parameters);
}

}  // namespace tracker
