#ifndef TAVIREL_API_INPUT_CHECKS_HPP
#define TAVIREL_API_INPUT_CHECKS_HPP

// The value checks of the engine's inputs. Each check raises an engine error
// naming the input operation (`name`) at the first number that is not finite
// or whose magnitude is above the limit (a number equal to the limit passes),
// so that nothing of a refused input is recorded or processed. Pure functions;
// any thread.

#include "tavirel/bitmap.hpp"
#include "tavirel/types.hpp"

namespace util {
struct LidarSample;
}

namespace api {

// The magnitude limit of every input number.
constexpr double kInputLimit = 1e20;

// "Got non-finite floating point input `%f` (%s)." or "Got unexpectedly large
// floating point input `%f` (%s).".
void checkFiniteInput(double value, const char* name, double limit = kInputLimit);
void checkFiniteInput(float value, const char* name, float limit = static_cast<float>(kInputLimit));
// x, y, z in order.
void checkFiniteVector(const tavirel::Vector3d& v, const char* name);
// Latitude, longitude, altitude in order.
void checkFiniteVector(const tavirel::WgsCoordinates& c, const char* name);
// x, y, z, w in order.
void checkFiniteQuaternion(const tavirel::Quaternion& q, const char* name);
// Time, position x, y, z, orientation x, y, z, w in order.
void checkFinitePose(const tavirel::Pose& pose, const char* name);
// The nine numbers row by row.
void checkFiniteMatrix3(const tavirel::Matrix3x3& m, const char* name);
// A covariance must be symmetric and positive definite (its Cholesky
// factorisation succeeds); otherwise "Got invalid covariance matrix [[%.1f,
// %.1f, %.1f], [...], [...]] (zero or negative determinant) (%s).". The
// numbers are expected to have passed checkFiniteMatrix3.
void checkCovariance(const tavirel::Matrix3x3& m, const char* name);
// A depth scale (metres per depth unit) must pass checkFiniteInput and be
// above 0, else "Got a depth scale of %f, which must be positive (%s).": a
// scale of the wrong sign puts every point behind the camera.
void checkDepthScale(double scale, const char* name);
// Pixels that go to the image tracker: 8-bit grey or colour. "Tracker does
// not support 16 bit images." for GRAY16 and "Tracker does not support
// floating point images." for GRAY_FLOAT32 (both are fine as depth images).
void checkTrackerColorFormat(tavirel::ColorFormat format);
// The sample's time and end time, then x, y, z and time of every valid point.
void checkFiniteLidarSample(const util::LidarSample& sample, const char* name);

}  // namespace api

#endif
