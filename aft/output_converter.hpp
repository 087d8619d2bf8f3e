#ifndef TAVIREL_AFT_OUTPUT_CONVERTER_HPP
#define TAVIREL_AFT_OUTPUT_CONVERTER_HPP

// Turns the state of the optimisation path's VIO map into the odometry
// output of a frame: the newest key frame's pose, velocity and biases, the
// IMU readings corrected by them, a pose trail of the other key frames and
// the map points the newest key frame sees. Key frames store device-to-world
// quaternions (x, y, z, w); the output takes their conjugate, w first.
//
// Trails and point lists come from pools, so that after warm-up a frame
// allocates nothing as long as the host lets go of its outputs.
//
// Also the whole-map moves used by the optimisation path: transformMap moves
// a map rigidly, alignMapGravity takes out the tilt it has gathered.
//
// Owned by the VIO driver and used on its thread.

#include <memory>

#include <Eigen/Core>

#include "aft/key_frame_creator.hpp"
#include "odometry/output.hpp"
#include "slam/map.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class OutputConverter {
public:
    virtual ~OutputConverter();
    virtual void clearOutput(odometry::Output& output) = 0;
    // The output of key frame `keyFrame`: time and pose always; with
    // `failed` the lost-tracking label and nothing else; before the map is
    // `initialized` (first optimised) the initialising label; otherwise the
    // tracking label with velocity, biases, corrected IMU readings from
    // `sample`, the trail (every other key frame, newest first) and the map
    // points.
    virtual void convert(const slam::Map& map, const slam::KeyFrame& keyFrame,
                         const VioSample& sample, bool initialized, bool failed,
                         odometry::Output& output) = 0;
    // The key frame's map pose with the output's orientation convention.
    virtual void keyFramePose(const slam::KeyFrame& keyFrame, Eigen::Vector3d& position,
                              Eigen::Vector4d& orientation) const = 0;
};

// `keyFrameCreator` (which knows the map points' tracks) must outlive the
// converter.
std::unique_ptr<OutputConverter> createOutputConverter(const odometry::Parameters& parameters,
                                                       const KeyFrameCreator& keyFrameCreator);

// Every key frame's map pose becomes `transform` ∘ pose (its odometry pose is
// kept), velocities turn with it and map points move with it.
void transformMap(slam::Map& map, const util::SE3& transform);

// Rotates the map by the tilt between its poses and gravity: measured on the
// newest key frame (`fromNewestKeyFrame`: between its odometry and map
// orientations) or summed over all key frames. Only the tilt is applied,
// never a rotation about the vertical; false, with the map unchanged, when
// there is nothing to measure or the tilt is below `minimumAngleDegrees`.
bool alignMapGravity(slam::Map& map, bool fromNewestKeyFrame, double minimumAngleDegrees);

}  // namespace aft

#endif
