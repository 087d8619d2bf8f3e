#ifndef TAVIREL_ODOMETRY_PIPELINE_AFT_VIO_ADAPTER_HPP
#define TAVIREL_ODOMETRY_PIPELINE_AFT_VIO_ADAPTER_HPP

// The VIO adapter of the optimisation path: it answers the tracker's and the
// point-cloud handler's questions from the last output of the VIO driver
// (its pose, its pose trail and its map points), optionally with a predicted
// current pose. It counts as tracking while that output's label is 2.
//
// Owned by the optimisation-path session; its processing thread only.

#include <memory>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "odometry/vio_adapter.hpp"

namespace odometry {

class AftVioAdapter : public VioAdapter {
public:
    static std::unique_ptr<AftVioAdapter> create();

    // The last output's pose becomes the only trail entry and the prediction
    // (time, position, w-first orientation) the current pose.
    virtual void setPrediction(double time, const Eigen::Vector3d& position,
                               const Eigen::Vector4d& orientation) = 0;
    // Copies the output and maps its map points by track id (negative ids
    // skipped; a later entry replaces an earlier one).
    virtual void update(const Output& output) = 0;
};

}  // namespace odometry

#endif
