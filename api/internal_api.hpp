#ifndef TAVIREL_API_INTERNAL_API_HPP
#define TAVIREL_API_INTERNAL_API_HPP

// The engine's internal interface. So far it scopes the engine's own output
// record and camera types; the engine operations join it with the engine
// object.

#include <memory>
#include <string>
#include <vector>

#include "tavirel/vio_output.hpp"

namespace api {

class InternalAPI {
public:
    struct Output;
    class CameraImpl;
    class ScaledCamera;
};

// The concrete VIO output. Pooled by the engine and value-initialised when the
// pool creates it; filled by the engine's output function, then shared and
// only read (from any thread).
struct InternalAPI::Output : public tavirel::VioOutput {
    // CameraPose of camera `cameraId`: the output pose times the camera's
    // camera-to-output transform, with the velocity of the camera centre.
    // An index outside `cameras` or `cameraToOutput` throws std::out_of_range
    // "invalid vector subscript".
    tavirel::CameraPose getCameraPose(int cameraId) const override;
    // api::outputToJson of this output.
    std::string asJson() const override;

    // Compact JSON object of the extension members at the time of this
    // output; empty when they are off.
    std::string extrasJson;
    // Per camera: the camera-to-output transform (row-major) and the model.
    std::vector<tavirel::Matrix4x4> cameraToOutput;
    std::vector<std::shared_ptr<const tavirel::Camera>> cameras;
};

}  // namespace api

#endif
