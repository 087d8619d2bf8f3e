// The filters that give a cloud normals and orient them:
// - "SurfaceNormalDataPointsFilter": the normal of each point is the direction
//   of least spread of its "knn" nearest neighbours (default 5, the point
//   itself included) that lie closer than "maxDist" (default: no limit);
//   "epsilon" (default 0) is accepted for approximate searches and ignored.
//   A point with fewer than three such neighbours gets the zero normal, which
//   the removal filter below recognises.
// - "ObservationDirectionDataPointsFilter": the direction from each point to
//   the sensor at ("x", "y", "z"), default the origin of the cloud's frame.
// - "OrientNormalsDataPointsFilter": turns each normal towards its
//   observation direction ("towardCenter" 1, default) or away from it (0).
// - "RemovePointsWithoutNormalsDataPointsFilter": drops the points whose
//   normal is exactly zero, keeping the order of the others.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"
#include "slam/registration/point_tree.hpp"
#include "util/error.hpp"

namespace registration {
namespace {

class SurfaceNormalFilter : public DataPointsFilter {
public:
    explicit SurfaceNormalFilter(const Parameters& parameters) {
        ParameterReader reader("SurfaceNormalDataPointsFilter", parameters);
        knn = reader.integer("knn", 5);
        maxDist = reader.number("maxDist", std::numeric_limits<double>::infinity());
        reader.number("epsilon", 0.0);
        reader.flag("keepNormals", true);
        reader.finish();
        if (knn < 1)
            throw InvalidParameter("SurfaceNormalDataPointsFilter: knn must be at least 1");
    }

    void filter(Cloud& cloud) override {
        const Eigen::Index n = cloud.size();
        cloud.normals.resize(3, n);
        cloud.hasNormals = true;
        if (n == 0)
            return;
        const PointTree tree(cloud.points);
        const std::size_t k = static_cast<std::size_t>(knn);
        std::vector<std::uint32_t> ids(k);
        std::vector<float> distances(k);
        const float limit = std::isfinite(maxDist) ? static_cast<float>(maxDist * maxDist)
                                                   : std::numeric_limits<float>::max();
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Vector3f p = cloud.points.col(i);
            const std::size_t found = tree.nearestK(p, k, limit, ids.data(), distances.data());
            cloud.normals.col(i) =
                found < 3 ? Eigen::Vector3f::Zero() : leastSpread(cloud.points, ids.data(), found);
        }
    }

private:
    static Eigen::Vector3f leastSpread(const Eigen::Matrix3Xf& points, const std::uint32_t* ids,
                                       std::size_t count) {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (std::size_t j = 0; j < count; ++j)
            mean += points.col(ids[j]).cast<double>();
        mean /= static_cast<double>(count);
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (std::size_t j = 0; j < count; ++j) {
            const Eigen::Vector3d d = points.col(ids[j]).cast<double>() - mean;
            covariance += d * d.transpose();
        }
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
        solver.computeDirect(covariance);
        return solver.eigenvectors().col(0).normalized().cast<float>();
    }

    int knn = 5;
    double maxDist = 0;
};

class ObservationDirectionFilter : public DataPointsFilter {
public:
    explicit ObservationDirectionFilter(const Parameters& parameters) {
        ParameterReader reader("ObservationDirectionDataPointsFilter", parameters);
        sensor = Eigen::Vector3f(static_cast<float>(reader.number("x", 0.0)),
                                 static_cast<float>(reader.number("y", 0.0)),
                                 static_cast<float>(reader.number("z", 0.0)));
        reader.finish();
    }

    void filter(Cloud& cloud) override {
        cloud.observationDirections = (-cloud.points).colwise() + sensor;
        cloud.hasObservationDirections = true;
    }

private:
    Eigen::Vector3f sensor;
};

class OrientNormalsFilter : public DataPointsFilter {
public:
    explicit OrientNormalsFilter(const Parameters& parameters) {
        ParameterReader reader("OrientNormalsDataPointsFilter", parameters);
        towardCenter = reader.flag("towardCenter", true);
        reader.finish();
    }

    void filter(Cloud& cloud) override {
        if (!cloud.hasNormals)
            throw InvalidField("OrientNormalsDataPointsFilter: the cloud has no normals");
        if (!cloud.hasObservationDirections)
            throw InvalidField(
                "OrientNormalsDataPointsFilter: the cloud has no observation directions");
        for (Eigen::Index i = 0; i < cloud.size(); ++i) {
            const float side = cloud.normals.col(i).dot(cloud.observationDirections.col(i));
            if (towardCenter ? side < 0 : side > 0)
                cloud.normals.col(i) = -cloud.normals.col(i);
        }
    }

private:
    bool towardCenter = true;
};

class RemovePointsWithoutNormalsFilter : public DataPointsFilter {
public:
    explicit RemovePointsWithoutNormalsFilter(const Parameters& parameters) {
        ParameterReader("RemovePointsWithoutNormalsDataPointsFilter", parameters).finish();
    }

    void filter(Cloud& cloud) override {
        if (!cloud.hasNormals)
            util::throwError(
                "RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
        kept.clear();
        for (Eigen::Index i = 0; i < cloud.size(); ++i)
            if (!(cloud.normals.col(i).array() == 0.0f).all())
                kept.push_back(i);
        if (static_cast<Eigen::Index>(kept.size()) != cloud.size())
            cloud.keep(kept);
    }

private:
    std::vector<Eigen::Index> kept;
};

}  // namespace

std::unique_ptr<DataPointsFilter> createSurfaceNormalFilter(const Parameters& parameters) {
    return std::make_unique<SurfaceNormalFilter>(parameters);
}

std::unique_ptr<DataPointsFilter> createObservationDirectionFilter(const Parameters& parameters) {
    return std::make_unique<ObservationDirectionFilter>(parameters);
}

std::unique_ptr<DataPointsFilter> createOrientNormalsFilter(const Parameters& parameters) {
    return std::make_unique<OrientNormalsFilter>(parameters);
}

std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter(
    const Parameters& parameters) {
    return std::make_unique<RemovePointsWithoutNormalsFilter>(parameters);
}

}  // namespace registration
