/*
 * Converts between geodetic positions, Earth-centred Cartesian coordinates and a local
 * east-north-up frame. The way in goes through Earth-centred coordinates, then subtracts the
 * origin and rotates; the way back undoes this and iterates for latitude and height. Angles are
 * degrees in arguments and results, radians in between.
 */
#include "util/geodesy.hpp"

#include <cmath>

namespace util {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

}  // namespace

Eigen::Vector3d wgsToEcef(const Eigen::Vector3d& latLonAlt, const Ellipsoid& ellipsoid) {
    const double phi = latLonAlt(0) * kDegToRad;
    const double lambda = latLonAlt(1) * kDegToRad;
    const double h = latLonAlt(2);
    const double sinPhi = std::sin(phi);
    // The radius of curvature across the meridian, measured along the normal to the axis. At the
    // equator it equals a, so latitude 0, longitude 0 and height h give (a + h, 0, 0).
    const double n = ellipsoid.a / std::sqrt(1 - ellipsoid.e2 * sinPhi * sinPhi);
    return Eigen::Vector3d((n + h) * std::cos(phi) * std::cos(lambda),
                           (n + h) * std::cos(phi) * std::sin(lambda),
                           (n * (1 - ellipsoid.e2) + h) * sinPhi);
}

Eigen::Matrix3d ecefToEnuRotation(double latitude, double longitude) {
    const double phi = latitude * kDegToRad;
    const double lambda = longitude * kDegToRad;
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double sl = std::sin(lambda), cl = std::cos(lambda);
    Eigen::Matrix3d r;
    // The rows are the east, north and up directions in Earth-centred axes. At latitude 0 and
    // longitude 0 they are the y, z and x axes.
    r << -sl, cl, 0,             //
        -sp * cl, -sp * sl, cp,  //
        cp * cl, cp * sl, sp;
    return r;
}

Eigen::Vector3d ecefToEnu(const Eigen::Vector3d& ecef, const Eigen::Vector3d& origin,
                          const Eigen::Matrix3d& rotation) {
    return rotation * (ecef - origin);
}

Eigen::Vector3d EnuFrame::wgsToEnu(const Eigen::Vector3d& latLonAlt) const {
    return ecefToEnu(wgsToEcef(latLonAlt), origin, rotation);
}

Eigen::Vector3d EnuFrame::enuToWgs(const Eigen::Vector3d& enu) const {
    const double a = kWgs84.a, e2 = kWgs84.e2;
    const Eigen::Vector3d ecef = inverseRotation * enu + origin;
    const double x = ecef(0), y = ecef(1), z = ecef(2);
    const double p = std::sqrt(x * x + y * y);
    const double longitude = std::atan2(y, x) * kRadToDeg;
    // This first guess is exact for a point of height 0; the loop corrects it for other heights.
    double phi = std::atan2(z, p * (1 - e2));
    // Far from ordinary heights, so that the height test does not pass in the first round.
    double previousH = -1000000.0;
    double h = 0;
    double nextPhi = phi;
    for (int iteration = 1; iteration <= 1000; ++iteration) {
        const double sinPhi = std::sin(phi);
        const double n = a / std::sqrt(1 - e2 * sinPhi * sinPhi);
        h = p / std::cos(phi) - n;
        nextPhi = std::atan2(z, (1 - e2 * n / (n + h)) * p);
        // Both latitude and height must settle; 1e-10 rad is about 0.6 mm on the ground. If the
        // rounds run out, the last values are returned without notice.
        if (std::abs(nextPhi - phi) < 1e-10 && std::abs(h - previousH) < 1e-6)
            break;
        previousH = h;
        phi = nextPhi;
    }
    return Eigen::Vector3d(nextPhi * kRadToDeg, longitude, h);
}

EnuFrame makeEnuFrame(double latitude, double longitude, double altitude) {
    EnuFrame frame;
    frame.origin = wgsToEcef(Eigen::Vector3d(latitude, longitude, altitude));
    frame.rotation = ecefToEnuRotation(latitude, longitude);
    // A rotation's transpose is its inverse, so no matrix inversion is needed.
    frame.inverseRotation = frame.rotation.transpose();
    return frame;
}

EnuFrame makeEnuFrameAtSeaLevel(double latitude, double longitude) {
    return makeEnuFrame(latitude, longitude, 0.0);
}

// Computes the origin and rotation anew on each call; for many points about one origin, an
// EnuFrame does that once.
Eigen::Vector3d wgsToEnuRelative(const Eigen::Vector3d& latLonAlt,
                                 const Eigen::Vector3d& originLatLonAlt) {
    return ecefToEnu(wgsToEcef(latLonAlt), wgsToEcef(originLatLonAlt),
                     ecefToEnuRotation(originLatLonAlt(0), originLatLonAlt(1)));
}

// The Frobenius norm of the upper left 2×2 block; the vertical terms are ignored. Diagonal entries
// 3 and 4 with zeros beside them give 5.
double horizontalCovarianceNorm(const Eigen::Matrix3d& c) {
    return std::sqrt(c(0, 0) * c(0, 0) + c(1, 0) * c(1, 0) + c(0, 1) * c(0, 1) + c(1, 1) * c(1, 1));
}

}  // namespace util
