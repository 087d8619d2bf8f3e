#ifndef TAVIREL_ODOMETRY_PIPELINE_BACK_END_HPP
#define TAVIREL_ODOMETRY_PIPELINE_BACK_END_HPP

// The estimator behind Control: it turns synchronised sample sets into
// odometry outputs. Control owns exactly one back end at a time and replaces
// it with a rebuilt one when tracking is not established or is lost.
//
// A back end is not thread-safe: Control's mutex guards all of it. The
// per-sample work and the posted tasks (lockBiases, conditionOnLastPose,
// connectDebugAPI, the visualisation helper) run on the processing thread,
// resetBackEnd and statusString on the caller's thread, each under that
// mutex, so at most one thread is inside a back end at a time and none uses
// one that a rebuild has freed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "odometry/pipeline/synced_sample.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

struct Parameters;
struct BackEndFactory;

// Shared with Control, which forwards these to its back end.
class BackEndBase {
public:
    virtual ~BackEndBase() = default;
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // `holder` points to the caller's pointer to the hook, which stays valid
    // while the engine runs; the pointer it holds may be null.
    virtual void connectDebugAPI(DebugAPI** holder) = 0;
    virtual std::string statusString() const = 0;
};

class BackEnd : public BackEndBase {
public:
    // The filter back end (session.hpp) with the engine's image tracker. Its
    // state (initialisation, East-North-Up origin, debug hook, pools)
    // survives every rebuild by createFrom.
    static std::unique_ptr<BackEnd> create(const Parameters& parameters,
                                           api::OutputProcessor* outputProcessor);
    // Takes the previous back end over and returns its replacement, seeded
    // with the previous start position and orientation when `keepPose` is set.
    static std::unique_ptr<BackEnd> createFrom(const Parameters& parameters,
                                               std::unique_ptr<BackEnd> previous, bool keepPose);
    // The factory pair of the two above.
    static BackEndFactory factory();

    // Processes one synchronised sample with the external poses released
    // with it and fills `output`. Returns 0 when no output was produced, 1 or
    // 2 when one was.
    virtual int process(SyncedSample& sample, const std::vector<slam::ExternalPoseSample>& poses,
                        Output& output) = 0;
    // Fills `output` for `time` from the pose trail; with `interpolate` the
    // pose is interpolated to that time.
    virtual void buildOutput(double time, Output& output, bool interpolate) = 0;
    // Position and w-first orientation.
    virtual void setInitialPose(const Eigen::Vector3d& position,
                                const Eigen::Vector4d& orientation) = 0;
    // False before the estimator has started.
    virtual bool getTime(double& time) const = 0;
    // Camera-IMU time-shift estimate, seconds.
    virtual double getTimeShift() const = 0;
    virtual Eigen::Vector3d getInitialPosition() const = 0;
    // Current orientation, w first.
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual bool hasGlobalReference() const = 0;
    // Set when the back end cannot go on (its state became unusable, or the
    // IMU stream jumped further than it can bridge): Control replaces it at
    // once, keeping its pose.
    virtual bool rebuildRequested() const { return false; }
};

// How Control makes its back ends: `create` for the first one, `createFrom`
// to replace the previous one (taken over), seeded with its pose when
// `keepPose` is set.
struct BackEndFactory {
    std::function<std::unique_ptr<BackEnd>(const Parameters&, api::OutputProcessor*)> create;
    std::function<std::unique_ptr<BackEnd>(const Parameters&, std::unique_ptr<BackEnd> previous,
                                           bool keepPose)>
        createFrom;
};

}  // namespace odometry

#endif
