/*
 * Keeps two running results of the odometry outputs: the distance travelled and a JSON document
 * that is parsed once from a template and then overwritten in place. Each document update copies
 * the current output and the distance totals into the members and returns the whole document as
 * text. It only reads the distance, so TravelledDistance::update has to run first if the totals
 * are to include the same output. Members that an update does not write keep their template value.
 */
#include "api/output_json_extras.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "parameters/json_helpers.hpp"

namespace api {

void TravelledDistance::update(double time, const Eigen::Vector3d& position) {
    // A position that is not finite would spoil the totals for good.
    if (!position.allFinite())
        return;
    if (!started) {
        // A NaN start time would make every later time difference NaN, and nothing would ever be
        // counted.
        if (std::isnan(time))
            return;
        started = true;
        lastTime = time;
        lastPosition = position;
        return;
    }
    // Written as a negated comparison so that a NaN time also returns, as do times that run
    // backwards. The reference stays put on a skip: with outputs at 0.0, 0.3 and 0.6 s, the last
    // one adds the straight line from the first.
    if (!(time - lastTime > 0.5))
        return;
    const Eigen::Vector3d step = position - lastPosition;
    total += step.norm();
    // A step of (3, 4, 12) adds 13 to total but 5 here.
    totalXY += step.head<2>().norm();
    lastTime = time;
    lastPosition = position;
}

namespace {

const char* const kExtrasTemplate = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "biasCovarianceDiagonal": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "stationary": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

// Serves both the means and the variances, which keeps the keys of the two objects identical.
nlohmann::json biasBlocks(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
                          const Eigen::Vector3d& transform) {
    nlohmann::json object = nlohmann::json::object();
    object["gyroscopeAdditive"] = vector3ToJson(toVector3d(gyroscope));
    object["accelerometerAdditive"] = vector3ToJson(toVector3d(accelerometer));
    object["accelerometerTransform"] = vector3ToJson(toVector3d(transform));
    return object;
}

class OutputJsonExtrasImpl : public OutputJsonExtras {
public:
    explicit OutputJsonExtrasImpl(bool withPoseTrail)
        : withPoseTrail(withPoseTrail), document(nlohmann::json::parse(kExtrasTemplate)) {}

    std::string update(const odometry::Output& output, const TravelledDistance& distance,
                       const std::vector<tavirel::Pose>& poseTrail) override {
        document["positionCovariance"] =
            matrix3x3ToJson(toArray3x3(output.getPositionCovariance()));
        document["velocityCovariance"] =
            matrix3x3ToJson(toArray3x3(output.getVelocityCovariance()));
        document["focalLength"] = static_cast<double>(output.focalLength);
        document["travelledDistance"] = distance.total;
        document["travelledDistanceXY"] = distance.totalXY;
        document["biasMean"] = biasBlocks(output.getGyroscopeBias(), output.getAccelerometerBias(),
                                          output.getAccelerometerTransform());
        document["biasCovarianceDiagonal"] =
            biasBlocks(output.getGyroscopeBiasVariance(), output.getAccelerometerBiasVariance(),
                       output.getAccelerometerTransformVariance());
        // The filter's stationary flag is the decision the engine acts on.
        document["stationary"] = output.stationaryImu;
        document["stationaryImu"] = output.stationaryImu;
        document["stationaryVisual"] = output.stationaryVisual;
        document["trackingQuality"] = static_cast<double>(output.trackingQuality);
        if (withPoseTrail) {
            // Built anew on each update, so poses of the previous trail do not pile up; an empty
            // trail gives an empty array.
            nlohmann::json trail = nlohmann::json::array();
            for (const tavirel::Pose& pose : poseTrail) {
                nlohmann::json entry = nlohmann::json::object();
                entry["time"] = pose.time;
                entry["position"] = vector3ToJson(pose.position);
                entry["orientation"] = quaternionToJson(pose.orientation);
                trail.push_back(std::move(entry));
            }
            document["poseTrail"] = std::move(trail);
        }
        // An indent of -1 puts everything on one line. The library writes numbers that are not
        // finite as null.
        return document.dump(-1, ' ', /*ensure_ascii=*/false);
    }

private:
    const bool withPoseTrail;
    nlohmann::json document;
};

}  // namespace

std::unique_ptr<OutputJsonExtras> createOutputJsonExtras(bool withPoseTrail) {
    return std::make_unique<OutputJsonExtrasImpl>(withPoseTrail);
}

}  // namespace api
