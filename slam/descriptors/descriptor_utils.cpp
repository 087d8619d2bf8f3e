#include "slam/descriptors/descriptor_utils.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "slam/map.hpp"
#include "util/check_ids.hpp"

namespace slam {

namespace {

constexpr int kOrbOpenCv = 1;
constexpr int kLastPythonFloatKind = 7;

class DescriptorUtilsImpl : public DescriptorUtils {
public:
    explicit DescriptorUtilsImpl(const DescriptorProperties& properties) : properties(properties) {}

    void matchAll(const SingleCameraDescriptorSource& train,
                  const SingleCameraDescriptorSource& query,
                  std::vector<cv::DMatch>& matches) override {
        flatten(train, trainSide);
        flatten(query, querySide);
        matches.clear();
        if (trainSide.pointers.empty() || querySide.pointers.empty())
            return;
        // Containers of different kinds cannot be compared; reading the
        // longer descriptors' length from the shorter would run past them.
        if (train.getDescriptorSize() != query.getDescriptorSize())
            return;
        const std::size_t words = query.getDescriptorSize() / 8;
        for (std::size_t q = 0; q < querySide.pointers.size(); ++q) {
            float bestDistance = 0.0f;
            const std::size_t best =
                properties.nearest(querySide.pointers[q], trainSide.pointers.data(),
                                   trainSide.pointers.size(), words, bestDistance);
            matches.emplace_back(static_cast<int>(querySide.owners[q]),
                                 static_cast<int>(trainSide.owners[best]), -1, bestDistance);
        }
    }

    void matchMapPoints(const Map& map, const KeyFrame& keyFrame,
                        const std::vector<int>& candidateMapPointIds,
                        std::vector<cv::DMatch>& matches, float ratio) override {
        matches.clear();
        if (candidateMapPointIds.empty())
            return;
        const std::size_t descriptorBytes = static_cast<std::size_t>(map.descriptorSize());
        const float threshold = properties.matchThreshold(descriptorBytes, ratio);
        const std::size_t words = descriptorBytes / 8;
        candidatePointers.clear();
        candidateStart.clear();
        candidateIds.clear();
        candidateOwners.clear();
        for (int id : candidateMapPointIds) {
            if (!map.hasMapPoint(id) || !map.hasMapPointDescriptors(id))
                continue;
            candidateIds.push_back(id);
            candidateStart.push_back(candidatePointers.size());
            for (const DescriptorObservationView& v : map.mapPointDescriptors(id)) {
                candidatePointers.push_back(v.descriptor());
                candidateOwners.push_back(id);
            }
        }
        candidateStart.push_back(candidatePointers.size());
        for (int h : map.observedMapPointIds(keyFrame.id)) {
            if (!map.hasMapPointDescriptors(h))
                continue;
            // The candidates other than h itself, as runs of consecutive
            // descriptors, so that each run is one scan of the properties'
            // nearest search rather than a call per descriptor pair (this
            // all-pairs search is most of a re-recognition's time).
            runs.clear();
            for (std::size_t c = 0; c < candidateIds.size();) {
                if (candidateIds[c] == h) {
                    ++c;
                    continue;
                }
                std::size_t e = c;
                while (e < candidateIds.size() && candidateIds[e] != h)
                    ++e;
                if (candidateStart[e] > candidateStart[c])
                    runs.emplace_back(candidateStart[c], candidateStart[e]);
                c = e;
            }
            float best = std::numeric_limits<float>::infinity();
            int bestId = -1;
            for (const DescriptorObservationView& v : map.mapPointDescriptors(h)) {
                const std::uint8_t* a = v.descriptor();
                // Runs in candidate order and a strictly smaller distance to
                // replace the best: ties go to the earliest candidate.
                for (const std::pair<std::size_t, std::size_t>& run : runs) {
                    float d = 0.0f;
                    const std::size_t k =
                        run.first + properties.nearest(a, candidatePointers.data() + run.first,
                                                       run.second - run.first, words, d);
                    if (d < best) {
                        best = d;
                        bestId = candidateOwners[k];
                    }
                }
            }
            if (bestId >= 0 && threshold >= best)
                matches.emplace_back(h, bestId, -1, best);
        }
    }

    cv::Mat visualize(const cv::Mat& image, const KeyFrameDescriptors&, int) override {
        return image;
    }

private:
    // Every descriptor of a container with the key point owning it.
    struct Flattened {
        std::vector<const std::uint8_t*> pointers;
        std::vector<std::size_t> owners;
    };

    static void flatten(const SingleCameraDescriptorSource& source, Flattened& out) {
        out.pointers.clear();
        out.owners.clear();
        for (std::size_t i = 0; i < source.size(); ++i) {
            const std::size_t first = source.firstDescriptorOf(i);
            const std::size_t count = source.descriptorCountOf(i);
            for (std::size_t d = first; d < first + count; ++d) {
                out.pointers.push_back(source.descriptorData(d));
                out.owners.push_back(i);
            }
        }
    }

    const DescriptorProperties& properties;
    Flattened trainSide;
    Flattened querySide;
    std::vector<const std::uint8_t*> candidatePointers;
    std::vector<std::size_t> candidateStart;
    std::vector<int> candidateIds;
    std::vector<int> candidateOwners;  // per candidate descriptor
    std::vector<std::pair<std::size_t, std::size_t>> runs;
};

}  // namespace

DescriptorUtils::~DescriptorUtils() = default;

std::unique_ptr<DescriptorUtils> createDescriptorUtils(const DescriptorProperties& properties,
                                                       const odometry::ParametersSlam& parameters) {
    if (static_cast<int>(parameters.descriptorMatcherType) == 1) {
        const int kind = static_cast<int>(parameters.descriptorType);
        if (kind >= 0 && kind <= kOrbOpenCv)
            util::check(false, util::kCheckOrbPythonMatcher);
        if (kind > kOrbOpenCv && kind <= kLastPythonFloatKind)
            util::check(false, util::kCheckFloatPythonMatcher);
        util::check(false, util::kCheckOtherPythonMatcher);
    }
    return createBuiltInDescriptorUtils(properties);
}

std::unique_ptr<DescriptorUtils> createBuiltInDescriptorUtils(
    const DescriptorProperties& properties) {
    return std::make_unique<DescriptorUtilsImpl>(properties);
}

}  // namespace slam
