#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_DEVICE_CALIBRATION_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_DEVICE_CALIBRATION_HPP

// A DepthAI device's factory calibration as the engine's calibration JSON,
// with the colour-camera data a device session needs beside it. Read through
// the DepthAI Python package: call with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <string>
#include <vector>

#include "tavirel/dai_configuration.hpp"
#include "wrappers/oak/src/plugin/resolutions.hpp"

namespace tavirel {
namespace daiPlugin {

struct DeviceCalibration {
    std::string calibrationJson;
    Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d colorIntrinsics = Eigen::Matrix3d::Identity();
    std::vector<float> colorDistortion;
    Size frameSize;
    Size colorSensorSize;
    pybind11::object colorResolution;  // depthai.ColorCameraProperties.SensorResolution
    Size colorOutputSize;
    double depthScale = 0.001;  // depth images are in millimetres
};

// `imuToCameraLeft` overrides the board's table when its bottom-right element
// is non-zero; `device` is an opened depthai.Device.
DeviceCalibration readDeviceCalibration(const Configuration& configuration,
                                        const Eigen::Matrix4d& imuToCameraLeft,
                                        pybind11::object device);

// The IMU-to-left-camera transform of a board by its name, or the override.
Eigen::Matrix4d boardImuToCameraLeft(const std::string& boardName, const Eigen::Matrix4d& override);

// False on a RAE board; otherwise whether the device reports that socket.
bool hasConnectedCamera(const Configuration& configuration, pybind11::object device,
                        pybind11::object socket);

// An n×n nested Python sequence (read as 32-bit floats) into a 4×4 transform;
// the last column of the first n-1 rows is scaled (0.01: centimetres to metres).
Eigen::Matrix4d matrixFromPython(pybind11::handle object, float translationScale, int n);

// "[[a,b,c,d],[...],[...],[...]]", numbers as printf's %g.
std::string matrixJson(const Eigen::Matrix4d& matrix);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
