#ifndef TAVIREL_SLAM_REGISTRATION_CLOUD_HPP
#define TAVIREL_SLAM_REGISTRATION_CLOUD_HPP

// The point sets the registration layer works on: single-precision positions,
// one column per point, with optional per-point normals and observation
// directions (the vector from the point towards the sensor that saw it). A
// descriptor is either absent or has one column per point; filters that drop
// points drop the descriptor columns with them.
//
// Plain value: copied freely, used by one thread at a time.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace registration {

struct Cloud {
    Eigen::Matrix3Xf points;
    Eigen::Matrix3Xf normals;
    Eigen::Matrix3Xf observationDirections;
    bool hasNormals = false;
    bool hasObservationDirections = false;

    Eigen::Index size() const { return points.cols(); }
    bool empty() const { return points.cols() == 0; }

    // n points with uninitialised positions, the normals descriptor when asked.
    void resize(Eigen::Index n, bool withNormals);
    // Keeps the given columns, in the given order.
    void keep(const std::vector<Eigen::Index>& columns);
    // Appends `other`'s points. An empty cloud becomes a copy of `other`;
    // otherwise a descriptor survives only when both clouds carry it.
    void append(const Cloud& other);
};

}  // namespace registration

#endif
