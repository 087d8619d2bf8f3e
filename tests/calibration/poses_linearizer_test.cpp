// The visual calibration's pass over its frame records: where each record's
// terms land in the normal equations, and that they are the gradient and the
// Gauss–Newton Hessian of the energy the evaluator measures.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/calibration/visual_problem.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using rigcal::BlockKey;
using rigcal::FrameCornerData;
using rigcal::PosesLinearizer;
using rigcal::PosesOptimization;

using calibration_test::SmallProblem;
using calibration_test::smallProblem;

// Orders keys by place first, then by size, so two blocks at one place with different sizes remain
// distinct and a wrong size shows up as a different key set.
struct KeyOrder {
    bool operator()(const BlockKey& a, const BlockKey& b) const {
        return std::tie(a.row_start, a.col_start, a.rows, a.cols) <
               std::tie(b.row_start, b.col_start, b.rows, b.cols);
    }
};
using KeySet = std::set<BlockKey, KeyOrder>;

KeySet keysOf(const PosesLinearizer& linearizer) {
    KeySet keys;
    for (const auto& entry : linearizer.accum.hessian_blocks)
        keys.insert(entry.first);
    return keys;
}

// Throws when the block does not exist. The reference points into the linearizer's own storage, so
// it must not outlive the linearizer.
const Eigen::MatrixXd& blockAt(const PosesLinearizer& linearizer, const BlockKey& key) {
    return linearizer.accum.hessian_blocks.at(key);
}

void accumulate(PosesLinearizer& linearizer, const PosesOptimization& optimizer,
                const FrameCornerData& record) {
    std::visit([&](const auto& model) { linearizer.accumulate_frame(record, model); },
               optimizer.calibration->intrinsics.at(record.camera_index).variant);
}

// Each case builds a problem, feeds the chosen records of one frame time to a linearizer, and
// compares the set of blocks with the expected keys before looking at values. The offsets come
// from the optimiser itself, so the cases hold for models with different parameter counts.
TEST(PosesLinearizer, BlockPlacement) {
    struct Layout {
        int p, e, k, N;  // the record's pose, extrinsics and intrinsics offsets, intrinsics count
    };
    struct Case {
        std::string name;
        std::string camera0, camera1;
        int limit;  // camera 1's intrinsics limit
        bool optIntrinsics, optTranslation;
        std::vector<int> cameras;  // records linearised, all at one frame time
        bool cornersFail;
        // A function rather than a list, because the offsets are known only after the case's
        // problem has been built.
        std::function<std::vector<BlockKey>(const Layout& c0, const Layout& c1)> keys;
    };
    // The blocks of a record with everything estimated: pose, extrinsics and intrinsics each with
    // themselves, and the later ones with the earlier. Their mirror images, such as pose by
    // extrinsics, are not expected.
    const auto fullCamera1 = [](const Layout&, const Layout& b) {
        return std::vector<BlockKey>{{b.p, b.p, 6, 6},   {b.e, b.p, 6, 6},   {b.e, b.e, 6, 6},
                                     {b.k, b.p, b.N, 6}, {b.k, b.e, b.N, 6}, {b.k, b.k, b.N, b.N}};
    };
    // The intrinsics limit does not shrink a block: kb4's stay 8 wide and the entries past the
    // limit are zero, which is why both kb4 cases share the same keys.
    const std::vector<Case> cases = {
        {"camera 0 gets no extrinsics blocks",
         "pinhole",
         "pinhole",
         -1,
         true,
         true,
         {0},
         false,
         [](const Layout& a, const Layout&) {
             // A pinhole has 4 intrinsics, hence the 4 × 6 and 4 × 4 blocks. Camera 0's extrinsics
             // have an offset but get no terms.
             return std::vector<BlockKey>{{a.p, a.p, 6, 6}, {a.k, a.p, 4, 6}, {a.k, a.k, 4, 4}};
         }},
        {"kb4 with intrinsics_limit 6", "pinhole", "kb4", 6, true, true, {1}, false, fullCamera1},
        {"kb4 with intrinsics_limit 8 zeroes nothing",
         "pinhole",
         "kb4",
         8,
         true,
         true,
         {1},
         false,
         fullCamera1},
        {"rotation-only extrinsics",
         "pinhole",
         "ucm",
         -1,
         true,
         false,
         {1},
         false,
         [](const Layout&, const Layout& b) {
             // The translation comes first among the six extrinsic parameters, so the rotation
             // starts at e + 3. With ucm's 5 intrinsics the mixed block shrinks from 5 × 6 to 5 ×
             // 3.
             return std::vector<BlockKey>{{b.p, b.p, 6, 6},         {b.e + 3, b.p, 3, 6},
                                          {b.e + 3, b.e + 3, 3, 3}, {b.k, b.p, 5, 6},
                                          {b.k, b.e + 3, 5, 3},     {b.k, b.k, 5, 5}};
         }},
        {"intrinsics off",
         "pinhole",
         "kb18",
         -1,
         false,
         true,
         {1},
         false,
         [](const Layout&, const Layout& b) {
             return std::vector<BlockKey>{{b.p, b.p, 6, 6}, {b.e, b.p, 6, 6}, {b.e, b.e, 6, 6}};
         }},
        {"two cameras at one frame time share the pose block",
         "eucm",
         "pinhole-radtan8",
         -1,
         true,
         true,
         {0, 1},
         false,
         [](const Layout& a, const Layout& b) {
             // Both records have the same frame time, so a.p equals b.p and camera 1's pose block
             // falls on the key already listed first. The two records contribute nine blocks, but
             // eight keys exist.
             return std::vector<BlockKey>{{a.p, a.p, 6, 6},  {a.k, a.p, 6, 6},  {a.k, a.k, 6, 6},
                                          {b.e, b.p, 6, 6},  {b.e, b.e, 6, 6},  {b.k, b.p, 12, 6},
                                          {b.k, b.e, 12, 6}, {b.k, b.k, 12, 12}};
         }},
        {"a record whose corners all fail still makes its blocks",
         "pinhole",
         "pinhole",
         -1,
         true,
         true,
         {1},
         true,
         fullCamera1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallProblem problem = smallProblem(c.camera0, c.camera1, 3, c.limit);
        PosesOptimization& optimizer = *problem.optimizer;
        optimizer.common_data.opt_intrinsics = c.optIntrinsics;
        optimizer.common_data.opt_extrinsics_translation = c.optTranslation;
        optimizer.common_data.huber_thresh = 4.0;
        const std::int64_t t = optimizer.frame_corners.front().frame_time_ns;
        if (c.cornersFail)  // turned around: the target lies behind both pinholes
            optimizer.frame_poses.at(t) =
                optimizer.frame_poses.at(t) *
                rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0, M_PI, 0)), Eigen::Vector3d::Zero());
        // `offset_intrinsics` has an entry past the last camera, so the difference of neighbours
        // gives the parameter count for camera 1 too.
        Layout layouts[2];
        for (int camera = 0; camera < 2; ++camera)
            layouts[camera] = {static_cast<int>(optimizer.offset_poses.at(t)),
                               static_cast<int>(optimizer.offset_T_i_c[camera]),
                               static_cast<int>(optimizer.offset_intrinsics[camera]),
                               static_cast<int>(optimizer.offset_intrinsics[camera + 1] -
                                                optimizer.offset_intrinsics[camera])};

        PosesLinearizer linearizer(optimizer.opt_size, &optimizer.frame_poses,
                                   optimizer.common_data);
        std::vector<const FrameCornerData*> records;
        for (const FrameCornerData& record : optimizer.frame_corners)
            if (record.frame_time_ns == t &&
                std::count(c.cameras.begin(), c.cameras.end(), record.camera_index))
                records.push_back(&record);
        ASSERT_EQ(records.size(), c.cameras.size());
        int corners = 0;
        for (const FrameCornerData* record : records) {
            accumulate(linearizer, optimizer, *record);
            corners += static_cast<int>(record->corners.size());
        }

        const std::vector<BlockKey> expected = c.keys(layouts[0], layouts[1]);
        EXPECT_TRUE(keysOf(linearizer) == KeySet(expected.begin(), expected.end()));

        // The gradient is non-zero exactly on the segments that have a block
        // with themselves, less what the limit and the rotation-only mode
        // leave out.
        std::vector<bool> touched(optimizer.opt_size, false);
        // Only a block on the diagonal marks its rows. In the rotation-only case {e + 3, e + 3, 3,
        // 3} marks e + 3 to e + 5 and leaves the translation, e to e + 2, unmarked, so the
        // gradient there must be exactly 0.
        for (const BlockKey& key : expected)
            if (key.row_start == key.col_start)
                for (int i = 0; i < key.rows; ++i)
                    touched[key.row_start + i] = true;
        const Layout& b = layouts[1];
        if (c.limit == 6)
            touched[b.k + 6] = touched[b.k + 7] = false;
        for (std::size_t i = 0; i < optimizer.opt_size; ++i)
            EXPECT_EQ(linearizer.accum.gradient[i] != 0.0, touched[i] && !c.cornersFail) << i;

        // The blocks exist although nothing was added to them, so the key set does not depend on
        // whether corners project. The remaining checks need non-zero terms, hence the `continue`.
        if (c.cornersFail) {
            EXPECT_EQ(linearizer.num_points, 0);
            EXPECT_EQ(linearizer.error, 0.0);
            EXPECT_EQ(linearizer.reprojection_error, 0.0);
            for (const auto& entry : linearizer.accum.hessian_blocks)
                EXPECT_TRUE(entry.second.isZero(0.0));
            continue;
        }
        EXPECT_EQ(linearizer.num_points, corners);
        // The mixed blocks have the intrinsics as rows only; the intrinsics' block with itself
        // must have zero columns as well. The non-zero top left 6 × 6 shows that the limit did not
        // clear everything.
        if (c.limit == 6) {
            EXPECT_TRUE(blockAt(linearizer, {b.k, b.p, 8, 6}).bottomRows(2).isZero(0.0));
            EXPECT_TRUE(blockAt(linearizer, {b.k, b.e, 8, 6}).bottomRows(2).isZero(0.0));
            const Eigen::MatrixXd& intrinsics = blockAt(linearizer, {b.k, b.k, 8, 8});
            EXPECT_TRUE(intrinsics.bottomRows(2).isZero(0.0));
            EXPECT_TRUE(intrinsics.rightCols(2).isZero(0.0));
            EXPECT_FALSE(intrinsics.topLeftCorner(6, 6).isZero(0.0));
        }
        if (c.limit == 8) {
            EXPECT_FALSE(blockAt(linearizer, {b.k, b.k, 8, 8}).row(7).isZero(0.0));
        }
        if (!c.optTranslation) {
            // The same terms as the full mode's, cut to the rotation part.
            PosesOptimization& o = optimizer;
            o.common_data.opt_extrinsics_translation = true;
            PosesLinearizer full(o.opt_size, &o.frame_poses, o.common_data);
            accumulate(full, o, *records[0]);
            // Compared without tolerance, as leaving out the translation must not change the
            // rotation terms. Where the extrinsics are the rows, the rotation is the bottom three;
            // in the intrinsics block below it is the right three columns.
            EXPECT_EQ(blockAt(linearizer, {b.e + 3, b.p, 3, 6}),
                      Eigen::MatrixXd(blockAt(full, {b.e, b.p, 6, 6}).bottomRows(3)));
            EXPECT_EQ(blockAt(linearizer, {b.e + 3, b.e + 3, 3, 3}),
                      Eigen::MatrixXd(blockAt(full, {b.e, b.e, 6, 6}).bottomRightCorner(3, 3)));
            EXPECT_EQ(blockAt(linearizer, {b.k, b.e + 3, 5, 3}),
                      Eigen::MatrixXd(blockAt(full, {b.k, b.e, 5, 6}).rightCols(3)));
            EXPECT_EQ(linearizer.accum.gradient.segment(b.e + 3, 3),
                      full.accum.gradient.segment(b.e + 3, 3));
        }
        if (c.cameras.size() == 2) {
            // The pose block is the sum of the two records' own.
            Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(6, 6);
            int points = 0;
            for (const FrameCornerData* record : records) {
                PosesLinearizer alone(optimizer.opt_size, &optimizer.frame_poses,
                                      optimizer.common_data);
                accumulate(alone, optimizer, *record);
                sum += blockAt(alone, {b.p, b.p, 6, 6});
                points += alone.num_points;
            }
            // Adding the same terms in a different order can round differently, hence a relative
            // 1e-14 and not equality.
            EXPECT_TRUE(blockAt(linearizer, {b.p, b.p, 6, 6}).isApprox(sum, 1e-14));
            EXPECT_EQ(linearizer.num_points, points);
        }
    }
}

// The linearizer's energies per corner serve as the reference. One frame is then turned away, and
// the evaluator has to book that frame's old energy as lost, apart from the error of the corners
// that still project.
TEST(PosesErrorEvaluator, CornersThatStopProjectingKeepTheirEnergyApart) {
    SmallProblem problem = smallProblem("pinhole", "pinhole", 3);
    PosesOptimization& o = *problem.optimizer;
    o.common_data.opt_intrinsics = true;
    o.common_data.opt_extrinsics_translation = true;
    o.common_data.huber_thresh = 4.0;
    PosesLinearizer linearizer(o.opt_size, &o.frame_poses, o.common_data);
    for (const FrameCornerData& record : o.frame_corners)
        accumulate(linearizer, o, record);
    std::size_t corners = 0;
    for (const FrameCornerData& record : o.frame_corners)
        corners += record.corners.size();
    ASSERT_EQ(linearizer.corner_energy.size(), corners);

    // The first frame turned around: its target lies behind both pinholes.
    const std::int64_t t = o.frame_corners.front().frame_time_ns;
    o.frame_poses.at(t) =
        o.frame_poses.at(t) *
        rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0, M_PI, 0)), Eigen::Vector3d::Zero());
    double lostEnergy = 0.0, keptEnergy = 0.0;
    int lost = 0;
    // Runs on across records, since `corner_energy` is one flat list in the order in which the
    // records were accumulated.
    std::size_t index = 0;
    for (const FrameCornerData& record : o.frame_corners)
        for (std::size_t i = 0; i < record.corners.size(); ++i, ++index) {
            const double energy = linearizer.corner_energy[index];
            ASSERT_GE(energy, 0.0);
            if (record.frame_time_ns == t) {
                lostEnergy += energy;
                ++lost;
            } else {
                keptEnergy += energy;
            }
        }
    ASSERT_GT(lost, 0);
    rigcal::PosesErrorEvaluator plain(o.opt_size, &o.frame_poses, o.common_data);
    rigcal::PosesErrorEvaluator measured(o.opt_size, &o.frame_poses, o.common_data);
    // Holds a pointer, so the linearizer must outlive the evaluator's use of it. The records are
    // then fed in the linearizer's order, because the flat list carries no corner ids to match by.
    measured.reference_energy = &linearizer.corner_energy;
    for (const FrameCornerData& record : o.frame_corners) {
        plain.accumulate_frame(record, o.calibration->intrinsics[record.camera_index]);
        measured.accumulate_frame(record, o.calibration->intrinsics[record.camera_index]);
    }
    EXPECT_EQ(measured.lost_points, lost);
    EXPECT_NEAR(measured.lost_energy, lostEnergy, 1e-12 * lostEnergy);
    EXPECT_NEAR(measured.error, keptEnergy, 1e-12 * keptEnergy);
    // The reference only splits off the lost share; it must not alter the measured error at all.
    EXPECT_EQ(measured.error, plain.error);
    EXPECT_EQ(measured.num_points, linearizer.num_points - lost);
    EXPECT_EQ(plain.lost_points, 0);
    EXPECT_EQ(plain.lost_energy, 0.0);
}

// Every parameter of the problem moved by `step` the way the optimiser moves
// it (T ← T·Δ for poses and extrinsics, added for intrinsics), applied to
// copies; the energy and residuals of the moved state.
struct MovedState {
    rigcal::FramePoses poses;
    rigcal::Calibration<double> calibration;
};

MovedState moved(const PosesOptimization& o, const Eigen::VectorXd& step) {
    MovedState s{o.frame_poses, *o.calibration};
    // `step` has the layout of the normal equations, so each parameter finds its share by the
    // optimiser's offsets. Poses are looked up by frame time, not by position in the map.
    for (auto& [time, pose] : s.poses)
        pose.applyIncrement(step.segment<6>(o.offset_poses.at(time)));
    for (std::size_t c = 0; c < s.calibration.T_imu_cam.size(); ++c) {
        s.calibration.T_imu_cam[c].applyIncrement(step.segment<6>(o.offset_T_i_c[c]));
        s.calibration.intrinsics[c].applyIncrement(step.segment(
            o.offset_intrinsics[c], o.offset_intrinsics[c + 1] - o.offset_intrinsics[c]));
    }
    return s;
}

double energy(const PosesOptimization& o, const Eigen::VectorXd& step) {
    const MovedState s = moved(o, step);
    // Copying `common_data` lets the calibration pointer be turned to the moved one; without this
    // the evaluator would mix moved poses with the old calibration. `s` is declared before the
    // evaluator and so outlives it.
    auto common = o.common_data;
    common.calibration = &s.calibration;
    rigcal::PosesErrorEvaluator evaluator(o.opt_size, &s.poses, common);
    for (const FrameCornerData& record : o.frame_corners)
        evaluator.accumulate_frame(record, s.calibration.intrinsics[record.camera_index]);
    return evaluator.error;
}

// Residuals of every corner, in record order.
Eigen::VectorXd residuals(const PosesOptimization& o, const Eigen::VectorXd& step) {
    const MovedState s = moved(o, step);
    std::vector<double> r;
    for (const FrameCornerData& record : o.frame_corners) {
        const Eigen::Matrix4d T_c_w =
            (s.poses.at(record.frame_time_ns) * s.calibration.T_imu_cam[record.camera_index])
                .inverse()
                .matrix();
        std::visit(
            [&](const auto& model) {
                for (std::size_t i = 0; i < record.corners.size(); ++i) {
                    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
                    // A corner that failed to project would spoil the finite differences, so the
                    // check reports it. Its entries are still added, which keeps the vector the
                    // same length for every step.
                    EXPECT_TRUE(
                        model.project(T_c_w * o.corner_pos_3d[record.corner_ids[i]], pixel));
                    // Each corner adds two entries, so corner n in record order, counted from 0,
                    // owns rows 2n and 2n + 1.
                    r.push_back(pixel.x() - record.corners[i].x());
                    r.push_back(pixel.y() - record.corners[i].y());
                }
            },
            s.calibration.intrinsics[record.camera_index].variant);
    }
    // The map only views `r`; the conversion to the return type copies the values before `r` is
    // gone.
    return Eigen::Map<Eigen::VectorXd>(r.data(), r.size());
}

// The tests check one linearised state against finite differences, which need no analytic
// derivatives. The models kb4 and eucm give the cameras different parameter counts, 8 and 6.
class TwoCameraSystem : public ::testing::Test {
protected:
    // The order matters: the residuals need no threshold, the threshold comes from them, and only
    // then may the linearizer run, as its weights depend on it.
    void SetUp() override {
        problem = smallProblem("kb4", "eucm", 3);
        PosesOptimization& o = *problem.optimizer;
        o.common_data.opt_intrinsics = true;
        o.common_data.opt_extrinsics_translation = true;
        // The median residual norm of the disturbed start: half the corners
        // on each side of the Huber threshold.
        const Eigen::VectorXd r = residuals(o, Eigen::VectorXd::Zero(o.opt_size));
        std::vector<double> norms;
        for (Eigen::Index i = 0; i < r.size(); i += 2)
            norms.push_back(r.segment<2>(i).norm());
        std::nth_element(norms.begin(), norms.begin() + norms.size() / 2, norms.end());
        threshold = norms[norms.size() / 2];
        o.common_data.huber_thresh = threshold;
        linearizer = std::make_unique<PosesLinearizer>(o.opt_size, &o.frame_poses, o.common_data);
        for (const FrameCornerData& record : o.frame_corners)
            accumulate(*linearizer, o, record);
        linearizer->accum.assembleSparseMatrix();
        // Every corner has to be counted, or the analytic and numeric sides would cover different
        // residuals. More than 200 entries means over 100 corners.
        ASSERT_EQ(linearizer->num_points, r.size() / 2);
        ASSERT_GT(r.size(), 200);
    }

    // Parameters a residual reaches: all but camera 0's extrinsics.
    bool estimated(std::size_t i) const {
        // Indices from offset_T_i_c[0] up to, but not including, offset_T_i_c[1] belong to camera
        // 0.
        const PosesOptimization& o = *problem.optimizer;
        return i < o.offset_T_i_c[0] || i >= o.offset_T_i_c[1];
    }

    SmallProblem problem;
    double threshold = 0.0;
    // The linearizer is given the address of the problem's poses; declared after `problem`, it is
    // destroyed first.
    std::unique_ptr<PosesLinearizer> linearizer;
};

// The derivative of r² is 2 · r · J, while the linearizer accumulates the weighted r · J, hence
// the factor 0.5 below.
TEST_F(TwoCameraSystem, GradientIsHalfTheEnergyGradient) {
    const PosesOptimization& o = *problem.optimizer;
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(o.opt_size);
    EXPECT_DOUBLE_EQ(energy(o, zero), linearizer->error);
    // `numericJacobian` is given a vector function, so the energy is wrapped in a vector of length
    // 1. The result has one row, and the transpose turns it into a column like the gradient.
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)> f =
        [&](const Eigen::VectorXd& step) { return Eigen::VectorXd::Constant(1, energy(o, step)); };
    const Eigen::VectorXd numeric = test_support::numericJacobian(f, zero, 1e-6).transpose();
    const Eigen::VectorXd& b = linearizer->accum.gradient;
    const double scale = numeric.cwiseAbs().maxCoeff();
    for (std::size_t i = 0; i < o.opt_size; ++i) {
        if (!estimated(i)) {
            EXPECT_EQ(b[i], 0.0) << i;
            continue;
        }
        // The share of the largest entry covers small components, where the difference of two
        // large energies loses digits; the relative part covers large ones.
        EXPECT_NEAR(b[i], 0.5 * numeric[i], 1e-7 * scale + 1e-5 * std::abs(numeric[i])) << i;
    }
}

// With the extrinsic translations held, the remaining parameters must still
// get the weighted Gauss–Newton Hessian of the problem without them.
TEST_F(TwoCameraSystem, LowerTriangleIsTheWeightedGaussNewtonHessian) {
    PosesOptimization& o = *problem.optimizer;
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(o.opt_size);
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)> f =
        [&](const Eigen::VectorXd& step) { return residuals(o, step); };
    const Eigen::MatrixXd J = test_support::numericJacobian(f, zero, 1e-6);
    const Eigen::VectorXd r = residuals(o, zero);
    Eigen::VectorXd w(r.size());
    for (Eigen::Index i = 0; i < r.size(); i += 2) {
        // The Huber weight follows from the norm of the pair and is the same for x and y: 1 below
        // the threshold, threshold / e from there on. With threshold 2 and e = 8 it is 0.25. As
        // the threshold is the median norm, both branches occur.
        const double e = r.segment<2>(i).norm();
        w[i] = w[i + 1] = e < threshold ? 1.0 : threshold / e;
    }
    // Gauss–Newton leaves out the second derivatives of the residuals. The reference is computed
    // once, as the switch below changes nothing in the residuals.
    const Eigen::MatrixXd reference = J.transpose() * w.asDiagonal() * J;
    const double scale = reference.cwiseAbs().maxCoeff();
    for (const bool translations : {true, false}) {
        SCOPED_TRACE(translations ? "all extrinsics" : "extrinsic rotations only");
        o.common_data.opt_extrinsics_translation = translations;
        PosesLinearizer pass(o.opt_size, &o.frame_poses, o.common_data);
        for (const FrameCornerData& record : o.frame_corners)
            accumulate(pass, o, record);
        pass.accum.assembleSparseMatrix();
        const Eigen::MatrixXd H(pass.accum.hessian);
        // From camera 1 on, the first three of each six are translation: offset_T_i_c[1] + 2
        // leaves remainder 2 and is held, + 3 leaves 3 and stays in.
        const auto included = [&](std::size_t i) {
            const bool heldTranslation = !translations && i >= o.offset_T_i_c[1] &&
                                         i < o.offset_T_i_c.back() &&
                                         (i - o.offset_T_i_c[1]) % 6 < 3;
            return estimated(i) && !heldTranslation;
        };
        int compared = 0;
        for (std::size_t i = 0; i < o.opt_size; ++i)
            for (std::size_t j = 0; j <= i; ++j) {
                // Parameters that are left out have zeros off the diagonal and a tiny positive
                // value on it, so no diagonal entry is zero.
                if (!included(i) || !included(j)) {
                    EXPECT_EQ(H(i, j), i == j ? 2.2250738585072014e-308 : 0.0) << i << "," << j;
                    continue;
                }
                EXPECT_NEAR(H(i, j), reference(i, j),
                            1e-7 * scale + 1e-5 * std::abs(reference(i, j)))
                    << i << "," << j;
                ++compared;
            }
        EXPECT_GT(compared, 500);
    }
}

}  // namespace
