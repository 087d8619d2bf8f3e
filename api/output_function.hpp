#ifndef TAVIREL_API_OUTPUT_FUNCTION_HPP
#define TAVIREL_API_OUTPUT_FUNCTION_HPP

// The engine's output function: turns each odometry output into the public
// VIO output of the output frame (pose, trail, motion, covariances, points,
// status, global pose, extension JSON and travelled distance), then hands it
// to the recorder and to the output processor. The engine object owns one and
// gives odometry::Control a function that calls handleOutput.
//
// handleOutput may run on several threads at once (the "vio" thread, callers
// of triggers); one output mutex orders recording and delivery, and the
// conversion runs outside it on a record nobody else holds. In blocking mode
// a full output queue makes the caller wait with that mutex held, so it is
// always taken before the output processor's locks. The camera list is
// published by the frame path as an immutable snapshot and swapped under a
// leaf lock of its own.
//
// Outputs are pooled ("API output store", "GNSS VIO output store"). The host
// receives a lease on a pooled record: once every holder (host, queue,
// recorder) has let go, the record and its global pose return to their pools.
// A pool whose 100 records are all held hands out unpooled ones instead of
// failing.

#include <functional>
#include <memory>
#include <vector>

#include "api/internal_api.hpp"
#include "api/output_processor.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"

namespace api {

class OutputFunction {
public:
    // Per camera, in camera order: the public camera and its camera-to-output
    // transform (row-major).
    struct CameraList {
        std::vector<std::shared_ptr<const tavirel::Camera>> cameras;
        std::vector<tavirel::Matrix4x4> cameraToOutput;
    };
    // Gets every output before it is delivered (the recorder's
    // recordVioOutput); called with the output mutex held.
    using RecordFunction = std::function<void(const std::shared_ptr<const InternalAPI::Output>&)>;

    virtual ~OutputFunction() = default;

    // Builds the VIO output of `output`, records it (when recording) and
    // gives it to the output processor (unless noOutputDelivery is set).
    // Errors: the internal check util::kCheckNanOutputPose for a converted
    // pose with a NaN (nothing is recorded or delivered then), "invalid
    // label" for an unknown tracking label, and whatever the recorder and the
    // output processor raise.
    virtual void handleOutput(const odometry::Output& output) = 0;

    // The cameras that the following outputs carry; empty until set.
    virtual void setCameraList(std::shared_ptr<const CameraList> cameraList) = 0;
};

// Reads imuToOutput, outputJsonExtras, outputJsonPoseTrail and
// noOutputDelivery from `parameters` (copied). `processor` outlives the
// function; `record` may be empty.
std::unique_ptr<OutputFunction> createOutputFunction(const odometry::Parameters& parameters,
                                                     OutputProcessor& processor,
                                                     OutputFunction::RecordFunction record = {});

}  // namespace api

#endif
