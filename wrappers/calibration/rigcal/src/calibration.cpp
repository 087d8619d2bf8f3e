/*
 * Converts a camera rig's calibration to and from JSON through cereal archives, and saves, loads
 * and compares such calibrations. The writing and reading functions mirror each other node by
 * node, so a member name or nesting changed on one side has to change on the other. Saving builds
 * the whole text in memory and then writes it out. Loading reads the whole file, chooses which
 * root member holds the calibration, fills the caller's object in place and only then checks that
 * the per-camera arrays agree in length. Problems with a file are reported by exceptions, so a
 * load that throws may leave the object partly filled.
 */
#include "rigcal/calibration.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace rigcal {
namespace {

using cereal::make_nvp;

// Writes the vector as a JSON array under `key`. makeArray has to come before the first value:
// without it cereal would write an object with generated member names, and readFixed expects an
// array.
template <int Rows>
void writeFixed(cereal::JSONOutputArchive& archive, const char* key,
                const Eigen::Matrix<double, Rows, 1>& values) {
    archive.setNextName(key);
    archive.startNode();
    archive.makeArray();
    for (int i = 0; i < Rows; ++i)
        archive(values[i]);
    archive.finishNode();
}

// Reads what writeFixed wrote. With a null `key` the next node in order is taken, which is how
// readVignette reads knots, since array elements have no names. The length must be exactly Rows,
// and it is checked before `values` is touched.
template <int Rows>
void readFixed(cereal::JSONInputArchive& archive, const char* key,
               Eigen::Matrix<double, Rows, 1>& values) {
    if (key)
        archive.setNextName(key);
    archive.startNode();
    cereal::size_type size = 0;
    archive.loadSize(size);
    if (size != static_cast<cereal::size_type>(Rows))
        throw std::runtime_error("matrix has incorrect length");
    for (int i = 0; i < Rows; ++i)
        archive(values[i]);
    archive.finishNode();
}

// The size of the array node just started, at most `limit`.
cereal::size_type arraySize(cereal::JSONInputArchive& archive,
                            std::size_t limit = kMaxFileCameras) {
    cereal::size_type size = 0;
    archive.loadSize(size);
    // Checked here so that an oversized count throws before a caller resizes a vector by it or
    // loops over it.
    if (size > limit)
        util::throwHostError("Calibration file array of %zu entries, at most %zu are supported.",
                             static_cast<std::size_t>(size), limit);
    return size;
}

// Produces an object with the start time, the knot spacing and an array of knots. Each knot is
// itself an array of one number, so knots 1.0 and 0.9 become [[1.0], [0.9]].
void writeVignette(cereal::JSONOutputArchive& archive, const RdSpline<1, 4, double>& spline) {
    archive.startNode();
    archive(make_nvp("value0", spline.minTimeNs()));
    archive(make_nvp("value1", spline.getTimeIntervalNs()));
    archive.setNextName("value2");
    archive.startNode();
    archive.makeArray();
    for (const auto& knot : spline.getKnots()) {
        archive.startNode();
        archive.makeArray();
        archive(knot[0]);
        archive.finishNode();
    }
    archive.finishNode();
    archive.finishNode();
}

// The three members are positional, whatever their names.
RdSpline<1, 4, double> readVignette(cereal::JSONInputArchive& archive) {
    archive.startNode();
    std::int64_t start = 0, spacing = 0;
    // No name is given, so cereal takes the members in file order: the start has to come first,
    // then the spacing, then the knots.
    archive(start);
    archive(spacing);
    if (spacing <= 0)
        util::throwHostError("Vignette knot spacing %lld is not positive.",
                             static_cast<long long>(spacing));
    RdSpline<1, 4, double> spline(spacing, start);
    archive.startNode();
    // Knots have a limit of their own, as arraySize's default is the one for cameras.
    const cereal::size_type count = arraySize(archive, kMaxFileKnots);
    for (cereal::size_type k = 0; k < count; ++k) {
        Eigen::Matrix<double, 1, 1> knot;
        readFixed<1>(archive, nullptr, knot);
        spline.knotsPushBack(knot);
    }
    archive.finishNode();
    archive.finishNode();
    return spline;
}

// Parsing with exceptions off yields a discarded value for malformed text. That is not an object,
// so the answer is then false rather than a throw.
bool rootHasValue0(const std::string& text) {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return root.is_object() && root.contains("value0");
}

}  // namespace

// Writes the members into the node that is currently open. Each setNextName names the node opened
// by the following startNode, so the two calls must stay together.
void writeCalibration(cereal::JSONOutputArchive& archive, const Calibration<double>& calibration) {
    archive.setNextName("T_imu_cam");
    archive.startNode();
    archive.makeArray();
    for (const SE3& pose : calibration.T_imu_cam) {
        const Eigen::Quaterniond& q = pose.unitQuaternion();
        // No makeArray here: a pose is an object with named members, unlike the arrays around it.
        archive.startNode();
        archive(make_nvp("px", pose.translation().x()), make_nvp("py", pose.translation().y()),
                make_nvp("pz", pose.translation().z()), make_nvp("qx", q.x()),
                make_nvp("qy", q.y()), make_nvp("qz", q.z()), make_nvp("qw", q.w()));
        archive.finishNode();
    }
    archive.finishNode();

    archive.setNextName("intrinsics");
    archive.startNode();
    archive.makeArray();
    for (const CameraModelVariant& camera : calibration.intrinsics) {
        archive.startNode();
        saveCameraRecord(archive, camera);
        archive.finishNode();
    }
    archive.finishNode();

    archive.setNextName("resolution");
    archive.startNode();
    archive.makeArray();
    for (const auto& size : calibration.resolution) {
        archive.startNode();
        archive.makeArray();
        archive(size.first, size.second);
        archive.finishNode();
    }
    archive.finishNode();

    writeFixed(archive, "calib_accel_bias", calibration.calib_accel_bias);
    writeFixed(archive, "calib_gyro_bias", calibration.calib_gyro_bias);
    archive(make_nvp("imu_update_rate", calibration.imu_update_rate));
    writeFixed(archive, "accel_noise_std", calibration.accel_noise_std);
    writeFixed(archive, "gyro_noise_std", calibration.gyro_noise_std);
    writeFixed(archive, "accel_bias_std", calibration.accel_bias_std);
    writeFixed(archive, "gyro_bias_std", calibration.gyro_bias_std);
    archive(make_nvp("cam_time_offset_ns", calibration.cam_time_offset_ns));

    archive.setNextName("vignette");
    archive.startNode();
    archive.makeArray();
    for (const auto& spline : calibration.vignette)
        writeVignette(archive, spline);
    archive.finishNode();
}

// Reads the poses only. readCalibrationFields leaves T_imu_cam alone, so a full read needs both
// functions.
void readSe3Vector(cereal::JSONInputArchive& archive, std::vector<SE3>& poses) {
    archive.setNextName("T_imu_cam");
    archive.startNode();
    const cereal::size_type count = arraySize(archive);
    poses.resize(count);
    for (cereal::size_type i = 0; i < count; ++i) {
        double px, py, pz, qx, qy, qz, qw;
        archive.startNode();
        // The members are looked up by name. The file lists qw last, while Eigen's quaternion
        // constructor below takes w first.
        archive(make_nvp("px", px), make_nvp("py", py), make_nvp("pz", pz), make_nvp("qx", qx),
                make_nvp("qy", qy), make_nvp("qz", qz), make_nvp("qw", qw));
        archive.finishNode();
        // SO3 refuses a quaternion that gives no rotation.
        poses[i] = SE3(Eigen::Quaterniond(qw, qx, qy, qz), Eigen::Vector3d(px, py, pz));
    }
    archive.finishNode();
}

// Reads every member that writeCalibration writes except T_imu_cam. cereal searches the open node
// for each name, so the order in the file is free, but a missing member throws. The array lengths
// are not compared with each other here; loadLibraryCalibrationFile does that afterwards.
void readCalibrationFields(cereal::JSONInputArchive& archive, Calibration<double>& calibration) {
    archive.setNextName("intrinsics");
    archive.startNode();
    const cereal::size_type cameras = arraySize(archive);
    calibration.intrinsics.resize(cameras);
    for (cereal::size_type i = 0; i < cameras; ++i) {
        archive.startNode();
        loadCameraRecord(archive, calibration.intrinsics[i]);
        archive.finishNode();
    }
    archive.finishNode();

    archive.setNextName("resolution");
    archive.startNode();
    const cereal::size_type sizes = arraySize(archive);
    calibration.resolution.resize(sizes);
    for (cereal::size_type i = 0; i < sizes; ++i) {
        // Each resolution is a nested array of exactly two numbers, read in the order first,
        // second.
        archive.startNode();
        if (arraySize(archive) != 2)
            throw std::runtime_error("matrix has incorrect length");
        archive(calibration.resolution[i].first, calibration.resolution[i].second);
        archive.finishNode();
    }
    archive.finishNode();

    readFixed(archive, "calib_accel_bias", calibration.calib_accel_bias);
    readFixed(archive, "calib_gyro_bias", calibration.calib_gyro_bias);
    archive(make_nvp("imu_update_rate", calibration.imu_update_rate));
    readFixed(archive, "accel_noise_std", calibration.accel_noise_std);
    readFixed(archive, "gyro_noise_std", calibration.gyro_noise_std);
    readFixed(archive, "accel_bias_std", calibration.accel_bias_std);
    readFixed(archive, "gyro_bias_std", calibration.gyro_bias_std);
    archive(make_nvp("cam_time_offset_ns", calibration.cam_time_offset_ns));

    archive.setNextName("vignette");
    archive.startNode();
    const cereal::size_type splines = arraySize(archive);
    // The other arrays are resized and overwritten, but this one grows by push_back, so vignettes
    // already in the object must go first.
    calibration.vignette.clear();
    for (cereal::size_type i = 0; i < splines; ++i)
        calibration.vignette.push_back(readVignette(archive));
    archive.finishNode();
}

std::string calibrationFileText(const Calibration<double>& calibration) {
    // The archive writes the closing brace of the root in its destructor, so the text is complete
    // only once this block has ended.
    std::ostringstream text;
    {
        cereal::JSONOutputArchive archive(
            text, cereal::JSONOutputArchive::Options(
                      324, cereal::JSONOutputArchive::Options::IndentChar::space, 4));
        // Passed without a name, the calibration becomes the root member "value0", the name
        // rootHasValue0 looks for.
        archive(calibration);
    }
    return text.str();
}

void saveLibraryCalibrationFile(const std::string& path, const Calibration<double>& calibration) {
    std::ofstream file(path);
    file << calibrationFileText(calibration);
    // Closing flushes what is still buffered, so the one test after it covers a failed open, a
    // failed write and a failed flush alike.
    file.close();
    if (!file)
        util::throwHostError("Could not write calibration file `%s`.", path.c_str());
}

// Fills `calibration` in place, then checks it. Since the check comes last, a throw for mismatched
// counts leaves the object holding what the file contained.
void loadLibraryCalibrationFile(const std::string& path, Calibration<double>& calibration) {
    std::cout << "Loading library-style calibration" << std::endl;
    std::ifstream file(path);
    if (!file) {
        std::cerr << "could not load camera calibration " << path << std::endl;
        util::throwHostError("Could not open calibration file `%s`.", path.c_str());
    }
    // The text is kept whole because it is parsed twice, by rootHasValue0 and by the cereal
    // archive.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    {
        std::istringstream stream(text);
        cereal::JSONInputArchive archive(stream);
        // The root's first member, whatever its name; but a root that holds
        // "value0" among other members (a device file with a library-style
        // calibration inside) is read from "value0".
        if (rootHasValue0(text))
            archive(cereal::make_nvp("value0", calibration));
        else
            archive(calibration);
    }
    // Each camera needs a model and a resolution, while poses and vignettes may be absent
    // altogether. With two models and two resolutions, zero or two poses pass, but one pose
    // throws.
    const std::size_t cameras = calibration.intrinsics.size();
    if (calibration.resolution.size() != cameras ||
        (!calibration.T_imu_cam.empty() && calibration.T_imu_cam.size() != cameras) ||
        (!calibration.vignette.empty() && calibration.vignette.size() != cameras))
        util::throwHostError(
            "Calibration file `%s` has %zu camera models, %zu resolutions, %zu camera poses and "
            "%zu "
            "vignettes.",
            path.c_str(), cameras, calibration.resolution.size(), calibration.T_imu_cam.size(),
            calibration.vignette.size());
    // The old precision is put back after the poses are printed, so later output to std::cout
    // keeps its format.
    const auto precision = std::cout.precision(18);
    for (const SE3& pose : calibration.T_imu_cam)
        std::cout << "T_i_c " << pose.matrix() << std::endl;
    std::cout.precision(precision);
    std::cout << "Loaded camera with " << calibration.intrinsics.size() << " cameras" << std::endl;
}

// Exact comparison without a tolerance. Quaternions are compared by coefficient, so q and −q count
// as different although they describe the same rotation, and a pose containing NaN makes a
// calibration unequal even to itself.
bool operator==(const Calibration<double>& a, const Calibration<double>& b) {
    if (a.T_imu_cam.size() != b.T_imu_cam.size())
        return false;
    // The sizes are equal by now, so the index is valid in both vectors.
    for (std::size_t i = 0; i < a.T_imu_cam.size(); ++i) {
        if (a.T_imu_cam[i].translation() != b.T_imu_cam[i].translation() ||
            a.T_imu_cam[i].unitQuaternion().coeffs() != b.T_imu_cam[i].unitQuaternion().coeffs())
            return false;
    }
    return a.intrinsics == b.intrinsics && a.resolution == b.resolution &&
           a.vignette == b.vignette && a.cam_time_offset_ns == b.cam_time_offset_ns &&
           a.calib_accel_bias == b.calib_accel_bias && a.calib_gyro_bias == b.calib_gyro_bias &&
           a.imu_update_rate == b.imu_update_rate && a.gyro_noise_std == b.gyro_noise_std &&
           a.accel_noise_std == b.accel_noise_std && a.gyro_bias_std == b.gyro_bias_std &&
           a.accel_bias_std == b.accel_bias_std;
}

}  // namespace rigcal
