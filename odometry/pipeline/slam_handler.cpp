#include "odometry/pipeline/slam_handler.hpp"

#include "parameters/parameters.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

class SwitchedOffSlamHandler : public SlamHandler {
public:
    explicit SwitchedOffSlamHandler(const Parameters& parameters) {
        if (parameters.slam.useSlam)
            util::warn("SLAM is not part of this build; the odometry runs without it");
    }

    bool step(EKF&, CameraTrail&, const VioAdapter&, bool, bool& forceUpdate,
              bool& trackingLost) override {
        forceUpdate = false;
        trackingLost = false;
        return false;
    }
    bool isLocalized() const override { return false; }
    bool providesGlobalReference() const override { return false; }
    const std::vector<SlamPoint>& getMapPoints() const override { return mapPoints; }
    const SlamPointIndex& getMapPointLookup() const override { return lookup; }
    std::shared_ptr<const void> getMesh() const override { return nullptr; }
    void connectDebugAPI(DebugAPI**) override {}

private:
    std::vector<SlamPoint> mapPoints;
    SlamPointIndex lookup;
};

}  // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(const Parameters& parameters) {
    return std::make_unique<SwitchedOffSlamHandler>(parameters);
}

}  // namespace odometry
