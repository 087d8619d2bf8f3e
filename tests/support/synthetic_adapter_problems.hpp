/*
 * Generates optimisation problems whose true solution is known, so that a solver's result can be
 * compared with it. The constructor lays out true poses, derives noisy measurements from them and
 * saves the values as `truth`; it then moves the free poses and the points away and saves that
 * state as `start`. The residual blocks hold raw pointers into the object's own arrays, so those
 * arrays must keep their addresses once the first block exists, and the object must outlive the
 * use of an adapter filled by `build`. Between two runs, `reset` rewrites the values in place.
 */
#ifndef TAVIREL_TESTS_SUPPORT_SYNTHETIC_ADAPTER_PROBLEMS_HPP
#define TAVIREL_TESTS_SUPPORT_SYNTHETIC_ADAPTER_PROBLEMS_HPP

// Seeded synthetic least-squares problems over the problem-adapter records:
// a bundle adjustment (key frames on a circle observing points, reprojection
// blocks), a pose graph (odometry and loop edges) and a VIO window (IMU
// factors, velocity-and-bias priors and reprojections). The visual problems
// have 40 points per key frame, or a given number spread over the key frames
// that have a successor. 5 % of the
// measurements are gross outliers; the start is the truth perturbed by 5 cm
// and 1°. The problem owns its variables; `reset` puts the start back, so
// that several solvers can run from the same point.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "aft/problem_adapter.hpp"

namespace test_support {

struct SyntheticProblem {
    enum Kind { kBundleAdjustment, kPoseGraph, kVioWindow };

    std::vector<std::array<double, 3>> positions;
    // Stored x, y, z, w, the order of Eigen's `coeffs()`, while Eigen's four-number constructor
    // takes w first; `quaternion` does the reordering.
    std::vector<std::array<double, 4>> orientations;
    // Velocity in elements 0 to 2, biases in the other six. Empty except for a VIO window.
    std::vector<std::array<double, 9>> velocityBiases;
    std::vector<std::array<double, 3>> points;
    // The translation of the body-to-camera transform, not the camera's place in the body: a body
    // point x maps to q * x + t. With the identity rotation below, the camera centre lies at x =
    // -0.05 in the body.
    std::array<double, 3> cameraPosition{{0.05, 0, 0}};
    std::array<double, 4> cameraOrientation{{0, 0, 0, 1}};
    // Key frames whose pose is constant (the gauge).
    int constantPoses = 0;

    std::vector<slam::optimization::ReprojectionError> reprojections;
    std::vector<slam::optimization::PoseGraphConstraint> edges;
    std::vector<slam::optimization::PosePrior> posePriors;
    std::vector<slam::optimization::ImuFactor> imuFactors;
    std::vector<aft::VelocityBiasPriorBlock> velocityBiasPriors;
    // `build` does not pass these to the adapter, so the caller has to hand them to whatever
    // evaluates the problem.
    slam::ResidualWeights weights;

    // A copy's blocks would still point into the source object. Declaring these also suppresses
    // the implicit moves, which would leave the blocks pointing at the old object's camera arrays.
    SyntheticProblem(const SyntheticProblem&) = delete;
    SyntheticProblem& operator=(const SyntheticProblem&) = delete;

    // The pose graph and the VIO window need at least one key frame, because the gauge prior reads
    // element 0. The weights are set before the build step, since the simulated accelerometer
    // readings use `weights.gravity`.
    SyntheticProblem(Kind kind, int keyFrames, unsigned seed, int pointCount = 0)
        : engine(seed), pointCount(pointCount) {
        weights.huberScale = 2;
        weights.gravity = 9.81f;
        weights.imuPositionWeight = 30;
        weights.imuVelocityWeight = 10;
        weights.imuRotationWeight = 100;
        weights.accelerometerBiasWalk = 0.05f;
        weights.gyroscopeBiasWalk = 0.01f;
        weights.velocityPriorWeight = 0.1f;
        weights.gyroscopeBiasPriorWeight = 10;
        weights.accelerometerBiasPriorWeight = 1;
        const int n = keyFrames;
        positions.resize(n);
        orientations.resize(n);
        reserveBlocks(kind, n);
        // Truth: a circle of radius 3 m, looking at its centre, with a gentle wave.
        for (int k = 0; k < n; ++k) {
            // The divisor is at least 8, so short sequences keep a moderate step: 4 key frames are
            // 36° apart, 10 are 28.8° apart. The factor 0.8 keeps the path from closing; with 10
            // key frames the last one stands at 259.2°.
            const double a = 2 * M_PI * k / std::max(n, 8) * 0.8;
            const Eigen::Vector3d p(3 * std::cos(a), 3 * std::sin(a), 0.2 * std::sin(3 * a));
            // Body z towards the centre, x along the circle.
            Eigen::Matrix3d R;
            R.col(2) = -Eigen::Vector3d(std::cos(a), std::sin(a), 0);
            R.col(1) = Eigen::Vector3d(0, 0, -1);
            // y cross z gives x, which makes R a right-handed rotation from body to world. At a =
            // 0 the columns are x = (0, 1, 0), y = (0, 0, -1) and z = (-1, 0, 0).
            R.col(0) = R.col(1).cross(R.col(2));
            set(positions[k], p);
            set(orientations[k], Eigen::Quaterniond(R).coeffs());
        }
        if (kind == kPoseGraph)
            buildPoseGraph();
        else
            buildVisual(kind == kVioWindow);
        // Has to come after the measurements are made and before `perturb`, which overwrites the
        // same arrays.
        truth = snapshot();
        perturb();
        start = snapshot();
    }

    // Registers the variables and adds every block; finalises.
    void build(slam::ProblemAdapter& adapter) {
        // Variables are registered ahead of the blocks that refer to them by address, and
        // `finalizeProblem` comes last.
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const bool constant = int(k) < constantPoses;
            adapter.addPoseVariable(
                {positions[k].data(), orientations[k].data(), constant, constant});
        }
        for (auto& vb : velocityBiases)
            adapter.addVelocityBiasVariable({vb.data(), false}, false);
        for (auto& p : points)
            adapter.addPointVariable({p.data(), false});
        // A pose graph has no reprojections, hence no camera to register. Elsewhere the camera
        // stays constant at the values used to make the observations.
        if (!reprojections.empty()) {
            slam::ProblemAdapter::CameraVariables camera;
            camera.position = cameraPosition.data();
            camera.orientation = cameraOrientation.data();
            camera.positionConstant = camera.orientationConstant = true;
            adapter.addCameraVariables(camera);
        }
        for (const auto& b : reprojections)
            adapter.addReprojectionError(b);
        for (const auto& b : edges)
            adapter.addPoseGraphConstraint(b);
        for (const auto& b : posePriors)
            adapter.addPosePrior(b);
        for (const auto& b : imuFactors)
            adapter.addImuFactor(b);
        for (const auto& b : velocityBiasPriors)
            adapter.addVelocityBiasPrior(b);
        adapter.finalizeProblem();
    }

    void reset() { restore(start); }

    // All variable values, concatenated.
    std::vector<double> snapshot() const {
        // The layout is 3 values per position, 4 per orientation, 9 per velocity-and-bias state
        // and 3 per point, in that order. `restore` must read in the same order. The camera is
        // left out because it is held constant.
        std::vector<double> out;
        const auto add = [&](const auto& list) {
            for (const auto& v : list)
                out.insert(out.end(), v.begin(), v.end());
        };
        add(positions);
        add(orientations);
        add(velocityBiases);
        add(points);
        return out;
    }
    // Writes element by element without resizing, so the block pointers stay valid. `values` must
    // be at least as long as a snapshot of this problem; the length is not checked.
    void restore(const std::vector<double>& values) {
        std::size_t i = 0;
        const auto take = [&](auto& list) {
            for (auto& v : list) {
                for (auto& x : v)
                    x = values[i++];
            }
        };
        take(positions);
        take(orientations);
        take(velocityBiases);
        take(points);
    }

    // Both use the snapshot layout, so `restore(truth)` puts the problem at its true values.
    std::vector<double> truth, start;

private:
    template <std::size_t N, class V>
    static void set(std::array<double, N>& out, const V& v) {
        for (std::size_t i = 0; i < N; ++i)
            out[i] = v[i];
    }
    static Eigen::Quaterniond quaternion(const std::array<double, 4>& q) {
        return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    }
    static Eigen::Vector3d vector(const std::array<double, 3>& p) {
        return Eigen::Vector3d(p[0], p[1], p[2]);
    }
    double uniform(double a, double b) {
        // The distribution is made anew for each draw, so no state is carried from one call to the
        // next outside the engine.
        return std::uniform_real_distribution<double>(a, b)(engine);
    }
    double gaussian(double s) { return std::normal_distribution<double>(0, s)(engine); }
    bool outlier() { return uniform(0, 1) < 0.05; }
    Eigen::Vector3d randomDirection() {
        // Three equal, independent Gaussians have no preferred direction, so the normalised vector
        // is uniform over the sphere.
        Eigen::Vector3d d(gaussian(1), gaussian(1), gaussian(1));
        return d.normalized();
    }

    void reserveBlocks(Kind kind, int n) {
        // Blocks hold pointers into the variable arrays: no reallocation.
        if (kind != kPoseGraph) {
            // Candidates are pushed before they are accepted, so the bound covers tried points as
            // well: without a given count, 40 tries for each key frame. A point has at most 8
            // observers, so 10 key frames reserve 400 points and 3200 reprojections.
            const std::size_t most =
                pointCount > 0 ? std::size_t(pointCount) + 1 : std::size_t(n) * 40;
            points.reserve(most);
            reprojections.reserve(most * 8);
        }
        if (kind == kVioWindow)
            velocityBiases.resize(n);
    }

    // A tight prior on the first pose at its true value.
    void addGaugePrior() {
        // Must run before `perturb`, while the arrays still hold the truth. The first pose is free
        // wherever this prior is used, so it starts displaced too, and the prior draws it back;
        // 1000 corresponds to a standard deviation of 1 mm in position.
        slam::optimization::PosePrior prior;
        prior.meanPosition = vector(positions[0]);
        prior.meanOrientation = quaternion(orientations[0]).coeffs();
        prior.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 1000;
        prior.position = positions[0].data();
        prior.orientation = orientations[0].data();
        posePriors.push_back(prior);
    }

    void buildPoseGraph() {
        constantPoses = 0;
        const int n = int(positions.size());
        const auto relative = [&](int a, int b) {
            // A in B's frame.
            const Eigen::Quaterniond qa = quaternion(orientations[a]),
                                     qb = quaternion(orientations[b]);
            slam::optimization::PoseGraphConstraint e;
            // The difference of positions is rotated into B's frame; the noise below is added in
            // that frame as well.
            e.relativePosition = qb.conjugate() * (vector(positions[a]) - vector(positions[b]));
            e.relativeOrientation = (qb.conjugate() * qa).coeffs();
            const double ps = 0.01, rs = 0.002;
            e.relativePosition += Eigen::Vector3d(gaussian(ps), gaussian(ps), gaussian(ps));
            Eigen::Quaterniond noisy =
                Eigen::Quaterniond(e.relativeOrientation[3], e.relativeOrientation[0],
                                   e.relativeOrientation[1], e.relativeOrientation[2]) *
                Eigen::Quaterniond(Eigen::AngleAxisd(rs * 2, randomDirection()));
            // An outlier is shifted by 0.5 m and turned by 0.3 rad, about 17°, yet keeps the same
            // information matrix, so nothing in the edge marks it.
            if (outlier()) {
                e.relativePosition += randomDirection() * 0.5;
                noisy = noisy * Eigen::Quaterniond(Eigen::AngleAxisd(0.3, randomDirection()));
            }
            e.relativeOrientation = noisy.coeffs();
            Eigen::Matrix<float, 6, 6> W = Eigen::Matrix<float, 6, 6>::Zero();
            // The inverses of `ps` and `rs`: 1 / 0.01 = 100 and 1 / 0.002 = 500.
            W.diagonal() << 100, 100, 100, 500, 500, 500;
            e.sqrtInformation = W;
            e.positionA = positions[a].data();
            e.orientationA = orientations[a].data();
            e.positionB = positions[b].data();
            e.orientationB = orientations[b].data();
            edges.push_back(e);
        };
        for (int k = 0; k + 1 < n; ++k)
            relative(k + 1, k);
        // With 10 key frames this links 5 to 0, 7 to 2 and 9 to 4, besides the 9 edges between
        // neighbours.
        for (int k = 0; k + 5 < n; k += 2)
            relative(k + 5, k);
        addGaugePrior();
    }

    void buildVisual(bool inertial) {
        const int n = int(positions.size());
        // Images alone leave position, rotation and scale of the whole scene free, and two fixed
        // poses settle all of these. With inertial data the scale is observable, and a prior on
        // the first pose is used instead.
        constantPoses = inertial ? 0 : 2;
        const Eigen::Quaterniond qc = quaternion(cameraOrientation);
        const Eigen::Vector3d tc = vector(cameraPosition);
        const double sigma = 1.0 / 500;  // one pixel at a focal length of 500
        // Points around the circle's centre, each seen by the key frame that
        // makes it and up to seven after it; false for a point seen once,
        // which has no depth and is dropped.
        const auto tryPoint = [&](int k) {
            const Eigen::Quaterniond qk = quaternion(orientations[k]);
            // These ranges put the point inside the host's own view: at worst |x/z| is 1.5 / 2.5 =
            // 0.6 and |y/z| is 1 / 2.5 = 0.4, within the limits of 1 and 0.8 tested below.
            const Eigen::Vector3d inCamera(uniform(-1.5, 1.5), uniform(-1, 1), uniform(2.5, 4));
            const Eigen::Vector3d world =
                qk * (qc.conjugate() * (inCamera - tc)) + vector(positions[k]);
            points.push_back({{world[0], world[1], world[2]}});
            const std::size_t first = reprojections.size();
            for (int o = k; o < std::min(n, k + 8); ++o) {
                const Eigen::Vector3d pc = qc * (quaternion(orientations[o]).conjugate() *
                                                 (world - vector(positions[o]))) +
                                           tc;
                // The depth test comes first, so the divisions run only for points well in front
                // of the camera.
                if (pc.z() < 0.5 || std::abs(pc.x() / pc.z()) > 1 ||
                    std::abs(pc.y() / pc.z()) > 0.8)
                    continue;
                slam::optimization::ReprojectionError b;
                Eigen::Vector2d obs(pc.x() / pc.z() + gaussian(sigma),
                                    pc.y() / pc.z() + gaussian(sigma));
                if (outlier())
                    obs += Eigen::Vector2d(uniform(-0.1, 0.1), uniform(-0.1, 0.1));
                b.observation = obs.cast<float>();
                b.sqrtInformation = Eigen::Matrix2f::Identity() * float(1 / sigma);
                b.keyFramePosition = positions[o].data();
                b.keyFrameOrientation = orientations[o].data();
                b.mapPoint = points.back().data();
                b.cameraPosition = cameraPosition.data();
                b.cameraOrientation = cameraOrientation.data();
                reprojections.push_back(b);
            }
            if (reprojections.size() - first < 2) {
                // The blocks go together with their point: the next candidate takes the same slot
                // in `points`, and leftover blocks would silently refer to it.
                reprojections.resize(first);
                points.pop_back();
                return false;
            }
            return true;
        };
        if (pointCount <= 0) {
            for (int k = 0; k < n; ++k) {
                for (int j = 0; j < 40; ++j)
                    tryPoint(k);
            }
        } else if (n > 1) {
            // The last key frame has no successor to see its points.
            for (int k = 0; k + 1 < n; ++k) {
                // The remainder goes to the first key frames, so the quotas add up to
                // `pointCount`: 100 points over 10 key frames give 12 to the first and 11 to each
                // of the next eight.
                const int quota = pointCount / (n - 1) + (k < pointCount % (n - 1) ? 1 : 0);
                // The limit on attempts guarantees an end when few candidates are seen twice; the
                // problem then has fewer points than asked for.
                for (int kept = 0, attempt = 0; kept < quota && attempt < 50 * quota; ++attempt)
                    kept += tryPoint(k) ? 1 : 0;
            }
        }
        if (!inertial)
            return;
        // Velocities consistent with the IMU factor's position rows, zero biases.
        const float h = 0.2f;
        for (int k = 0; k < n; ++k) {
            // A forward difference, with the last key frame set to zero. With 10 key frames the
            // first step is about 1.5 m, so the speed is about 7.5 m/s.
            const Eigen::Vector3d v =
                k + 1 < n ? Eigen::Vector3d((vector(positions[k + 1]) - vector(positions[k])) / h)
                          : Eigen::Vector3d::Zero();
            velocityBiases[k] = {{v[0], v[1], v[2], 0, 0, 0, 0, 0, 0}};
        }
        for (int k = 0; k + 1 < n; ++k) {
            const Eigen::Quaterniond q1 = quaternion(orientations[k]),
                                     q2 = quaternion(orientations[k + 1]);
            const Eigen::AngleAxisd delta(q1.conjugate() * q2);
            const Eigen::Vector3d v1(velocityBiases[k][0], velocityBiases[k][1],
                                     velocityBiases[k][2]);
            const Eigen::Vector3d v2(velocityBiases[k + 1][0], velocityBiases[k + 1][1],
                                     velocityBiases[k + 1][2]);
            // The specific force an accelerometer senses, in the later key frame's axes:
            // acceleration plus gravity's reaction, so a body at rest reads 9.81 upwards.
            const Eigen::Vector3d f =
                q2.conjugate() * ((v2 - v1) / h + Eigen::Vector3d(0, 0, weights.gravity));
            slam::optimization::ImuFactor b;
            b.deltaTime = h;
            // Angle times axis over time is the constant rate that turns one orientation into the
            // next: 28.8° in 0.2 s is about 2.5 rad/s.
            b.angularVelocity = (delta.angle() * delta.axis() / h +
                                 Eigen::Vector3d(gaussian(0.01), gaussian(0.01), gaussian(0.01)))
                                    .cast<float>();
            b.acceleration =
                (f + Eigen::Vector3d(gaussian(0.05), gaussian(0.05), gaussian(0.05))).cast<float>();
            if (outlier())
                b.acceleration += randomDirection().cast<float>() * 3;
            b.positionA = positions[k].data();
            b.orientationA = orientations[k].data();
            b.velocityBiasA = velocityBiases[k].data();
            b.positionB = positions[k + 1].data();
            b.orientationB = orientations[k + 1].data();
            b.velocityBiasB = velocityBiases[k + 1].data();
            imuFactors.push_back(b);
        }
        for (auto& vb : velocityBiases) {
            aft::VelocityBiasPriorBlock prior;
            prior.variable = vb.data();
            velocityBiasPriors.push_back(prior);
        }
        addGaugePrior();
    }

    // 5 cm and 1° on every free pose, 5 cm on every point.
    void perturb() {
        // Constant poses are skipped, since a solver could not correct them. Velocities and biases
        // are not perturbed and start at their constructed values.
        for (std::size_t k = std::size_t(constantPoses); k < positions.size(); ++k) {
            const Eigen::Vector3d p = vector(positions[k]) + randomDirection() * 0.05;
            set(positions[k], p);
            const Eigen::Quaterniond q =
                quaternion(orientations[k]) *
                Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 180, randomDirection()));
            set(orientations[k], q.coeffs());
        }
        for (auto& point : points) {
            const Eigen::Vector3d p = vector(point) + randomDirection() * 0.05;
            set(point, p);
        }
    }

    // One engine feeds every draw, so adding, removing or reordering a draw changes all values
    // generated after it for the same seed.
    std::mt19937 engine;
    int pointCount = 0;
};

}  // namespace test_support

#endif
