/*
 * Builds the engine's calibration JSON from a device's factory calibration, together with the
 * colour data a session needs. The IMU pose of the left camera comes from a board table or an
 * override, and the right camera's pose is chained from it through the stereo extrinsics. When
 * images are rectified, both poses and the colour transform are turned into the rectified frames.
 * Left and right are then cast as primary and secondary, and the JSON lists either colour plus
 * primary or primary plus secondary. The steps depend on their order, since several transforms are
 * updated in place.
 */
#include "wrappers/oak/src/plugin/device_calibration.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <string>

#include "util/pose_math.hpp"
#include "util/warning.hpp"
#include "wrappers/oak/src/plugin/dai_access.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {
namespace {

// The JSON carries this many coefficients whatever the device reports; see distortionJson().
constexpr std::size_t kDistortionCoefficients = 14;

// "%g" keeps six significant digits, so 0.9999125 becomes 0.999913.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// The values are the top three rows, row by row: index 7 lands at (1, 3), a translation. The
// bottom row 0 0 0 1 comes from the identity.
Eigen::Matrix4d rows(const double (&values)[12]) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j)
            m(i, j) = values[4 * i + j];
    }
    return m;
}

// IMU-to-left-camera tables, three rows of rotation and translation each. Translations are in
// metres, to match the extrinsics they are multiplied with. The first row here reads: camera x =
// -(IMU y) + 0.052.
const double kDefaultBoard[12] = {0, -1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, 1, 0.0025};
const double kSrBoard[12] = {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0};
const double kDmBoard[12] = {0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025};
const double kBcBoard[12] = {0.9999125272304522,     0.010438409104181293,  -0.008122653691001415,
                             0.11777870333665189,    -0.010417878562420177, 0.999942440616761,
                             0.002565786361769694,   0.014407768632791938,  0.008148968883782777,
                             -0.0024809411055731153, 0.999963718960524,     -0.021965572651229604};
const double kRaeBoard[12] = {-0.026782301252137763, 0.9996169846558838,    -0.006970819687709129,
                              0.021948639715667087,  0.49301449762079336,   0.01927471696901628,
                              0.8698075594184504,    -0.024889825829214833, 0.8696087703532873,
                              0.019858732921390454,  -0.4933418867797468,   -0.049834371192552886};

bool beginsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Gives object members without braces, for splicing into a camera entry. Eight coefficients are
// followed by six zeros; from sixteen the last two are dropped. Both cases warn but go on.
std::string distortionJson(const std::vector<float>& coefficients) {
    if (coefficients.size() < kDistortionCoefficients) {
        util::warn("Expected %ld distortion coefficients, but got %ld. Appending 0s...",
                   static_cast<long>(kDistortionCoefficients),
                   static_cast<long>(coefficients.size()));
    } else if (coefficients.size() > kDistortionCoefficients) {
        util::warn(
            "Expected %ld distortion coefficients, but got %ld. Tracking quality is impaired!",
            static_cast<long>(kDistortionCoefficients), static_cast<long>(coefficients.size()));
    }
    std::string out = "\"model\":\"brown-conrady\",\"distortionCoefficients\":[";
    for (std::size_t i = 0; i < kDistortionCoefficients; ++i) {
        if (i)
            out += ",";
        out += number(i < coefficients.size() ? coefficients[i] : 0.0);
    }
    return out + "]";
}

std::vector<float> floats(py::handle sequence) {
    std::vector<float> out;
    for (py::handle item : sequence)
        out.push_back(item.cast<float>());
    return out;
}

// Members without braces, like distortionJson(). The size must be the one the matrix was requested
// for, as focal lengths and principal point are in its pixels.
std::string intrinsicsJson(const Eigen::Matrix3d& k, Size size) {
    return "\"focalLengthX\":" + number(k(0, 0)) + ",\"focalLengthY\":" + number(k(1, 1)) +
           ",\"principalPointX\":" + number(k(0, 2)) + ",\"principalPointY\":" + number(k(1, 2)) +
           ",\"imageWidth\":" + std::to_string(size.width) +
           ",\"imageHeight\":" + std::to_string(size.height);
}

// The device scales the intrinsics to the given size. The scale must be 1 here: in a 3×3 read the
// scaled last column holds the principal point.
Eigen::Matrix3d intrinsics(py::object& calibration, py::object socket, Size size) {
    return matrixFromPython(
               calibration.attr("getCameraIntrinsics")(socket, size.width, size.height), 1.0f, 3)
        .topLeftCorner<3, 3>();
}

// The model is either "brown-conrady", which brings the socket's distortion coefficients, or
// another name written alone, as for rectified images, whose distortion has been removed.
std::string cameraJson(py::object& calibration, py::object socket, Size size,
                       const Eigen::Matrix4d& imuToCamera, const std::string& model) {
    std::string out = "{" + intrinsicsJson(intrinsics(calibration, socket, size), size) +
                      ",\"imuToCamera\":" + matrixJson(imuToCamera) + ",";
    if (model == "brown-conrady")
        out += distortionJson(floats(calibration.attr("getDistortionCoefficients")(socket)));
    else
        out += "\"model\":\"" + model + "\"";
    return out + "}";
}

}  // namespace

// For n = 3 the fourth row and column stay those of the identity, so a rotation becomes a
// transform without translation. The object must already be a sequence of sequences, since the
// borrow converts nothing.
Eigen::Matrix4d matrixFromPython(py::handle object, float translationScale, int n) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    py::sequence outer = py::reinterpret_borrow<py::sequence>(object);
    for (int i = 0; i < n; ++i) {
        py::sequence row = py::reinterpret_borrow<py::sequence>(outer[i]);
        for (int j = 0; j < n; ++j) {
            float value = row[j].cast<float>();
            // The last row is left out so that the homogeneous 1 at the corner is not scaled.
            if (j == n - 1 && i < n - 1)
                value *= translationScale;
            m(i, j) = value;
        }
    }
    return m;
}

std::string matrixJson(const Eigen::Matrix4d& m) {
    std::string out = "[";
    for (int i = 0; i < 4; ++i) {
        out += i ? ",[" : "[";
        for (int j = 0; j < 4; ++j)
            out += (j ? "," : "") + number(m(i, j));
        out += "]";
    }
    return out + "]";
}

// The tests run in order and the first match decides. An all-zero matrix therefore means "not
// set", while a real transform has 1 in the corner and is returned unchanged, whatever the board.
Eigen::Matrix4d boardImuToCameraLeft(const std::string& board, const Eigen::Matrix4d& override) {
    if (override(3, 3) != 0.0 || std::isnan(override(3, 3)))
        return override;
    if (beginsWith(board, "BW"))
        return rows(kDefaultBoard);
    // Searched anywhere in the name and ahead of the prefixes below, so a name that starts with DM
    // but contains OAK-D-SR gets this table.
    if (board.find("OAK_D_SR") != std::string::npos || board.find("OAK-D-SR") != std::string::npos)
        return rows(kSrBoard);
    if (beginsWith(board, "DM") || beginsWith(board, "OAK-D-S2"))
        return rows(kDmBoard);
    if (beginsWith(board, "BC"))
        return rows(kBcBoard);
    if (beginsWith(board, "RAE"))
        return rows(kRaeBoard);
    util::warn(
        "unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera extrinsics "
        "(configuration.imuToCameraLeft)",
        board.c_str());
    // An unknown board is not refused: it gets the default table after the warning.
    return rows(kDefaultBoard);
}

bool hasConnectedCamera(const Configuration& configuration, py::object device, py::object socket) {
    if (isRae(configuration))
        return false;
    // Sockets are compared by their integer values.
    const long wanted = socket.cast<long>();
    for (py::handle connected : device.attr("getConnectedCameras")()) {
        if (connected.cast<long>() == wanted)
            return true;
    }
    return false;
}

DeviceCalibration readDeviceCalibration(const Configuration& c, const Eigen::Matrix4d& override,
                                        py::object device) {
    const bool rae = isRae(c);
    const char* leftName =
        rae && useRaeBackCameras(c) ? "CameraBoardSocket.CAM_D" : "CameraBoardSocket.CAM_B";
    const char* rightName =
        rae && useRaeBackCameras(c) ? "CameraBoardSocket.CAM_E" : "CameraBoardSocket.CAM_C";
    // Without stereo the right camera is the primary one, except on a RAE board.
    const bool primaryIsLeft = rae || c.useStereo;
    const std::string colorName = rae ? "720p" : "1080p";
    py::object left = depthaiValue(leftName);
    py::object right = depthaiValue(rightName);
    py::object colorSocket = depthaiValue("CameraBoardSocket.CAM_A");

    py::object calibration = device.attr("readCalibration")();
    // The device gives translations in centimetres; 0.01 makes them metres.
    const Eigen::Matrix4d leftToRight =
        matrixFromPython(calibration.attr("getCameraExtrinsics")(left, right), 0.01f, 4);
    py::object eeprom = calibration.attr("eepromToJson")();
    if (!py::isinstance<py::dict>(eeprom))
        eeprom = py::dict(eeprom);
    const std::string board = eeprom.attr("get")("boardName", "").cast<std::string>();
    Eigen::Matrix4d imuToLeft = boardImuToCameraLeft(board, override);
    // Read right to left: IMU to left camera, then left to right. This must come before the
    // rectification below, or the left camera's rotation would leak into the right camera's pose.
    Eigen::Matrix4d imuToRight = leftToRight * imuToLeft;

    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
    Eigen::Matrix4d leftRectification = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d rightRectification = Eigen::Matrix4d::Identity();
    std::string model = "brown-conrady";
    py::object leftIntrinsics = left;
    py::object rightIntrinsics = right;
    if (rectified) {
        leftRectification =
            matrixFromPython(calibration.attr("getStereoLeftRectificationRotation")(), 1.0f, 3);
        rightRectification =
            matrixFromPython(calibration.attr("getStereoRightRectificationRotation")(), 1.0f, 3);
        // Each rotation is applied from the left because it acts on coordinates already in that
        // camera's frame.
        imuToLeft = leftRectification * imuToLeft;
        imuToRight = rightRectification * imuToRight;
        model = "pinhole";
        // Both rectified images are described by the right camera's intrinsics. Only the source of
        // the intrinsics changes; extrinsics are still looked up by the physical socket.
        leftIntrinsics = right;
    }
    struct Camera {
        py::object socket;          // physical socket
        py::object intrinsicsFrom;  // socket whose intrinsics the entry carries
        Eigen::Matrix4d imuToCamera;
    };
    const Camera leftCamera{left, leftIntrinsics, imuToLeft};
    const Camera rightCamera{right, rightIntrinsics, imuToRight};
    const Camera& primary = primaryIsLeft ? leftCamera : rightCamera;
    const Camera& secondary = primaryIsLeft ? rightCamera : leftCamera;

    DeviceCalibration out;
    const bool colorConnected = hasConnectedCamera(c, device, colorSocket);
    if (colorConnected) {
        // Reads the transform to the physical, unrectified primary camera; the rectification
        // follows below.
        out.rgbToPrimary = matrixFromPython(
            calibration.attr("getCameraExtrinsics")(colorSocket, primary.socket), 0.01f, 4);
    } else {
        util::warn("Setting color->primary calibration to identity matrix!");
    }
    if (rectified)
        out.rgbToPrimary =
            (primaryIsLeft ? leftRectification : rightRectification) * out.rgbToPrimary;

    out.frameSize = getFrameSize(c);
    // The colour mode is chosen from the height of the tracking frames.
    const ColorSelection selection = selectColorResolution(out.frameSize.height, colorName);
    out.colorSensorSize = selection.resolution.size;
    out.colorResolution =
        depthaiValue("ColorCameraProperties.SensorResolution." + selection.resolution.valueName);
    // With useColor the preview images are tracked, so the intrinsics are for the preview size;
    // otherwise they are for the full sensor mode.
    out.colorOutputSize = c.useColor ? selection.preview : selection.resolution.size;
    // Without a colour camera the intrinsics stay the identity and the coefficient list stays
    // empty, which distortionJson() writes as 14 zeros with a warning.
    if (colorConnected) {
        out.colorDistortion = floats(calibration.attr("getDistortionCoefficients")(colorSocket));
        out.colorIntrinsics = intrinsics(calibration, colorSocket, out.colorOutputSize);
    }

    std::string json = "{\"cameras\":[";
    if (c.useColor) {
        // The colour camera is listed first. Its pose goes from the IMU to the primary camera and
        // back through the inverse of colour-to-primary.
        json += cameraJson(calibration, colorSocket, out.colorOutputSize,
                           util::invertRigidTransform(out.rgbToPrimary) * primary.imuToCamera,
                           "brown-conrady");
        json += "," + cameraJson(calibration, primary.intrinsicsFrom, out.frameSize,
                                 primary.imuToCamera, model);
        // Colour has taken the primary place, so its transform to the primary is now the identity.
        // Reset only here, as the entry above needed the real one.
        out.rgbToPrimary = Eigen::Matrix4d::Identity();
        json += "]";
    } else {
        json += cameraJson(calibration, primary.intrinsicsFrom, out.frameSize, primary.imuToCamera,
                           model);
        json += "," + cameraJson(calibration, secondary.intrinsicsFrom, out.frameSize,
                                 secondary.imuToCamera, model);
        // Here colour is not tracked; its data goes beside the camera list for mapping colour onto
        // the primary image.
        json += "],\"auxiliary\":[{" + intrinsicsJson(out.colorIntrinsics, out.colorOutputSize) +
                ",\"rgbToPrimary\":" + matrixJson(out.rgbToPrimary) + "," +
                distortionJson(out.colorDistortion) + "}]";
    }
    if (c.imuToGnss) {
        json += ",\"imuToGnss\":[" + number(c.imuToGnss->x) + "," + number(c.imuToGnss->y) + "," +
                number(c.imuToGnss->z) + "]";
    }
    out.calibrationJson = json + "}";
    return out;
}

}  // namespace daiPlugin
}  // namespace tavirel
