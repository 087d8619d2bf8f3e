#ifndef TAVIREL_SLAM_ICP_HPP
#define TAVIREL_SLAM_ICP_HPP

// Refines relative poses between key frames by aligning their point clouds
// with iterative closest point (slam/registration): a plain alignment of two
// key frames, the refinement of the odometry step between the previous and
// the new key frame, the refinement of a loop-closure candidate, and the
// search for a spatially close older key frame followed by alignment. Every
// operation returns a Result whose `success` tells whether the alignment
// passed the point-count, overlap and degeneracy tests.
//
// Converted key-frame clouds (sub-sampled, with normals) are cached by
// key-frame id, bounded by slam.maxKeyFrames with the smallest id dropped
// first; an entry is never refreshed, so a key frame whose cloud changes keeps
// its first conversion.
//
// Owned by the SLAM runner (and by multi-way registration); used by one thread
// at a time. The map search is the owner's and must outlive the component.

#include <array>
#include <memory>
#include <vector>

#include "slam/map_records.hpp"
#include "util/point_cloud.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
struct ParametersSlam;
}  // namespace odometry

namespace slam {

class Map;
class MapSearch;

// The ICP settings of the SLAM parameter group.
struct IcpSettings {
    unsigned minPoints = 100;
    float maxTranslation = 0.35f;
    float maxRotation = 0.78f;
    bool pointToPlane = true;
    bool vioUse4Dof = true;
    float octreeMaxNodeSize = 0.1f;
    float maxCorrespondenceDistance = 0.15f;
    float maxCorrespondenceAngle = 0.78f;
    float trimRatio = 0.85f;
    int maxIterations = 20;
    float minTranslationChange = 0.001f;
    float minRotationChange = 0.001f;
    bool cacheClouds = true;
    unsigned maxKeyFrames = 200;
    // Estimate normals of clouds that come without. The parameter record has
    // no key for this; only callers that build settings themselves turn it on.
    bool estimateNormals = false;
    int normalsKnn = 7;
    float normalsMaxDistance = 0.1f;
    bool spectralDecomposition = false;
    float vioMinOverlap = 0.3f;
    float vioMinEigenRatio = 0.1f;
    int vioKeyFrames = 10;
    // Refuse an odometry refinement whose correction the odometry link's own
    // uncertainty makes implausible (see refineVioTransform). The parameter
    // record has no key for this; it is on unless a caller turns it off.
    bool vioCorrectionGate = true;
    float loopClosureMinOverlap = 0.3f;
    float loopClosureMinEigenRatio = 0.1f;
    int loopClosureKeyFrames = 10;
    float proximityMinOverlap = 0.4f;
    float proximityMinEigenRatio = 0.25f;
    float proximityMaxDistance = 3.0f;
    int proximityKeyFrames = 10;
    int proximityExcludedKeyFrames = 30;
    double reRecognitionMinTimeGap = 5;  // seconds
    bool dumpPerformance = false;

    static IcpSettings fromParameters(const odometry::ParametersSlam& slam);
};

class ICP {
public:
    struct Result {
        bool success = false;
        // The refined pose of the second key frame in the first's coordinates;
        // meaningful only with success.
        util::SE3 transform;
        // The statistics of the odometry link of the pair, copied in.
        LinkStatistics statistics{};
        // inverse(first.pose) ∘ second.pose before refinement.
        util::SE3 initialTransform;
        // For a debug view; left empty.
        std::shared_ptr<util::PointCloud> referenceCloud;
        std::shared_ptr<util::PointCloud> readingCloud;
    };

    virtual ~ICP();

    // Aligns b's cloud with a's, both placed by their map poses.
    virtual Result compute(const KeyFrame& a, const KeyFrame& b, const LinkStatistics& statistics,
                           float minOverlap, float minEigenRatio, bool use4Dof) = 0;
    // Aligns the current key frame with the previous one and its predecessors;
    // fails at once without an odometry link (previous, current). A fit that
    // passes the alignment's tests still fails when it moves the current key
    // frame further from the odometry's relative pose than the link's
    // uncertainty allows: beyond the 99.9 % chi-square quantile of the squared
    // Mahalanobis distance of the correction (position change against the
    // link's position block; rotation angle against its rotation block, read
    // as the odometry writes it: s·I with s the Frobenius norm of the
    // orientation quaternion's covariance). A block without a positive
    // uncertainty takes no part; a link without any leaves the fit unjudged.
    virtual Result refineVioTransform(const Map& map, const KeyFrame& previous,
                                      const KeyFrame& current) = 0;
    // Aligns the current key frame and its predecessors, placed at
    // `currentPose`, with the key frames around the loop key frame.
    virtual Result refineLoopClosureTransform(const Map& map, const KeyFrame& loopKeyFrame,
                                              const KeyFrame& current,
                                              const util::SE3& currentPose) = 0;
    // Within slam.reRecognitionMinTimeGap of the last success fails at once,
    // `found` untouched; otherwise `found` is the closest older key frame by
    // cloud centre (null when none) and the result is its alignment.
    virtual Result proximityDetection(const Map& map, const KeyFrame*& found,
                                      const KeyFrame& current) = 0;

    // Key-frame ids of the cached clouds, ascending.
    virtual std::vector<int> cachedKeyFrameIds() const = 0;
};

// Conversion errors (a cloud without normals where they are needed) escape
// every operation as engine errors; an unknown chain element escapes the
// factory.
std::unique_ptr<ICP> createICP(const odometry::Parameters& parameters, MapSearch& mapSearch);
std::unique_ptr<ICP> createICP(const IcpSettings& settings, MapSearch& mapSearch);

}  // namespace slam

#endif
