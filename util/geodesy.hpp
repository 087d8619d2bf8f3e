#ifndef TAVIREL_UTIL_GEODESY_HPP
#define TAVIREL_UTIL_GEODESY_HPP

// WGS-84 geodetic coordinates, Earth-centred Earth-fixed (ECEF) coordinates and
// local east-north-up (ENU) frames. Geodetic triples are (latitude, longitude,
// altitude) in degrees and metres above the ellipsoid; ECEF and ENU points are
// in metres. Pure functions; any thread.

#include <Eigen/Core>

namespace util {

struct Ellipsoid {
    double a;   // semi-major axis, m
    double b;   // semi-minor axis, m (carried, not used by the formulas)
    double e2;  // first eccentricity squared
};

constexpr Ellipsoid kWgs84 = {6378137.0, 6356752.31424518, 0.006694379990141061};

// ECEF point of a geodetic point.
Eigen::Vector3d wgsToEcef(const Eigen::Vector3d& latLonAlt, const Ellipsoid& ellipsoid = kWgs84);

// ECEF-to-ENU rotation at (latitude, longitude) in degrees: rows east, north, up.
Eigen::Matrix3d ecefToEnuRotation(double latitude, double longitude);

// ENU = rotation · (ecef − origin).
Eigen::Vector3d ecefToEnu(const Eigen::Vector3d& ecef, const Eigen::Vector3d& origin,
                          const Eigen::Matrix3d& rotation);

// A local ENU frame anchored at a geodetic origin.
struct EnuFrame {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();               // ECEF of the origin
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();         // ECEF to ENU
    Eigen::Matrix3d inverseRotation = Eigen::Matrix3d::Identity();  // ENU to ECEF

    Eigen::Vector3d wgsToEnu(const Eigen::Vector3d& latLonAlt) const;
    // Iterative inverse; after 1000 iterations it returns its last estimate.
    Eigen::Vector3d enuToWgs(const Eigen::Vector3d& enu) const;
};

EnuFrame makeEnuFrame(double latitude, double longitude, double altitude);
EnuFrame makeEnuFrameAtSeaLevel(double latitude, double longitude);

// ENU coordinates of `latLonAlt` in the frame at `originLatLonAlt`.
Eigen::Vector3d wgsToEnuRelative(const Eigen::Vector3d& latLonAlt,
                                 const Eigen::Vector3d& originLatLonAlt);

// Frobenius norm of the upper-left 2×2 block: the size of a covariance's
// horizontal part.
double horizontalCovarianceNorm(const Eigen::Matrix3d& covariance);

}  // namespace util

#endif
