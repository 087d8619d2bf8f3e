// Our own ORB detector: FAST corners of the tracker on every level of our own
// pyramid, oriented by their intensity centroid and described by the rotated
// binary tests, optionally merging detections of one corner across levels.

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "slam/descriptors/descriptor_detectors.hpp"
#include "slam/descriptors/image_pyramid.hpp"
#include "slam/descriptors/orb_features.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"

namespace slam {

namespace {

class OrbDetector : public Descriptors::Detector {
public:
    OrbDetector(int width, int height, int maxKeyPoints, const odometry::Parameters& parameters)
        : parameters(parameters),
          pyramid(createImagePyramid(width, height, parameters.slam)),
          umax(orb::umaxTable()) {
        const std::vector<cv::Size> sizes =
            pyramidLevelSizes(width, height, static_cast<int>(parameters.slam.orbPyramidLevels),
                              parameters.slam.orbScaleFactor);
        const std::vector<int> budgets = orb::levelBudgets(sizes, maxKeyPoints);
        for (std::size_t l = 0; l < sizes.size(); ++l) {
            tracker::FeatureDetector::Settings settings =
                tracker::featureDetectorSettings(parameters.tracker);
            settings.maxTracks = budgets[l];
            levelSettings.push_back(settings);
            // FAST looks only where a corner keeps its patch inside the
            // level, so that corners the border would drop take no share of
            // the level's budget.
            cv::Mat inside(sizes[l], CV_8UC1, cv::Scalar(0));
            const cv::Rect interior(orb::kBorder, orb::kBorder, sizes[l].width - 2 * orb::kBorder,
                                    sizes[l].height - 2 * orb::kBorder);
            if (interior.width > 0 && interior.height > 0)
                inside(interior).setTo(1);
            fast.push_back(tracker::FeatureDetector::createFast(sizes[l].width, sizes[l].height,
                                                                settings, &inside, 0));
        }
        levelBitmaps.resize(sizes.size());
        // The 7 x 7 Gaussian of sigma 2 in float, as OpenCV's ORB blurs its
        // pyramid (a region of a larger image, where cv::GaussianBlur takes
        // this path rather than its fixed-point one): the same blurred pixels
        // give the same descriptors.
        gaussian = cv::getGaussianKernel(7, 2.0, CV_32F);
        const float radius = parameters.slam.orbMergeRadius;
        mergeRadius2 = radius > 0.0f ? radius * radius : 0.0f;
    }

    void detect(const cv::Mat& grey, SingleCameraDescriptorSource& out) override {
        pyramid->build(grey);
        out.clear();
        merged.clear();
        entries.clear();
        for (std::size_t l = 0; l < pyramid->levelCount(); ++l)
            detectLevel(static_cast<int>(l));
        for (const Merged& m : merged) {
            DescriptorKeyPoint point;
            point.x = m.x;
            point.y = m.y;
            out.addKeyPoint(point);
            for (int e = m.first; e >= 0; e = entries[e].next) {
                const Entry& entry = entries[e];
                int angleBits;
                std::memcpy(&angleBits, &entry.angle, sizeof(angleBits));
                out.addDescriptor(entry.descriptor, orb::kDescriptorBytes, entry.level, angleBits);
            }
        }
    }

    cv::Mat debugImage() override { return pyramid->drawLevels(); }

private:
    // One descriptor of a merged key point; `next` links the descriptors of
    // one key point in order of detection.
    struct Entry {
        int level;
        float angle;  // degrees, at its level
        int next;
        std::uint8_t descriptor[orb::kDescriptorBytes];
    };
    struct Merged {
        float x, y;  // level-0 pixels of the first detection
        int first, last;
    };

    void detectLevel(int l) {
        const cv::Mat& level = pyramid->level(static_cast<std::size_t>(l));
        const int minDistance = orb::levelMinDistance(level.rows, parameters.slam.orbMinDistance);
        fast[static_cast<std::size_t>(l)]->detectInBitmap(levelBitmap(l), corners, keepAway,
                                                          minDistance, nullptr);
        kept.clear();
        for (const tracker::Feature::Point& p : corners) {
            if (!orb::keepsCorner(p.x, p.y, level.cols, level.rows))
                continue;
            const int cx = static_cast<int>(p.x + 0.5f);
            const int cy = static_cast<int>(p.y + 0.5f);
            kept.push_back({p.x, p.y, cx, cy, orb::intensityCentroidAngle(level, cx, cy, umax)});
        }
        if (kept.empty())
            return;
        cv::sepFilter2D(level, blurred, CV_8U, gaussian, gaussian, cv::Point(-1, -1), 0,
                        cv::BORDER_REFLECT_101);
        const float scale =
            static_cast<float>(std::pow(static_cast<double>(parameters.slam.orbScaleFactor), l));
        for (const Corner& c : kept) {
            Entry entry;
            entry.level = l;
            entry.angle = c.angle;
            entry.next = -1;
            orb::computeDescriptor(blurred, c.cx, c.cy, c.angle, entry.descriptor);
            merge(c.x * scale, c.y * scale, entry);
        }
    }

    // The level's pixels as a bitmap for the FAST detector, made again only
    // when the level's buffer changed (a first image of another size).
    const util::Bitmap& levelBitmap(int l) {
        const cv::Mat& level = pyramid->level(static_cast<std::size_t>(l));
        std::unique_ptr<util::Bitmap>& bitmap = levelBitmaps[static_cast<std::size_t>(l)];
        if (!bitmap || bitmap->getMat().data != level.data ||
            bitmap->getMat().size() != level.size())
            bitmap = util::Bitmap::createReference(level);
        return *bitmap;
    }

    void merge(float x, float y, const Entry& entry) {
        int target = -1;
        if (mergeRadius2 > 0.0f) {
            float best = 0.0f;
            for (std::size_t i = 0; i < merged.size(); ++i) {
                const float dx = merged[i].x - x;
                const float dy = merged[i].y - y;
                const float d2 = dx * dx + dy * dy;
                if (target < 0 || d2 < best) {
                    best = d2;
                    target = static_cast<int>(i);
                }
            }
            if (target >= 0 && !(best < mergeRadius2))
                target = -1;
        }
        const int index = static_cast<int>(entries.size());
        entries.push_back(entry);
        if (target < 0) {
            merged.push_back({x, y, index, index});
        } else {
            Merged& m = merged[static_cast<std::size_t>(target)];
            entries[static_cast<std::size_t>(m.last)].next = index;
            m.last = index;
        }
    }

    struct Corner {
        float x, y;
        int cx, cy;
        float angle;
    };

    const odometry::Parameters parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<std::unique_ptr<tracker::FeatureDetector>> fast;
    std::vector<tracker::FeatureDetector::Settings> levelSettings;
    orb::Umax umax;
    float mergeRadius2 = 0.0f;
    cv::Mat gaussian;
    cv::Mat blurred;
    std::vector<std::unique_ptr<util::Bitmap>> levelBitmaps;
    std::vector<tracker::Feature::Point> corners;
    const std::vector<tracker::Feature::Point> keepAway;  // always empty
    std::vector<Corner> kept;
    std::vector<Entry> entries;
    std::vector<Merged> merged;
};

}  // namespace

std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int maxKeyPoints,
                                                         const odometry::Parameters& parameters) {
    return std::make_unique<OrbDetector>(width, height, maxKeyPoints, parameters);
}

}  // namespace slam
