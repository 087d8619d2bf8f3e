// The system's own problem adapter: variable layout, handles, the block
// store's tags, refusals, and the Jacobian emission with the quaternion
// parameterisation and the robust scaling.

#include "aft/adapter/problem_adapter_impl.hpp"

#include <array>
#include <functional>

#include <gtest/gtest.h>

#include "tests/aft/adapter_kind_cases.hpp"
#include "tests/aft/recording_callback.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using adapter_cases::caseWeights;
using adapter_cases::State;
using test_support::RandomInputs;

// Pins down how the adapter arranges a problem and what it sends out. Tests register caller-owned
// arrays, add blocks that refer to them by address, and finalise where the layout is inspected.
// They then read offsets, block structure or recorded callback calls through the concrete adapter
// type. Registration has to precede the first block, and an evaluation has to precede a cost
// query; calls that break these rules must fail with a numbered error and leave the adapter
// usable. The last test compares the emitted Jacobians with a direct evaluation of the block.
std::string internalError(int id) {
    return "Tavirel error: x:" + std::to_string(id);
}

template <class T>
aft::ProblemAdapterImpl<T>& impl(aft::ProblemAdapterWithGetType& adapter) {
    // The cast is on a reference, so a T that differs from the adapter's scalar type ends in
    // std::bad_cast rather than a null pointer.
    return dynamic_cast<aft::ProblemAdapterImpl<T>&>(adapter);
}

TEST(ProblemAdapterLayout, TwoPosesOneStateTwoPoints) {
    // Expected tangent layout: two poses of 3 + 3 at 0 to 11, the nine-component state at 12, and
    // the points at 21 and 24, making 27. Stored values count four per orientation: 14 + 9 + 6 =
    // 29.
    for (bool single : {false, true}) {
        auto adapter = aft::createProblemAdapter(caseWeights(1), single);
        double p[2][3] = {}, q[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}}, vb[9] = {}, x[2][3] = {};
        // Points and the state first: the layout does not follow registration
        // order across groups.
        adapter->addPointVariable({x[0], false});
        // The second argument decides where the state goes. With false it follows all the poses,
        // although it is registered before them here; the next test passes true and finds it among
        // the poses in registration order.
        adapter->addVelocityBiasVariable({vb, false}, false);
        adapter->addPoseVariable({p[0], q[0], false, false});
        adapter->addPointVariable({x[1], false});
        adapter->addPoseVariable({p[1], q[1], false, false});
        adapter->finalizeProblem();

        // float and double adapters are distinct types, so each lookup branches on the precision,
        // and both branches yield the same type of offset.
        const auto offsetOf = [&](const double* v) {
            return single ? impl<float>(*adapter).findVariable(v)->tangentOffset
                          : impl<double>(*adapter).findVariable(v)->tangentOffset;
        };
        EXPECT_EQ(offsetOf(p[0]), 0);
        EXPECT_EQ(offsetOf(q[0]), 3);
        EXPECT_EQ(offsetOf(p[1]), 6);
        EXPECT_EQ(offsetOf(q[1]), 9);
        EXPECT_EQ(offsetOf(vb), 12);
        EXPECT_EQ(offsetOf(x[0]), 21);
        EXPECT_EQ(offsetOf(x[1]), 24);
        // This points at the adapter's own structure, not a snapshot. The check after the second
        // finalisation reads the grown list through the same pointer.
        const auto* structure = single ? impl<float>(*adapter).blockStructure()
                                       : impl<double>(*adapter).blockStructure();
        EXPECT_EQ(structure->state, 0);
        EXPECT_EQ(structure->leadingTangentSize, 12);
        ASSERT_EQ(structure->groups.size(), 1u);
        // The leading part holds the poses only, because the state was registered to follow them.
        // Its nine components are counted in the group's own field instead.
        EXPECT_EQ(structure->groups[0].leadingTangentSize, 12);
        EXPECT_EQ(structure->groups[0].velocityBiasTangentSize, 9);
        EXPECT_EQ(structure->groups[0].reserved1, -1);
        EXPECT_EQ(structure->groups[0].coupledGroup, 1);
        EXPECT_TRUE(structure->finalized);
        EXPECT_TRUE(structure->ordered);
        if (single) {
            EXPECT_EQ(impl<float>(*adapter).numTangentParameters(), 27);
            EXPECT_EQ(impl<float>(*adapter).numParameters(), 29);
        } else {
            EXPECT_EQ(impl<double>(*adapter).numTangentParameters(), 27);
            EXPECT_EQ(impl<double>(*adapter).numParameters(), 29);
            // The parameter offsets count four values per orientation.
            EXPECT_EQ(impl<double>(*adapter).findVariable(p[1])->offset, 7);
            // Two poses take 2 · 7 = 14 values and the state 9, so the first point starts at 23,
            // against 21 in tangent coordinates.
            EXPECT_EQ(impl<double>(*adapter).findVariable(x[0])->offset, 23);
        }
        EXPECT_EQ(adapter->getType(), 1);
        // A second finalisation appends an equal entry.
        adapter->finalizeProblem();
        EXPECT_EQ(structure->groups.size(), 2u);
    }
}

TEST(ProblemAdapterLayout, StatesWithPosesConstantsAndCameras) {
    auto adapter = aft::createProblemAdapter(caseWeights(1), false);
    auto& a = impl<double>(*adapter);
    double p[2][3] = {}, q[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}}, vb[9] = {}, cp[3] = {},
           cq[4] = {0, 0, 0, 1}, k[4] = {1, 1, 0, 0};
    // The two flags are separate for position and orientation. Here both are constant, while the
    // second pose below keeps its position variable and so still contributes three tangent
    // components.
    adapter->addPoseVariable({p[0], q[0], true, true});
    adapter->addVelocityBiasVariable({vb, false}, true);
    adapter->addPoseVariable({p[1], q[1], false, true});
    slam::ProblemAdapter::CameraVariables camera{cp, cq, k, 4, true, true, false};
    adapter->addCameraVariables(camera);
    adapter->finalizeProblem();
    // An offset of -1 marks a constant variable. The record still exists, so blocks may refer to
    // it, but it takes no column.
    EXPECT_EQ(a.findVariable(p[0])->offset, -1);
    EXPECT_EQ(a.findVariable(q[0])->tangentOffset, -1);
    // The record holds the caller's own address instead of a copy, so the array has to stay alive
    // as long as the problem.
    EXPECT_EQ(a.findVariable(q[0])->constantValues, q[0]);
    EXPECT_EQ(a.findVariable(vb)->tangentOffset, 0);
    // The constant first pose takes no room and the state fills 0 to 8, which puts this position
    // at 9.
    EXPECT_EQ(a.findVariable(p[1])->tangentOffset, 9);
    EXPECT_EQ(a.findVariable(q[1])->tangentOffset, -1);
    // The intrinsics are variable although both camera flags are constant.
    EXPECT_EQ(a.findVariable(k)->tangentOffset, 12);
    EXPECT_EQ(a.findVariable(cp)->tangentOffset, -1);
    // State, one position and four intrinsics give 9 + 3 + 4 = 16. With no points registered the
    // leading part is the whole problem, so the total below is the same number.
    EXPECT_EQ(a.blockStructure()->leadingTangentSize, 16);
    EXPECT_EQ(a.numTangentParameters(), 16);
}

TEST(ProblemAdapterLayout, HandlesTagsAndResidualOffsets) {
    RandomInputs r(3);
    State s(r);
    auto adapter = aft::createProblemAdapter(caseWeights(1), false);
    auto& a = impl<double>(*adapter);
    // The second round reuses the adapter after clear. Handles have to start at 1 again and the
    // residual count at 0, or the same expectations would fail. The random inputs differ between
    // rounds, but handles and offsets depend only on the kinds added.
    for (int round = 0; round < 2; ++round) {
        s.registerAll(*adapter);
        std::vector<std::uint64_t> handles;
        for (const auto& c : adapter_cases::kindCases())
            handles.push_back(c.add(*adapter, s, r));
        for (std::size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(handles[i], i + 1);
        // 2+3+6+3+4+6+3+15+15+26+9+9+2+1 residuals.
        EXPECT_EQ(a.numResiduals(), 104);
        // A Jacobian-form prior adds its rows, an information-form one none.
        slam::MarginalizationPrior prior;
        prior.form = slam::MarginalizationPrior::kJacobianForm;
        prior.matrix = Eigen::MatrixXd::Identity(12, 12);
        prior.vector = Eigen::VectorXd::Zero(12);
        // Two poses need 2 · 7 = 14 stored values against 12 tangent columns. The prior is only
        // counted and not evaluated in this test, so zeros will do, even for the orientations.
        prior.linearizationPoint = Eigen::VectorXd::Zero(14);
        const std::vector<double*> list = {s.position[0], s.orientation[0], s.position[1],
                                           s.orientation[1]};
        // The prior draws its handle from the same sequence as the other blocks.
        EXPECT_EQ(adapter->addMarginalizationPrior(prior, list), handles.size() + 1);
        EXPECT_EQ(a.numResiduals(), 116);
        adapter->clear();
        EXPECT_EQ(a.numResiduals(), 0);
        EXPECT_EQ(a.numTangentParameters(), 0);
        // clear also drops the mark that the layout was fixed, which is what lets the next round
        // register variables again.
        EXPECT_FALSE(a.blockStructure()->ordered);
    }
}

TEST(ProblemAdapterLayout, RefusedSlotsAndInputs) {
    RandomInputs r(4);
    State s(r);
    auto adapter = aft::createProblemAdapter(caseWeights(1), true);
    s.registerAll(*adapter);
    using Block = slam::ProblemAdapter::ResidualBlock;
    double unregistered[4] = {0, 0, 0, 1};
    // The position is registered and the orientation is not, so a check of only the first array
    // would let this block through.
    slam::optimization::PosePrior loose;
    loose.position = s.position[0];
    loose.orientation = unregistered;
    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Identity(6, 6);
    // Only this size is wrong: the matrix fits the six tangent components and the point the 3 + 4
    // stored values of the listed pose, but the vector has five entries.
    prior.vector = Eigen::VectorXd::Zero(5);
    prior.linearizationPoint = Eigen::VectorXd::Zero(7);
    // Each entry pairs a call with the check it must trip. The lambdas capture by reference and
    // run later in the loop below, while the locals above are still in scope. The cost query names
    // handle 1, which exists by then, so it is refused for the missing evaluation and not for the
    // handle.
    const struct {
        std::string name;
        std::function<void()> call;
        int id;
    } cases[] = {
        {"intrinsics prior",
         [&] {
             adapter->addIntrinsicsPrior({1, 4, 2, s.point});
         },
         util::kCheckAdapterIntrinsicsPrior},
        {"variable intrinsics",
         [&] {
             adapter->addReprojectionErrorWithDepthAndVariableIntrinsics(
                 Block::ReprojectionErrorWithDepthAndVariableIntrinsics());
         },
         util::kCheckAdapterVariableIntrinsics},
        {"variable camera",
         [&] {
             adapter->addReprojectionErrorWithVariableCamera(
                 Block::ReprojectionErrorWithVariableCamera());
         },
         util::kCheckAdapterVariableCamera},
        {"switchable pose graph",
         [&] { adapter->addRobustPoseGraphConstraint(Block::RobustPoseGraphConstraint()); },
         util::kCheckAdapterRobustPoseGraph},
        {"unregistered array", [&] { adapter->addPosePrior(loose); },
         util::kCheckAdapterUnregisteredVariable},
        {"prior sizes",
         [&] {
             adapter->addMarginalizationPrior(prior, {s.position[0], s.orientation[0]});
         },
         util::kCheckAdapterPriorSize},
        {"late variable",
         [&] {
             adapter->addPointVariable({unregistered, false});
         },
         util::kCheckAdapterLateVariable},
        {"cost before evaluation", [&] { adapter->evaluateResidualBlockCost(1); },
         util::kCheckAdapterCostQueryBeforeEvaluation},
    };
    // One good block first: it fixes the layout, so the late variable is late.
    aft::Vector3PriorBlock good;
    good.variable = s.point;
    // ASSERT rather than EXPECT, since the late-variable and cost-query cases mean nothing unless
    // this block was stored.
    ASSERT_EQ(adapter->addVector3Prior(good), 1u);
    for (const auto& c : cases)
        EXPECT_EQ(test_support::messageOf(c.call), internalError(c.id)) << c.name;
    // The adapter stays usable: the refused blocks took no handle.
    EXPECT_EQ(adapter->addVector3Prior(good), 2u);
    // This evaluation runs without an explicit finalizeProblem before it, and it covers both
    // stored blocks.
    adapter->evaluateResiduals();
    EXPECT_GE(adapter->evaluateResidualBlockCost(2), 0.0);
    // Handles start at 1 and two blocks are stored, so 0 and 3 are the nearest values outside the
    // range. Unlike the refusals above, these raise std::out_of_range with a fixed text.
    for (std::uint64_t handle : {std::uint64_t(0), std::uint64_t(3)}) {
        EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                      [&] { adapter->evaluateResidualBlockCost(handle); }),
                  "invalid vector subscript");
    }
}

// An array registered again would get a second record: the blocks read the
// first while every step writes the stale second one back, so the variable
// never moves. A one-variable problem at cost 7 that stayed there after a
// second registration reaches its minimum once the repeat is refused; a
// refused slot registers none of its arrays.
TEST(ProblemAdapterLayout, ArrayRegisteredTwiceIsRefused) {
    using Adapter = slam::ProblemAdapter;
    for (bool single : {false, true}) {
        // Nine values let x also stand in as a velocity-and-bias state. fresh and other are
        // unregistered at the start of each case, so finding either afterwards would show a
        // refusal that left part of a slot behind.
        std::array<double, 9> x{}, other{}, fresh{0, 0, 0, 1};
        const struct {
            const char* name;
            std::function<void(Adapter&)> again;
        } cases[] = {
            {"point again",
             [&](Adapter& a) {
                 a.addPointVariable({x.data(), false});
             }},
            {"point again, constant",
             [&](Adapter& a) {
                 // Changing the constant flag does not turn the repeat into an update of the
                 // existing record.
                 a.addPointVariable({x.data(), true});
             }},
            {"as a velocity-and-bias state",
             [&](Adapter& a) {
                 a.addVelocityBiasVariable({x.data(), false}, true);
             }},
            {"as a pose position",
             [&](Adapter& a) {
                 // The repeated array comes first here and the new one second, the reverse of the
                 // camera case.
                 a.addPoseVariable({x.data(), fresh.data(), false, false});
             }},
            {"as camera intrinsics",
             [&](Adapter& a) {
                 Adapter::CameraVariables camera;
                 camera.position = other.data();
                 camera.orientation = fresh.data();
                 // The repeat is the last of three arrays. All of them must be checked before the
                 // first is recorded, otherwise other and fresh would stay registered after the
                 // refusal.
                 camera.intrinsics = x.data();
                 camera.intrinsicsCount = 3;
                 camera.noIntrinsics = false;
                 a.addCameraVariables(camera);
             }},
            {"twice in one slot",
             [&](Adapter& a) {
                 // Neither argument was registered before, so a lookup among existing records
                 // finds nothing; the arrays of one slot must be compared with each other too.
                 a.addPoseVariable({other.data(), other.data(), false, false});
             }},
        };
        for (const auto& c : cases) {
            const std::string label = std::string(c.name) + (single ? " float" : " double");
            // solve moves x, so every case starts again from the point whose cost is ½(4 + 9 + 1)
            // = 7. The assignment also sets the remaining six values to zero.
            x = {2, 3, 1};
            auto adapter = aft::createProblemAdapter(caseWeights(1), single);
            adapter->addPointVariable({x.data(), false});
            EXPECT_EQ(test_support::messageOf([&] { c.again(*adapter); }),
                      internalError(aft::kCheckAdapterVariableTwice))
                << label;
            // Returns null for an array without a record, which the next two checks rely on.
            const auto find = [&](const double* v) {
                return single ? impl<float>(*adapter).findVariable(v)
                              : impl<double>(*adapter).findVariable(v);
            };
            EXPECT_EQ(find(fresh.data()), nullptr) << label;
            EXPECT_EQ(find(other.data()), nullptr) << label;
            aft::Vector3PriorBlock prior;
            prior.variable = x.data();
            const auto handle = adapter->addVector3Prior(prior);
            adapter->finalizeProblem();
            adapter->evaluateResiduals();
            EXPECT_EQ(adapter->evaluateResidualBlockCost(handle), 7.0) << label;
            EXPECT_EQ(adapter->solve(10, -1), 0) << label;
            // The solve changed x, so the cost is only meaningful after the values have been
            // gathered again.
            adapter->evaluateResiduals();
            // The prior is centred at zero, and ½‖x‖² below 1e-9 means that x has come within
            // about 4.5e-5 of it. A step written to a second record would have left the cost at 7.
            EXPECT_LT(adapter->evaluateResidualBlockCost(handle), 1e-9) << label;
        }
    }
}

// Each orientation's Jacobian leaves through the plus Jacobian; plain
// variables keep their columns; inliers of the Huber loss are emitted bit for
// bit, outliers scaled by √(δ/‖r‖).
TEST(ProblemAdapterLayout, EmissionThroughPlusJacobianAndRobustScale) {
    RandomInputs r(5);
    State s(r);
    slam::optimization::ReprojectionError block;
    block.observation = Eigen::Vector2f(0.1f, -0.2f);
    block.sqrtInformation = Eigen::Matrix2f::Identity() * 100;
    block.keyFramePosition = s.position[0];
    block.keyFrameOrientation = s.orientation[0];
    block.mapPoint = s.point;
    block.cameraPosition = s.cameraPosition;
    block.cameraOrientation = s.cameraOrientation;
    const double* parameters[5] = {s.position[0], s.orientation[0], s.point, s.cameraPosition,
                                   s.cameraOrientation};
    double rawResiduals[2];
    // Eight doubles hold the largest raw Jacobian, 2 × 4 for an orientation. Positions and the
    // point use the first six.
    double raw[5][8];
    double* rawPointers[5] = {raw[0], raw[1], raw[2], raw[3], raw[4]};
    // Evaluating the block directly gives residuals and Jacobians before any robust scaling or
    // change to tangent coordinates, so the expected output can be built without the adapter.
    ASSERT_TRUE(slam::optimization::ReprojectionError::evaluate<double>(block, parameters,
                                                                        rawResiduals, rawPointers));
    const double norm = std::hypot(rawResiduals[0], rawResiduals[1]);

    // The first threshold makes the block an inlier and the second an outlier. With δ = ‖r‖/4 the
    // scale is √(1/4) = ½, and the cost is ½(2/4 − 1/16)‖r‖² = 0.21875‖r‖² instead of 0.5‖r‖².
    for (double huber : {10 * norm, norm / 4}) {
        auto adapter = aft::createProblemAdapter(caseWeights(float(huber)), false);
        auto& a = impl<double>(*adapter);
        s.registerAll(*adapter);
        adapter->addReprojectionError(block);
        adapter->finalizeProblem();
        aft_test::RecordingCallback<double> rec(a.numResiduals(), a.numTangentParameters());
        Eigen::VectorXd x(a.numParameters());
        const double cost = a.evaluate(x, &rec);
        // The threshold reaches the adapter as a float. Using the unrounded value here could shift
        // the expected cost by a relative error of up to about 6e-8, far beyond the tolerance of
        // 1e-12.
        const double delta = double(float(huber));
        const double scale = huber > norm ? 1.0 : std::sqrt(delta / norm);
        const double expectedCost =
            huber > norm ? 0.5 * norm * norm : 0.5 * (2 * delta * norm - delta * delta);
        EXPECT_NEAR(cost, expectedCost, 1e-12 * expectedCost);
        EXPECT_NEAR(rec.residuals[0], rawResiduals[0] * scale, 1e-14 * std::abs(rawResiduals[0]));
        // Calls follow the block's own parameter order, not ascending offsets, so the point at 36
        // comes before the camera at 12 and 15. All five blocks are three columns wide because the
        // orientations have already been reduced.
        const std::vector<std::string> expectedCalls = {"begin 2@0",
                                                        "jacobian 2x3@0",
                                                        "jacobian 2x3@3",
                                                        "jacobian 2x3@36",
                                                        "jacobian 2x3@12",
                                                        "jacobian 2x3@15",
                                                        "end"};
        EXPECT_EQ(rec.calls, expectedCalls);
        const double* values[5] = {s.position[0], s.orientation[0], s.point, s.cameraPosition,
                                   s.cameraOrientation};
        const int offsets[5] = {0, 3, 36, 12, 15};
        for (int j = 0; j < 5; ++j) {
            // Raw Jacobians are stored row by row, with four columns for the two orientations at
            // indices 1 and 4. Eigen's default column order would scramble the entries.
            Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>> J(
                raw[j], 2, j == 1 || j == 4 ? 4 : 3);
            Eigen::MatrixXd expected = J;
            // A 2 × 4 Jacobian times the 4 × 3 tangent basis at the current orientation gives the
            // 2 × 3 block that is emitted.
            if (j == 1 || j == 4)
                expected = J * test_support::orientationTangentBasis(values[j]);
            expected *= scale;
            const Eigen::MatrixXd got = rec.jacobian.block(0, offsets[j], 2, 3);
            // Positions and the point of an inlier pass through no arithmetic, so they must match
            // bit for bit. The product with the basis and the robust factor both round, so the
            // other blocks get a relative tolerance.
            if (huber > norm && j != 1 && j != 4)
                EXPECT_EQ(got, expected) << j;
            else
                EXPECT_LE((got - expected).cwiseAbs().maxCoeff(),
                          1e-12 * expected.cwiseAbs().maxCoeff())
                    << j;
        }
    }
}

}  // namespace
