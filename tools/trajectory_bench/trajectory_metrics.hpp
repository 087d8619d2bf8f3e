#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_METRICS_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_TRAJECTORY_METRICS_HPP

// Accuracy of an estimated trajectory against ground truth: time association,
// alignment (4-DoF: yaw about the gravity axis and translation, which a
// visual-inertial estimate cannot observe; or a full rigid SE(3) alignment),
// the absolute trajectory error, the relative error over segments of a given
// path length, and the final drift.
//
// Poses are device-to-world (position of the device in the world, orientation
// rotating device axes into world axes); the world is z-up. Plain functions on
// plain records; nothing here knows where the poses come from.

#include <vector>

#include <Eigen/Geometry>

namespace bench {

struct TimedPose {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
};

// An estimated pose with the truth at its time.
struct PosePair {
    TimedPose estimate;
    TimedPose truth;
};

// The truth (sorted by time) at `time`: positions interpolated linearly,
// orientations by slerp. False outside the truth's span or between two truth
// poses more than `maxGap` seconds apart.
bool interpolatePose(const std::vector<TimedPose>& truth, double time, double maxGap,
                     TimedPose& result);

// Every estimate (sorted by time) paired with the truth interpolated at its
// time; estimates where interpolatePose fails are left out.
std::vector<PosePair> associate(const std::vector<TimedPose>& estimate,
                                const std::vector<TimedPose>& truth, double maxGap = 0.5);

enum class Alignment {
    None,            // the estimate's world is the truth's
    YawTranslation,  // 4-DoF
    Rigid,           // SE(3)
};

// The transform A (truth world from estimate world) of the given kind that
// minimises sum |A p_estimate - p_truth|^2 over the pairs (closed form; Umeyama
// without scale for the rigid case). When the positions do not spread (a device
// at rest) the rotation comes from the first pair's orientations instead.
// Throws for no pairs.
Eigen::Isometry3d alignTrajectories(const std::vector<PosePair>& pairs, Alignment kind);

// The 4-DoF transform that puts the first estimate onto the first truth pose:
// translation and the yaw of the orientation difference.
Eigen::Isometry3d alignFirstPose(const PosePair& first);

// Applies A to every estimate pose.
std::vector<PosePair> applyAlignment(const std::vector<PosePair>& pairs,
                                     const Eigen::Isometry3d& a);

struct AbsoluteError {
    int count = 0;
    double rmse = 0.0;  // metres
    double mean = 0.0;
    double median = 0.0;
    double max = 0.0;
};

// Position errors |A p_estimate - p_truth|.
AbsoluteError absoluteError(const std::vector<PosePair>& pairs, const Eigen::Isometry3d& a);

struct RelativeError {
    double segmentLength = 0.0;    // metres of true path
    int count = 0;                 // segments; 0 when the path is shorter than one
    double translationRmse = 0.0;  // metres
    double translationMean = 0.0;  // metres
    double percent = 0.0;          // mean of error over segment length, x 100
    double rotationMeanDegrees = 0.0;
};

// For every pair i, the first later pair j whose true path from i reaches the
// segment length: the error of the estimated relative pose T_e,i^-1 T_e,j
// against the true one T_t,i^-1 T_t,j (independent of any alignment).
RelativeError relativeError(const std::vector<PosePair>& pairs, double segmentLength);

// Length of the path through the truth poses of the pairs.
double pathLength(const std::vector<PosePair>& pairs);

struct Drift {
    double position = 0.0;  // metres between the last estimate and truth
    double percent = 0.0;   // of the path length
    double yawDegrees = 0.0;
};

// With the first poses aligned by alignFirstPose: how far the last estimate
// lies from the last truth pose, and its heading error.
Drift finalDrift(const std::vector<PosePair>& pairs);

// How much the estimate shakes: the median norm of the second difference
// p[i+1] - 2 p[i] + p[i-1] of consecutive positions (metres; 0 for fewer than
// three). Smooth motion sampled at the same times gives the floor to compare
// it with.
double medianSecondDifference(const std::vector<Eigen::Vector3d>& positions);

// The scale s of the similarity transform (Umeyama) that minimises
// sum |s R p_estimate + t - p_truth|^2: above 1 the estimate is too small.
// 1 when the positions do not spread.
double similarityScale(const std::vector<PosePair>& pairs);

struct Consistency {
    int count = 0;        // poses with a usable covariance
    double mean = 0.0;    // mean normalised estimation error squared
    double inside = 0.0;  // share of poses inside the two-sided 95 % band, 0..1
};

// Normalised estimation error squared of the positions, e^T P^-1 e, with e
// the error after `alignment` (truth world from estimate world) and P the
// estimate's position covariance rotated into the truth world. Poses whose
// covariance is not positive definite are left out. A consistent filter
// gives a mean near 3 and 95 % of its poses between 0.216 and 9.348.
Consistency positionConsistency(const std::vector<PosePair>& pairs,
                                const std::vector<Eigen::Matrix3d>& covariances,
                                const Eigen::Isometry3d& alignment);

struct TrajectoryErrors {
    int count = 0;  // associated poses
    double duration = 0.0;
    double pathLength = 0.0;
    AbsoluteError ateYawTranslation;
    double ateYawTranslationPercent = 0.0;  // RMSE over the path length, x 100
    AbsoluteError ateRigid;
    double ateRigidPercent = 0.0;
    RelativeError relative1m;
    RelativeError relative5m;
    RelativeError relative10m;
    Drift drift;
    double jitter = 0.0;       // medianSecondDifference of the estimate, metres
    double truthJitter = 0.0;  // the same of the truth at the estimate's times
    double scale = 1.0;        // similarityScale
    Eigen::Isometry3d yawTranslationAlignment = Eigen::Isometry3d::Identity();
};

// All of the above over the associated pairs. Throws when fewer than two
// estimates fall within the truth.
TrajectoryErrors evaluateTrajectory(const std::vector<TimedPose>& estimate,
                                    const std::vector<TimedPose>& truth, double maxGap = 0.5);

}  // namespace bench

#endif
