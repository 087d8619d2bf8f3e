// Images of inputs whose features arrive tracked: detection hands out the
// given positions, tracking matches ids between images. No pixels are needed.

#include <functional>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "tracker/images/image_shared_data.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Exact float equality of positions, hashed per coordinate and combined.
struct PositionHash {
    // Folds y into the hash of x with shifts of the running seed, so that swapping x and y
    // normally gives another value. Equal floats hash equally, 0.0 and -0.0 included, which keeps
    // this in step with PositionEqual.
    std::size_t operator()(const Feature::Point& p) const {
        const std::hash<float> h;
        std::size_t seed = h(p.x);
        seed ^= h(p.y) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
        return seed;
    }
};
struct PositionEqual {
    bool operator()(const Feature::Point& a, const Feature::Point& b) const {
        // There is no tolerance: a position of 10.0 handed out by detection and returned as 10.001
        // is not found, and the point counts as lost. Callers must pass positions back unchanged.
        return a.x == b.x && a.y == b.y;
    }
};
using PositionToId = std::unordered_map<Feature::Point, int, PositionHash, PositionEqual>;
using IdToPositions = std::unordered_map<int, std::pair<Feature::Point, Feature::Point>>;

// The shared data with a blank image of the factory's size, shown by images
// that were given no bitmap.
class PreTrackedSharedData : public ImageWithDepthMap::SharedDataBase {
public:
    // `blankBitmap` only refers to the pixels of `blankMat`, so the matrix has to be declared, and
    // thus built, first and destroyed last.
    PreTrackedSharedData(int width, int height, const odometry::Parameters& parameters,
                         const Image::Transforms& transforms)
        : SharedDataBase(parameters, transforms),
          blankMat(cv::Mat::zeros(height, width, CV_8UC1)),
          blankBitmap(util::Bitmap::createReference(blankMat)) {}

    const cv::Mat blankMat;
    const std::unique_ptr<util::Bitmap> blankBitmap;
};

// Holds what primary and second views have in common. Pixels are optional: without a bitmap,
// getBitmap and getMat show the shared blank image, getSharedBitmap is empty, and hasBitmap tells
// the two cases apart.
class PreTrackedBase : public ImageWithDepthMap {
public:
    // The base class is set up from the parameter `data` before that pointer is moved into the
    // member of the same name. The image size is the shared blank image's, not the bitmap's.
    PreTrackedBase(std::shared_ptr<PreTrackedSharedData> data, int serial,
                   std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                   double depthScale, bool aligned, std::shared_ptr<util::Bitmap> bitmapIn)
        : ImageWithDepthMap(data->blankMat.cols, data->blankMat.rows, 0, std::move(camera),
                            std::move(depthCamera), depthScale, aligned, data),
          serial(serial),
          data(std::move(data)),
          bitmap(std::move(bitmapIn)) {
        if (bitmap)
            mat = bitmap->getMat();
    }

    void computeStereoDepth(Image&) override {}
    bool hasBitmap() const override { return static_cast<bool>(bitmap); }
    bool isPreTracked() const override { return true; }
    bool supportsEpipolarCheck() const override { return false; }
    // No pixels are compared, so such a frame never counts as a duplicate.
    bool differsFrom(Image&) override { return true; }
    const util::Bitmap& getBitmap() const override { return bitmap ? *bitmap : *data->blankBitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    void drawVisualization(cv::Mat&, int) override {}
    const cv::Mat& getMat() const override { return mat.empty() ? data->blankMat : mat; }

    int getSerial() const { return serial; }

protected:
    const int serial;
    std::shared_ptr<PreTrackedSharedData> data;
    cv::Mat mat;
    std::shared_ptr<util::Bitmap> bitmap;
};

class PreTrackedPrimary : public PreTrackedBase {
public:
    // Fills both lookup directions, position to id and id to positions, and marks each id as
    // untracked. `data` in the list is the member, already set by the base, while `dataIn` has
    // been moved from and is empty.
    PreTrackedPrimary(std::shared_ptr<PreTrackedSharedData> dataIn, int serial,
                      const std::vector<Feature>& features, std::shared_ptr<const Camera> camera,
                      std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depthBitmap,
                      double depthScale, std::shared_ptr<util::Bitmap> bitmap, bool aligned)
        : PreTrackedBase(std::move(dataIn), serial, std::move(camera), std::move(depthCamera),
                         depthScale, aligned, std::move(bitmap)),
          positionToId(std::make_shared<PositionToId>()),
          idToPositions(std::make_shared<IdToPositions>()),
          random(data->parameters.odometry.visualUpdateRandomSeed) {
        // The depth is copied, so the caller's bitmap may go once the constructor returns. The
        // null second argument goes with a bitmap of depths rather than disparities.
        if (depthBitmap)
            depthFrame->setDepthBitmap(data->copyDepthImage(*depthBitmap), nullptr);
        // For an id given twice, the later positions win. For two ids at one first-view position,
        // the later id wins the position, though both remain in the untracked set. Either way, an
        // id found by position is present in the id map.
        for (const Feature& f : features) {
            untrackedIds.insert(f.id);
            (*idToPositions)[f.id] = {f.point[0], f.point[1]};
            (*positionToId)[f.point[0]] = f.id;
        }
    }

    // The given positions not yet matched, in a shuffled order.
    void detectFeatures(const Points&, int, Points& out, FrameVisualization*) override {
        // Existing points and minimum distance are ignored. Ids are not removed here, so a second
        // call hands out the same points, reshuffled; only trackFeatures takes ids out, and it
        // must run first if followed points are not to come back as new ones.
        out.clear();
        for (const int id : untrackedIds)
            out.push_back(idToPositions->at(id).first);
        // A shuffle from the end: with three points, place 2 swaps with one of 0 to 2, then place
        // 1 with 0 or 1. None or one point skips the loop. Drawing by remainder from the standard
        // engine gives the same order with each standard library, which std::shuffle does not
        // promise.
        for (std::size_t i = out.size(); i-- > 1;) {
            const std::size_t j = random() % (i + 1);
            std::swap(out[i], out[j]);
        }
    }

    void trackFeatures(Image& previous, const Points& previousPoints, Points& out,
                       std::vector<std::int32_t>& statuses, bool, int) override {
        // Example: the previous image has id 7 at (10, 20) and this one has it at (12, 21). The
        // point (10, 20) finds id 7 there, then (12, 21) here, and 7 leaves the untracked set. A
        // point missing in either lookup keeps its old position with status lost, so outputs stay
        // parallel to the inputs.
        auto* prev = dynamic_cast<PreTrackedPrimary*>(&previous);
        util::check(prev != nullptr, util::kCheckPreTrackedImageKind);
        out.clear();
        statuses.clear();
        for (const Feature::Point& p : previousPoints) {
            Feature::Point result = p;
            std::int32_t status = kStatusLost;
            const auto byPosition = prev->positionToId->find(p);
            if (byPosition != prev->positionToId->end()) {
                const auto byId = idToPositions->find(byPosition->second);
                if (byId != idToPositions->end()) {
                    result = byId->second.first;
                    status = kStatusTracked;
                    untrackedIds.erase(byId->first);
                }
            }
            out.push_back(result);
            statuses.push_back(status);
        }
    }

    const std::shared_ptr<const PositionToId> sharedPositionToId() const { return positionToId; }
    const std::shared_ptr<const IdToPositions> sharedIdToPositions() const { return idToPositions; }

private:
    // Ordered, so the list before shuffling depends on the ids alone and not on the order in which
    // features arrive.
    std::set<int> untrackedIds;
    std::shared_ptr<PositionToId> positionToId;
    std::shared_ptr<IdToPositions> idToPositions;
    std::mt19937 random;
};

// Second views only locate points the primary holds; asking one for new features is an internal
// error.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;

    void detectFeatures(const Points&, int, Points&, FrameVisualization*) override {
        util::throwInternalError(util::kCheckPreTrackedSecondaryDetect);
    }
};

// The secondary camera's view: each primary position's stereo position.
class PreTrackedStereo : public PreTrackedSecondary {
public:
    PreTrackedStereo(std::shared_ptr<PreTrackedSharedData> data, const PreTrackedPrimary& primary,
                     std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedSecondary(std::move(data), primary.getSerial(), camera, nullptr, 1.0, true,
                              std::move(bitmap)),
          positionToId(primary.sharedPositionToId()),
          idToPositions(primary.sharedIdToPositions()) {}

    // The other image is ignored, since the maps came from the primary at construction; the points
    // must be that primary's own first-view positions. The primary's untracked set is not touched.
    void trackFeatures(Image&, const Points& previousPoints, Points& out,
                       std::vector<std::int32_t>& statuses, bool, int) override {
        util::check(positionToId && idToPositions, util::kCheckPreTrackedStereoMaps);
        out.clear();
        statuses.clear();
        for (const Feature::Point& p : previousPoints) {
            Feature::Point result = p;
            std::int32_t status = kStatusLost;
            const auto byPosition = positionToId->find(p);
            if (byPosition != positionToId->end()) {
                const auto byId = idToPositions->find(byPosition->second);
                if (byId != idToPositions->end()) {
                    // With id 7 given at (10, 20) and (4, 20), the point (10, 20) comes out as (4,
                    // 20).
                    result = byId->second.second;
                    status = kStatusTracked;
                }
            }
            out.push_back(result);
            statuses.push_back(status);
        }
    }

private:
    std::shared_ptr<const PositionToId> positionToId;
    std::shared_ptr<const IdToPositions> idToPositions;
};

// The second view of a depth instant: points carried through the depth.
class PreTrackedDepth : public PreTrackedSecondary {
public:
    using PreTrackedSecondary::PreTrackedSecondary;

    void trackFeatures(Image& primary, const Points& points, Points& out,
                       std::vector<std::int32_t>& statuses, bool, int) override {
        // Any image with a depth map will do as primary. Its depth frame is the one used; this
        // view is given no depth bitmap.
        auto* p = dynamic_cast<ImageWithDepthMap*>(&primary);
        util::check(p != nullptr, util::kCheckPreTrackedImageKind);
        RGBDSecondary::transferPoints(*p, points, out, statuses);
    }
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    // The plain factory is used only for prepareBitmap and sets itself up on the first bitmap it
    // gets, so inputs without bitmaps never reach that step.
    explicit PreTrackedFactoryImplementation(const odometry::Parameters& parameters)
        : parameters(parameters), inner(Image::Factory::create(parameters)) {}

    std::unique_ptr<Image> createPreTracked(int width, int height,
                                            const std::vector<Feature>& features,
                                            std::shared_ptr<const Camera> camera,
                                            const Image::Transforms& transforms) override {
        ensureShared(width, height, transforms);
        return std::make_unique<PreTrackedPrimary>(sharedData, count++, features, camera, camera,
                                                   nullptr, 0.0, nullptr, true);
    }

    Pair createPreTrackedStereo(int width, int height, const std::vector<Feature>& features,
                                std::shared_ptr<const Camera> camera0,
                                std::shared_ptr<const Camera> camera1, const util::Bitmap* bitmap0,
                                const util::Bitmap* bitmap1,
                                const Image::Transforms& transforms) override {
        ensureShared(width, height, transforms);
        // The cameras come back from prepare because undistortion may replace them; the images
        // take those.
        Prepared first = prepare(bitmap0, camera0, 0, transforms);
        Prepared second = prepare(bitmap1, camera1, 1, transforms);
        auto primary = std::make_unique<PreTrackedPrimary>(sharedData, count++, features,
                                                           first.camera, first.camera, nullptr, 0.0,
                                                           std::move(first.bitmap), true);
        // Reads the serial and maps of `*primary`, so it must be built before that pointer is
        // moved into the result.
        auto stereo = std::make_unique<PreTrackedStereo>(sharedData, *primary, second.camera,
                                                         std::move(second.bitmap));
        return {std::move(primary), std::move(stereo)};
    }

    Pair createPreTrackedWithDepth(int width, int height, const std::vector<Feature>& features,
                                   std::shared_ptr<const Camera> camera,
                                   std::shared_ptr<const Camera> depthCamera,
                                   const util::Bitmap* depthBitmap, double depthScale, bool aligned,
                                   const Image::Transforms& transforms) override {
        ensureShared(width, height, transforms);
        return withDepth(features, std::move(camera), std::move(depthCamera), depthBitmap, nullptr,
                         nullptr, depthScale, aligned);
    }

    Pair createPreTrackedWithDepthAndBitmaps(
        int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap* depthBitmap, const util::Bitmap& bitmap0, const util::Bitmap* bitmap1,
        double depthScale, bool aligned, const Image::Transforms& transforms) override {
        ensureShared(width, height, transforms);
        std::shared_ptr<util::Bitmap> grey0 = prepare(&bitmap0, camera, 0, transforms).bitmap;
        std::shared_ptr<util::Bitmap> grey1 = prepare(bitmap1, camera, 1, transforms).bitmap;
        return withDepth(features, std::move(camera), std::move(secondCamera), depthBitmap,
                         std::move(grey0), std::move(grey1), depthScale, aligned);
    }

private:
    struct Prepared {
        std::shared_ptr<util::Bitmap> bitmap;
        std::shared_ptr<const Camera> camera;
    };

    // A given bitmap through the plain factory's grey conversion and
    // undistortion; without one, the camera as given.
    Prepared prepare(const util::Bitmap* bitmap, std::shared_ptr<const Camera> camera, int index,
                     const Image::Transforms& transforms) {
        if (!bitmap)
            return {nullptr, std::move(camera)};
        auto [grey, greyCamera] =
            inner->prepareBitmap(*bitmap, std::move(camera), index, transforms);
        return {std::move(grey), std::move(greyCamera)};
    }

    Pair withDepth(const std::vector<Feature>& features, std::shared_ptr<const Camera> camera,
                   std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depthBitmap,
                   std::shared_ptr<util::Bitmap> bitmap0, std::shared_ptr<util::Bitmap> bitmap1,
                   double depthScale, bool aligned) {
        // Aligned depth without a camera of its own is seen by the colour camera.
        std::shared_ptr<const Camera> secondCamera = depthCamera ? depthCamera : camera;
        auto primary = std::make_unique<PreTrackedPrimary>(sharedData, count++, features, camera,
                                                           depthCamera, depthBitmap, depthScale,
                                                           std::move(bitmap0), aligned);
        // Carries the primary's serial, as both show one instant. The depth stays with the
        // primary, whose frame transferPoints reads.
        auto depth = std::make_unique<PreTrackedDepth>(
            sharedData, primary->getSerial(), secondCamera, nullptr, 1.0, true, std::move(bitmap1));
        return {std::move(primary), std::move(depth)};
    }

    void ensureShared(int width, int height, const Image::Transforms& transforms) {
        // The size and transforms of the first call stay for the factory's life; later values are
        // ignored.
        if (!sharedData)
            sharedData =
                std::make_shared<PreTrackedSharedData>(width, height, parameters, transforms);
    }

    // Goes up by one per primary image, and a second view copies its primary's number.
    int count = 0;
    const odometry::Parameters parameters;
    std::shared_ptr<PreTrackedSharedData> sharedData;
    std::unique_ptr<Image::Factory> inner;
};

}  // namespace

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::create(
    const odometry::Parameters& parameters) {
    // The shared data waits for the first creation call, because the image size is not known here.
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

}  // namespace tracker
