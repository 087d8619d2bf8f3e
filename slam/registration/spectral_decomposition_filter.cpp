// "SpectralDecompositionDataPointsFilter": keeps the points that lie on
// surfaces, one per cell of side "sigma" (default 0.2 m), each with the normal
// of its neighbourhood. The neighbourhood of a point is every point closer
// than "radius" (default 0.4 m), each weighted by exp(−d² / sigma²); the
// eigenvalues λ1 ≥ λ2 ≥ λ3 of that weighted structure tensor tell lines
// (λ1 − λ2 largest), surfaces (λ2 − λ3 largest) and scattered points (λ3
// largest) apart. Points that are not surface-like (also those whose λ3 is
// above 2 % of λ2, as next to an edge), or have fewer than "k"
// neighbours (default 5), are dropped; in each cell the point with the
// highest surfaceness (λ2 − λ3) / λ1 stays. The cloud's normals are replaced.
// "keepNormals" must stay 1; "keepLabels", "keepLambdas", "keepTensors" and
// "itMax" are accepted: this filter keeps no other descriptors and makes a
// single pass.

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"
#include "slam/registration/point_tree.hpp"

namespace registration {
namespace {

// Largest λ3 / λ2 of a neighbourhood that counts as a surface.
constexpr double kMaxFlatness = 0.02;

struct CellKey {
    std::int64_t x, y, z;
    bool operator==(const CellKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct CellHash {
    std::size_t operator()(const CellKey& k) const {
        return static_cast<std::size_t>(k.x * 73856093LL ^ k.y * 19349663LL ^ k.z * 83492791LL);
    }
};

class SpectralDecompositionFilter : public DataPointsFilter {
public:
    explicit SpectralDecompositionFilter(const Parameters& parameters) {
        ParameterReader reader("SpectralDecompositionDataPointsFilter", parameters);
        sigma = reader.number("sigma", 0.2);
        radius = reader.number("radius", 0.4);
        minNeighbours = reader.integer("k", 5);
        reader.integer("itMax", 1);
        if (!reader.flag("keepNormals", true))
            throw InvalidParameter("SpectralDecompositionDataPointsFilter: keepNormals must be 1");
        reader.flag("keepLabels", true);
        reader.flag("keepLambdas", true);
        reader.flag("keepTensors", true);
        reader.finish();
        if (!(sigma > 0) || !(radius > 0))
            throw InvalidParameter(
                "SpectralDecompositionDataPointsFilter: sigma and radius must be positive");
    }

    void filter(Cloud& cloud) override {
        const Eigen::Index n = cloud.size();
        if (n == 0) {
            cloud.normals.resize(3, 0);
            cloud.hasNormals = true;
            return;
        }
        const PointTree tree(cloud.points);
        Eigen::Matrix3Xf normals(3, n);
        std::unordered_map<CellKey, std::pair<Eigen::Index, float>, CellHash> best;
        std::vector<CellKey> cellOrder;
        std::vector<std::pair<std::uint32_t, float>> found;
        const float r2 = static_cast<float>(radius * radius);
        const double inverseSigma2 = 1.0 / (sigma * sigma);
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Vector3f p = cloud.points.col(i);
            tree.withinRadius(p, r2, found);
            if (static_cast<int>(found.size()) < minNeighbours)
                continue;
            Eigen::Matrix3d tensor = Eigen::Matrix3d::Zero();
            for (const auto& f : found) {
                const Eigen::Vector3d d = (cloud.points.col(f.first) - p).cast<double>();
                tensor += std::exp(-f.second * inverseSigma2) * d * d.transpose();
            }
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
            solver.computeDirect(tensor);
            const Eigen::Vector3d l = solver.eigenvalues();  // ascending
            if (!(l(2) > 0))
                continue;
            const double surface = l(1) - l(0), line = l(2) - l(1), scatter = l(0);
            // Near an edge the neighbourhood spans two surfaces: its normal
            // would lie between them, so only clearly flat ones stay.
            if (surface < line || scatter > kMaxFlatness * l(1))
                continue;
            normals.col(i) = solver.eigenvectors().col(0).normalized().cast<float>();
            const float saliency = static_cast<float>(surface / l(2));
            const CellKey key{static_cast<std::int64_t>(std::floor(p.x() / sigma)),
                              static_cast<std::int64_t>(std::floor(p.y() / sigma)),
                              static_cast<std::int64_t>(std::floor(p.z() / sigma))};
            auto it = best.find(key);
            if (it == best.end()) {
                best.emplace(key, std::make_pair(i, saliency));
                cellOrder.push_back(key);
            } else if (saliency > it->second.second) {
                it->second = {i, saliency};
            }
        }
        std::vector<Eigen::Index> kept;
        kept.reserve(cellOrder.size());
        for (const CellKey& key : cellOrder)
            kept.push_back(best.at(key).first);
        cloud.normals.resize(3, 0);
        cloud.hasNormals = false;
        cloud.keep(kept);
        cloud.normals.resize(3, cloud.size());
        for (std::size_t j = 0; j < kept.size(); ++j)
            cloud.normals.col(static_cast<Eigen::Index>(j)) = normals.col(kept[j]);
        cloud.hasNormals = true;
    }

private:
    double sigma = 0.2;
    double radius = 0.4;
    int minNeighbours = 5;
};

}  // namespace

std::unique_ptr<DataPointsFilter> createSpectralDecompositionFilter(const Parameters& parameters) {
    return std::make_unique<SpectralDecompositionFilter>(parameters);
}

}  // namespace registration
