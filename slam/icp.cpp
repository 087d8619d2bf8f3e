#include "slam/icp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/registration/icp_chain.hpp"
#include "slam/registration/point_tree.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

ICP::~ICP() = default;

IcpSettings IcpSettings::fromParameters(const odometry::ParametersSlam& p) {
    IcpSettings s;
    s.minPoints = p.icpMinPoints;
    s.maxTranslation = p.icpMaxTranslation;
    s.maxRotation = p.icpMaxRotation;
    s.pointToPlane = p.icpPointToPlane;
    s.vioUse4Dof = p.icpVioUse4Dof;
    s.octreeMaxNodeSize = p.icpOctreeMaxNodeSize;
    s.maxCorrespondenceDistance = p.icpMaxCorrespondenceDistance;
    s.maxCorrespondenceAngle = p.icpMaxCorrespondenceAngle;
    s.trimRatio = p.icpTrimRatio;
    s.maxIterations = p.icpMaxIterations;
    s.minTranslationChange = p.icpMinTranslationChange;
    s.minRotationChange = p.icpMinRotationChange;
    s.cacheClouds = p.icpCacheClouds;
    s.maxKeyFrames = p.maxKeyFrames;
    s.normalsKnn = p.icpNormalsKnn;
    s.normalsMaxDistance = p.icpNormalsMaxDistance;
    s.spectralDecomposition = p.icpSpectralDecomposition;
    s.vioMinOverlap = p.icpVioMinOverlap;
    s.vioMinEigenRatio = p.icpVioMinEigenRatio;
    s.vioKeyFrames = p.icpVioKeyFrames;
    s.loopClosureMinOverlap = p.icpLoopClosureMinOverlap;
    s.loopClosureMinEigenRatio = p.icpLoopClosureMinEigenRatio;
    s.loopClosureKeyFrames = p.icpLoopClosureKeyFrames;
    s.proximityMinOverlap = p.icpProximityMinOverlap;
    s.proximityMinEigenRatio = p.icpProximityMinEigenRatio;
    s.proximityMaxDistance = p.icpProximityMaxDistance;
    s.proximityKeyFrames = p.icpProximityKeyFrames;
    s.proximityExcludedKeyFrames = p.icpProximityExcludedKeyFrames;
    s.reRecognitionMinTimeGap = p.reRecognitionMinTimeGap;
    s.dumpPerformance = p.icpDumpPerformance;
    return s;
}

namespace {

using registration::Cloud;
using registration::Parameters;

std::string text(double value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

std::string text(int value) {
    return std::to_string(value);
}

// The neighbourhood that gives the reference's shape its normals: wide
// enough to see a surface through a few centimetres of range noise on the
// octree-thinned clouds, narrow enough to keep a corner's faces apart.
constexpr std::size_t kShapeNeighbours = 16;
constexpr std::size_t kShapeMinNeighbours = 6;
constexpr float kShapeRadius = 0.3f;
const Eigen::Vector3d kUnknownNormal(2, 2, 2);

// The 99.9 % quantiles of the chi-square distribution with 1 to 6 degrees of
// freedom.
constexpr double kChiSquare999[7] = {0, 10.828, 13.816, 16.266, 18.467, 20.515, 22.458};

// Whether a refined relative pose (`transform`) stays within what the
// odometry link's statistics allow around the odometry's own
// (`initialTransform`). The position block is the covariance of the relative
// position in the earlier key frame's camera axes, which is where the change
// of the later key frame's position is taken. The rotation block is s·I with
// s the Frobenius norm of the covariance of the orientation quaternion; an
// angle error of variance σ² about each axis moves the quaternion's vector
// part by σ²/4 on each of three axes, which makes s = √3·σ²/4. A correction
// with 4 degrees of freedom turns about one axis only.
bool plausibleCorrection(const ICP::Result& r, bool use4Dof) {
    Eigen::Matrix3d position;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            position(row, col) = r.statistics[static_cast<std::size_t>(9 + row * 3 + col)];
    position = 0.5 * (position + position.transpose());
    Eigen::Matrix3d rotation;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            rotation(row, col) = r.statistics[static_cast<std::size_t>(row * 3 + col)];
    double chiSquare = 0;
    int freedoms = 0;
    const Eigen::LLT<Eigen::Matrix3d> llt(position);
    if (position.allFinite() && llt.info() == Eigen::Success &&
        llt.matrixL().toDenseMatrix().diagonal().minCoeff() > 0) {
        const Eigen::Vector3d change = r.transform.translation - r.initialTransform.translation;
        chiSquare += change.dot(llt.solve(change));
        freedoms += 3;
    }
    const double s = rotation.trace() / 3;
    const double angleVariance = 4 * s / std::sqrt(3.0);
    if (std::isfinite(angleVariance) && angleVariance > 0) {
        const Eigen::Quaterniond turn = r.initialTransform.rotation.normalized().conjugate() *
                                        r.transform.rotation.normalized();
        const double angle = turn.angularDistance(Eigen::Quaterniond::Identity());
        chiSquare += angle * angle / angleVariance;
        freedoms += use4Dof ? 1 : 3;
    }
    if (freedoms == 0)
        return true;
    return std::isfinite(chiSquare) && chiSquare <= kChiSquare999[freedoms];
}

bool isIdentity(const Eigen::Matrix4d& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            if (r == c ? std::abs(a - 1.0) > 1e-12 * std::min(std::abs(a), 1.0)
                       : std::abs(a) > 1e-12)
                return false;
        }
    return true;
}

class ICPImpl : public ICP {
public:
    ICPImpl(const IcpSettings& settings, MapSearch& mapSearch)
        : settings(settings), mapSearch(mapSearch) {
        buildChain();
    }

    Result compute(const KeyFrame& a, const KeyFrame& b, const LinkStatistics& statistics,
                   float minOverlap, float minEigenRatio, bool use4Dof) override {
        Result result;
        const Cloud reference = cloudWithPredecessors(nullptr, a, a.pose, 0);
        const Cloud reading = cloudWithPredecessors(nullptr, b, b.pose, 0);
        result.initialTransform = util::SE3::compose(util::SE3::inverse(a.pose), b.pose);
        result.statistics = statistics;
        finish(result, reference, reading, minOverlap, minEigenRatio, use4Dof, "compute", a.pose,
               b.pose);
        return result;
    }

    Result refineVioTransform(const Map& map, const KeyFrame& previous,
                              const KeyFrame& current) override {
        Result result;
        result.initialTransform =
            util::SE3::compose(util::SE3::inverse(previous.pose), current.pose);
        if (!map.hasOdometryLink(previous.id, current.id))
            return result;
        const Cloud reference =
            cloudWithPredecessors(&map, previous, previous.pose, settings.vioKeyFrames);
        const Cloud reading = keyFrameCloud(current, current.pose);
        result.statistics = map.getOdometryLink(previous.id, current.id).statistics();
        finish(result, reference, reading, settings.vioMinOverlap, settings.vioMinEigenRatio,
               settings.vioUse4Dof, "refineVioTransform", previous.pose, current.pose);
        if (result.success && settings.vioCorrectionGate &&
            !plausibleCorrection(result, settings.vioUse4Dof && minimizer4Dof != nullptr))
            result.success = false;
        return result;
    }

    Result refineLoopClosureTransform(const Map& map, const KeyFrame& loopKeyFrame,
                                      const KeyFrame& current,
                                      const util::SE3& currentPose) override {
        Result result;
        const Cloud reference =
            cloudAround(map, loopKeyFrame, loopKeyFrame.pose, settings.loopClosureKeyFrames);
        const Cloud reading =
            cloudWithPredecessors(&map, current, currentPose, settings.loopClosureKeyFrames);
        result.initialTransform =
            util::SE3::compose(util::SE3::inverse(loopKeyFrame.pose), current.pose);
        finish(result, reference, reading, settings.loopClosureMinOverlap,
               settings.loopClosureMinEigenRatio, false, "refineLoopClosureTransform",
               loopKeyFrame.pose, currentPose);
        return result;
    }

    Result proximityDetection(const Map& map, const KeyFrame*& found,
                              const KeyFrame& current) override {
        Result result;
        if (settings.reRecognitionMinTimeGap > std::abs(current.time - lastSuccessTime))
            return result;
        excluded.clear();
        const KeyFrame* k = current.previous;
        for (int i = 0; i < settings.proximityExcludedKeyFrames && k != nullptr; ++i) {
            excluded.push_back(k->id);
            k = k->previous;
        }
        candidates.clear();
        for (const auto& entry : map.keyFrames())
            if (std::find(excluded.begin(), excluded.end(), entry.first) == excluded.end())
                candidates.push_back(entry.first);
        found =
            mapSearch.findClosestKeyFrame(map, candidates, current, settings.proximityMaxDistance);
        if (found == nullptr)
            return result;
        const Cloud reference = cloudAround(map, *found, found->pose, settings.proximityKeyFrames);
        const Cloud reading =
            cloudWithPredecessors(&map, current, current.pose, settings.proximityKeyFrames);
        result.initialTransform = util::SE3::compose(util::SE3::inverse(found->pose), current.pose);
        finish(result, reference, reading, settings.proximityMinOverlap,
               settings.proximityMinEigenRatio, false, "proximityDetection", found->pose,
               current.pose);
        if (result.success)
            lastSuccessTime = current.time;
        return result;
    }

    std::vector<int> cachedKeyFrameIds() const override {
        std::vector<int> ids;
        for (const auto& entry : cache)
            ids.push_back(entry.first);
        return ids;
    }

private:
    void buildChain() {
        if (settings.octreeMaxNodeSize >= 0.001f)
            octree = registration::createDataPointsFilter(
                "OctreeGridDataPointsFilter",
                {{"maxSizeByNode", text(settings.octreeMaxNodeSize)}, {"buildParallel", "0"}});
        if (settings.spectralDecomposition)
            spectral = registration::createDataPointsFilter(
                "SpectralDecompositionDataPointsFilter",
                {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
        chain.matcher = registration::createMatcher(
            "KDTreeMatcher", {{"maxDist", text(settings.maxCorrespondenceDistance)}});
        overlapMatcher = registration::createMatcher(
            "KDTreeMatcher", {{"maxDist", text(settings.maxCorrespondenceDistance)}});
        chain.outlierFilters.push_back(registration::createOutlierFilter(
            "TrimmedDistOutlierFilter", {{"ratio", text(settings.trimRatio)}}));
        if (settings.maxCorrespondenceAngle > 0)
            chain.outlierFilters.push_back(registration::createOutlierFilter(
                "SurfaceNormalOutlierFilter",
                {{"maxAngle", text(settings.maxCorrespondenceAngle)}}));
        if (settings.pointToPlane) {
            minimizer4Dof = registration::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer",
                                                               {{"force4DOF", "1"}});
            minimizer6Dof = registration::createErrorMinimizer("PointToPlaneWithCovErrorMinimizer",
                                                               {{"force4DOF", "0"}});
        } else {
            minimizer6Dof = registration::createErrorMinimizer("PointToPointWithCovErrorMinimizer");
        }
        chain.checkers.push_back(registration::createTransformationChecker(
            "CounterTransformationChecker", {{"maxIterationCount", text(settings.maxIterations)}}));
        chain.checkers.push_back(registration::createTransformationChecker(
            "DifferentialTransformationChecker",
            {{"minDiffRotErr", text(settings.minRotationChange)},
             {"minDiffTransErr", text(settings.minTranslationChange)}}));
        chain.checkers.push_back(registration::createTransformationChecker(
            "BoundTransformationChecker", {{"maxRotationNorm", text(settings.maxRotation)},
                                           {"maxTranslationNorm", text(settings.maxTranslation)}}));
        if (settings.dumpPerformance)
            chain.inspector = registration::createInspector(
                "PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
        rigid = registration::createTransformation("RigidTransformation");
        if (settings.estimateNormals) {
            surfaceNormals = registration::createDataPointsFilter(
                "SurfaceNormalDataPointsFilter", {{"knn", text(settings.normalsKnn)},
                                                  {"maxDist", text(settings.normalsMaxDistance)}});
            observationDirections =
                registration::createDataPointsFilter("ObservationDirectionDataPointsFilter");
            orientNormals = registration::createDataPointsFilter("OrientNormalsDataPointsFilter");
        }
        removeWithoutNormals =
            registration::createDataPointsFilter("RemovePointsWithoutNormalsDataPointsFilter");
    }

    bool normalsUsed() const {
        return settings.pointToPlane || settings.maxCorrespondenceAngle > 0;
    }

    void filterCloud(Cloud& cloud) const {
        if (octree && !cloud.empty())
            octree->filter(cloud);
    }

    Cloud convert(const util::PointCloud& pointCloud) const {
        // Normals that do not pair with the positions one to one are unusable.
        const bool withNormals =
            !pointCloud.normals.empty() && pointCloud.normals.size() == pointCloud.positions.size();
        // An empty cloud has nothing that would need a normal.
        if (!settings.estimateNormals && !settings.spectralDecomposition && !withNormals &&
            !pointCloud.positions.empty()) {
            if (settings.pointToPlane)
                util::throwError(
                    "Point to plane error minimizer requires normals: "
                    "-pointCloudNormalsEnabled");
            if (settings.maxCorrespondenceAngle > 0)
                util::throwError(
                    "Using icpMaxCorrespondenceAngle > 0 requires normals: "
                    "-pointCloudNormalsEnabled");
        }
        Cloud cloud;
        const Eigen::Index n = static_cast<Eigen::Index>(pointCloud.positions.size());
        cloud.resize(n, false);
        for (Eigen::Index i = 0; i < n; ++i)
            cloud.points.col(i) = pointCloud.positions[static_cast<std::size_t>(i)];
        if (settings.spectralDecomposition) {
            spectral->filter(cloud);
        } else if (!normalsUsed()) {
            filterCloud(cloud);
        } else if (settings.estimateNormals && !withNormals) {
            filterCloud(cloud);
            observationDirections->filter(cloud);
            surfaceNormals->filter(cloud);
            orientNormals->filter(cloud);
            removeWithoutNormals->filter(cloud);
        } else {
            cloud.hasNormals = true;
            cloud.normals.resize(3, n);
            for (Eigen::Index i = 0; i < n; ++i)
                cloud.normals.col(i) = pointCloud.normals[static_cast<std::size_t>(i)];
            filterCloud(cloud);
        }
        return cloud;
    }

    bool applyTransformation(Cloud& cloud, const util::SE3& pose) const {
        Eigen::Matrix4f m = util::SE3::matrix(pose).cast<float>();
        if (!rigid->checkParameters(m)) {
            util::warn(
                "ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                "Projecting onto an orthogonal basis.\n");
            m = rigid->correctParameters(m);
        }
        try {
            cloud = rigid->compute(cloud, m);
        } catch (const registration::TransformationError& e) {
            util::warn("ICP::applyTransformation() failed! Invalid transformation: %s\n", e.what());
            return false;
        }
        return true;
    }

    // Places `cloud` by `pose`; a cloud that cannot be placed is emptied, so
    // that nothing is aligned at a wrong place.
    void place(Cloud& cloud, const util::SE3& pose) const {
        if (!applyTransformation(cloud, pose))
            cloud = Cloud();
    }

    Cloud keyFrameCloud(const KeyFrame& keyFrame, const util::SE3& pose) {
        if (!keyFrame.pointCloud)
            return Cloud();
        Cloud cloud;
        if (settings.cacheClouds) {
            auto it = cache.find(keyFrame.id);
            if (it == cache.end()) {
                it = cache.emplace(keyFrame.id, convert(*keyFrame.pointCloud)).first;
                cloud = it->second;
                if (settings.maxKeyFrames != 0 && cache.size() > settings.maxKeyFrames)
                    cache.erase(cache.begin());
            } else {
                cloud = it->second;
            }
        } else {
            cloud = convert(*keyFrame.pointCloud);
        }
        if (!isIdentity(util::SE3::matrix(pose)))
            place(cloud, pose);
        return cloud;
    }

    // Appends the clouds of up to `steps` predecessors of `keyFrame`, each
    // placed in `keyFrame`'s coordinates through the odometry links.
    void addPredecessors(const Map& map, const KeyFrame& keyFrame, int steps, Cloud& cloud) {
        util::SE3 t = util::SE3::identity();
        const KeyFrame* k = &keyFrame;
        for (int i = 0; i < steps; ++i) {
            const KeyFrame* p = k->previous;
            if (p == nullptr || !map.hasOdometryLink(p->id, k->id))
                break;
            t = util::SE3::compose(t, map.getOdometryLink(p->id, k->id).relativePose());
            const Cloud c = keyFrameCloud(*p, t);
            if (!c.empty())
                cloud.append(c);
            k = p;
        }
    }

    Cloud cloudWithPredecessors(const Map* map, const KeyFrame& keyFrame, const util::SE3& pose,
                                int n) {
        Cloud cloud = keyFrameCloud(keyFrame, util::SE3::identity());
        if (n > 1 && map != nullptr) {
            addPredecessors(*map, keyFrame, n - 1, cloud);
            filterCloud(cloud);
        }
        place(cloud, pose);
        return cloud;
    }

    Cloud cloudAround(const Map& map, const KeyFrame& keyFrame, const util::SE3& pose, int n) {
        Cloud cloud = keyFrameCloud(keyFrame, util::SE3::identity());
        if (n > 1) {
            const int m = (n + 1) / 2;
            addPredecessors(map, keyFrame, m, cloud);
            util::SE3 u = util::SE3::identity();
            for (const KeyFrame* q :
                 mapSearch.keyFramesAfter(map, keyFrame, static_cast<std::size_t>(m))) {
                if (q->previous == nullptr || !map.hasOdometryLink(q->previous->id, q->id))
                    break;
                u = util::SE3::compose(
                    u,
                    util::SE3::inverse(map.getOdometryLink(q->previous->id, q->id).relativePose()));
                const Cloud c = keyFrameCloud(*q, u);
                if (!c.empty())
                    cloud.append(c);
            }
            filterCloud(cloud);
        }
        place(cloud, pose);
        return cloud;
    }

    // Aligns and, on success, writes the refined relative pose
    // normalised(inverse(firstPose) ∘ T ∘ secondPose).
    void finish(Result& result, const Cloud& reference, const Cloud& reading, float minOverlap,
                float minEigenRatio, bool use4Dof, const char* name, const util::SE3& firstPose,
                const util::SE3& secondPose) {
        Eigen::Matrix4f t;
        result.success = align(reference, reading, minOverlap, minEigenRatio, use4Dof, name, t);
        if (!result.success)
            return;
        const util::SE3 correction = util::SE3::fromMatrix(t.cast<double>());
        result.transform = util::SE3::normalized(util::SE3::compose(
            util::SE3::compose(util::SE3::inverse(firstPose), correction), secondPose));
    }

    bool align(const Cloud& reference, const Cloud& reading, float minOverlap, float minEigenRatio,
               bool use4Dof, const char* name, Eigen::Matrix4f& t) {
        if (use4Dof && minimizer4Dof) {
            chain.errorMinimizer = minimizer4Dof;
        } else {
            if (use4Dof)
                util::warn("4 DoF is not available for point to point point ICP, using 6DoF.\n");
            chain.errorMinimizer = minimizer6Dof;
        }
        if (reference.size() < static_cast<Eigen::Index>(settings.minPoints) ||
            reading.size() < static_cast<Eigen::Index>(settings.minPoints))
            return false;
        try {
            t = chain.run(reading, reference);
        } catch (const registration::ConvergenceError&) {
            return false;
        } catch (const registration::TransformationError& e) {
            util::warn("ICP %s failed. PM::ICP invalid transformation: %s\n", name, e.what());
            return false;
        }
        // The reading where the fit puts it; the overlap and the shape test
        // both look at it.
        bool placed = true;
        try {
            moved = rigid->compute(reading, t);
        } catch (const registration::TransformationError&) {
            placed = false;
        }
        bool paired = false;
        if (minOverlap > (placed ? overlap(reference, paired) : 0.0f))
            return false;
        const Eigen::Matrix3d translation =
            chain.errorMinimizer->covariance().bottomRightCorner<3, 3>();
        // A covariance without finite eigenvalues says nothing about the fit.
        const double ratio = eigenRatio(translation);
        if (!std::isfinite(ratio) || minEigenRatio > ratio)
            return false;
        // The point-to-plane covariance is only as good as the clouds'
        // normals. Normals taken from a few pixels of a noisy depth image
        // (stereo at a few metres) point almost anywhere; such normals make a
        // lone wall look constrained in every direction, and a slide along it
        // would pass. The shape of the reference itself has to constrain the
        // fit.
        if (!(minEigenRatio > 0) || !settings.pointToPlane)
            return true;
        if (!placed)
            return false;
        const double shapeRatio = shapeEigenRatio(reference, paired, use4Dof);
        return std::isfinite(shapeRatio) && !(minEigenRatio > shapeRatio);
    }

    static double eigenRatio(const Eigen::Matrix3d& m) {
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m, Eigen::EigenvaluesOnly);
        return solver.eigenvalues()(0) / solver.eigenvalues()(2);
    }

    // The reference's surface normal at point j from its neighbourhood in
    // the reference; false where too few neighbours make no surface.
    bool shapeNormal(const registration::PointTree& tree, const Cloud& reference, Eigen::Index j,
                     Eigen::Vector3d& normal) {
        const std::size_t found =
            tree.nearestK(reference.points.col(j), kShapeNeighbours, kShapeRadius * kShapeRadius,
                          shapeIndices.data(), shapeDistances.data());
        if (found < kShapeMinNeighbours)
            return false;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (std::size_t k = 0; k < found; ++k)
            mean += reference.points.col(shapeIndices[k]).cast<double>();
        mean /= static_cast<double>(found);
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (std::size_t k = 0; k < found; ++k) {
            const Eigen::Vector3d d = reference.points.col(shapeIndices[k]).cast<double>() - mean;
            scatter.noalias() += d * d.transpose();
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
        normal = solver.eigenvectors().col(0);
        return normal.allFinite();
    }

    // The eigenvalue ratio of the translation part of the point-to-plane
    // covariance of the final pairs (`moved` onto the reference), with the
    // normals of the reference's own shape in place of the clouds' normals
    // (the parameters of `use4Dof`). `paired`: the overlap test has left those
    // pairs and their weights.
    double shapeEigenRatio(const Cloud& reference, bool paired, bool use4Dof) {
        // The pairs the chain's matcher makes, from the tree the run built
        // over the reference (the overlap test leaves it there).
        if (!paired) {
            chain.matcher->findClosests(moved, matches);
            chain.weigh(moved, reference, matches, pairWeights);
        }
        const Eigen::VectorXf& weights = pairWeights;
        // A shape normal depends on the reference alone: one aligned against
        // again (another reading, a retried fit) keeps those already fitted.
        if (shapeReference.cols() != reference.size() || shapeReference != reference.points) {
            shapeReference = reference.points;
            shapeNormals.assign(static_cast<std::size_t>(reference.size()), kUnknownNormal);
        }
        const registration::PointTree* tree = chain.matcher->searchTree();
        std::unique_ptr<registration::PointTree> ownTree;
        bool treeChecked = false;
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        double weightSum = 0;
        for (Eigen::Index i = 0; i < weights.size(); ++i) {
            if (!(weights(i) > 0) || matches.ids(i) < 0)
                continue;
            centre += weights(i) * reference.points.col(matches.ids(i)).cast<double>();
            weightSum += weights(i);
        }
        if (!(weightSum > 0))
            return std::numeric_limits<double>::quiet_NaN();
        centre /= weightSum;
        Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
        for (Eigen::Index i = 0; i < weights.size(); ++i) {
            const int j = matches.ids(i);
            if (!(weights(i) > 0) || j < 0)
                continue;
            Eigen::Vector3d& n = shapeNormals[static_cast<std::size_t>(j)];
            if (n == kUnknownNormal) {
                // The run's tree serves when it holds exactly these points.
                if (!treeChecked && tree != nullptr &&
                    (tree->size() != reference.size() || tree->positions() != reference.points))
                    tree = nullptr;
                treeChecked = true;
                if (tree == nullptr) {
                    ownTree = std::make_unique<registration::PointTree>(reference.points);
                    tree = ownTree.get();
                }
                if (!shapeNormal(*tree, reference, j, n))
                    n = Eigen::Vector3d::Zero();
            }
            if (n.isZero())
                continue;
            const Eigen::Vector3d q = reference.points.col(j).cast<double>() - centre;
            Eigen::Matrix<double, 6, 1> a;
            a << q.cross(n), n;
            h.noalias() += weights(i) * a * a.transpose();
        }
        // Rotation about z and translation with 4 degrees of freedom.
        const int first = use4Dof ? 2 : 0;
        const int size = 6 - first;
        const Eigen::MatrixXd block = h.bottomRightCorner(size, size);
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(block);
        const Eigen::VectorXd l = solver.eigenvalues();
        const double largest = l.maxCoeff();
        if (!(largest > 0))
            return 0;
        // Directions without any constraint count as infinitely uncertain.
        const double floor = largest * 1e-12;
        const Eigen::VectorXd inverse =
            l.unaryExpr([floor](double v) { return 1.0 / std::max(v, floor); });
        const Eigen::MatrixXd covariance =
            solver.eigenvectors() * inverse.asDiagonal() * solver.eigenvectors().transpose();
        return eigenRatio(covariance.bottomRightCorner<3, 3>());
    }

    // The share of the smaller cloud that has a kept match in the larger one
    // once the reading is moved by the fit (`moved`). `paired`: the pairs of
    // `moved` onto the reference and their weights are left in `matches` and
    // `pairWeights`.
    float overlap(const Cloud& reference, bool& paired) {
        paired = false;
        if (reference.empty() || moved.empty())
            return 0;
        Eigen::Index kept = 0;
        if (moved.size() <= reference.size()) {
            // The chain's matcher still holds the reference from the run.
            chain.matcher->findClosests(moved, matches);
            chain.weigh(moved, reference, matches, pairWeights);
            paired = true;
            kept = (pairWeights.array() != 0.0f).count();
        } else {
            // A matcher of its own, so that the chain's keeps the reference's
            // tree for the shape test.
            overlapMatcher->init(moved);
            overlapMatcher->findClosests(reference, overlapMatches);
            Eigen::VectorXf weights;
            chain.weigh(reference, moved, overlapMatches, weights);
            kept = (weights.array() != 0.0f).count();
        }
        const Eigen::Index smaller = std::min(moved.size(), reference.size());
        return static_cast<float>(kept) / static_cast<float>(smaller);
    }

    const IcpSettings settings;
    MapSearch& mapSearch;
    registration::IcpChain chain;
    std::map<int, Cloud> cache;
    std::unique_ptr<registration::DataPointsFilter> octree;
    std::unique_ptr<registration::DataPointsFilter> spectral;
    std::unique_ptr<registration::Transformation> rigid;
    std::shared_ptr<registration::ErrorMinimizer> minimizer4Dof;
    std::shared_ptr<registration::ErrorMinimizer> minimizer6Dof;
    std::unique_ptr<registration::DataPointsFilter> surfaceNormals;
    std::unique_ptr<registration::DataPointsFilter> observationDirections;
    std::unique_ptr<registration::DataPointsFilter> orientNormals;
    std::unique_ptr<registration::DataPointsFilter> removeWithoutNormals;
    std::unique_ptr<registration::Matcher> overlapMatcher;
    // The reading moved by the last fit, its pairs onto the reference and
    // their weights (scratch of one alignment).
    Cloud moved;
    registration::Matches matches;
    Eigen::VectorXf pairWeights;
    registration::Matches overlapMatches;
    std::array<std::uint32_t, kShapeNeighbours> shapeIndices{};
    std::array<float, kShapeNeighbours> shapeDistances{};
    // The reference of the last shape test and, per point, its shape normal:
    // zero for none, kUnknownNormal before it is asked for.
    Eigen::Matrix3Xf shapeReference;
    std::vector<Eigen::Vector3d> shapeNormals;
    double lastSuccessTime = 0;
    std::vector<int> candidates;
    std::vector<int> excluded;
};

}  // namespace

std::unique_ptr<ICP> createICP(const odometry::Parameters& parameters, MapSearch& mapSearch) {
    return createICP(IcpSettings::fromParameters(parameters.slam), mapSearch);
}

std::unique_ptr<ICP> createICP(const IcpSettings& settings, MapSearch& mapSearch) {
    return std::make_unique<ICPImpl>(settings, mapSearch);
}

}  // namespace slam
