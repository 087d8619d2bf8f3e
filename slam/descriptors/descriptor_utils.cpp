#include "slam/descriptors/descriptor_utils.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "slam/descriptors/hamming_block.hpp"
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
        const bool bulk = properties.countsBits() && descriptorBytes == HammingBlock::kBytes;
        candidatePointers.clear();
        candidateStart.clear();
        candidateIds.clear();
        candidateOwners.clear();
        candidateBlock.clear();
        for (int id : candidateMapPointIds) {
            if (!map.hasMapPoint(id))
                continue;
            const MapPointDescriptorView stored = map.mapPointDescriptors(id);
            if (stored.empty())
                continue;
            candidateIds.push_back(id);
            candidateStart.push_back(candidatePointers.size());
            for (const DescriptorObservationView& v : stored) {
                candidatePointers.push_back(v.descriptor());
                candidateOwners.push_back(id);
                if (bulk)
                    candidateBlock.append(v.descriptor());
            }
        }
        candidateStart.push_back(candidatePointers.size());
        if (bulk) {
            matchInBulk(map, keyFrame, matches, threshold);
            return;
        }
        for (int h : map.observedMapPointIds(keyFrame.id)) {
            if (!map.hasMapPointDescriptors(h))
                continue;
            findRuns(h);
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
    // The candidates other than `h` itself, as runs of consecutive
    // descriptors, so that each run is one scan rather than a call per
    // descriptor pair (this all-pairs search is most of a re-recognition's
    // time).
    void findRuns(int h) {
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
    }

    // The binary kinds through the block copy. The candidates' descriptors
    // are cut into pieces: those of a candidate that is itself one of the key
    // frame's points, and the stretches between them. Every descriptor of the
    // key frame's points scans every piece except its own point's, several
    // descriptors sharing each scan; in piece order the first of equals
    // stays, so each descriptor keeps the first of its nearest, and a point
    // then keeps the first of its descriptors' nearest at the smallest
    // distance, as the scan of the other kinds does. Usually (re-recognition
    // looks for other points) there is just one piece.
    void matchInBulk(const Map& map, const KeyFrame& keyFrame, std::vector<cv::DMatch>& matches,
                     float threshold) {
        // A point's best match counts only within the threshold, so the
        // scans need not rank what lies beyond it.
        if (!(threshold >= 0.0f))
            return;
        const int maxBits =
            static_cast<int>(std::min(threshold, static_cast<float>(8 * HammingBlock::kBytes)));
        const std::vector<int>& own = map.observedMapPointIds(keyFrame.id);
        // Erased rather than cleared, which would give back a large table's
        // storage at every call.
        ownSet.erase(ownSet.begin(), ownSet.end());
        queries.clear();
        queryOwners.clear();
        for (std::size_t i = 0; i < own.size(); ++i) {
            const MapPointDescriptorView stored = map.mapPointDescriptors(own[i]);
            if (stored.empty())
                continue;
            ownSet.insert(own[i]);
            for (const DescriptorObservationView& v : stored) {
                queries.push_back(v.descriptor());
                queryOwners.push_back(i);
            }
        }
        queryBest.assign(queries.size(), Best());
        cutIntoPieces();
        for (const Piece& piece : pieces) {
            // The queries that may look into this piece.
            selected.clear();
            for (std::size_t q = 0; q < queries.size(); ++q)
                if (piece.owner < 0 || own[queryOwners[q]] != piece.owner)
                    selected.push_back(q);
            HammingBlock::Nearest found[HammingBlock::kMaxQueries];
            const std::uint8_t* group[HammingBlock::kMaxQueries];
            for (std::size_t s = 0; s < selected.size(); s += HammingBlock::kMaxQueries) {
                const std::size_t n = std::min(HammingBlock::kMaxQueries, selected.size() - s);
                for (std::size_t j = 0; j < n; ++j)
                    group[j] = queries[selected[s + j]];
                candidateBlock.nearest(group, n, piece.first, piece.last, maxBits, found);
                for (std::size_t j = 0; j < n; ++j)
                    queryBest[selected[s + j]].offer(found[j]);
            }
        }
        ownBest.assign(own.size(), Best());
        // In query order: a point's earlier descriptor keeps equal distances.
        for (std::size_t q = 0; q < queries.size(); ++q)
            ownBest[queryOwners[q]].offer(queryBest[q]);
        for (std::size_t i = 0; i < own.size(); ++i) {
            const Best& b = ownBest[i];
            if (b.bits == kNoBits)
                continue;
            const float best = static_cast<float>(b.bits);
            if (threshold >= best)
                matches.emplace_back(own[i], candidateOwners[b.position], -1, best);
        }
    }

    // Descriptor positions [first, last) of the candidates; `owner` the
    // key frame's point they belong to, or −1 for other candidates.
    struct Piece {
        std::size_t first;
        std::size_t last;
        int owner;
    };

    void cutIntoPieces() {
        pieces.clear();
        std::size_t stretch = 0;
        for (std::size_t c = 0; c < candidateIds.size(); ++c) {
            if (!ownSet.contains(candidateIds[c]))
                continue;
            if (candidateStart[c] > stretch)
                pieces.push_back({stretch, candidateStart[c], -1});
            pieces.push_back({candidateStart[c], candidateStart[c + 1], candidateIds[c]});
            stretch = candidateStart[c + 1];
        }
        if (candidateStart.back() > stretch)
            pieces.push_back({stretch, candidateStart.back(), -1});
    }

    static constexpr int kNoBits = std::numeric_limits<int>::max();

    struct Best {
        std::size_t position = 0;
        int bits = kNoBits;

        void offer(const HammingBlock::Nearest& n) {
            if (n.bits < bits) {
                bits = n.bits;
                position = n.position;
            }
        }
        void offer(const Best& b) { offer(HammingBlock::Nearest{b.position, b.bits}); }
    };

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
    HammingBlock candidateBlock;
    absl::flat_hash_set<int> ownSet;  // the key frame's points with descriptors
    std::vector<const std::uint8_t*> queries;
    std::vector<std::size_t> queryOwners;  // per query: its point's place among the key frame's
    std::vector<Best> queryBest;
    std::vector<Best> ownBest;
    std::vector<Piece> pieces;
    std::vector<std::size_t> selected;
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
