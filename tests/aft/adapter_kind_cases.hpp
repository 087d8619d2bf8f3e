/*
 * Supplies named cases that each add one randomly filled residual block to a ProblemAdapter. A
 * caller draws a State, registers its variables with registerAll and then runs a case's `add`,
 * which points the block at the same arrays and returns the adapter's handle. The arrays inside
 * State are thus shared by address between registration and blocks, so the State has to stay where
 * it is while the adapter uses them. Random values are taken from one RandomInputs in code order,
 * so inserting or reordering a draw changes the contents of everything drawn after it.
 */
#ifndef TAVIREL_TESTS_AFT_ADAPTER_KIND_CASES_HPP
#define TAVIREL_TESTS_AFT_ADAPTER_KIND_CASES_HPP

// One builder per residual-block kind of the system's own adapter: a record
// with seeded random contents over a random two-key-frame state (positions,
// orientations, velocity-and-bias states, a map point in front of the
// camera, a camera pose), added to an adapter that has every variable of the
// state registered. The residuals are not zero, so that gradients show.

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "aft/adapter/create_problem_adapter.hpp"
#include "tests/slam_optimization/residual_kind_cases.hpp"
#include "tests/support/residual_block_check.hpp"

namespace adapter_cases {

using Adapter = slam::ProblemAdapter;
using Handle = Adapter::ResidualBlockHandle;
using residual_cases::toFloat;
using test_support::RandomInputs;

// Copying a State after registerAll gives arrays at new addresses that the adapter does not know,
// so cases must be given the very object that was registered.
struct State {
    double position[2][3];
    // Stored as x, y, z, w, the order that quaternion() reads back.
    double orientation[2][4];
    double velocityBias[2][9];
    double point[3];
    double cameraPosition[3];
    double cameraOrientation[4];
    // To have an effect it must be set before registerAll. It holds position and orientation of
    // key frame 0 together; key frame 1 stays free.
    bool constantFirstPose = false;
    slam::KeyFrameMotion motion;

    explicit State(RandomInputs& r) {
        for (int k = 0; k < 2; ++k) {
            store(position[k], r.vector3(2));
            store(orientation[k], r.orientation());
            store(velocityBias[k], r.vector(9, 0.3));
        }
        store(cameraPosition, r.vector3(0.1));
        store(cameraOrientation, r.orientation());
        // A point 4–6 m in front of camera 0 of key frame 0.
        const Eigen::Vector3d inCamera(r.uniform(-1, 1), r.uniform(-1, 1), r.uniform(4, 6));
        const Eigen::Vector3d pc(cameraPosition[0], cameraPosition[1], cameraPosition[2]);
        // Undoes the projection chain: the camera pose maps body to camera coordinates and the
        // key-frame pose maps body to world. With no rotations, a camera position of (0.1, 0, 0),
        // inCamera (0, 0, 5) and key frame 0 at (1, 2, 0), body is (-0.1, 0, 5) and world (0.9, 2,
        // 5). The conjugate is the inverse only for unit quaternions.
        const Eigen::Vector3d body = quaternion(cameraOrientation).conjugate() * (inCamera - pc);
        const Eigen::Vector3d world =
            quaternion(orientation[0]) * body +
            Eigen::Vector3d(position[0][0], position[0][1], position[0][2]);
        store(point, world);
        motion.angularVelocity = r.vector3(0.5);
        motion.velocity = r.vector3(0.5);
    }

    static Eigen::Quaterniond quaternion(const double* q) {
        // Eigen's constructor takes w first although the arrays keep it last, hence index 3 in
        // front.
        return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    }
    template <class V>
    static void store(double* out, const V& v) {
        // `out` must have room for v.size() values, as the length comes from the vector and not
        // from the array.
        for (int i = 0; i < v.size(); ++i)
            out[i] = v[i];
    }

    // Registers every variable: both poses, the velocity-and-bias states in
    // the coupled group, the point and the camera (no intrinsics).
    void registerAll(Adapter& adapter) {
        for (int k = 0; k < 2; ++k) {
            const bool constant = k == 0 && constantFirstPose;
            adapter.addPoseVariable({position[k], orientation[k], constant, constant});
        }
        for (int k = 0; k < 2; ++k)
            adapter.addVelocityBiasVariable({velocityBias[k], false}, false);
        adapter.addPointVariable({point, false});
        Adapter::CameraVariables camera;
        camera.position = cameraPosition;
        camera.orientation = cameraOrientation;
        adapter.addCameraVariables(camera);
    }
};

template <int n>
Eigen::Matrix<float, n, n> randomSqrtInformation(RandomInputs& r) {
    // `n` must equal the residual size of the block it is meant for, for example 2 for an image
    // point, 3 with depth and 6 for a pose.
    return toFloat(Eigen::Matrix<double, n, n>(r.sqrtInformation(n)));
}

// The six blocks of a two-state kind: key frame 0, then key frame 1.
template <class Block>
void setTwoStates(Block& b, State& s) {
    // Only addresses are stored, so later changes to the state's values reach the block. Any block
    // type with these six members can be used.
    b.positionA = s.position[0];
    b.orientationA = s.orientation[0];
    b.velocityBiasA = s.velocityBias[0];
    b.positionB = s.position[1];
    b.orientationB = s.orientation[1];
    b.velocityBiasB = s.velocityBias[1];
}

struct KindCase {
    std::string name;
    // The adapter passed in must already have this State registered. The block itself is a local
    // of the lambda; what outlives the call is the handle and the State's arrays.
    std::function<Handle(Adapter&, State&, RandomInputs&)> add;
};

inline slam::ResidualWeights caseWeights(float huberScale) {
    slam::ResidualWeights w = residual_cases::testWeights();
    w.huberScale = huberScale;
    // The four prior weights differ from one another, so a prior that picked up the wrong one
    // would show in its residual.
    w.velocityPriorWeight = 3;
    w.gyroscopeBiasPriorWeight = 20;
    w.accelerometerBiasPriorWeight = 10;
    w.velocityOnlyPriorWeight = 5;
    return w;
}

inline std::vector<KindCase> kindCases() {
    using namespace slam::optimization;
    std::vector<KindCase> cases;
    cases.push_back({"ReprojectionError", [](Adapter& a, State& s, RandomInputs& r) {
                         ReprojectionError b;
                         // Drawn independently of the map point, whose x/z and y/z lie within
                         // ±0.25 (1 over the nearest depth of 4), so the two do not coincide
                         // except by chance.
                         b.observation = Eigen::Vector2f(toFloat(r.uniform(-0.3, 0.3)),
                                                         toFloat(r.uniform(-0.3, 0.3)));
                         b.sqrtInformation = randomSqrtInformation<2>(r);
                         // Kept away from zero so that the motion below has a time to act over.
                         b.timeOffset = 0.01f;
                         b.motion = &s.motion;
                         b.keyFramePosition = s.position[0];
                         b.keyFrameOrientation = s.orientation[0];
                         b.mapPoint = s.point;
                         b.cameraPosition = s.cameraPosition;
                         b.cameraOrientation = s.cameraOrientation;
                         return a.addReprojectionError(b);
                     }});
    cases.push_back({"ReprojectionErrorWithDepth", [](Adapter& a, State& s, RandomInputs& r) {
                         ReprojectionErrorWithDepth b;
                         // A tilt of at most 0.2 rad, about 11 degrees, about the x axis.
                         b.rayRotation = toFloat(Eigen::Matrix3d(
                             Eigen::AngleAxisd(r.uniform(-0.2, 0.2), Eigen::Vector3d::UnitX())));
                         // Corresponds to depths from about 3.3 to 10, a range that includes the
                         // map point's 4 to 6 (inverse 0.25 to 0.17).
                         b.inverseDepth = toFloat(r.uniform(0.1, 0.3));
                         b.sqrtInformation = randomSqrtInformation<3>(r);
                         // Passed by value, unlike in the case above, so the registered camera
                         // variables take no part in this block.
                         b.cameraPose =
                             util::SE3(Eigen::Vector3d(s.cameraPosition[0], s.cameraPosition[1],
                                                       s.cameraPosition[2]),
                                       State::quaternion(s.cameraOrientation));
                         b.keyFramePosition = s.position[0];
                         b.keyFrameOrientation = s.orientation[0];
                         b.mapPoint = s.point;
                         return a.addReprojectionErrorWithDepth(b);
                     }});
    cases.push_back({"PoseGraphConstraint", [](Adapter& a, State& s, RandomInputs& r) {
                         PoseGraphConstraint b;
                         b.relativePosition = r.vector3(1);
                         b.relativeOrientation = r.orientation();
                         b.sqrtInformation = randomSqrtInformation<6>(r);
                         // Runs from key frame 1 to key frame 0, the reverse of setTwoStates; with
                         // constantFirstPose set it is the B end that is held.
                         b.positionA = s.position[1];
                         b.orientationA = s.orientation[1];
                         b.positionB = s.position[0];
                         b.orientationB = s.orientation[0];
                         return a.addPoseGraphConstraint(b);
                     }});
    cases.push_back({"Vector3Prior", [](Adapter& a, State& s, RandomInputs& r) {
                         aft::Vector3PriorBlock b;
                         b.mean = r.vector3(1);
                         b.sqrtInformation = randomSqrtInformation<3>(r);
                         b.variable = s.point;
                         return a.addVector3Prior(b);
                     }});
    cases.push_back({"Vector4Prior", [](Adapter& a, State& s, RandomInputs& r) {
                         aft::Vector4PriorBlock b;
                         b.mean = r.orientation();
                         b.sqrtInformation = randomSqrtInformation<4>(r);
                         // Treats the quaternion as four plain numbers, hence the 4×4 matrix. Key
                         // frame 1 is used here and in the single-pose priors below, so
                         // constantFirstPose does not freeze their variables.
                         b.variable = s.orientation[1];
                         return a.addVector4Prior(b);
                     }});
    cases.push_back({"PosePrior", [](Adapter& a, State& s, RandomInputs& r) {
                         PosePrior b;
                         b.meanPosition = r.vector3(1);
                         b.meanOrientation = r.orientation();
                         // Six rows although the pose has seven stored numbers, because a rotation
                         // has only three degrees of freedom.
                         b.sqrtInformation = randomSqrtInformation<6>(r);
                         b.position = s.position[1];
                         b.orientation = s.orientation[1];
                         return a.addPosePrior(b);
                     }});
    cases.push_back({"AbsolutePositionPrior", [](Adapter& a, State& s, RandomInputs& r) {
                         AbsolutePositionPrior b;
                         b.measuredPosition = r.vector3(2);
                         // A lever arm other than zero makes the measured position depend on the
                         // orientation too, so both variables matter.
                         b.leverArm = toFloat(Eigen::Vector3d(r.vector3(0.5)));
                         b.sqrtInformation = randomSqrtInformation<3>(r);
                         b.position = s.position[1];
                         b.orientation = s.orientation[1];
                         return a.addAbsolutePositionPrior(b);
                     }});
    cases.push_back({"ImuFactor", [](Adapter& a, State& s, RandomInputs& r) {
                         ImuFactor b;
                         b.deltaTime = 0.2f;
                         b.angularVelocity = toFloat(Eigen::Vector3d(r.vector3(0.5)));
                         b.acceleration = toFloat(Eigen::Vector3d(r.vector3(2)));
                         setTwoStates(b, s);
                         return a.addImuFactor(b);
                     }});
    cases.push_back({"RecoveredImuFactor", [](Adapter& a, State& s, RandomInputs& r) {
                         RecoveredImuBlock b;
                         b.factor.deltaOrientation = r.orientation();
                         // The 345 numbers fill the matrix column by column, so row 2 of column 1
                         // is number 17. The mapped vector is a temporary that lives until the end
                         // of this statement, by which time the assignment has copied it.
                         b.factor.residualMatrix = Eigen::Map<const Eigen::MatrixXd>(
                             r.vector(15 * 23, 0.5).data(), 15, 23);
                         b.factor.residualOffset = r.vector(15, 0.2);
                         b.factor.deltaTime = 0.2f;
                         setTwoStates(b, s);
                         return a.addRecoveredImuFactor(b);
                     }});
    cases.push_back({"VioFactor", [](Adapter& a, State& s, RandomInputs& r) {
                         VioFactor b;
                         b.referenceRelativeOrientation = r.orientation();
                         // The matrix and the offset must both have 26 rows.
                         b.sqrtInformation = r.sqrtInformation(26) * 0.5;
                         b.residualOffset = r.vector(26, 0.2);
                         setTwoStates(b, s);
                         return a.addVioFactor(b);
                     }});
    for (int variant = 0; variant < 2; ++variant) {
        cases.push_back({"VelocityBiasPrior" + std::to_string(variant),
                         [variant](Adapter& a, State& s, RandomInputs&) {
                             aft::VelocityBiasPriorBlock b;
                             b.variant = variant;
                             b.variable = s.velocityBias[1];
                             return a.addVelocityBiasPrior(b);
                         }});
    }
    cases.push_back({"GravityPrior", [](Adapter& a, State& s, RandomInputs& r) {
                         GravityPrior b;
                         // Scaled to unit length, which leaves two degrees of freedom and so a 2×2
                         // matrix below.
                         b.direction = toFloat(Eigen::Vector3d(r.vector3(1).normalized()));
                         b.sqrtInformation = randomSqrtInformation<2>(r);
                         b.orientation = s.orientation[1];
                         return a.addGravityPrior(b);
                     }});
    cases.push_back({"GaugeFixConstraint", [](Adapter& a, State& s, RandomInputs& r) {
                         GaugeFixConstraint b;
                         // Drawn independently of the state's own orientation, so that the two
                         // differ.
                         b.referenceOrientation = toFloat(Eigen::Vector4d(r.orientation()));
                         b.orientation = s.orientation[1];
                         return a.addGaugeFixConstraint(b);
                     }});
    return cases;
}

}  // namespace adapter_cases

#endif
