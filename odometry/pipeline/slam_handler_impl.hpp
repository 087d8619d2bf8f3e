#ifndef TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_IMPL_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SLAM_HANDLER_IMPL_HPP

// The SLAM hand-over's own declarations, shared by its step
// (slam_handler.cpp), the input assembly (slam_input.cpp) and the result
// handling (slam_result.cpp). Not for use outside the hand-over.

#include <deque>
#include <exception>
#include <map>
#include <vector>

#include "odometry/pipeline/slam_handler.hpp"
#include "parameters/parameters.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(const Parameters& parameters, api::OutputProcessor* outputProcessor,
                    SlamInputPool& inputs, CoordinateTransformer& transformer,
                    PointCloudHandler& pointClouds, const SlamFactory& factory);
    ~SlamHandlerImpl() override;

    bool active() const override { return runner != nullptr; }
    bool process(const Step& step, bool& forceUpdate, bool& trackingLost) override;
    const std::vector<SlamPoint>& getMapPoints() const override { return mapPoints; }
    const SlamPointIndex& getMapPointLookup() const override { return lookup; }
    std::shared_ptr<const reconstruction::Mesh> getMesh() const override { return mesh; }
    bool providesGlobalReference() const override;
    bool isLocalized() const override { return localized; }
    void connectDebugAPI(DebugAPI** holder) override;

private:
    struct Candidate {
        int frameNumber = -1;
        float score = 0;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct Delayed {
        int frameNumber = -1;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct Pending {
        int frameNumber = -1;
        std::shared_ptr<slam::Slam::AsyncResult> result;
    };

    // Frame-set mode check; false when the frame set cannot give SLAM images.
    bool checkMode(const Step& step);
    void pointCloudStep(const Step& step, bool candidateTaken);
    void submitDue(const Step& step, int frameNumber);
    bool applyDue(const Step& step, int frameNumber, bool& trackingLost);
    // Input assembly (slam_input.cpp).
    void fillCandidate(slam::Slam::Input& input, const Step& step, int frameNumber);
    // False when the pose trail came out empty (the input is dropped).
    bool fillSubmission(slam::Slam::Input& input, const Step& step, int frameNumber);
    void fillPoseSample(slam::Slam::Input& input, const Step& step);
    // Result handling (slam_result.cpp).
    bool applyResult(const Step& step, Pending& entry, bool& trackingLost);
    Eigen::Matrix4d odometryCameraPose(const EKF& ekf, int poseIndex) const;
    bool mapScaleAgrees(const slam::Slam::Result& result, std::size_t newestIndex,
                        const Eigen::Matrix4d& odometryPose) const;
    void rememberOdometryCentre(const slam::Slam::Result& result, int frameNumber,
                                const Eigen::Matrix4d& odometryPose);

    const Parameters& parameters;
    api::OutputProcessor* const outputProcessor;
    SlamInputPool& inputs;
    CoordinateTransformer& transformer;
    PointCloudHandler& pointClouds;
    std::unique_ptr<slam::Slam> runner;
    DebugAPI** debugHolder = nullptr;
    bool everyFrameMode = false;
    bool unrectifiedWarned = false;
    int lastChosen = -1;
    std::vector<SlamPoint> mapPoints;
    SlamPointIndex lookup;
    std::shared_ptr<const reconstruction::Mesh> mesh;
    bool localized = false;
    std::vector<Candidate> window;
    std::deque<Delayed> delayed;
    std::deque<Pending> pending;
    // The error a future delivered; the hand-over stops with it.
    std::exception_ptr failure;
    std::vector<SlamMatchedFrame> matched;
    std::vector<std::int32_t> matchedFrameNumbers;
    // Camera centres of earlier results' newest key frames in odometry
    // coordinates, by frame number.
    std::map<int, Eigen::Vector3d> odometryCentres;
};

}  // namespace odometry

#endif
