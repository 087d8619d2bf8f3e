/*
 * Lets a test watch and script how calling code builds, finalises, solves and queries a problem.
 * Each call is matched against the test's expectations and answered by its action or by gmock's
 * default value; nothing is computed here, and no call order is enforced unless the test asks for
 * one. The destructor reports through an extra mock method, so the end of the adapter's life can
 * be expected too.
 */
#ifndef TAVIREL_TESTS_SUPPORT_MOCK_PROBLEM_ADAPTER_HPP
#define TAVIREL_TESTS_SUPPORT_MOCK_PROBLEM_ADAPTER_HPP

// A call-recording problem adapter (gmock) of every slot of the interface,
// for tests of the callers that build, solve and query problems: the
// interface's own test and the map optimiser's problem building. A NiceMock
// of it answers 0 (a null handle) unless a test says otherwise.

#include <cstdint>

#include <gmock/gmock.h>

#include "aft/problem_adapter.hpp"

namespace test_support {

class MockProblemAdapter : public aft::ProblemAdapterWithGetType {
public:
    using Handle = ResidualBlockHandle;
    using Block = ResidualBlock;

    MOCK_METHOD(void, addVelocityBiasVariable, (const Variable&, bool), (override));
    MOCK_METHOD(void, addPointVariable, (const Variable&), (override));
    MOCK_METHOD(void, addPoseVariable, (const PoseVariables&), (override));
    MOCK_METHOD(void, addCameraVariables, (const CameraVariables&), (override));
    // With default answers the add methods return equal null handles, so a test that tells
    // residual blocks apart, for instance in evaluateResidualBlockCost, has to return distinct
    // ones.
    MOCK_METHOD(Handle, addMarginalizationPrior,
                (const slam::MarginalizationPrior&, const VariableList&), (override));
    MOCK_METHOD(Handle, addIntrinsicsPrior, (const IntrinsicsPrior&), (override));
    MOCK_METHOD(Handle, addVelocityBiasPrior, (const aft::VelocityBiasPriorBlock&), (override));
    MOCK_METHOD(Handle, addVioFactor, (const Block::VioFactor&), (override));
    MOCK_METHOD(Handle, addRecoveredImuFactor, (const slam::optimization::RecoveredImuBlock&),
                (override));
    MOCK_METHOD(Handle, addImuFactor, (const Block::ImuFactor&), (override));
    MOCK_METHOD(Handle, addGaugeFixConstraint, (const Block::GaugeFixConstraint&), (override));
    MOCK_METHOD(Handle, addGravityPrior, (const Block::GravityPrior&), (override));
    MOCK_METHOD(Handle, addAbsolutePositionPrior, (const Block::AbsolutePositionPrior&),
                (override));
    MOCK_METHOD(Handle, addPosePrior, (const Block::PosePrior&), (override));
    MOCK_METHOD(Handle, addVector4Prior, (const aft::Vector4PriorBlock&), (override));
    MOCK_METHOD(Handle, addVector3Prior, (const aft::Vector3PriorBlock&), (override));
    MOCK_METHOD(Handle, addRobustPoseGraphConstraint, (const Block::RobustPoseGraphConstraint&),
                (override));
    MOCK_METHOD(Handle, addPoseGraphConstraint, (const Block::PoseGraphConstraint&), (override));
    MOCK_METHOD(Handle, addReprojectionErrorWithDepthAndVariableIntrinsics,
                (const Block::ReprojectionErrorWithDepthAndVariableIntrinsics&), (override));
    MOCK_METHOD(Handle, addReprojectionErrorWithVariableCamera,
                (const Block::ReprojectionErrorWithVariableCamera&), (override));
    MOCK_METHOD(Handle, addReprojectionErrorWithDepth, (const Block::ReprojectionErrorWithDepth&),
                (override));
    MOCK_METHOD(Handle, addReprojectionError, (const Block::ReprojectionError&), (override));
    MOCK_METHOD(void, finalizeProblem, (), (override));
    MOCK_METHOD(double, evaluateResidualBlockCost, (Handle), (override));
    MOCK_METHOD(std::int32_t, solve, (std::int32_t, double), (override));
    MOCK_METHOD(void, evaluateResiduals, (), (override));
    MOCK_METHOD(void, auxiliaryHook, (void*, void*, void*), (override));
    // The prior travels out through the reference at argument index 2: a test that wants one sets
    // it with an action such as SetArgReferee<2> and returns true. The default returns false and
    // leaves the prior as it was.
    MOCK_METHOD(bool, marginalize, (VariableList, float, slam::MarginalizationPrior&), (override));
    MOCK_METHOD(double, linearize,
                (Eigen::MatrixXd*, Eigen::VectorXd*, Eigen::MatrixXd*, Eigen::VectorXd*),
                (override));
    MOCK_METHOD(void, clear, (), (override));
    MOCK_METHOD(std::int32_t, getType, (), (const, override));
    // Not an interface method, hence no override. The virtual destructor calls it, so deleting the
    // adapter through a base pointer meets EXPECT_CALL(mock, destroyed()), and a test can check
    // when an owner releases it.
    MOCK_METHOD(void, destroyed, ());
    ~MockProblemAdapter() override { destroyed(); }
};

}  // namespace test_support

#endif
