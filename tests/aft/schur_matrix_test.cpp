/*
 * Checks a Schur-complement solver against dense Eigen arithmetic and against itself. A seeded
 * random system supplies both the blocks fed to the matrix under test and the dense Hessian and
 * right-hand side used as reference. Results must agree within the tolerance of the scalar type,
 * or exactly where both sides run the same arithmetic. The usual order of calls is setStructure,
 * reset, the adds, setDamping, then solve, marginalize or debugDump. Scalars are numbered reduced
 * first, then the coupled group, then the remaining eliminated variables.
 */
#include "aft/solver/schur_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/aft/random_schur_system.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using aft::ConstBlockView;
using aft::MatrixX;
using aft::VectorX;
using aft_test::RandomSchurSpec;
using aft_test::RandomSchurSystem;

// Callers compare the whole text with EXPECT_EQ, so the prefix and the check id must both match
// the thrown message exactly.
std::string checkMessage(int id) {
    return "Tavirel error: x:" + std::to_string(id);
}

// Frobenius norm of the difference over that of the reference. An empty or zero reference gives
// 0/0, a NaN, and EXPECT_LT fails on NaN, so callers with empty results must skip this check.
double relativeError(const Eigen::MatrixXd& value, const Eigen::MatrixXd& expected) {
    return (value - expected).norm() / expected.norm();
}

// The layouts the solver meets: points only, a coupled velocity-and-bias group,
// velocity-and-bias states eliminated one by one, states inside the reduced
// system, nothing eliminated, nothing reduced.
struct LayoutCase {
    const char* name;
    RandomSchurSpec spec;
};

// Some specs start as copies of an earlier one, so a change to points also reaches coupled,
// separate and withPoses; the last three start from the defaults. The order matters too: callers
// take one seed per case in sequence, and a case inserted in the middle gives the later ones
// different random systems.
std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    RandomSchurSpec points;
    points.poses = 5;
    points.points = 30;
    points.observationsPerPoint = 4;
    cases.push_back({"points", points});
    RandomSchurSpec coupled = points;
    coupled.velocityBiasStates = 3;
    cases.push_back({"coupled velocity and bias", coupled});
    RandomSchurSpec separate = coupled;
    separate.coupled = false;
    cases.push_back({"separate velocity and bias", separate});
    RandomSchurSpec withPoses = points;
    withPoses.velocityBiasWithPoses = true;
    withPoses.velocityBiasStates = 2;
    cases.push_back({"velocity and bias with the poses", withPoses});
    RandomSchurSpec trajectory;
    trajectory.poses = 40;
    trajectory.points = 60;
    trajectory.observationsPerPoint = 5;
    trajectory.consecutiveObservations = true;
    trajectory.velocityBiasStates = 2;
    cases.push_back({"long trajectory", trajectory});
    RandomSchurSpec reducedOnly;
    reducedOnly.poses = 6;
    reducedOnly.points = 0;
    cases.push_back({"nothing eliminated", reducedOnly});
    RandomSchurSpec eliminatedOnly;
    eliminatedOnly.poses = 0;
    eliminatedOnly.points = 8;
    eliminatedOnly.velocityBiasStates = 2;
    cases.push_back({"nothing reduced", eliminatedOnly});
    return cases;
}

// Left undefined on purpose of the language rule that a missing specialization fails to compile: a
// scalar type without a mode and a tolerance cannot be tested.
template <class T>
struct Precision;
template <>
struct Precision<double> {
    static constexpr bool useFloat = false;
    static constexpr double tolerance = 1e-10;
};
template <>
struct Precision<float> {
    static constexpr bool useFloat = true;
    static constexpr double tolerance = 1e-4;
};

// Builds a matrix holding one accumulation of the system, in the order the other tests rely on:
// structure, reset, adds. No damping is set here; callers that need one set it afterwards, which
// works because the damping is not part of the accumulation.
template <class T>
std::unique_ptr<aft::SchurMatrix> accumulated(const RandomSchurSystem& system) {
    auto schur = aft::createSchurMatrix(Precision<T>::useFloat);
    schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
    schur->reset();
    system.accumulate<T>(*schur);
    return schur;
}

// The fixture holds no state. The typed tests run once for double and once for float, and take
// their mode and tolerance from Precision<T>.
template <class T>
class SchurMatrixPrecisionTest : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(SchurMatrixPrecisionTest, Precisions);

// The reference is computed in double even for the float solver, so the tolerance also covers the
// rounding of the blocks and of the right-hand side to T.
TYPED_TEST(SchurMatrixPrecisionTest, SolveEqualsTheDenseDampedSolve) {
    using T = TypeParam;
    unsigned seed = 1;
    for (const LayoutCase& layout : layoutCases()) {
        SCOPED_TRACE(layout.name);
        const RandomSchurSystem system = aft_test::makeRandomSchurSystem(layout.spec, seed++);
        const Eigen::MatrixXd H = system.hessian();
        const Eigen::VectorXd rhs = system.rightHandSide();
        const VectorX<T> g = rhs.cast<T>();
        auto schur = accumulated<T>(system);
        // Several dampings on one accumulation, each against its own dense solve.
        for (const double damping : {0.0, 1e-4, 0.3, 10.0}) {
            SCOPED_TRACE(damping);
            // The damped matrix is built from the undamped H each time. The solver must therefore
            // replace its damping: if 0.3 were added on top of 1e-4, or stayed behind when 10 is
            // set, the solutions would differ.
            const Eigen::VectorXd expected =
                RandomSchurSystem::damped(H, damping).ldlt().solve(rhs);
            schur->setDamping(damping);
            VectorX<T> x(system.numScalars);
            ASSERT_TRUE(schur->solve(x, g));
            EXPECT_LT(relativeError(x.template cast<double>(), expected), Precision<T>::tolerance);
        }
    }
}

// Solving must leave the accumulated blocks as they were. The shared matrix goes through the
// dampings one after another while a fresh one sees a single damping, and both perform the same
// arithmetic, so the results are compared for equality and not within a tolerance.
TYPED_TEST(SchurMatrixPrecisionTest, RepeatedDampingsEqualSeparateAccumulations) {
    using T = TypeParam;
    RandomSchurSpec spec;
    spec.velocityBiasStates = 2;
    spec.points = 12;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 7);
    const VectorX<T> g = system.rightHandSide().cast<T>();
    auto shared = accumulated<T>(system);
    // The values go down, up and down again and end at 0, so a remnant of a larger damping left by
    // an earlier solve would show in a later one.
    for (const double damping : {1.0, 0.01, 100.0, 0.0}) {
        auto fresh = accumulated<T>(system);
        fresh->setDamping(damping);
        shared->setDamping(damping);
        VectorX<T> expected(system.numScalars), x(system.numScalars);
        ASSERT_TRUE(fresh->solve(expected, g));
        ASSERT_TRUE(shared->solve(x, g));
        EXPECT_EQ(x, expected) << "damping " << damping;
    }
}

TYPED_TEST(SchurMatrixPrecisionTest, AccumulationsOfChangingStructureOnOneMatrix) {
    using T = TypeParam;
    RandomSchurSpec spec;
    spec.velocityBiasStates = 2;
    spec.points = 15;
    // Equal sizes, different blocks and block order.
    const RandomSchurSystem first = aft_test::makeRandomSchurSystem(spec, 31);
    const RandomSchurSystem second = aft_test::makeRandomSchurSystem(spec, 32);
    auto schur = aft::createSchurMatrix(Precision<T>::useFloat);
    // Set once, before the first structure is known. The loop never sets it again, so the expected
    // solutions hold only if setStructure and reset keep the damping.
    schur->setDamping(0.1);
    // The sequence covers a repeat of the same structure, a change, the way back and a second
    // change. As the sizes are equal throughout, the solver cannot tell the two systems apart by
    // the arguments of setStructure; it has to notice the difference from the blocks.
    for (const RandomSchurSystem* system : {&first, &first, &second, &first, &second}) {
        schur->setStructure(system->numScalars, system->numReduced, system->numCoupled);
        schur->reset();
        system->accumulate<T>(*schur);
        VectorX<T> x(system->numScalars);
        ASSERT_TRUE(schur->solve(x, VectorX<T>(system->rightHandSide().cast<T>())));
        const Eigen::VectorXd expected =
            system->dampedHessian(0.1).ldlt().solve(system->rightHandSide());
        EXPECT_LT(relativeError(x.template cast<double>(), expected), Precision<T>::tolerance);
    }
}

// One matrix takes a sequence of accumulations whose blocks repeat the last
// one's, stop short of it, go past it, or depart from it at some add; after
// each, the solution and the exported matrix are those of a fresh matrix that
// took only that accumulation, bit for bit.
TYPED_TEST(SchurMatrixPrecisionTest, AccumulationsOnOneMatrixEqualFreshOnes) {
    using T = TypeParam;
    RandomSchurSpec spec;
    spec.velocityBiasStates = 2;
    spec.points = 12;
    spec.observationsPerPoint = 4;
    const RandomSchurSystem base = aft_test::makeRandomSchurSystem(spec, 41);
    // Copies the base system and edits its block list alone, so the scalar counts handed to
    // setStructure stay the same and the difference shows first in the adds.
    const auto variant = [&](auto&& change) {
        RandomSchurSystem system = base;
        change(system.blocks);
        return system;
    };
    using Blocks = std::vector<aft_test::ResidualBlock>;
    // Integer arithmetic rounds down: 10 blocks would leave 20 / 3 = 6. The kept blocks are a
    // prefix, so the adds agree with the base until they stop.
    const RandomSchurSystem shorter = variant([](Blocks& b) { b.resize(b.size() * 2 / 3); });
    // The extra blocks come from base and not from b, because inserting a vector's own range into
    // itself is undefined. They repeat variables already seen, so the tail adds to existing
    // entries.
    const RandomSchurSystem longer = variant(
        [&](Blocks& b) { b.insert(b.end(), base.blocks.begin(), base.blocks.begin() + 5); });
    // The blocks before the middle match the base one for one; from there on each block stands one
    // place earlier than it did.
    const RandomSchurSystem middleDropped =
        variant([](Blocks& b) { b.erase(b.begin() + std::ptrdiff_t(b.size() / 2)); });
    const RandomSchurSystem reversed = variant([](Blocks& b) { std::reverse(b.begin(), b.end()); });
    const RandomSchurSystem firstDropped = variant([](Blocks& b) { b.erase(b.begin()); });
    const RandomSchurSystem otherSeed = aft_test::makeRandomSchurSystem(spec, 42);
    RandomSchurSpec largerSpec = spec;
    largerSpec.points = 14;
    const RandomSchurSystem larger = aft_test::makeRandomSchurSystem(largerSpec, 43);
    struct Step {
        const char* name;
        const RandomSchurSystem* system;
        bool resetTwice;  // a second reset before the adds
    };
    // The order is part of the test, since each step meets what the previous one left in the
    // shared matrix. For instance, the full system right after the shorter one is an accumulation
    // that goes past the end of the last, and the steps named as repeats follow the same system.
    const Step steps[] = {
        {"first", &base, false},
        {"repeated", &base, false},
        {"repeated after two resets", &base, true},
        {"stops short", &shorter, false},
        {"back to the full one", &base, false},
        {"goes past the end", &longer, false},
        {"departs in the middle", &middleDropped, false},
        {"departs at the first add", &reversed, false},
        {"first block missing", &firstDropped, false},
        {"other blocks", &otherSeed, false},
        {"other sizes", &larger, false},
        {"back to the first", &base, false},
        {"repeated once more", &base, false},
    };
    const double damping = 0.1;
    // Used for the shared and the fresh matrix alike, so both go through the same calls. The
    // solution is sized and zeroed first, which gives it defined contents even if the solve fails.
    const auto solveAndExport = [&](aft::SchurMatrix& schur, const RandomSchurSystem& system,
                                    VectorX<T>& x, MatrixX<double>& full) {
        schur.setDamping(damping);
        x.setZero(system.numScalars);
        const bool solved = schur.solve(x, VectorX<T>(system.rightHandSide().cast<T>()));
        schur.debugDump(true, system.rightHandSide(), &full, nullptr, nullptr);
        return solved;
    };
    auto shared = aft::createSchurMatrix(Precision<T>::useFloat);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const RandomSchurSystem& system = *step.system;
        shared->setStructure(system.numScalars, system.numReduced, system.numCoupled);
        shared->reset();
        if (step.resetTwice)
            shared->reset();
        system.accumulate<T>(*shared);
        // A matrix with no past, rebuilt for each step from the same blocks in the same order. Any
        // difference from it must come from what the shared matrix remembers.
        auto fresh = accumulated<T>(system);
        VectorX<T> x, expectedX;
        MatrixX<double> full, expectedFull;
        const bool solved = solveAndExport(*shared, system, x, full);
        ASSERT_EQ(solved, solveAndExport(*fresh, system, expectedX, expectedFull));
        EXPECT_TRUE(solved);
        EXPECT_EQ(x, expectedX);
        EXPECT_EQ(full, expectedFull);
    }
}

// Adds that come after a solve, without a reset, extend the accumulation, also
// while the matrix is replaying an earlier one.
TYPED_TEST(SchurMatrixPrecisionTest, AddsAfterASolveExtendTheAccumulation) {
    using T = TypeParam;
    RandomSchurSpec spec;
    spec.points = 10;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 51);
    RandomSchurSystem firstPart = system, secondPart = system;
    // The first half followed by the second gives the adds in their original order. Floating-point
    // sums depend on order, and the comparison with the fresh matrix below is exact.
    const std::size_t half = system.blocks.size() / 2;
    firstPart.blocks.resize(half);
    secondPart.blocks.erase(secondPart.blocks.begin(), secondPart.blocks.begin() + half);
    const VectorX<T> g = system.rightHandSide().cast<T>();
    auto fresh = accumulated<T>(system);
    fresh->setDamping(0.2);
    VectorX<T> expected(system.numScalars);
    ASSERT_TRUE(fresh->solve(expected, g));
    auto schur = aft::createSchurMatrix(Precision<T>::useFloat);
    schur->setDamping(0.2);
    // The first accumulation records, the later ones replay its first half.
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
        schur->reset();
        firstPart.accumulate<T>(*schur);
        VectorX<T> partial(system.numScalars);
        // The result is not checked: the solve is here for its effect on the matrix, which must
        // still accept further adds afterwards.
        schur->solve(partial, g);
        secondPart.accumulate<T>(*schur);
        VectorX<T> x(system.numScalars);
        ASSERT_TRUE(schur->solve(x, g));
        // Holds only if the solve in the middle left no damping or elimination results in the
        // accumulated blocks.
        EXPECT_EQ(x, expected);
    }
}

// Dense reference: drop the reduced scalars before keepBegin, then take the
// Schur complement onto the kept range of everything after it.
void denseMarginal(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, int keepBegin, int keepSize,
                   Eigen::MatrixXd& prior, Eigen::VectorXd& priorRhs) {
    const int n = static_cast<int>(H.rows()) - keepBegin;
    const Eigen::MatrixXd sub = H.bottomRightCorner(n, n);
    const Eigen::VectorXd subG = g.tail(n);
    // The rest holds the reduced scalars after the kept range as well as the eliminated variables,
    // which is why it is counted from the full size and not from the reduced one.
    const int m = n - keepSize;
    const Eigen::MatrixXd hmm = sub.bottomRightCorner(m, m);
    const Eigen::MatrixXd hkm = sub.topRightCorner(keepSize, m);
    const auto solver = hmm.ldlt();
    prior = sub.topLeftCorner(keepSize, keepSize) - hkm * solver.solve(hkm.transpose());
    priorRhs = subG.head(keepSize) - hkm * solver.solve(subG.tail(m));
}

TYPED_TEST(SchurMatrixPrecisionTest, MarginalizationEqualsTheDenseSchurComplement) {
    using T = TypeParam;
    RandomSchurSpec small;
    small.poses = 5;
    small.velocityBiasStates = 2;
    small.points = 20;
    RandomSchurSpec trajectory = small;
    trajectory.poses = 30;
    trajectory.points = 60;
    trajectory.consecutiveObservations = true;
    for (const RandomSchurSpec& spec : {small, trajectory}) {
        SCOPED_TRACE(spec.poses);
        const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 11);
        const int nR = system.numReduced;
        struct Case {
            const char* name;
            int keepBegin, keepSize;
        };
        // Poses take six scalars, so 12 kept scalars are two poses and a begin of 6 drops the
        // first. The ranges reach both ends of the reduced part, and the last one is empty, which
        // must succeed with empty outputs.
        const Case cases[] = {
            {"first two poses", 0, 12},     {"second and third pose, first dropped", 6, 12},
            {"all reduced scalars", 0, nR}, {"all after the first pose", 6, nR - 6},
            {"nothing kept", 0, 0},
        };
        const double damping = 0.05;
        const Eigen::MatrixXd H = system.dampedHessian(damping);
        const Eigen::VectorXd g = system.rightHandSide();
        // One accumulation and one damping serve the whole list of cases, so a call to marginalize
        // must not change what the next one reads.
        auto schur = accumulated<T>(system);
        schur->setDamping(damping);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Eigen::MatrixXd expectedH;
            Eigen::VectorXd expectedH0;
            denseMarginal(H, g, c.keepBegin, c.keepSize, expectedH, expectedH0);
            MatrixX<double> prior;
            VectorX<double> priorRhs;
            ASSERT_TRUE(schur->marginalize(VectorX<T>(g.cast<T>()), c.keepBegin, c.keepSize, prior,
                                           priorRhs));
            // The sizes are asserted before the values because Eigen cannot subtract matrices of
            // different shape.
            ASSERT_EQ(prior.rows(), c.keepSize);
            ASSERT_EQ(priorRhs.size(), c.keepSize);
            // An empty reference has norm 0, and the relative error would be NaN.
            if (c.keepSize == 0)
                continue;
            EXPECT_LT(relativeError(prior, expectedH), Precision<T>::tolerance);
            EXPECT_LT(relativeError(priorRhs, expectedH0), Precision<T>::tolerance);
        }
    }
}

// Reprojection-shaped blocks (2 or 3 residuals over variables of three
// tangent components: a pose's position and orientation, a point, in any
// order) handed over whole accumulate the system their products do, one by
// one through addBlock.
TYPED_TEST(SchurMatrixPrecisionTest, ThreeWideBlocksAccumulateTheirProducts) {
    using T = TypeParam;
    unsigned seed = 40;
    for (const LayoutCase& layout : layoutCases()) {
        SCOPED_TRACE(layout.name);
        const RandomSchurSystem system = aft_test::makeRandomSchurSystem(layout.spec, seed++);
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        // Both matrices start from the same random system and then receive the same extra blocks,
        // one as Jacobians and the other as the products of those Jacobians.
        auto whole = aft::createSchurMatrix(Precision<T>::useFloat);
        auto byProduct = aft::createSchurMatrix(Precision<T>::useFloat);
        for (auto* schur : {whole.get(), byProduct.get()}) {
            schur->setStructure(system.numScalars, system.numReduced, system.numCoupled);
            schur->reset();
        }
        // Every block of the random system keeps its diagonal: the system
        // stays positive definite whatever the added blocks are.
        system.accumulate<T>(*whole);
        system.accumulate<T>(*byProduct);
        const std::size_t poses = system.poseOffsets.size();
        for (std::size_t j = 0; j < system.pointOffsets.size(); ++j) {
            for (int k = 0; k < 3; ++k) {
                // Without poses the block has the point as its single variable and adds just one
                // diagonal product.
                std::vector<int> offsets = {system.pointOffsets[j]};
                if (poses > 0) {
                    // Spreads three blocks per point over neighbouring poses, wrapping around:
                    // with 5 poses, point 4 gets poses 4, 0 and 1.
                    const int pose = system.poseOffsets[(j + std::size_t(k)) % poses];
                    // Point first, or the pose's parts in either order.
                    offsets = k == 0   ? std::vector<int>{system.pointOffsets[j], pose, pose + 3}
                              : k == 1 ? std::vector<int>{pose, pose + 3, system.pointOffsets[j]}
                                       : std::vector<int>{pose + 3, system.pointOffsets[j], pose};
                }
                // Gives 2, 3 and 2 residuals for k = 0, 1 and 2, so both supported-by-this-test
                // heights occur for each point.
                const int rows = 2 + k % 2;
                // addThreeWideBlock receives bare pointers with no stride or storage order, so the
                // Jacobians are stored row by row, as in the other test that calls it.
                std::vector<Eigen::Matrix<T, Eigen::Dynamic, 3, Eigen::RowMajor>> jacobians;
                std::vector<const T*> values;
                for (std::size_t v = 0; v < offsets.size(); ++v) {
                    jacobians.push_back(Eigen::MatrixXd::NullaryExpr(rows, 3, [&] {
                                            return normal(rng);
                                        }).template cast<T>());
                }
                // The pointers are collected once the vector is complete, because a push_back that
                // reallocates could leave earlier ones dangling.
                for (const auto& J : jacobians)
                    values.push_back(J.data());
                whole->addThreeWideBlock(rows, values.data(), offsets.data(), int(offsets.size()));
                for (std::size_t p = 0; p < offsets.size(); ++p) {
                    for (std::size_t q = 0; q < offsets.size(); ++q) {
                        // Keeps the lower triangle. The loops visit both (p, q) and (q, p), and
                        // one of the two passes; the mirrored one would be ignored by addBlock.
                        // Three distinct offsets give nine pairs, of which six are added: three
                        // diagonal and three below the diagonal.
                        if (offsets[p] < offsets[q])
                            continue;
                        const MatrixX<T> product = jacobians[p].transpose() * jacobians[q];
                        byProduct->addBlock(offsets[p], offsets[q],
                                            ConstBlockView<T>(product.data(), 3, 3));
                    }
                }
            }
        }
        MatrixX<double> expected, full;
        byProduct->debugDump(false, system.rightHandSide(), &expected, nullptr, nullptr);
        whole->debugDump(false, system.rightHandSide(), &full, nullptr, nullptr);
        // Compared within a tolerance because the two routes may sum the same terms in a different
        // order and round differently.
        EXPECT_LT(relativeError(full, expected), Precision<T>::tolerance);
        const VectorX<T> g = system.rightHandSide().cast<T>();
        VectorX<T> x(system.numScalars), y(system.numScalars);
        for (auto* schur : {whole.get(), byProduct.get()})
            schur->setDamping(0.1);
        ASSERT_TRUE(byProduct->solve(y, g));
        ASSERT_TRUE(whole->solve(x, g));
        EXPECT_LT(relativeError(x.template cast<double>(), y.template cast<double>()),
                  Precision<T>::tolerance);
    }
}

// A float matrix also accepts double outputs. They must hold exactly the float results, since
// widening a float to double loses nothing; an equality failure means the two output types took
// different computations.
TEST(SchurMatrix, FloatSlotsAgree) {
    RandomSchurSpec spec;
    spec.velocityBiasStates = 2;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 3);
    auto schur = accumulated<float>(system);
    schur->setDamping(0.1);
    const VectorX<float> g = system.rightHandSide().cast<float>();
    VectorX<float> xFloat(system.numScalars);
    VectorX<double> xDouble(system.numScalars);
    ASSERT_TRUE(schur->solve(xFloat, g));
    ASSERT_TRUE(schur->solve(xDouble, g));
    EXPECT_EQ(xDouble, xFloat.cast<double>());
    MatrixX<float> hFloat;
    VectorX<float> bFloat;
    MatrixX<double> hDouble;
    VectorX<double> bDouble;
    ASSERT_TRUE(schur->marginalize(g, 0, 6, hFloat, bFloat));
    ASSERT_TRUE(schur->marginalize(g, 0, 6, hDouble, bDouble));
    EXPECT_EQ(hDouble, hFloat.cast<double>());
    EXPECT_EQ(bDouble, bFloat.cast<double>());
}

TEST(SchurMatrix, MarginalizationRefusesARangeOutsideTheReducedScalars) {
    RandomSchurSpec spec;
    spec.poses = 3;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 5);
    auto schur = accumulated<double>(system);
    const VectorX<double> g = system.rightHandSide();
    MatrixX<double> H;
    VectorX<double> h;
    const int nR = system.numReduced;
    struct Case {
        int keepBegin, keepSize;
    };
    // One scalar too many, a size that fits alone but ends at nR + 6, a negative begin and a
    // negative size. Each is reported through the return value and not by an error.
    for (const Case c : {Case{0, nR + 1}, Case{6, nR}, Case{-1, 6}, Case{0, -3}}) {
        EXPECT_FALSE(schur->marginalize(g, c.keepBegin, c.keepSize, H, h))
            << c.keepBegin << ", " << c.keepSize;
    }
    // The longest range that starts at 6 ends exactly at nR and is accepted. It runs on the same
    // matrix, so the refusals must leave it usable.
    EXPECT_TRUE(schur->marginalize(g, 6, nR - 6, H, h));
    EXPECT_EQ(H.rows(), nR - 6);
}

// A system of one reduced scalar and one point, with the given blocks.
std::unique_ptr<aft::SchurMatrix> tinySystem(bool useFloat, double reducedDiagonal,
                                             double pointDiagonal) {
    auto schur = aft::createSchurMatrix(useFloat);
    schur->setStructure(4, 1, 0);
    schur->reset();
    const Eigen::Matrix<double, 1, 1> r(reducedDiagonal);
    const Eigen::Matrix3d c = pointDiagonal * Eigen::Matrix3d::Identity();
    schur->addBlock(0, 0, ConstBlockView<double>(r.data(), 1, 1));
    schur->addBlock(1, 1, ConstBlockView<double>(c.data(), 3, 3));
    return schur;
}

TEST(SchurMatrix, FailureChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool useFloat;
        double reducedDiagonal, pointDiagonal, rhs;
        bool solves;
    };
    // The accepted size of a solution ends somewhere from 1e100 up to below 2e100. In the last
    // case both inputs fit in a float, but 1e30 / 1e-30 is 1e60, beyond the float maximum of about
    // 3.4e38. The NaN cases matter because a NaN compares false with everything, so a plain test
    // for a negative pivot would not catch it.
    const Case cases[] = {
        {"well posed", false, 2, 4, 1, true},
        {"negative pivot", false, -1, 1, 1, false},
        {"negative pivot in float", true, -1, 1, 1, false},
        {"NaN block", false, nan, 1, 1, false},
        {"NaN in float", true, 1, nan, 1, false},
        {"solution 1e100 passes", false, 1, 1, 1e100, true},
        {"solution 2e100 fails", false, 1, 1, 2e100, false},
        {"infinite solution fails", false, 1, 1, inf, false},
        {"float overflow fails", true, 1e-30, 1, 1e30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto schur = tinySystem(c.useFloat, c.reducedDiagonal, c.pointDiagonal);
        const VectorX<double> g = VectorX<double>::Constant(4, c.rhs);
        VectorX<double> x(4);
        if (c.useFloat) {
            VectorX<float> xf(4);
            EXPECT_EQ(schur->solve(xf, VectorX<float>(g.cast<float>())), c.solves);
        } else {
            EXPECT_EQ(schur->solve(x, g), c.solves);
        }
    }
}

// No damping is set, so the first three pivots are exactly 0 and dividing by them would give NaN.
// The solver must set those scalars to 0 and still report success. The others are halves of the
// right-hand side, exact in double, hence the comparison for equality.
TEST(SchurMatrix, UntouchedReducedVariableSolvesToZero) {
    // Scalars 0-2 are a reduced variable that no residual touches.
    auto schur = aft::createSchurMatrix(false);
    schur->setStructure(9, 6, 0);
    schur->reset();
    const Eigen::Matrix3d a = 2 * Eigen::Matrix3d::Identity();
    schur->addBlock(3, 3, ConstBlockView<double>(a.data(), 3, 3));
    schur->addBlock(6, 6, ConstBlockView<double>(a.data(), 3, 3));
    VectorX<double> x(9);
    VectorX<double> g(9);
    g << 0, 0, 0, 2, 4, 6, 2, 2, 2;
    ASSERT_TRUE(schur->solve(x, g));
    VectorX<double> expected(9);
    expected << 0, 0, 0, 1, 2, 3, 1, 1, 1;
    EXPECT_EQ(x, expected);
}

TEST(SchurMatrix, ExportedFullMatrixIsTheUndampedNormalMatrix) {
    RandomSchurSpec spec;
    spec.velocityBiasStates = 3;
    spec.points = 6;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 21);
    auto schur = accumulated<double>(system);
    schur->setDamping(0.5);
    // A block above the diagonal is ignored.
    const Eigen::Matrix3d upper = Eigen::Matrix3d::Constant(1e6);
    schur->addBlock(0, 3, ConstBlockView<double>(upper.data(), 3, 3));
    MatrixX<double> full;
    schur->debugDump(true, system.rightHandSide(), &full, nullptr, nullptr);
    // Undamped, although a damping of 0.5 is set and the dump is asked for with damping: the flag
    // does not act on the full matrix.
    Eigen::MatrixXd expected = system.dampedHessian(0);
    // The coupled block is exported as accumulated: its lower block triangle.
    const int c0 = system.numReduced;
    // Clears the blocks above the diagonal in the reference. The group starts right after the
    // reduced scalars with nine scalars per state, so three states clear the pairs (0, 1), (0, 2)
    // and (1, 2).
    for (int a = 0; a < spec.velocityBiasStates; ++a) {
        for (int b = a + 1; b < spec.velocityBiasStates; ++b)
            expected.block(c0 + 9 * a, c0 + 9 * b, 9, 9).setZero();
    }
    EXPECT_LT((full - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(SchurMatrix, ExportedReducedMatrixIsTheDampedSchurComplement) {
    RandomSchurSpec spec;
    spec.velocityBiasStates = 2;
    const RandomSchurSystem system = aft_test::makeRandomSchurSystem(spec, 9);
    auto schur = accumulated<double>(system);
    const int nR = system.numReduced;
    // The undamped dump comes last on purpose of the check after the loop: a dump that left the
    // damping at 0 would make the final solve disagree with the reference at 0.25.
    for (const bool withDamping : {true, false}) {
        SCOPED_TRACE(withDamping);
        schur->setDamping(0.25);
        const double damping = withDamping ? 0.25 : 0.0;
        Eigen::MatrixXd expected;
        Eigen::VectorXd expectedRhs;
        // Keeping the range from 0 to nR drops nothing and eliminates the rest, which is the
        // reduced system itself.
        denseMarginal(system.dampedHessian(damping), system.rightHandSide(), 0, nR, expected,
                      expectedRhs);
        MatrixX<double> reduced;
        VectorX<double> solution;
        schur->debugDump(withDamping, system.rightHandSide(), nullptr, &reduced, &solution);
        EXPECT_LT(relativeError(reduced, expected), 1e-10);
        EXPECT_LT(relativeError(solution, expected.ldlt().solve(expectedRhs)), 1e-10);
    }
    // The damping in force is restored.
    VectorX<double> x(system.numScalars);
    ASSERT_TRUE(schur->solve(x, system.rightHandSide()));
    EXPECT_LT(relativeError(x, system.dampedHessian(0.25).ldlt().solve(system.rightHandSide())),
              1e-10);
}

TEST(SchurMatrix, BlocksThatDoNotFitTheStructureAreRefused) {
    // 6 reduced scalars, a coupled group of 9, then two points.
    auto schur = aft::createSchurMatrix(false);
    schur->setStructure(21, 6, 9);
    schur->reset();
    const Eigen::Matrix3d b3 = Eigen::Matrix3d::Identity();
    const Eigen::Matrix<double, 3, 9> b39 = Eigen::Matrix<double, 3, 9>::Ones();
    // Returns the message of the error an add raises, or "<no error>". The fixed-size blocks are
    // converted to a dynamic matrix that lives until the call is over, so the view stays valid.
    auto add = [&](int row, int col, const Eigen::MatrixXd& block) {
        return test_support::messageOf([&] {
            schur->addBlock(row, col,
                            ConstBlockView<double>(block.data(), block.rows(), block.cols()));
        });
    };
    // The scalars are 0-5 reduced, 6-14 coupled, 15-17 and 18-20 the points. This add couples the
    // two points and the next one couples a point with the group; eliminated variables may only
    // couple with reduced ones or within themselves.
    EXPECT_EQ(add(18, 15, b3), checkMessage(util::kCheckSchurEliminatedCoupling));
    EXPECT_EQ(add(15, 6, b39), checkMessage(util::kCheckSchurEliminatedCoupling));
    // The placement errors in turn: a row past the last scalar 20, rows 4-6 across the end of the
    // reduced part, columns 15-23 past the end, and rows 13-15 across the end of the group. Rows
    // 12-14 still lie inside the group and are accepted.
    EXPECT_EQ(add(21, 0, b3), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(add(4, 0, b3), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(add(15, 15, b39), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(add(13, 0, b3), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(add(12, 0, b3), "<no error>");
    EXPECT_EQ(add(15, 15, b3), "<no error>");
    // Depends on the add before it, which stored a 3x3 block at this position; a later block there
    // must have the same shape.
    EXPECT_EQ(add(15, 15, Eigen::Matrix2d::Identity()), checkMessage(util::kCheckStoreBlockShape));
    // The same placements for blocks handed over whole.
    auto addWhole = [&](std::vector<int> offsets) {
        const Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J =
            Eigen::Matrix<double, 2, 3, Eigen::RowMajor>::Ones();
        const std::vector<const double*> values(offsets.size(), J.data());
        return test_support::messageOf([&] {
            schur->addThreeWideBlock(2, values.data(), offsets.data(), int(offsets.size()));
        });
    };
    EXPECT_EQ(addWhole({21, 0}), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(addWhole({4, 0}), checkMessage(util::kCheckSchurBlockPlacement));
    EXPECT_EQ(addWhole({18, 15}), checkMessage(util::kCheckSchurEliminatedCoupling));
    // One point with two reduced variables: the point couples with no other eliminated variable,
    // so the block fits.
    EXPECT_EQ(addWhole({18, 3, 0}), "<no error>");
    // The solution is one scalar shorter than the structure's 21.
    VectorX<double> x(20), g(21);
    EXPECT_EQ(test_support::messageOf([&] { schur->solve(x, g); }),
              checkMessage(util::kCheckSchurVectorSize));
    // 6 reduced and 16 coupled scalars make 22, more than the total of 21.
    EXPECT_EQ(test_support::messageOf([&] { schur->setStructure(21, 6, 16); }),
              checkMessage(util::kCheckSchurStructure));
}

}  // namespace
