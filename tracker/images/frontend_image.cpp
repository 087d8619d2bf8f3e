// Images whose features are found and followed by the host's front end. Each
// wraps a plain grey image; all images of a factory share the front end.

#include <utility>

#include "tavirel/frontend.hpp"
#include "tracker/images/image.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// The host's front end with the scratch lists of its calls. Held by the
// factory and by every image it made, so the front end lives until the last
// of them is gone.
struct FrontendState {
    std::unique_ptr<tavirel::Frontend> frontend;
    std::vector<bool> trackedFlags;  // of the last track call
    std::vector<tavirel::PixelCoordinates> previousPositions;
    std::vector<tavirel::PixelCoordinates> currentPositions;
};

void toPixels(const Image::Points& points, std::vector<tavirel::PixelCoordinates>& out) {
    out.clear();
    for (const Feature::Point& p : points)
        out.push_back({p.x, p.y});
}

void toPoints(const std::vector<tavirel::PixelCoordinates>& pixels, Image::Points& out) {
    out.clear();
    for (const tavirel::PixelCoordinates& p : pixels)
        out.push_back({p.x, p.y});
}

// All images of one factory write the same scratch lists and no lock guards them, so detect and
// track calls on these images must not overlap.
class FrontendBase : public CpuImage {
public:
    // The base class reads the size from innerIn before the member initialiser moves it away, and
    // inner is declared before innerMat, so the cast sees the owned image. The plain image must be
    // a CpuImage, or the check fails.
    FrontendBase(std::unique_ptr<Image> innerIn, std::shared_ptr<const Camera> camera,
                 int cameraIndex, std::shared_ptr<FrontendState> state)
        : CpuImage(innerIn->getWidth(), innerIn->getHeight(), cameraIndex),
          inner(std::move(innerIn)),
          innerMat(dynamic_cast<CpuImage*>(inner.get())),
          camera(std::move(camera)),
          state(std::move(state)) {
        util::check(innerMat != nullptr, util::kCheckFrontendImageKind);
    }

    // The existing points, the integer argument and the visualization are ignored: the front end
    // gets only the pixels and an empty list to fill. Old contents of out are replaced.
    void detectFeatures(const Points&, int, Points& out, FrameVisualization*) override {
        const util::Bitmap& bitmap = inner->getBitmap();
        state->currentPositions.clear();
        state->frontend->detect(bitmap.getWidth(), bitmap.getHeight(), bitmap.getConstData(),
                                state->currentPositions);
        toPoints(state->currentPositions, out);
    }

    void trackFeatures(Image& previous, const Points& previousPoints, Points& out,
                       std::vector<std::int32_t>& statuses, bool usePrediction, int) override {
        auto* prev = dynamic_cast<FrontendBase*>(&previous);
        // The previous image must be a wrapper of this class too, since its inner bitmap is read
        // here.
        util::check(prev != nullptr, util::kCheckFrontendImageKind);
        const util::Bitmap& previousBitmap = prev->inner->getBitmap();
        const std::uint8_t* previousPixels = previousBitmap.getConstData();
        const std::uint8_t* currentPixels = inner->getBitmap().getConstData();
        // The two images need separate pixel buffers; tracking an image against itself is rejected
        // before the front end is called.
        util::check(previousPixels != currentPixels, util::kCheckFrontendSameImage);

        toPixels(previousPoints, state->previousPositions);
        // On entry out holds the start positions, handed over together with usePrediction; on
        // return it holds the positions the front end reported.
        toPixels(out, state->currentPositions);
        state->trackedFlags.clear();
        // Only the previous bitmap's size is passed, so both images must share it.
        state->frontend->track(previousBitmap.getWidth(), previousBitmap.getHeight(),
                               previousPixels, currentPixels, state->previousPositions,
                               state->currentPositions, state->trackedFlags, usePrediction);
        // A list of another length would pair positions with the wrong tracks.
        const std::size_t n = previousPoints.size();
        // For 3 points, a reply of 3 positions and 2 flags throws here, before out and statuses
        // are touched.
        if (state->currentPositions.size() != n || state->trackedFlags.size() != n)
            util::throwError(
                "Front end returned %zu positions and %zu tracked flags for %zu points",
                state->currentPositions.size(), state->trackedFlags.size(), n);
        toPoints(state->currentPositions, out);
        // Lost points keep their place in both lists, so index i still names the same track.
        statuses.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            statuses[i] = state->trackedFlags[i] ? kStatusTracked : kStatusLost;
    }

    // These images carry no depth frame, so asking for depth is a caller's error; a null
    // getDepthFrame tells callers beforehand.
    std::shared_ptr<const util::PointCloud> getPointCloud() const override {
        util::throwInternalError(util::kCheckFrontendDepth);
    }
    float getDepthAt(const Eigen::Vector2f&) const override {
        util::throwInternalError(util::kCheckFrontendDepth);
    }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return true; }
    // Answers true without comparing pixels, so a repeated picture still counts as different.
    bool differsFrom(Image&) override { return true; }
    const util::Bitmap& getBitmap() const override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
        return inner->getSharedBitmap();
    }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawVisualization(cv::Mat& out, int kind) override { inner->drawVisualization(out, kind); }
    const cv::Mat& getMat() const override { return innerMat->getMat(); }

private:
    std::unique_ptr<Image> inner;
    // Not owned: points at the same object as inner and is valid as long as inner is. It must stay
    // declared after inner, which its initialiser reads.
    const CpuImage* innerMat;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<FrontendState> state;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<tavirel::Frontend> frontend,
                                  const odometry::Parameters& parameters)
        : inner(Image::Factory::create(parameters)), state(std::make_shared<FrontendState>()) {
        // Checked before the move, so no factory is completed without a front end and the images
        // need no null test of their own.
        util::check(frontend != nullptr, util::kCheckFrontendMissing);
        state->frontend = std::move(frontend);
    }

    std::unique_ptr<Image> createFrontendImage(const util::Bitmap& bitmap,
                                               std::shared_ptr<const Camera> camera,
                                               int cameraIndex,
                                               const Image::Transforms& transforms) override {
        // The camera is used twice, so it is moved only in the second call; moving it here would
        // leave the wrapper's camera null.
        std::unique_ptr<Image> plain = inner->createImage(bitmap, camera, cameraIndex, transforms);
        return std::make_unique<FrontendBase>(std::move(plain), std::move(camera), cameraIndex,
                                              state);
    }

private:
    std::unique_ptr<Image::Factory> inner;
    std::shared_ptr<FrontendState> state;
};

}  // namespace

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::create(
    std::unique_ptr<tavirel::Frontend> frontend, const odometry::Parameters& parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

}  // namespace tracker
