// Matching and outlier weighting:
// - "KDTreeMatcher": the nearest reference point of each reading point closer
//   than "maxDist" (default: no limit); "knn" must be 1 (the minimisers use a
//   single pair per point) and "epsilon" (default 0) is accepted and ignored:
//   searches are exact.
// - "TrimmedDistOutlierFilter": keeps the "ratio" (default 0.85) of all pairs
//   with the smallest distances. Unmatched points count in the quantile as
//   infinitely far, so the kept share of a cloud never exceeds the ratio.
// - "SurfaceNormalOutlierFilter": drops a pair whose two normals differ by more
//   than "maxAngle" (default 1.57 rad), the sign of a normal disregarded;
//   both clouds need normals.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"
#include "slam/registration/point_tree.hpp"

namespace registration {
namespace {

class KdTreeMatcher : public Matcher {
public:
    explicit KdTreeMatcher(const Parameters& parameters) {
        ParameterReader reader("KDTreeMatcher", parameters);
        if (reader.integer("knn", 1) != 1)
            throw InvalidParameter("KDTreeMatcher: only knn = 1 is supported");
        reader.number("epsilon", 0.0);
        const double maxDist = reader.number("maxDist", std::numeric_limits<double>::infinity());
        reader.finish();
        maxSquaredDistance = std::isfinite(maxDist) ? static_cast<float>(maxDist * maxDist)
                                                    : std::numeric_limits<float>::max();
    }

    void init(const Cloud& reference) override {
        tree = std::make_unique<PointTree>(reference.points);
    }

    void findClosests(const Cloud& reading, Matches& matches) const override {
        const Eigen::Index n = reading.size();
        matches.ids.resize(n);
        matches.squaredDistances.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            float d2 = 0;
            const int id = tree ? tree->nearest(reading.points.col(i), maxSquaredDistance, d2) : -1;
            matches.ids(i) = id;
            matches.squaredDistances(i) = id < 0 ? std::numeric_limits<float>::infinity() : d2;
        }
    }

    Eigen::Index referenceSize() const override { return tree ? tree->size() : 0; }
    const PointTree* searchTree() const override { return tree.get(); }

private:
    float maxSquaredDistance = 0;
    std::unique_ptr<PointTree> tree;
};

class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(const Parameters& parameters) {
        ParameterReader reader("TrimmedDistOutlierFilter", parameters);
        ratio = reader.number("ratio", 0.85);
        reader.finish();
        if (!(ratio > 0 && ratio <= 1))
            throw InvalidParameter("TrimmedDistOutlierFilter: ratio must be in (0, 1]");
    }

    void compute(const Cloud&, const Cloud&, const Matches& matches,
                 Eigen::VectorXf& weights) const override {
        const Eigen::Index n = matches.ids.size();
        weights.setZero(n);
        if (n == 0)
            return;
        sorted.assign(matches.squaredDistances.data(), matches.squaredDistances.data() + n);
        const std::size_t keep =
            static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(n)));
        const std::size_t k = std::min(sorted.size(), std::max<std::size_t>(keep, 1)) - 1;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k),
                         sorted.end());
        const float limit = sorted[k];
        for (Eigen::Index i = 0; i < n; ++i)
            if (matches.ids(i) >= 0 && matches.squaredDistances(i) <= limit)
                weights(i) = 1.0f;
    }

private:
    double ratio = 0.85;
    mutable std::vector<float> sorted;
};

class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    explicit SurfaceNormalOutlierFilter(const Parameters& parameters) {
        ParameterReader reader("SurfaceNormalOutlierFilter", parameters);
        const double maxAngle = reader.number("maxAngle", 1.57);
        reader.finish();
        minCosine = static_cast<float>(std::cos(maxAngle));
    }

    void compute(const Cloud& reading, const Cloud& reference, const Matches& matches,
                 Eigen::VectorXf& weights) const override {
        if (!reading.hasNormals || !reference.hasNormals)
            throw InvalidField("SurfaceNormalOutlierFilter: both clouds need normals");
        const Eigen::Index n = matches.ids.size();
        weights.setZero(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const int j = matches.ids(i);
            if (j < 0)
                continue;
            const float c = std::abs(reading.normals.col(i).dot(reference.normals.col(j)));
            weights(i) = c >= minCosine ? 1.0f : 0.0f;
        }
    }

private:
    float minCosine = 0;
};

}  // namespace

std::unique_ptr<Matcher> createKdTreeMatcher(const Parameters& parameters) {
    return std::make_unique<KdTreeMatcher>(parameters);
}

std::unique_ptr<OutlierFilter> createTrimmedDistOutlierFilter(const Parameters& parameters) {
    return std::make_unique<TrimmedDistOutlierFilter>(parameters);
}

std::unique_ptr<OutlierFilter> createSurfaceNormalOutlierFilter(const Parameters& parameters) {
    return std::make_unique<SurfaceNormalOutlierFilter>(parameters);
}

}  // namespace registration
