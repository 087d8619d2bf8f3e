/*
 * Turns each odometry output into a pooled public record and passes it on in three stages. A first
 * short lock leases the records, the conversion then fills them without that lock, and a second
 * lock updates the running distance and extension text before recording and delivery. The global
 * pose is filled after the main output because it may copy values from it. Since records are
 * reused, each stage overwrites or clears what an earlier use may have left behind. Cameras come
 * from a separately locked snapshot.
 */
#include "api/output_function.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include "api/gnss_vio_output.hpp"
#include "api/output_frame.hpp"
#include "api/output_json_extras.hpp"
#include "parameters/json_helpers.hpp"
#include "util/allocator.hpp"

namespace api {

namespace {

tavirel::WgsCoordinates toWgs(const Eigen::Vector3d& latLonAlt) {
    return {latLonAlt.x(), latLonAlt.y(), latLonAlt.z()};
}

// Returns a pooled record to its pool when the last holder of its lease lets
// go. The VIO output first drops its global pose, so that the global pose's
// record is free again as well (unless someone holds it on its own).
template <class T>
struct PoolReturn {
    // This reference keeps the record marked as in use for as long as the lease lives.
    std::shared_ptr<T> record;

    // The object is not deleted, so the pointer argument goes unused. The global pose must go
    // first: after record.reset() the record may already belong to another output. Resetting here,
    // not in the destructor, also frees the record while weak pointers still keep the lease's
    // control block, and this deleter, alive.
    void operator()(T*) {
        if constexpr (std::is_same<T, InternalAPI::Output>::value)
            record->globalPose.reset();
        record.reset();
    }
};

template <class T>
std::shared_ptr<T> lease(util::Allocator<T>& pool) {
    std::shared_ptr<T> record = pool.nextOrUnpooled();
    // Read before the move below, which leaves `record` empty. The returned pointer has a
    // reference count of its own, so its last release runs PoolReturn instead of merely lowering
    // the pool's count.
    T* object = record.get();
    return std::shared_ptr<T>(object, PoolReturn<T>{std::move(record)});
}

class OutputFunctionImpl : public OutputFunction {
public:
    OutputFunctionImpl(const odometry::Parameters& parameters, OutputProcessor& processor,
                       RecordFunction record)
        : frame(parameters.imuToOutput),
          noOutputDelivery(parameters.odometry.noOutputDelivery),
          processor(processor),
          record(std::move(record)),
          outputPool("API output store"),
          globalPool("GNSS VIO output store") {
        // The pose trail setting matters only with the extension on; otherwise `extras` stays null
        // and outputs carry empty extension text.
        if (parameters.odometry.outputJsonExtras)
            extras = createOutputJsonExtras(parameters.odometry.outputJsonPoseTrail);
    }

    void handleOutput(const odometry::Output& input) override {
        // Without a fused pose, an ENU frame is enough only once the estimator is initialized,
        // because the output's own pose then serves as the global one.
        const bool withGlobalPose = input.hasGlobalPose || (input.hasEnuFrame && input.initialized);
        std::shared_ptr<InternalAPI::Output> output;
        std::shared_ptr<GnssVioOutputImpl> global;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            output = lease(outputPool);
            if (withGlobalPose)
                global = lease(globalPool);
        }
        // If a conversion throws here, unwinding drops both leases, and neither the distance nor
        // the extension has seen this output yet.
        fill(input, *output);
        if (global) {
            fillGlobalPose(input, *output, *global);
            global->vioOutput = output;
        }
        // Assigned even when null, so that no earlier global pose stays on the record.
        output->globalPose = std::move(global);

        // Calls that converted in parallel are put in order here: whichever takes this lock first
        // is first in the distance, the extension, the recording and the delivery, even if it
        // leased its record later.
        std::lock_guard<std::mutex> lock(outputMutex);
        // Has to precede the extension update, which reads the distance including this output.
        distance.update(input.time, input.getPosition());
        if (extras)
            output->extrasJson = extras->update(input, distance, output->poseTrail);
        else
            output->extrasJson.clear();
        // Recording comes before delivery because delivery moves the pointer away. With delivery
        // turned off, the distance, extension and recorder still run.
        if (record)
            record(output);
        if (!noOutputDelivery)
            processor.addVioOutput(std::move(output));
    }

    void setCameraList(std::shared_ptr<const CameraList> list) override {
        std::lock_guard<std::mutex> lock(cameraMutex);
        cameraList = std::move(list);
    }

private:
    std::shared_ptr<const CameraList> currentCameraList() const {
        std::lock_guard<std::mutex> lock(cameraMutex);
        return cameraList;
    }

    void fill(const odometry::Output& input, InternalAPI::Output& output) const {
        output.tag = input.tag;
        // The local pointer keeps this snapshot alive while it is copied, so a concurrent
        // setCameraList affects later outputs only and cameras and transforms stay matched.
        if (const std::shared_ptr<const CameraList> list = currentCameraList()) {
            output.cameras = list->cameras;
            output.cameraToOutput = list->cameraToOutput;
        } else {
            output.cameras.clear();
            output.cameraToOutput.clear();
        }

        // Clearing keeps the vector's capacity, so a reused record can often take the new trail
        // without allocating. The extension update later reads these converted poses.
        output.poseTrail.clear();
        if (input.poseTrail) {
            output.poseTrail.reserve(input.poseTrail->size());
            for (const odometry::Output::PoseTrailPose& entry : *input.poseTrail) {
                output.poseTrail.push_back(
                    frame.convertPose(entry.time, entry.position, entry.orientation));
            }
        }
        output.pose = frame.convertPose(input.time, input.pose.position, input.pose.orientation);

        output.featurePoints.clear();
        if (input.pointCloud) {
            output.featurePoints.reserve(input.pointCloud->size());
            for (const odometry::PointFeature& point : *input.pointCloud) {
                tavirel::FeaturePoint feature;
                feature.id = point.id;
                feature.pixelCoordinates = {point.pixel.x(), point.pixel.y()};
                feature.position = toVector3d(point.position);
                feature.type = point.status;
                output.featurePoints.push_back(feature);
            }
        }

        output.status = odometry::toTrackingStatus(input.statusLabel);
        const Eigen::Vector3d angularVelocity = input.angularVelocity.cast<double>();
        Eigen::Vector3d velocity;
        Eigen::Vector3d acceleration;
        // The device orientation is passed, not the converted one, because it rotates the lever
        // arm from device to world coordinates. The angular velocity is the same at every point of
        // a rigid body and needs no conversion.
        frame.convertMotion(input.pose.orientation, input.velocity,
                            input.acceleration.cast<double>(), angularVelocity, velocity,
                            acceleration);
        output.velocity = toVector3d(velocity);
        output.acceleration = toVector3d(acceleration);
        output.angularVelocity = toVector3d(angularVelocity);
        output.positionCovariance = toArray3x3(input.positionCovariance);
        output.velocityCovariance = toArray3x3(input.velocityCovariance);
    }

    // A fused global pose converted to the output frame, else (the world
    // frame being the ENU frame) the output's own pose and motion.
    void fillGlobalPose(const odometry::Output& input, const InternalAPI::Output& output,
                        GnssVioOutputImpl& global) const {
        // A fused pose wins even when the output's own pose could be used. It is still a device
        // pose, so it is converted before its position goes through the ENU frame to latitude,
        // longitude and altitude.
        if (input.hasGlobalPose) {
            const odometry::Output::GlobalPose& fused = input.globalPose;
            const tavirel::Pose pose =
                frame.convertPose(input.time, fused.position, fused.orientation);
            global.coordinates = toWgs(input.enuFrame.enuToWgs(fromVector3d(pose.position)));
            global.orientation = pose.orientation;
            global.velocity = toVector3d(fused.velocity);
            global.angularVelocity = toVector3d(fused.angularVelocity);
            global.enuPositionCovariance = toArray3x3(fused.positionCovariance);
            global.velocityCovariance = toArray3x3(fused.velocityCovariance);
        } else {
            // These values were already converted by fill, which therefore has to run first;
            // converting them again would apply the lever arm twice.
            global.coordinates = toWgs(input.enuFrame.enuToWgs(fromVector3d(output.pose.position)));
            global.orientation = output.pose.orientation;
            global.velocity = output.velocity;
            global.angularVelocity = output.angularVelocity;
            global.enuPositionCovariance = output.positionCovariance;
            global.velocityCovariance = output.velocityCovariance;
        }
    }

    const OutputFrame frame;
    const bool noOutputDelivery;
    OutputProcessor& processor;
    const RecordFunction record;

    // Guards the pools, the distance, the extension document and the order
    // of recording and delivery.
    std::mutex outputMutex;
    util::Allocator<InternalAPI::Output> outputPool;
    util::Allocator<GnssVioOutputImpl> globalPool;
    // Carries over from one output to the next, unlike the pooled records.
    TravelledDistance distance;
    std::unique_ptr<OutputJsonExtras> extras;  // empty with the extension off

    mutable std::mutex cameraMutex;  // leaf lock
    std::shared_ptr<const CameraList> cameraList;
};

}  // namespace

std::unique_ptr<OutputFunction> createOutputFunction(const odometry::Parameters& parameters,
                                                     OutputProcessor& processor,
                                                     OutputFunction::RecordFunction record) {
    return std::make_unique<OutputFunctionImpl>(parameters, processor, std::move(record));
}

}  // namespace api
