#ifndef TAVIREL_SLAM_REGISTRATION_ELEMENTS_HPP
#define TAVIREL_SLAM_REGISTRATION_ELEMENTS_HPP

// The building blocks of iterative-closest-point registration and the
// registry that makes them by element name with text parameters, so that a
// chain can be described as data:
// - data-point filters change a cloud in place (sub-sampling, normals);
// - a matcher pairs every reading point with its nearest reference point;
// - outlier filters weigh the pairs (0 drops one);
// - an error minimiser turns the weighted pairs into the rigid increment that
//   best aligns them and keeps the 6 × 6 covariance of that estimate;
// - transformation checkers end the iteration or abort it;
// - the rigid transformation applies a 4 × 4 transform to a cloud.
//
// Parameter values are texts read with the classic locale; an unknown element
// name, an unknown parameter name or a value that does not parse is an
// InvalidElement / InvalidParameter error when the element is made. Every
// element is owned by its chain and used by one thread at a time.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "slam/registration/cloud.hpp"

namespace registration {

class PointTree;

using Parameters = std::map<std::string, std::string>;

// The iteration cannot go on: a bound was exceeded or no pair survived.
struct ConvergenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A transform is not a rigid transformation.
struct TransformationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InvalidElement : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InvalidParameter : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A cloud lacks a descriptor that an element needs.
struct InvalidField : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DataPointsFilter {
public:
    virtual ~DataPointsFilter();
    virtual void filter(Cloud& cloud) = 0;
};

// For every reading point: the index of its nearest reference point and the
// squared distance, or index −1 (distance +∞) when none lies within the
// matcher's maximum distance.
struct Matches {
    Eigen::VectorXi ids;
    Eigen::VectorXf squaredDistances;
};

class Matcher {
public:
    virtual ~Matcher();
    // Builds the search structure over a copy of the reference's points.
    virtual void init(const Cloud& reference) = 0;
    virtual void findClosests(const Cloud& reading, Matches& matches) const = 0;
    // Points of the cloud given to init.
    virtual Eigen::Index referenceSize() const = 0;
    // The search structure over the cloud given to init, for neighbourhood
    // queries of its owner; null when the matcher keeps none (or before init).
    virtual const PointTree* searchTree() const { return nullptr; }
};

class OutlierFilter {
public:
    virtual ~OutlierFilter();
    // One weight per reading point; unmatched points always get 0.
    virtual void compute(const Cloud& reading, const Cloud& reference, const Matches& matches,
                         Eigen::VectorXf& weights) const = 0;
};

class ErrorMinimizer {
public:
    virtual ~ErrorMinimizer();
    // The increment that moves `reading` onto its weighted matches in
    // `reference`. ConvergenceError when no pair has a positive weight.
    virtual Eigen::Matrix4f compute(const Cloud& reading, const Cloud& reference,
                                    const Matches& matches, const Eigen::VectorXf& weights) = 0;
    // Covariance of the last increment over (rotation vector, translation),
    // about the centroid of the matched reference points; zero rows and
    // columns for parameters the minimiser keeps fixed.
    virtual Eigen::Matrix<double, 6, 6> covariance() const = 0;
};

class TransformationChecker {
public:
    virtual ~TransformationChecker();
    // Called once with the starting transform; `iterate` stays true unless
    // the checker ends the run.
    virtual void init(const Eigen::Matrix4f& transform, bool& iterate) = 0;
    // Called after each iteration: clears `iterate` to end the run, throws
    // ConvergenceError to abort it.
    virtual void check(const Eigen::Matrix4f& transform, bool& iterate) = 0;
};

class Transformation {
public:
    virtual ~Transformation();
    // Transformed copy of `cloud`, normals and observation directions rotated.
    // TransformationError when the transform fails checkParameters.
    virtual Cloud compute(const Cloud& cloud, const Eigen::Matrix4f& transform) const = 0;
    virtual bool checkParameters(const Eigen::Matrix4f& transform) const = 0;
    // The nearest rigid transformation (orthogonalised rotation, same translation).
    virtual Eigen::Matrix4f correctParameters(const Eigen::Matrix4f& transform) const = 0;
};

// Sees every run of a chain; the default one does nothing.
class Inspector {
public:
    virtual ~Inspector();
    virtual void runStarted() {}
    virtual void iterationDone(int /*iteration*/, const Matches& /*matches*/,
                               const Eigen::VectorXf& /*weights*/) {}
    virtual void runFinished(int /*iterations*/, bool /*converged*/) {}
};

// Element names: "OctreeGridDataPointsFilter", "SurfaceNormalDataPointsFilter",
// "ObservationDirectionDataPointsFilter", "OrientNormalsDataPointsFilter",
// "RemovePointsWithoutNormalsDataPointsFilter",
// "SpectralDecompositionDataPointsFilter"; "KDTreeMatcher";
// "TrimmedDistOutlierFilter", "SurfaceNormalOutlierFilter";
// "PointToPlaneWithCovErrorMinimizer", "PointToPointWithCovErrorMinimizer";
// "CounterTransformationChecker", "DifferentialTransformationChecker",
// "BoundTransformationChecker"; "RigidTransformation"; "NullInspector",
// "PerformanceInspector". Each element's header comment in its source lists
// its parameters with their defaults.
std::unique_ptr<DataPointsFilter> createDataPointsFilter(const std::string& name,
                                                         const Parameters& parameters = {});
std::unique_ptr<Matcher> createMatcher(const std::string& name, const Parameters& parameters = {});
std::unique_ptr<OutlierFilter> createOutlierFilter(const std::string& name,
                                                   const Parameters& parameters = {});
std::unique_ptr<ErrorMinimizer> createErrorMinimizer(const std::string& name,
                                                     const Parameters& parameters = {});
std::unique_ptr<TransformationChecker> createTransformationChecker(
    const std::string& name, const Parameters& parameters = {});
std::unique_ptr<Transformation> createTransformation(const std::string& name,
                                                     const Parameters& parameters = {});
std::unique_ptr<Inspector> createInspector(const std::string& name,
                                           const Parameters& parameters = {});

}  // namespace registration

#endif
