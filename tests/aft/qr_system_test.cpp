#include "aft/solver/qr_system.hpp"

#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

TEST(QRSystem, EliminatingAnIdentityPivotNegatesItAndTheRightHandSide) {
    auto qr = aft::createQRSystem();
    qr->addBlock(0, 0, Eigen::Matrix3d::Identity());
    qr->addRightHandSide(0, Eigen::Vector3d(1, 2, 3));
    ASSERT_TRUE(qr->eliminate(0, 0, false));
    EXPECT_EQ(qr->denseColumns(0, 3, 3), Eigen::MatrixXd(-Eigen::Matrix3d::Identity()));
    EXPECT_EQ(qr->rightHandSide(3), Eigen::VectorXd(Eigen::Vector3d(-1, -2, -3)));
}

TEST(QRSystem, RemovalDropsThePivotRowAndTheColumn) {
    auto qr = aft::createQRSystem();
    // Column 0 has blocks at rows 0 and 3; column 3 only at row 3.
    qr->addBlock(0, 0, 2 * Eigen::Matrix3d::Identity());
    qr->addBlock(3, 0, Eigen::Matrix3d::Identity());
    qr->addBlock(3, 3, Eigen::Matrix3d::Identity());
    qr->addRightHandSide(0, Eigen::Vector3d(1, 1, 1));
    qr->addRightHandSide(3, Eigen::Vector3d(2, 2, 2));
    ASSERT_TRUE(qr->eliminate(0, 0, true));
    EXPECT_EQ(qr->columnRecordPosition(0), -1);
    // Column 3 gained a block at row 0 (fill-in), which left with the pivot row;
    // the column block 0 is gone from the dense export.
    const Eigen::MatrixXd dense = qr->denseColumns(0, 6, 6);
    EXPECT_TRUE(dense.leftCols(3).isZero());
    EXPECT_TRUE(dense.topRows(3).isZero());
    EXPECT_TRUE(qr->rightHandSide(6).head(3).isZero());
    // Rows 3-5 keep what column 0 did not explain: [I | 2] reduced by [2I | 1].
    const Eigen::Matrix3d reduced = dense.block(3, 3, 3, 3);
    const Eigen::Vector3d rhs = qr->rightHandSide(6).tail(3);
    // RᵀR and Rᵀb equal the Schur complement of the two row blocks on column 3.
    EXPECT_LT((reduced.transpose() * reduced - 0.8 * Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_LT((reduced.transpose() * rhs - Eigen::Vector3d::Constant(1.2)).norm(), 1e-12);
}

TEST(QRSystem, FillInCreatesZeroBlocksWhereThePivotColumnHasRows) {
    auto qr = aft::createQRSystem();
    qr->addBlock(0, 0, Eigen::Matrix3d::Identity());
    qr->addBlock(3, 0, Eigen::Matrix3d::Identity());
    qr->addBlock(3, 3, Eigen::Matrix3d::Identity());  // column 3 has no block at row 0
    ASSERT_TRUE(qr->eliminate(0, 0, false));
    Eigen::SparseMatrix<double> A;
    Eigen::SparseVector<double> b;
    qr->exportSparse(A, b);
    EXPECT_EQ(A.rows(), 6);
    EXPECT_EQ(A.cols(), 6);
    // Every coefficient of the four blocks is exported, zeros included.
    EXPECT_EQ(A.nonZeros(), 4 * 9);
    EXPECT_EQ(b.size(), 6);
    EXPECT_EQ(b.nonZeros(), 6);  // a zero right-hand side was filled in at both rows
    EXPECT_FALSE(Eigen::MatrixXd(A).block(0, 3, 3, 3).isZero());
}

TEST(QRSystem, MergingTwoStackedFactorsLeavesTheSchurComplement) {
    // Three states of five 3-scalar parts; factor A (rows 0-14) links states 1
    // and 2, factor B (rows 15-29) states 2 and 3. Eliminating state 2 with the
    // rows of B leaves the merged factor between states 1 and 3 in rows 0-14.
    std::mt19937 rng(4);
    std::normal_distribution<double> normal;
    auto random = [&](int rows, int cols) {
        return Eigen::MatrixXd(
            Eigen::MatrixXd::NullaryExpr(rows, cols, [&] { return normal(rng); }));
    };
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(30, 45);
    J.block(0, 0, 15, 30) = random(15, 30);
    J.block(15, 15, 15, 30) = random(15, 30);
    const Eigen::VectorXd r = random(30, 1);

    auto qr = aft::createQRSystem();
    for (int rowBlock = 0; rowBlock < 10; ++rowBlock) {
        const int row = 3 * rowBlock;
        const int firstColumn = rowBlock < 5 ? 0 : 15;
        for (int colBlock = 0; colBlock < 10; ++colBlock) {
            const int col = firstColumn + 3 * colBlock;
            qr->addBlock(row, col, J.block(row, col, 3, 3));
        }
        qr->addRightHandSide(row, r.segment(row, 3));
    }
    for (int part = 0; part < 5; ++part)
        ASSERT_TRUE(qr->eliminate(15 + 3 * part, 15 + 3 * part, true));

    const Eigen::MatrixXd R = qr->denseColumns(0, 15, 45);
    const Eigen::VectorXd b = qr->rightHandSide(15);
    EXPECT_TRUE(R.middleCols(15, 15).isZero());
    EXPECT_FALSE(R.rightCols(15).isZero());  // state 3 filled in the rows of A

    const Eigen::MatrixXd H = J.transpose() * J;
    const Eigen::VectorXd g = J.transpose() * r;
    Eigen::MatrixXd keep(45, 30);
    keep.setZero();
    keep.topLeftCorner(15, 15).setIdentity();
    keep.bottomRightCorner(15, 15).setIdentity();
    const Eigen::MatrixXd hKK = keep.transpose() * H * keep;
    const Eigen::MatrixXd hKM = keep.transpose() * H.middleCols(15, 15);
    const Eigen::MatrixXd hMM = H.block(15, 15, 15, 15);
    const Eigen::MatrixXd schur = hKK - hKM * hMM.ldlt().solve(hKM.transpose());
    const Eigen::VectorXd schurRhs =
        keep.transpose() * g - hKM * hMM.ldlt().solve(g.segment(15, 15));
    const Eigen::MatrixXd Rk = R * keep;
    EXPECT_LT((Rk.transpose() * Rk - schur).norm() / schur.norm(), 1e-10);
    EXPECT_LT((Rk.transpose() * b - schurRhs).norm() / schurRhs.norm(), 1e-10);
}

TEST(QRSystem, ClearReusesTheRecordsFromTheHighestPositionDown) {
    auto qr = aft::createQRSystem();
    for (const int column : {0, 3, 6})
        qr->addBlock(0, column, Eigen::Matrix3d::Identity());
    EXPECT_EQ(qr->columnRecordPosition(6), 2);
    qr->clear();
    EXPECT_EQ(qr->columnRecordPosition(0), -1);
    EXPECT_TRUE(qr->denseColumns(0, 3, 9).isZero());
    for (const int column : {9, 12, 15, 18})
        qr->addBlock(0, column, Eigen::Matrix3d::Identity());
    EXPECT_EQ(qr->columnRecordPosition(9), 2);
    EXPECT_EQ(qr->columnRecordPosition(12), 1);
    EXPECT_EQ(qr->columnRecordPosition(15), 0);
    EXPECT_EQ(qr->columnRecordPosition(18), 3);
    // A removed column's record is the next one taken.
    qr->addBlock(3, 9, Eigen::Matrix3d::Identity());
    ASSERT_TRUE(qr->eliminate(3, 9, true));
    qr->addBlock(0, 21, Eigen::Matrix3d::Identity());
    EXPECT_EQ(qr->columnRecordPosition(21), 2);
}

// Whether a pivot column is numerically zero does not depend on its units: a
// well-conditioned block scaled to 1e-4 is eliminated (the absolute test
// refused it), and the eliminated rows keep its information RᵀR = AᵀA; a
// column that is dependent to 1e-6 of its norm is refused also when it is
// scaled to 1e4 (the absolute test took it).
TEST(QRSystem, ZeroColumnTestIsRelativeToTheColumn) {
    Eigen::Matrix3d wellConditioned;
    wellConditioned << 2, 1, 0, 1, 3, 1, 0, 1, 4;
    Eigen::Matrix3d dependent = wellConditioned;
    dependent.col(2) = dependent.col(0) + 1e-6 * Eigen::Vector3d(0, 1, 0);
    const struct {
        const char* name;
        Eigen::Matrix3d pivot;
        bool eliminated;
    } cases[] = {
        {"well-conditioned", wellConditioned, true},
        {"well-conditioned at 1e-4", 1e-4 * wellConditioned, true},
        {"well-conditioned at 1e4", 1e4 * wellConditioned, true},
        {"dependent", dependent, false},
        {"dependent at 1e4", 1e4 * dependent, false},
        {"zero", Eigen::Matrix3d::Zero(), false},
    };
    for (const auto& c : cases) {
        auto qr = aft::createQRSystem();
        qr->addBlock(0, 0, c.pivot);
        qr->addBlock(3, 0, 0.5 * c.pivot);
        EXPECT_EQ(qr->eliminate(0, 0, false), c.eliminated) << c.name;
        if (!c.eliminated)
            continue;
        const Eigen::MatrixXd R = qr->denseColumns(0, 6, 3);
        const Eigen::Matrix3d information = 1.25 * c.pivot.transpose() * c.pivot;
        EXPECT_LE((R.transpose() * R - information).norm(), 1e-12 * information.norm()) << c.name;
        EXPECT_TRUE(R.bottomRows(3).isZero()) << c.name;
    }
}

TEST(QRSystem, ZeroColumnsAndBadInput) {
    auto qr = aft::createQRSystem();
    qr->addBlock(0, 0, Eigen::Matrix3d::Zero());
    EXPECT_FALSE(qr->eliminate(0, 0, true));
    EXPECT_THROW(qr->eliminate(0, 3, false), std::out_of_range);
    const std::string prefix = "Tavirel error: x:";
    EXPECT_EQ(
        test_support::messageOf([&] { qr->addBlock(0, 6, Eigen::Matrix<double, 3, 6>::Ones()); }),
        prefix + std::to_string(util::kCheckQrBlockSize));
    EXPECT_EQ(test_support::messageOf([&] { qr->addBlock(3, 0, Eigen::Matrix2d::Ones()); }),
              prefix + std::to_string(util::kCheckQrBlockShape));
    qr->addBlock(0, 9, Eigen::Matrix<double, 3, 2>::Ones());
    EXPECT_EQ(test_support::messageOf([&] { qr->eliminate(0, 9, false); }),
              prefix + std::to_string(util::kCheckQrPivotShape));
    EXPECT_EQ(test_support::messageOf([&] { qr->denseColumns(0, 2, 12); }),
              prefix + std::to_string(util::kCheckQrExportSize));
}

}  // namespace
