// Test-only entry points of the device plugin for the Python tests: the device
// calibration conversion and the engine's reading of its JSON.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Core>
#include <array>
#include <sstream>
#include <string>

#include "parameters/command_line_parameters.hpp"
#include "tavirel/dai_configuration.hpp"
#include "wrappers/oak/src/plugin/device_calibration.hpp"
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

namespace py = pybind11;

namespace {

using Matrix = std::array<std::array<double, 4>, 4>;

// Nested lists in row order, whatever the matrix's own storage order. A fixed-size double matrix
// is converted to the dynamic parameter type at the call, so one helper serves every shape used
// here.
py::list rowsOf(const Eigen::MatrixXd& m) {
    py::list out;
    for (int i = 0; i < m.rows(); ++i) {
        py::list row;
        for (int j = 0; j < m.cols(); ++j)
            row.append(m(i, j));
        out.append(row);
    }
    return out;
}

// Matrix is a fixed-size array, so pybind11 rejects an argument that is not 4 by 4 before this
// body runs. The device stays an untyped Python object, so the binding itself accepts a test
// double.
py::dict deviceCalibration(const tavirel::daiPlugin::Configuration& configuration,
                           const Matrix& imuToCameraLeft, py::object device) {
    Eigen::Matrix4d override;
    // Copied by index, so the outer Python list holds the rows; a block copy into Eigen's default
    // column-major storage would transpose the matrix.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            override(i, j) = imuToCameraLeft[i][j];
    }
    const auto c = tavirel::daiPlugin::readDeviceCalibration(configuration, override, device);
    // Sizes become (width, height) tuples and matrices nested lists, so the test needs no bindings
    // for the result struct or for Eigen.
    py::dict out;
    out["json"] = c.calibrationJson;
    out["rgbToPrimary"] = rowsOf(c.rgbToPrimary);
    out["colorIntrinsics"] = rowsOf(c.colorIntrinsics);
    out["colorDistortion"] = c.colorDistortion;
    out["frameSize"] = py::make_tuple(c.frameSize.width, c.frameSize.height);
    out["colorSensorSize"] = py::make_tuple(c.colorSensorSize.width, c.colorSensorSize.height);
    out["colorResolution"] = c.colorResolution;
    out["colorOutputSize"] = py::make_tuple(c.colorOutputSize.width, c.colorOutputSize.height);
    out["depthScale"] = c.depthScale;
    return out;
}

// The cameras and the GNSS offset as the engine's calibration reader stores them.
py::dict engineCalibration(const std::string& text) {
    // The parser fills this bundle in place from a stream, so the text is wrapped in one and the
    // results are read back from the bundle. If it stores no cameras, the list below is simply
    // empty.
    CommandLineParameters bundle;
    std::istringstream stream(text);
    CommandLineParameters::parseCalibration(bundle, stream);
    py::list cameras;
    for (const auto& camera : bundle.cameras) {
        py::dict entry;
        entry["focalLengthX"] = camera.intrinsics.focalLengthX;
        entry["principalPointY"] = camera.intrinsics.principalPointY;
        entry["model"] = camera.intrinsics.model;
        entry["distortionCoefficients"] = camera.intrinsics.distortionCoefficients;
        entry["imageWidth"] = camera.imageWidth;
        entry["imuToCamera"] = rowsOf(camera.imuToCamera);
        cameras.append(entry);
    }
    py::dict out;
    out["cameras"] = cameras;
    const Eigen::Vector3d& gnss = bundle.parameters.imuToGnss;
    out["imuToGnss"] = py::make_tuple(gnss.x(), gnss.y(), gnss.z());
    return out;
}

using tavirel::daiPlugin::internal::QueueSync;
using tavirel::daiPlugin::internal::SyncedGroup;

py::dict groupDict(const SyncedGroup& group) {
    // Both dicts are placed in the result even when the group has no entries for them, so the test
    // can index either key without checking. An image entry is the bare message, a feature entry a
    // (message, features) tuple.
    py::dict images, features;
    for (const auto& entry : group.images)
        images[py::str(entry.first)] = entry.second.message;
    for (const auto& entry : group.features)
        features[py::str(entry.first)] =
            py::make_tuple(entry.second.message, entry.second.features);
    py::dict out;
    out["sequenceNumber"] = group.sequenceNumber;
    out["time"] = group.time;
    out["timeSet"] = group.timeSet;
    out["images"] = images;
    out["features"] = features;
    return out;
}

}  // namespace

void defineDaiFixtures(py::module_& m) {
    m.def("deviceCalibration", &deviceCalibration);
    m.def("engineCalibration", &engineCalibration);
    // Python constructs the object through the create factory, whose parameters become the
    // constructor's. addQueue is called with the flag under one Python name and without it under
    // the other, so a test states which form it wants. A synced group leaves as a plain dict, so
    // SyncedGroup needs no binding.
    py::class_<QueueSync>(m, "QueueSync")
        .def(py::init(&QueueSync::create))
        .def("addQueue", [](QueueSync& sync, const std::string& name, std::uint32_t size,
                            bool scriptLinked) { sync.addQueue(name, size, scriptLinked); })
        .def("addFeatureQueue", [](QueueSync& sync, const std::string& name,
                                   std::uint32_t size) { sync.addQueue(name, size); })
        .def("poll", &QueueSync::poll)
        .def("isSynced", &QueueSync::isSynced)
        .def("getSynced", [](QueueSync& sync) { return groupDict(sync.getSynced()); });
    m.def("boardImuToCameraLeft", [](const std::string& board, const Matrix& override) {
        // This m is the matrix and not the module: the lambda captures nothing, so the name is
        // free here.
        Eigen::Matrix4d m;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                m(i, j) = override[i][j];
        }
        return rowsOf(tavirel::daiPlugin::boardImuToCameraLeft(board, m));
    });
}
