// A simulated sensor sequence handed to Python as plain data, for the clocked
// mode of the DepthAI test double: IMU samples, and per frame the features
// the device's feature tracker would report for the primary camera (with
// their true depths) and the true IMU pose, plus the rig's cameras.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <stdexcept>
#include <string>

#include "tools/sim/sequence.hpp"

namespace py = pybind11;

namespace {

sim::TrajectoryKind trajectoryKind(const std::string& name) {
    // Built on the first call and reused. A name that is not a key raises std::invalid_argument,
    // which pybind11 hands to Python as ValueError.
    static const std::map<std::string, sim::TrajectoryKind> kKinds = {
        {"walking", sim::TrajectoryKind::Walking},
        {"figure-eight", sim::TrajectoryKind::FigureEight},
        {"vehicle", sim::TrajectoryKind::Vehicle},
        {"static", sim::TrajectoryKind::Static},
    };
    auto it = kKinds.find(name);
    if (it == kKinds.end())
        throw std::invalid_argument("unknown trajectory kind " + name);
    return it->second;
}

// Four tuples of four numbers, one per matrix row.
py::list rows(const Eigen::Matrix4d& m) {
    py::list out;
    for (int i = 0; i < 4; ++i)
        out.append(py::make_tuple(m(i, 0), m(i, 1), m(i, 2), m(i, 3)));
    return out;
}

py::dict simulatedDeviceSequence(const std::string& kind, double duration, double frameRate,
                                 int width, int height, double pixelNoise, int seed) {
    // The fixture configuration supplies whatever is not overridden below. The overrides must come
    // before createSequence, which takes its settings from c. A negative seed wraps around: -1
    // becomes the largest 64-bit value.
    sim::SequenceConfig c =
        sim::fixtureConfig(trajectoryKind(kind), sim::RigKind::Stereo,
                           sim::CameraModelKind::Pinhole, static_cast<std::uint64_t>(seed));
    c.trajectory.duration = duration;
    c.frameRate = frameRate;
    c.features.pixelNoiseStd = pixelNoise;
    // An undistorted pinhole, as a rectified stereo pair is.
    const double f = 0.6 * width;
    c.cameras = sim::stereoRig(sim::makeCameraModel(sim::CameraModelKind::Pinhole, width, height, f,
                                                    f, 0.5 * (width - 1), 0.5 * (height - 1)));
    std::unique_ptr<sim::Sequence> sequence = sim::createSequence(c);

    const std::vector<sim::ImuSample>& samples = sequence->imuSamples();
    // One row per sample: time, accelerometer x, y, z, gyroscope x, y, z. The array starts
    // uninitialised, so the loop has to write all seven columns of each row.
    py::array_t<double> imu({static_cast<py::ssize_t>(samples.size()), py::ssize_t(7)});
    // Unchecked access skips bounds tests, so the loops must stay within the shape given above.
    auto u = imu.mutable_unchecked<2>();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const sim::ImuSample& s = samples[i];
        const double values[7] = {
            s.time,          s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z(),
            s.gyroscope.x(), s.gyroscope.y(),     s.gyroscope.z()};
        for (int k = 0; k < 7; ++k)
            u(static_cast<py::ssize_t>(i), k) = values[k];
    }

    py::list frames;
    for (int k = 0; k < sequence->frameCount(); ++k) {
        const sim::FrameTruth truth = sequence->frameTruth(k);
        // A reference into truth, valid only within this iteration; the values are copied into the
        // array below.
        const std::vector<sim::FeatureObservation>& seen = truth.cameras[0].features;
        // A frame without features gives an array of shape (0, 4), so column indexing works in
        // Python without a special case.
        py::array_t<double> features({static_cast<py::ssize_t>(seen.size()), py::ssize_t(4)});
        auto v = features.mutable_unchecked<2>();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto r = static_cast<py::ssize_t>(i);
            // The id shares a double array with the measurements; integers stay exact there up to
            // 2^53.
            v(r, 0) = seen[i].id;
            v(r, 1) = seen[i].measured.x();
            v(r, 2) = seen[i].measured.y();
            v(r, 3) = seen[i].depth;
        }
        const Eigen::Quaterniond& q = truth.imu.orientation;
        py::dict frame;
        frame["time"] = truth.timestamp;
        frame["features"] = features;
        frame["position"] =
            py::make_tuple(truth.imu.position.x(), truth.imu.position.y(), truth.imu.position.z());
        // The scalar part goes first. Eigen's own coefficient order is x, y, z, w, so passing its
        // raw coefficients would shift the values.
        frame["orientation"] = py::make_tuple(q.w(), q.x(), q.y(), q.z());
        frames.append(frame);
    }

    py::list cameras;
    // Read from the same configuration the sequence was created from, so intrinsics and extrinsics
    // agree with the simulated features.
    for (const sim::CameraConfig& camera : c.cameras) {
        py::dict entry;
        entry["fx"] = camera.model.fx;
        entry["fy"] = camera.model.fy;
        entry["cx"] = camera.model.cx;
        entry["cy"] = camera.model.cy;
        entry["width"] = camera.model.width;
        entry["height"] = camera.model.height;
        entry["imuToCamera"] = rows(camera.imuToCamera.matrix());
        cameras.append(entry);
    }
    py::dict out;
    out["imu"] = imu;
    out["frames"] = frames;
    out["cameras"] = cameras;
    out["gravity"] = c.imu.gravity;
    return out;
}

}  // namespace

void defineDaiSequenceFixture(py::module_& m) {
    // The defaults ask for 6 seconds at 15 frames per second, so about 90 frames.
    m.def("simulatedDeviceSequence", &simulatedDeviceSequence, py::arg("kind") = "walking",
          py::arg("duration") = 6.0, py::arg("frameRate") = 15.0, py::arg("width") = 640,
          py::arg("height") = 400, py::arg("pixelNoise") = 0.3, py::arg("seed") = 1);
}
