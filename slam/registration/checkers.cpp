// Transformation checkers, the rigid transformation and the inspectors:
// - "CounterTransformationChecker": ends the run after "maxIterationCount"
//   iterations (default 40).
// - "DifferentialTransformationChecker": ends the run once the mean change of
//   rotation (rad) and of translation (m) over the last "smoothLength"
//   iterations (default 3) are both below "minDiffRotErr" and
//   "minDiffTransErr" (default 0.001 each).
// - "BoundTransformationChecker": aborts the run (ConvergenceError) when the
//   estimate has turned more than "maxRotationNorm" rad (default 1) or moved
//   more than "maxTranslationNorm" m (default 1) from where it started.
// - "RigidTransformation": applies rigid 4 × 4 transforms; a matrix whose
//   rotation block is not orthonormal within 1e-4 with determinant +1, whose
//   bottom row is not (0, 0, 0, 1) or that holds a non-finite value is refused.
// - "NullInspector" does nothing; "PerformanceInspector" counts runs,
//   iterations and time and prints them on standard error after every run
//   ("dumpStats" 1) and when it is destroyed ("dumpPerfOnExit" 1).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"

namespace registration {
namespace {

// Uses trace(R) = 1 + 2·cos(angle): trace 3 gives 0 and trace 1 gives π/2. Rounding in the
// single-precision entries can push the cosine slightly past ±1, where acos would return NaN,
// hence the clamp. The result lies in 0 to π and carries no direction.
double rotationAngle(const Eigen::Matrix3f& r) {
    const double c = 0.5 * (static_cast<double>(r.trace()) - 1.0);
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

class CounterChecker : public TransformationChecker {
public:
    explicit CounterChecker(const Parameters& parameters) {
        ParameterReader reader("CounterTransformationChecker", parameters);
        maxIterationCount = reader.integer("maxIterationCount", 40);
        reader.finish();
    }
    // Resetting the count lets the same checker serve run after run. A limit of zero or less ends
    // the run here, before any check is made.
    void init(const Eigen::Matrix4f&, bool& iterate) override {
        count = 0;
        if (maxIterationCount <= 0)
            iterate = false;
    }
    void check(const Eigen::Matrix4f&, bool& iterate) override {
        // Counts before comparing, so a limit of 40 ends the run on the 40th check.
        if (++count >= maxIterationCount)
            iterate = false;
    }

private:
    int maxIterationCount = 40;
    int count = 0;
};

// Keeps a sliding window of step sizes between successive estimates. It relies on init being
// called before each run, and it only ever clears the flag, never sets it.
class DifferentialChecker : public TransformationChecker {
public:
    explicit DifferentialChecker(const Parameters& parameters) {
        ParameterReader reader("DifferentialTransformationChecker", parameters);
        minDiffRotErr = reader.number("minDiffRotErr", 0.001);
        minDiffTransErr = reader.number("minDiffTransErr", 0.001);
        smoothLength = reader.integer("smoothLength", 3);
        reader.finish();
        // With a length of 0 each new entry would be dropped at once, and the means below would
        // divide zero by zero.
        if (smoothLength < 1)
            throw InvalidParameter(
                "DifferentialTransformationChecker: smoothLength must be at least 1");
    }
    // The starting transform becomes the reference, so the first check measures the whole first
    // step. Clearing the windows keeps steps of an earlier run out of the means.
    void init(const Eigen::Matrix4f& transform, bool&) override {
        last = transform;
        rotations.clear();
        translations.clear();
    }
    void check(const Eigen::Matrix4f& transform, bool& iterate) override {
        // The transpose stands in for the inverse, which holds while the rotation block is
        // orthonormal; the product is the turn since the previous check.
        const Eigen::Matrix3f dr =
            last.topLeftCorner<3, 3>().transpose() * transform.topLeftCorner<3, 3>();
        rotations.push_back(rotationAngle(dr));
        translations.push_back(static_cast<double>(
            (transform.topRightCorner<3, 1>() - last.topRightCorner<3, 1>()).norm()));
        // Both windows grow and shrink together, so the size of one serves for both.
        if (static_cast<int>(rotations.size()) > smoothLength) {
            rotations.pop_front();
            translations.pop_front();
        }
        last = transform;
        double r = 0, t = 0;
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            r += rotations[i];
            t += translations[i];
        }
        // Until the window is full the mean covers only the steps seen so far, so a tiny first
        // step can already end the run. With length 3 and turns of 0.004, 0.001, 0.0004 and 0.0002
        // rad, the mean is 0.0018 after three checks and about 0.00053 after four, which passes
        // the default rotation limit.
        r /= static_cast<double>(rotations.size());
        t /= static_cast<double>(rotations.size());
        if (r < minDiffRotErr && t < minDiffTransErr)
            iterate = false;
    }

private:
    double minDiffRotErr = 0.001;
    double minDiffTransErr = 0.001;
    int smoothLength = 3;
    // The estimate seen by the previous check, or the starting one before the first check.
    Eigen::Matrix4f last = Eigen::Matrix4f::Identity();
    std::deque<double> rotations, translations;
};

// Measures the net displacement from the starting transform, not the length of the path. Four
// steps of 0.3 m in one direction reach 1.2 m and throw at the default limit, while steps that
// cancel out do not add up.
class BoundChecker : public TransformationChecker {
public:
    explicit BoundChecker(const Parameters& parameters) {
        ParameterReader reader("BoundTransformationChecker", parameters);
        maxRotationNorm = reader.number("maxRotationNorm", 1.0);
        maxTranslationNorm = reader.number("maxTranslationNorm", 1.0);
        reader.finish();
    }
    void init(const Eigen::Matrix4f& transform, bool&) override { start = transform; }
    void check(const Eigen::Matrix4f& transform, bool&) override {
        const double r = rotationAngle(start.topLeftCorner<3, 3>().transpose() *
                                       transform.topLeftCorner<3, 3>());
        const double t = static_cast<double>(
            (transform.topRightCorner<3, 1>() - start.topRightCorner<3, 1>()).norm());
        // A value exactly at its limit is accepted. Written as a negated comparison, the
        // translation test also throws when the distance is NaN.
        if (!(r <= maxRotationNorm) || !(t <= maxTranslationNorm))
            throw ConvergenceError("the estimate left the bounds of the transformation checker");
    }

private:
    // The measured angle cannot exceed π, so a limit of π or more never triggers.
    double maxRotationNorm = 1;
    double maxTranslationNorm = 1;
    Eigen::Matrix4f start = Eigen::Matrix4f::Identity();
};

class RigidTransformation : public Transformation {
public:
    explicit RigidTransformation(const Parameters& parameters) {
        ParameterReader("RigidTransformation", parameters).finish();
    }

    // Validates the matrix before touching the cloud, so a refused transform yields no partial
    // result. The input stays unchanged.
    Cloud compute(const Cloud& cloud, const Eigen::Matrix4f& transform) const override {
        if (!checkParameters(transform))
            throw TransformationError(
                "RigidTransformation: the matrix is not a rigid transformation");
        const Eigen::Matrix3f r = transform.topLeftCorner<3, 3>();
        const Eigen::Vector3f t = transform.topRightCorner<3, 1>();
        Cloud out;
        out.points = (r * cloud.points).colwise() + t;
        out.hasNormals = cloud.hasNormals;
        // Normals are directions, so they are rotated but not translated. Without the descriptor
        // the output matrix stays empty and its flag false.
        if (cloud.hasNormals)
            out.normals = r * cloud.normals;
        out.hasObservationDirections = cloud.hasObservationDirections;
        if (cloud.hasObservationDirections)
            out.observationDirections = r * cloud.observationDirections;
        return out;
    }

    bool checkParameters(const Eigen::Matrix4f& transform) const override {
        // Must come first: comparisons with NaN are false, so the tolerance tests below would let
        // a NaN rotation through.
        if (!transform.allFinite())
            return false;
        const Eigen::Matrix3d r = transform.topLeftCorner<3, 3>().cast<double>();
        // Compares RᵀR with the identity entry by entry. A uniform scale of 1.0001 puts about
        // 1.0002 on the diagonal, 2e-4 off, and is refused.
        if (((r.transpose() * r - Eigen::Matrix3d::Identity()).array().abs() > 1e-4).any())
            return false;
        // A reflection such as diag(1, 1, −1) passes the orthonormality test, but its determinant
        // of −1 fails here.
        if (std::abs(r.determinant() - 1.0) > 1e-4)
            return false;
        // The bottom row has its own, tighter tolerance of 1e-6 per entry.
        const Eigen::RowVector4f bottom = transform.row(3);
        return (bottom - Eigen::RowVector4f(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= 1e-6f;
    }

    // Does not call checkParameters, so it accepts a drifted matrix that compute would refuse. The
    // bottom row comes from the identity, whatever the input held there.
    Eigen::Matrix4f correctParameters(const Eigen::Matrix4f& transform) const override {
        Eigen::Matrix4f out = Eigen::Matrix4f::Identity();
        const Eigen::Matrix3d r = transform.topLeftCorner<3, 3>().cast<double>();
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
        // U·Vᵀ is the nearest orthogonal matrix but may be a reflection. Flipping the last
        // singular direction restores determinant +1 at the least cost, because Eigen sorts
        // singular values in decreasing order. For diag(1, 0.99, −0.98) this gives the identity.
        d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        out.topLeftCorner<3, 3>() = (svd.matrixU() * d * svd.matrixV().transpose()).cast<float>();
        out.topRightCorner<3, 1>() = transform.topRightCorner<3, 1>();
        return out;
    }
};

class NullInspector : public Inspector {
public:
    explicit NullInspector(const Parameters& parameters) {
        ParameterReader("NullInspector", parameters).finish();
    }
};

// Accumulates totals over its lifetime; nothing resets them between runs.
class PerformanceInspector : public Inspector {
public:
    explicit PerformanceInspector(const Parameters& parameters) {
        ParameterReader reader("PerformanceInspector", parameters);
        dumpPerfOnExit = reader.flag("dumpPerfOnExit", false);
        dumpStats = reader.flag("dumpStats", false);
        reader.finish();
    }
    // Prints nothing if no run has finished.
    ~PerformanceInspector() override {
        if (dumpPerfOnExit && runs > 0)
            std::fprintf(stderr, "ICP performance: %llu runs, %llu iterations, %.3f ms in total\n",
                         static_cast<unsigned long long>(runs),
                         static_cast<unsigned long long>(iterations), totalSeconds * 1e3);
    }
    void runStarted() override { start = std::chrono::steady_clock::now(); }
    // Needs a preceding runStarted, since the duration is taken from the time stored there. The
    // steady clock keeps system time changes out of the result.
    void runFinished(int runIterations, bool converged) override {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        iterations += static_cast<unsigned long long>(runIterations);
        totalSeconds += seconds;
        if (dumpStats)
            std::fprintf(stderr, "ICP run: %d iterations, %.3f ms, %s\n", runIterations,
                         seconds * 1e3, converged ? "converged" : "aborted");
    }

private:
    bool dumpPerfOnExit = false;
    bool dumpStats = false;
    unsigned long long runs = 0;
    unsigned long long iterations = 0;
    double totalSeconds = 0;
    std::chrono::steady_clock::time_point start;
};

}  // namespace

// The classes above sit in an unnamed namespace, so other source files obtain them through these
// functions. Errors thrown by a constructor reach the caller.
std::unique_ptr<TransformationChecker> createCounterChecker(const Parameters& parameters) {
    return std::make_unique<CounterChecker>(parameters);
}
std::unique_ptr<TransformationChecker> createDifferentialChecker(const Parameters& parameters) {
    return std::make_unique<DifferentialChecker>(parameters);
}
std::unique_ptr<TransformationChecker> createBoundChecker(const Parameters& parameters) {
    return std::make_unique<BoundChecker>(parameters);
}
std::unique_ptr<Transformation> createRigidTransformation(const Parameters& parameters) {
    return std::make_unique<RigidTransformation>(parameters);
}
std::unique_ptr<Inspector> createNullInspector(const Parameters& parameters) {
    return std::make_unique<NullInspector>(parameters);
}
std::unique_ptr<Inspector> createPerformanceInspector(const Parameters& parameters) {
    return std::make_unique<PerformanceInspector>(parameters);
}

}  // namespace registration
