/*
 * Checks conversions between latitude, longitude and altitude, earth-centred coordinates and a
 * local east-north-up frame. Fixed points with known answers come first, since a round trip alone
 * would miss an error that both directions share. The later tests send points through wgsToEnu and
 * enuToWgs and compare what comes back, over origins on both hemispheres and offsets of up to
 * about 140 km. Angles are in degrees and lengths in metres throughout.
 */
#include "util/geodesy.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

namespace {

constexpr double kPi = 3.141592653589793;

TEST(Geodesy, EcefOfKnownPoints) {
    struct Case {
        Eigen::Vector3d latLonAlt;
        Eigen::Vector3d ecef;
    };
    // Altitude is added along the ellipsoid's normal, which at a pole is the earth's axis: 100 m
    // below the south pole gives −(6356752.314 − 100) = −6356652.314.
    const Case cases[] = {
        {{0, 0, 0}, {6378137, 0, 0}},
        {{0, 90, 0}, {0, 6378137, 0}},
        {{90, 0, 0}, {0, 0, 6356752.31424518}},
        {{0, 0, 1000}, {6379137, 0, 0}},
        {{-90, 0, -100}, {0, 0, -6356652.31424518}},
    };
    for (const Case& c : cases) {
        // Rounding of cos(90°) leaves about 4e-10 m.
        EXPECT_LT((util::wgsToEcef(c.latLonAlt) - c.ecef).norm(), 1e-6) << c.latLonAlt.transpose();
    }
}

TEST(Geodesy, EnuAxesAndDistances) {
    const util::EnuFrame frame = util::makeEnuFrameAtSeaLevel(0, 0);
    EXPECT_LT(frame.wgsToEnu(Eigen::Vector3d(0, 0, 0)).norm(), 1e-9);
    // 1e-5° of latitude at the equator: M·dφ with M = a(1 − e²)/(1 − e² sin²φ)^1.5.
    const Eigen::Vector3d north = frame.wgsToEnu(Eigen::Vector3d(1e-5, 0, 0));
    // About 1.1057 m, against 1.1132 m for the same angle eastwards below. A spherical earth would
    // make the two equal, so the 1e-6 tolerance tells the models apart.
    EXPECT_NEAR(north(1), 6335439.327 * 1e-5 * kPi / 180, 1e-6);
    EXPECT_NEAR(north(0), 0, 1e-9);
    const Eigen::Vector3d east = frame.wgsToEnu(Eigen::Vector3d(0, 1e-5, 0));
    EXPECT_NEAR(east(0), 6378137 * 1e-5 * kPi / 180, 1e-6);
    const Eigen::Vector3d up = frame.wgsToEnu(Eigen::Vector3d(0, 0, 25));
    EXPECT_LT((up - Eigen::Vector3d(0, 0, 25)).norm(), 1e-9);

    // The rotation is orthonormal and its inverse is its transpose.
    const util::EnuFrame somewhere = util::makeEnuFrame(60.17, 24.94, 30);
    EXPECT_TRUE((somewhere.rotation * somewhere.inverseRotation).isIdentity(1e-15));
    // A determinant of +1 rules out a mirrored frame, which an orthonormal matrix with two axes
    // swapped would still be.
    EXPECT_NEAR(somewhere.rotation.determinant(), 1.0, 1e-15);
}

TEST(Geodesy, RelativeConversionMatchesTheFrame) {
    const Eigen::Vector3d origin(47.3, 8.5, 420);
    const Eigen::Vector3d point(47.31, 8.52, 500);
    const util::EnuFrame frame = util::makeEnuFrame(origin(0), origin(1), origin(2));
    // The point comes first and the origin second; exchanging them would give the offset seen from
    // the other end.
    EXPECT_LT((util::wgsToEnuRelative(point, origin) - frame.wgsToEnu(point)).norm(), 1e-9);
}

TEST(Geodesy, RoundTripFromBelowGroundToFarAway) {
    // Offsets in the ENU frame of the origin, from 1 km below to 100 km away
    // and 100 km up.
    const std::vector<Eigen::Vector3d> offsets = {
        {0, 0, 0},           {0, 0, -1000},          {1, 2, 3},      {100000, 0, 0},
        {0, -100000, 0},     {70000, 70000, -1000},  {0, 0, 100000}, {-100000, 50000, 100000},
        {-3000, 1000, -500}, {100000, 100000, 1000},
    };
    // The origin at 85° north and 179.9° east matters most: a degree of longitude is under 10 km
    // there, so the 100 km offset to the east crosses the 180° meridian.
    const std::vector<Eigen::Vector3d> origins = {
        {0, 0, 0},           {60.17, 24.94, 30},   {-33.9, 151.2, 50}, {35.0, -120.0, -100},
        {85.0, 179.9, 2000}, {-75.0, -45.0, 3000},
    };
    for (const Eigen::Vector3d& origin : origins) {
        const util::EnuFrame frame = util::makeEnuFrame(origin(0), origin(1), origin(2));
        for (const Eigen::Vector3d& offset : offsets) {
            const Eigen::Vector3d wgs = frame.enuToWgs(offset);
            // Tolerances of the task: 1e-9 degrees in angle, 1e-5 m in altitude.
            const Eigen::Vector3d enu = frame.wgsToEnu(wgs);
            // The offset itself is the expected value, so this needs no geodetic reference for the
            // point.
            EXPECT_LT((enu - offset).norm(), 1e-5)
                << origin.transpose() << " / " << offset.transpose();
            const Eigen::Vector3d again = frame.enuToWgs(frame.wgsToEnu(wgs));
            double dLon = std::abs(again(1) - wgs(1));
            // Longitudes either side of the 180° meridian are close though their numbers are not:
            // 179.9999 and −179.9999 differ by 359.9998, which folds to 0.0002.
            dLon = std::min(dLon, 360 - dLon);
            EXPECT_LT(std::abs(again(0) - wgs(0)), 1e-9);
            EXPECT_LT(dLon, 1e-9);
            EXPECT_LT(std::abs(again(2) - wgs(2)), 1e-5);
        }
        const Eigen::Vector3d self = frame.enuToWgs(Eigen::Vector3d::Zero());
        EXPECT_LT(std::abs(self(0) - origin(0)), 1e-9);
        EXPECT_LT(std::abs(self(2) - origin(2)), 1e-5);
    }
}

TEST(Geodesy, GeodeticPointsSurviveTheRoundTrip) {
    const util::EnuFrame frame = util::makeEnuFrameAtSeaLevel(48.85, 2.35);
    // These altitudes are absolute, while the frame's origin lies at altitude zero, so the lowest
    // points are below its horizontal plane.
    for (double altitude : {-1000.0, 0.0, 1234.5, 100000.0}) {
        for (const Eigen::Vector2d& latLon :
             {Eigen::Vector2d(48.85, 2.35), Eigen::Vector2d(49.7, 2.35),
              Eigen::Vector2d(48.0, 3.7)}) {
            const Eigen::Vector3d point(latLon(0), latLon(1), altitude);
            const Eigen::Vector3d back = frame.enuToWgs(frame.wgsToEnu(point));
            EXPECT_LT(std::abs(back(0) - point(0)), 1e-9) << point.transpose();
            EXPECT_LT(std::abs(back(1) - point(1)), 1e-9) << point.transpose();
            EXPECT_LT(std::abs(back(2) - point(2)), 1e-5) << point.transpose();
        }
    }
}

TEST(Geodesy, HorizontalCovarianceNorm) {
    Eigen::Matrix3d c;
    // The entries of 100 belong to the vertical row and column and must not count. The rest give
    // sqrt(27), about 5.196; letting in even one 100 would push the result above 100.
    c << 3, 1, 100, 1, 4, 100, 100, 100, 100;
    EXPECT_DOUBLE_EQ(util::horizontalCovarianceNorm(c), std::sqrt(9.0 + 1 + 1 + 16));
}

}  // namespace
