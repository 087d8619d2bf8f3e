// The problem-adapter interface, implemented by a call-recording mock: a
// caller that builds, solves, queries, marginalises and linearises one
// problem in the documented order, with every record and slot.

#include "aft/problem_adapter.hpp"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/mock_problem_adapter.hpp"

namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::InSequence;
using ::testing::Return;
using Handle = slam::ProblemAdapter::ResidualBlockHandle;
using Block = slam::ProblemAdapter::ResidualBlock;
using test_support::MockProblemAdapter;

// Two key frames with velocity-and-bias states, a map point and a camera,
// as a map optimiser holds them.
struct Problem {
    // The adapter records hold raw pointers into these arrays, so a Problem has to stay in place
    // and outlive the calls made with it. The expectations also identify variables by these
    // addresses.
    double position[2][3] = {{0, 0, 0}, {1, 0, 0}};
    double orientation[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    // Nine values per key frame, the same size as the third and sixth parameter blocks of an IMU
    // factor. The empty braces set them all to zero.
    double velocityBias[2][9] = {};
    double point[3] = {0, 0, 5};
    double cameraPosition[3] = {0.1, 0, 0};
    double cameraOrientation[4] = {0, 0, 0, 1};
    double intrinsics[4] = {1, 1, 0, 0};
    double switchValue = 1;
    slam::KeyFrameMotion motion;
};

// Turns an array into a plain double*, so that Field compares pointers. The expectations thus
// check which storage was handed over, not the numbers in it; several variables hold equal values,
// and only the address tells them apart.
double* address(double* values) {
    return values;
}

// A caller of the interface: everything one problem goes through, in order.
// Returns the handles it received.
std::vector<Handle> buildAndSolve(slam::ProblemAdapter& adapter, Problem& p,
                                  slam::MarginalizationPrior& prior) {
    using slam::ProblemAdapter;
    // Filled in the order of the add calls, which is the order the test relies on when it expects
    // handle i + 1 at index i. A new add call changes the count of 18 and the cost-query loop in
    // the test too.
    std::vector<Handle> handles;
    // Drops whatever an earlier problem left in the adapter before the first variable is
    // registered.
    adapter.clear();
    for (int k = 0; k < 2; ++k) {
        // Only the first pose is constant, in position and orientation, which anchors the problem.
        // The second stays free and is the one marginalised later.
        adapter.addPoseVariable({p.position[k], p.orientation[k], k == 0, k == 0});
        // The last argument is false for the first state and true for the second, so the test can
        // tell the two registrations apart by it as well as by address.
        adapter.addVelocityBiasVariable({p.velocityBias[k], false}, k == 1);
    }
    adapter.addPointVariable({p.point, false});
    ProblemAdapter::CameraVariables camera;
    camera.position = p.cameraPosition;
    camera.orientation = p.cameraOrientation;
    camera.intrinsics = p.intrinsics;
    // Has to agree with the length of the intrinsics array, which holds four values here.
    camera.intrinsicsCount = 4;
    camera.positionConstant = camera.orientationConstant = true;
    camera.noIntrinsics = false;
    adapter.addCameraVariables(camera);

    // The list names the variables the prior acts on, position before orientation. Together they
    // have 3 + 3 tangent dimensions, which fits the 6×6 matrix the ordered test puts into the
    // prior.
    handles.push_back(adapter.addMarginalizationPrior(prior, {p.position[0], p.orientation[0]}));
    handles.push_back(adapter.addIntrinsicsPrior({1000.0f, 4, 2, p.intrinsics}));
    handles.push_back(adapter.addVelocityBiasPrior({0, p.velocityBias[0]}));
    // Passed as default-constructed, like several records below: no expectation looks into its
    // fields, only at the call and its place in the order.
    Block::VioFactor vio;
    handles.push_back(adapter.addVioFactor(vio));
    slam::optimization::RecoveredImuBlock recovered;
    handles.push_back(adapter.addRecoveredImuFactor(recovered));
    // Links both key-frame states, so six pointers are set: position, orientation and
    // velocity-and-bias of A, then of B, matching the block sizes 3, 4, 9, 3, 4, 9.
    Block::ImuFactor imu;
    imu.deltaTime = 0.1f;
    imu.positionA = p.position[0];
    imu.orientationA = p.orientation[0];
    imu.velocityBiasA = p.velocityBias[0];
    imu.positionB = p.position[1];
    imu.orientationB = p.orientation[1];
    imu.velocityBiasB = p.velocityBias[1];
    handles.push_back(adapter.addImuFactor(imu));
    Block::GaugeFixConstraint gauge;
    gauge.orientation = p.orientation[1];
    handles.push_back(adapter.addGaugeFixConstraint(gauge));
    handles.push_back(adapter.addGravityPrior(Block::GravityPrior()));
    handles.push_back(adapter.addAbsolutePositionPrior(Block::AbsolutePositionPrior()));
    handles.push_back(adapter.addPosePrior(Block::PosePrior()));
    handles.push_back(adapter.addVector4Prior(aft::Vector4PriorBlock()));
    handles.push_back(adapter.addVector3Prior(aft::Vector3PriorBlock()));
    Block::RobustPoseGraphConstraint robust;
    // The switch is a parameter block of its own with one value, so the record takes the address
    // of a single double rather than an array.
    robust.switchVariable = &p.switchValue;
    handles.push_back(adapter.addRobustPoseGraphConstraint(robust));
    handles.push_back(adapter.addPoseGraphConstraint(Block::PoseGraphConstraint()));
    handles.push_back(adapter.addReprojectionErrorWithDepthAndVariableIntrinsics(
        Block::ReprojectionErrorWithDepthAndVariableIntrinsics()));
    handles.push_back(adapter.addReprojectionErrorWithVariableCamera(
        Block::ReprojectionErrorWithVariableCamera()));
    handles.push_back(adapter.addReprojectionErrorWithDepth(Block::ReprojectionErrorWithDepth()));
    Block::ReprojectionError reprojection;
    reprojection.observation = Eigen::Vector2f(0.01f, -0.02f);
    reprojection.timeOffset = -0.003f;
    reprojection.motion = &p.motion;
    // The observation belongs to the second key frame, whose pose is free; the camera pose it also
    // refers to was registered as constant.
    reprojection.keyFramePosition = p.position[1];
    reprojection.keyFrameOrientation = p.orientation[1];
    reprojection.mapPoint = p.point;
    reprojection.cameraPosition = p.cameraPosition;
    reprojection.cameraOrientation = p.cameraOrientation;
    handles.push_back(adapter.addReprojectionError(reprojection));
    // Comes after the last variable and block and before anything that solves or evaluates.
    adapter.finalizeProblem();

    // Only result 2 counts as a failure here; 0 and 1 both go on to the cost queries. The
    // residuals are evaluated once first, and the block costs are then read from that evaluation,
    // one per handle.
    if (adapter.solve(10, -1) != 2) {
        adapter.evaluateResiduals();
        for (const Handle h : handles)
            adapter.evaluateResidualBlockCost(h);
    }
    // From here on the calls are made whatever the solve returned, so a failed solve skips the
    // cost queries but not the marginalisation, the linearisation or the final clear.
    adapter.auxiliaryHook(nullptr, nullptr, nullptr);
    // A separate output, copied to the caller's prior only on success. When marginalize returns
    // false, the prior passed in keeps its earlier content.
    slam::MarginalizationPrior out;
    if (adapter.marginalize({p.position[1], p.orientation[1]}, 1e-6f, out))
        prior = out;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    // Outputs that are not wanted are passed as null; here only the Jacobian and the residuals are
    // asked for, and the returned cost is ignored.
    adapter.linearize(&jacobian, &residuals, nullptr, nullptr);
    adapter.clear();
    return handles;
}

TEST(ProblemAdapterInterfaceTest, ACallerGoesThroughEverySlotInOrder) {
    Problem p;
    slam::MarginalizationPrior prior;
    // Starts in Jacobian form while the mock later hands back information form, so the check on
    // the form at the end can pass only if the marginalised prior replaced this one.
    prior.form = slam::MarginalizationPrior::kJacobianForm;
    prior.matrix = Eigen::MatrixXd::Identity(6, 6);
    auto owned = std::make_unique<MockProblemAdapter>();
    // Ownership moves to an interface pointer at the end of the test; this reference serves the
    // expectations and calls until then.
    MockProblemAdapter& mock = *owned;
    // Incremented before it is returned, so the first handle is 1 and the eighteenth is 18. The
    // lambda captures by reference, so the copies stored in the expectations share this one
    // counter.
    Handle next = 0;
    const auto nextHandle = [&next] { return ++next; };
    {
        // Every expectation set in this scope joins one sequence: a call that comes too early or
        // too late fails even if its arguments match. Their order must therefore mirror
        // buildAndSolve line by line.
        InSequence order;
        EXPECT_CALL(mock, clear());
        EXPECT_CALL(
            mock, addPoseVariable(AllOf(
                      Field(&slam::ProblemAdapter::PoseVariables::position, address(p.position[0])),
                      Field(&slam::ProblemAdapter::PoseVariables::positionConstant, true))));
        EXPECT_CALL(mock, addVelocityBiasVariable(Field(&slam::ProblemAdapter::Variable::values,
                                                        address(p.velocityBias[0])),
                                                  false));
        EXPECT_CALL(mock, addPoseVariable(Field(&slam::ProblemAdapter::PoseVariables::orientation,
                                                address(p.orientation[1]))));
        EXPECT_CALL(mock, addVelocityBiasVariable(_, true));
        EXPECT_CALL(mock, addPointVariable(
                              Field(&slam::ProblemAdapter::Variable::values, address(p.point))));
        EXPECT_CALL(mock, addCameraVariables(AllOf(
                              Field(&slam::ProblemAdapter::CameraVariables::intrinsicsCount, 4),
                              Field(&slam::ProblemAdapter::CameraVariables::noIntrinsics, false))));
        EXPECT_CALL(mock, addMarginalizationPrior(
                              Field(&slam::MarginalizationPrior::form, 1),
                              ElementsAre(address(p.position[0]), address(p.orientation[0]))))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock,
                    addIntrinsicsPrior(Field(&slam::ProblemAdapter::IntrinsicsPrior::unitCount, 2)))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock, addVelocityBiasPrior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addVioFactor(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addRecoveredImuFactor(_)).WillOnce(nextHandle);
        // Checks one pointer from each end of the factor, the position of A and the
        // velocity-and-bias of B, so swapped key frames would not match.
        EXPECT_CALL(mock, addImuFactor(AllOf(
                              Field(&Block::ImuFactor::positionA, address(p.position[0])),
                              Field(&Block::ImuFactor::velocityBiasB, address(p.velocityBias[1])))))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock, addGaugeFixConstraint(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addGravityPrior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addAbsolutePositionPrior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addPosePrior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addVector4Prior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addVector3Prior(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addRobustPoseGraphConstraint(Field(
                              &Block::RobustPoseGraphConstraint::switchVariable, &p.switchValue)))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock, addPoseGraphConstraint(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addReprojectionErrorWithDepthAndVariableIntrinsics(_))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock, addReprojectionErrorWithVariableCamera(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock, addReprojectionErrorWithDepth(_)).WillOnce(nextHandle);
        EXPECT_CALL(mock,
                    addReprojectionError(AllOf(Field(&Block::ReprojectionError::motion, &p.motion),
                                               Field(&Block::ReprojectionError::cameraOrientation,
                                                     address(p.cameraOrientation)))))
            .WillOnce(nextHandle);
        EXPECT_CALL(mock, finalizeProblem());
        // Returning 0 leads the caller into the branch with the cost queries, which the next
        // expectations require.
        EXPECT_CALL(mock, solve(10, -1.0)).WillOnce(Return(0));
        EXPECT_CALL(mock, evaluateResiduals());
        // Sets 18 separate expectations, one per handle. As they belong to the sequence, the
        // queries must also run in ascending order from 1 to 18.
        for (Handle h = 1; h <= 18; ++h)
            EXPECT_CALL(mock, evaluateResidualBlockCost(h)).WillOnce(Return(0.5));
        EXPECT_CALL(mock, auxiliaryHook(nullptr, nullptr, nullptr));
        EXPECT_CALL(
            mock,
            marginalize(ElementsAre(address(p.position[1]), address(p.orientation[1])), 1e-6f, _))
            .WillOnce(
                [](slam::ProblemAdapter::VariableList, float, slam::MarginalizationPrior& out) {
                    out.form = slam::MarginalizationPrior::kInformationForm;
                    out.matrix = Eigen::MatrixXd::Identity(6, 6);
                    out.vector = Eigen::VectorXd::Zero(6);
                    // One longer than the six tangent dimensions of the matrix and vector: the
                    // linearisation point stores the pose itself, 3 position and 4 quaternion
                    // values, while a rotation increment has only 3.
                    out.linearizationPoint = Eigen::VectorXd::Zero(7);
                    return true;
                });
        EXPECT_CALL(mock, linearize(::testing::NotNull(), ::testing::NotNull(), nullptr, nullptr))
            .WillOnce(Return(1.25));
        // Same matcher as the first expectation; the sequence keeps them apart, since this one
        // becomes eligible only after linearize.
        EXPECT_CALL(mock, clear());
        // Nothing in the test calls this directly. It has to be met when the object is released,
        // as the last event of the sequence.
        EXPECT_CALL(mock, destroyed());
    }
    const std::vector<Handle> handles = buildAndSolve(mock, p, prior);
    // Stops the test here on a wrong count, before the handles are compared one by one.
    ASSERT_EQ(handles.size(), 18u);
    for (std::size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(handles[i], i + 1);
    // The prior the mock marginalised came back to the caller.
    EXPECT_EQ(prior.form, slam::MarginalizationPrior::kInformationForm);
    EXPECT_EQ(prior.linearizationPoint.size(), 7);

    // Outside the InSequence scope, so it has no place in the order, although the destruction is
    // still outstanding at this point.
    EXPECT_CALL(mock, getType()).WillOnce(Return(1));
    EXPECT_EQ(static_cast<const aft::ProblemAdapterWithGetType&>(mock).getType(), 1);
    // Released through the interface.
    std::unique_ptr<slam::ProblemAdapter> asInterface = std::move(owned);
    // Deletes the mock through the base type, which reaches the mock's own destructor only if the
    // interface's destructor is virtual. The mock reference dangles afterwards.
    asInterface.reset();
}

// After a failed solve (result 2) the caller does not query block costs.
TEST(ProblemAdapterInterfaceTest, NoCostQueriesAfterAFailedSolve) {
    Problem p;
    slam::MarginalizationPrior prior;
    ::testing::NiceMock<MockProblemAdapter> mock;
    // The other calls keep gMock's default results: handles are 0 and marginalize returns false,
    // so the prior is left alone. NiceMock keeps these calls without expectations quiet.
    ON_CALL(mock, solve(_, _)).WillByDefault(Return(2));
    // Zero calls are allowed, so a single evaluation after result 2 fails the test.
    EXPECT_CALL(mock, evaluateResiduals()).Times(0);
    EXPECT_CALL(mock, evaluateResidualBlockCost(_)).Times(0);
    buildAndSolve(mock, p, prior);
}

// Residual counts and parameter-block sizes of the kinds, as the solver
// store and the Ceres cost functions size them.
TEST(ProblemAdapterInterfaceTest, ResidualCountsAndBlockSizes) {
    struct Case {
        const char* name;
        int residuals;
        std::vector<int> blockSizes;
        int expectedResiduals;
        std::vector<int> expectedBlockSizes;
    };
    // Copies a size array into a vector, so that kinds with between one and six blocks fit the
    // same table column and compare by content.
    const auto sizes = [](const auto& array) {
        return std::vector<int>(array.begin(), array.end());
    };
    // Each row gives the declared values first, then the expected ones. A pose has 3 + 4 stored
    // values but only 6 residuals, as a rotation error has three components. The robust constraint
    // adds one residual and one block of size 1 for its switch: 6 + 1 = 7.
    const Case cases[] = {
        {"ReprojectionError",
         Block::ReprojectionError::kResidualCount,
         sizes(Block::ReprojectionError::kBlockSizes),
         2,
         {3, 4, 3, 3, 4}},
        {"ReprojectionErrorWithDepth",
         Block::ReprojectionErrorWithDepth::kResidualCount,
         sizes(Block::ReprojectionErrorWithDepth::kBlockSizes),
         3,
         {3, 4, 3}},
        {"PoseGraphConstraint",
         Block::PoseGraphConstraint::kResidualCount,
         sizes(Block::PoseGraphConstraint::kBlockSizes),
         6,
         {3, 4, 3, 4}},
        {"RobustPoseGraphConstraint",
         Block::RobustPoseGraphConstraint::kResidualCount,
         sizes(Block::RobustPoseGraphConstraint::kBlockSizes),
         7,
         {3, 4, 3, 4, 1}},
        {"PosePrior",
         Block::PosePrior::kResidualCount,
         sizes(Block::PosePrior::kBlockSizes),
         6,
         {3, 4}},
        {"AbsolutePositionPrior",
         Block::AbsolutePositionPrior::kResidualCount,
         sizes(Block::AbsolutePositionPrior::kBlockSizes),
         3,
         {3, 4}},
        {"ImuFactor",
         Block::ImuFactor::kResidualCount,
         sizes(Block::ImuFactor::kBlockSizes),
         15,
         {3, 4, 9, 3, 4, 9}},
        {"RecoveredImuFactor",
         slam::optimization::RecoveredImuBlock::kResidualCount,
         sizes(slam::optimization::RecoveredImuBlock::kBlockSizes),
         15,
         {3, 4, 9, 3, 4, 9}},
        {"VioFactor",
         Block::VioFactor::kResidualCount,
         sizes(Block::VioFactor::kBlockSizes),
         26,
         {3, 4, 9, 3, 4, 9}},
        {"GravityPrior",
         Block::GravityPrior::kResidualCount,
         sizes(Block::GravityPrior::kBlockSizes),
         2,
         {4}},
        {"GaugeFixConstraint",
         Block::GaugeFixConstraint::kResidualCount,
         sizes(Block::GaugeFixConstraint::kBlockSizes),
         1,
         {4}},
    };
    for (const Case& c : cases) {
        // Adds the kind's name to a failure, as the two comparisons below are shared by all rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.residuals, c.expectedResiduals);
        EXPECT_EQ(c.blockSizes, c.expectedBlockSizes);
    }
    // For these kinds only the residual count is checked, without block sizes.
    EXPECT_EQ(aft::Vector3PriorBlock::kResidualCount, 3);
    EXPECT_EQ(aft::Vector4PriorBlock::kResidualCount, 4);
    EXPECT_EQ(aft::VelocityBiasPriorBlock::kResidualCount, 9);
    EXPECT_EQ(sizeof(Handle), 8u);

    // The parameter blocks of a record, in block order.
    Problem p;
    Block::ReprojectionError r;
    r.keyFramePosition = p.position[0];
    r.keyFrameOrientation = p.orientation[0];
    r.mapPoint = p.point;
    r.cameraPosition = p.cameraPosition;
    r.cameraOrientation = p.cameraOrientation;
    // Checks number and order by address, which the sizes cannot do: key-frame position, map point
    // and camera position all have size 3, so swapping two of them would still match 3, 4, 3, 3, 4
    // but fails here.
    EXPECT_THAT(r.parameterBlocks(), ElementsAre(p.position[0], p.orientation[0], p.point,
                                                 p.cameraPosition, p.cameraOrientation));
}

}  // namespace
