// The sensor, GNSS, VPS, velocity and pose lines of data.jsonl.

#include "recorder/recorder_impl.hpp"

#include "util/error.hpp"

namespace recorder {

namespace {

using nlohmann::json;

// The name as a JSON string, refused on the caller's thread when it could not
// be written.
json poseName(const std::string& name) {
    json value = name;
    // Storing a string in a json value does not check its encoding; dump() does and throws on
    // invalid UTF-8. The text it builds is thrown away.
    try {
        (void)value.dump();
    } catch (const json::exception&) {
        util::throwError("A recorded pose name must be valid UTF-8.");
    }
    return value;
}

}  // namespace

// Shared by the three-axis sensors. The caller passes a pointer to member, so the template itself
// is first touched inside the job, on the writer thread. Templates are reused from line to line:
// whatever a job does not assign keeps its previous value, so each field that varies has to be set
// before writeLine.
void RecorderImpl::recordSensor(json LineTemplates::*line, double time,
                                const tavirel::Vector3d& v) {
    queue([this, line, time, v] {
        json& l = templates.*line;
        l["time"] = time;
        setArray3(l["sensor"]["values"], v.x, v.y, v.z);
        writeLine(l);
    });
}

void RecorderImpl::recordAcc(double time, const tavirel::Vector3d& acceleration) {
    recordSensor(&LineTemplates::accelerometer, time, acceleration);
}

void RecorderImpl::recordGyro(double time, const tavirel::Vector3d& angularRate) {
    recordSensor(&LineTemplates::gyroscope, time, angularRate);
}

void RecorderImpl::recordMagnetometer(double time, const tavirel::Vector3d& field) {
    recordSensor(&LineTemplates::magnetometer, time, field);
}

void RecorderImpl::recordWorldMagneticField(double time, const tavirel::Vector3d& field) {
    // This line keeps its vector under its own key instead of sensor.values, so it cannot go
    // through recordSensor.
    queue([this, time, field] {
        json& l = templates.worldMagneticField;
        l["time"] = time;
        setArray3(l["worldMagneticField"]["vector"], field.x, field.y, field.z);
        writeLine(l);
    });
}

void RecorderImpl::recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                              const tavirel::Quaternion& orientation,
                              const tavirel::Matrix3x3& covariance, double orientationVariance) {
    queue([this, time, coordinates, orientation, covariance, orientationVariance] {
        // The two GNSS overloads fill separate templates. With a shared one, an orientation set by
        // this job would still be present in a later line that carries only an accuracy.
        json& l = templates.gnssWithOrientation;
        l["time"] = time;
        json& gps = l["gps"];
        gps["latitude"] = coordinates.latitude;
        gps["longitude"] = coordinates.longitude;
        gps["altitude"] = coordinates.altitude;
        setQuaternionObject(gps["enuOrientation"], orientation);
        setMatrix3(gps["enuPositionCovariance"], covariance);
        gps["enuOrientationVariance"] = orientationVariance;
        writeLine(l);
    });
}

void RecorderImpl::recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                              const tavirel::Matrix3x3& covariance, double accuracy) {
    queue([this, time, coordinates, covariance, accuracy] {
        json& l = templates.gnssWithAccuracy;
        l["time"] = time;
        json& gps = l["gps"];
        gps["latitude"] = coordinates.latitude;
        gps["longitude"] = coordinates.longitude;
        gps["altitude"] = coordinates.altitude;
        gps["accuracy"] = accuracy;
        setMatrix3(gps["enuPositionCovariance"], covariance);
        writeLine(l);
    });
}

void RecorderImpl::recordAltitude(double time, float altitude) {
    queue([this, time, altitude] {
        json& l = templates.altitude;
        l["time"] = time;
        // Widening keeps the exact float value, not its short decimal form: 0.1f becomes about
        // 0.10000000149 as a double.
        l["sensor"]["values"][0] = static_cast<double>(altitude);
        writeLine(l);
    });
}

void RecorderImpl::recordSpeed(double time, double speed, double variance) {
    queue([this, time, speed, variance] {
        json& l = templates.speed;
        l["time"] = time;
        l["sensor"]["values"][0] = speed;
        // The variance sits beside the values array, not inside it; the array gets the speed
        // alone.
        l["sensor"]["variance"] = variance;
        writeLine(l);
    });
}

void RecorderImpl::recordVps(double time, const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                             int cameraIndex) {
    std::vector<VpsRow> rows;
    rows.reserve(matches.size());
    // Each match is flattened to six numbers, the ray at 0 to 2 and the target at 3 to 5, the
    // layout recordVpsLine splits again. This runs on the caller's thread, so the job holds no
    // reference to the caller's vector.
    for (const tavirel::CameraRayToWgsMatch& m : matches)
        rows.push_back({m.ray.x, m.ray.y, m.ray.z, m.coordinates.latitude, m.coordinates.longitude,
                        m.coordinates.altitude});
    recordVpsLine(&LineTemplates::vpsWgs, "latLonAlt", time, std::move(rows), cameraIndex);
}

void RecorderImpl::recordVps(double time, const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                             int cameraIndex) {
    std::vector<VpsRow> rows;
    rows.reserve(matches.size());
    // Same row layout as the WGS overload, with a 3D point in places 3 to 5, so both kinds share
    // recordVpsLine.
    for (const tavirel::CameraRayTo3DMatch& m : matches)
        rows.push_back({m.ray.x, m.ray.y, m.ray.z, m.point.x, m.point.y, m.point.z});
    recordVpsLine(&LineTemplates::vpsPoints, "points", time, std::move(rows), cameraIndex);
}

void RecorderImpl::recordVpsLine(json LineTemplates::*line, const char* targetKey, double time,
                                 std::vector<VpsRow> rows, int cameraIndex) {
    // A negative index such as -1 selects the default camera. It is replaced before the capture,
    // so the job stores the final index.
    if (cameraIndex < 0)
        cameraIndex = defaultVpsCameraIndex;
    // The rows are moved into the job, but targetKey is captured as a bare pointer. It must stay
    // valid until the job has run, which holds for the string literals both callers pass.
    queue([this, line, targetKey, time, rows = std::move(rows), cameraIndex] {
        json& l = templates.*line;
        l["time"] = time;
        json& vps = l["vps"];
        vps["cameraInd"] = cameraIndex;
        json& rays = vps["rays"];
        json& targets = vps[targetKey];
        // The template still holds the rows of the previous VPS line. Without clearing, a line
        // with 2 matches after one with 3 would list 5.
        rays.clear();
        targets.clear();
        // Both arrays grow together, so the ray and the target at the same index belong to one
        // match. A row {0, 0, 1, 60, 25, 10} becomes the ray [0, 0, 1] and the target [60, 25,
        // 10].
        for (const VpsRow& row : rows) {
            rays.push_back(json::array({row[0], row[1], row[2]}));
            targets.push_back(json::array({row[3], row[4], row[5]}));
        }
        writeLine(l);
    });
}

void RecorderImpl::recordVelocity(double time, const tavirel::Vector3d& velocity,
                                  const tavirel::Matrix3x3& covariance) {
    queue([this, time, velocity, covariance] {
        json& l = templates.externalVelocity;
        l["time"] = time;
        setVectorObject(l["externalVelocity"]["velocity"], velocity);
        setMatrix3(l["externalVelocity"]["velocityCovariance"], covariance);
        writeLine(l);
    });
}

void RecorderImpl::recordExternalPose(const tavirel::Pose& pose,
                                      const tavirel::Matrix3x3& positionCovariance,
                                      double orientationVariance) {
    queue([this, pose, positionCovariance, orientationVariance] {
        json& inner = templates.externalPose;
        setVectorObject(inner["position"], pose.position);
        setQuaternionObject(inner["orientation"], pose.orientation);
        setMatrix3(inner["positionCovariance"], positionCovariance);
        inner["orientationVariance"] = orientationVariance;
        // Unlike the other templates here, this one is only the inner object. The full line is
        // built for each call around a copy of it, with the time taken from the pose.
        writeLine(json{{"time", pose.time}, {"externalPose", inner}});
    });
}

void RecorderImpl::recordPose(const std::string& name, const tavirel::Pose& pose) {
    // The capture initialiser calls poseName before queue is entered, so a bad name raises its
    // error in the caller and no job is queued.
    queue([this, name = poseName(name), pose] {
        json& l = templates.pose;
        l["time"] = pose.time;
        json& p = l["pose"];
        p["name"] = name;
        setVectorObject(p["position"], pose.position);
        setQuaternionObject(p["orientation"], pose.orientation);
        writeLine(l);
    });
}

void RecorderImpl::recordPoseWgs(const std::string& name, double time,
                                 const tavirel::WgsCoordinates& coordinates,
                                 const tavirel::Quaternion& orientation) {
    queue([this, name = poseName(name), time, coordinates, orientation] {
        // Uses the same "pose" key as recordPose, but with latitude, longitude, altitude and
        // enuOrientation in place of position and orientation. Its own template keeps the two sets
        // of fields from mixing in one line.
        json& l = templates.poseWgs;
        l["time"] = time;
        json& p = l["pose"];
        p["name"] = name;
        p["latitude"] = coordinates.latitude;
        p["longitude"] = coordinates.longitude;
        p["altitude"] = coordinates.altitude;
        setQuaternionObject(p["enuOrientation"], orientation);
        writeLine(l);
    });
}

}  // namespace recorder
