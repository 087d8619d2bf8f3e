#ifndef TAVIREL_AFT_SOLVER_NESTED_BLOCK_STORE_HPP
#define TAVIREL_AFT_SOLVER_NESTED_BLOCK_STORE_HPP

// The block-diagonal part of a symmetric block matrix that the dense Schur
// matrix eliminates: the diagonal block of every variable, keyed by its first
// scalar index, and one dense block for a group of eliminated scalars that are
// coupled with one another. Blocks of up to three rows (map points, pose parts)
// live inline in one contiguous vector; larger ones are dynamic matrices. A
// reset keeps all block storage, so a new linearisation of the same structure
// allocates nothing, and the walk follows insertion order. Internal to the
// Schur matrix; one thread uses a store at a time and a walk is not re-entrant.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "aft/solver/matrix_types.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

template <class T>
class NestedBlockStore {
public:
    // A block of at most 3 x 3 stored inline.
    using SmallBlock = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 3, 3>;
    using LargeBlock = MatrixX<T>;
    // How a walk hands a block to its callback (no copy of the storage).
    using BlockRef = Eigen::Ref<const MatrixX<T>>;

    // Blocks of one storage type under integer keys, listed in insertion order.
    // Keys are scalar indices of the matrix, so a key's slot is found in a
    // table indexed by the key itself: one load and one comparison per
    // lookup. Entries carry the generation of the pass that wrote them, so a
    // reset empties the table without touching it.
    template <class Block>
    class BlockTable {
    public:
        // Adds `view` into the block under `key`, creating a zeroed block of the
        // view's shape on the key's first use since the last reset.
        template <class S>
        void add(int key, const ConstBlockView<S>& view) {
            Block& block =
                blockFor(key, static_cast<int>(view.rows()), static_cast<int>(view.cols()));
            util::check(block.rows() == view.rows() && block.cols() == view.cols(),
                        util::kCheckStoreBlockShape);
            if (view.rows() == 3 && view.cols() == 3) {
                Eigen::Map<Eigen::Matrix<T, 3, 3>>(block.data()) +=
                    Eigen::Map<const Eigen::Matrix<S, 3, 3>>(view.data()).template cast<T>();
            } else {
                block += view.template cast<T>();
            }
        }

        // Adds a 3 x 3 block under `key`.
        void addThree(int key, const Eigen::Matrix<T, 3, 3>& value) {
            Block& block = blockFor(key, 3, 3);
            util::check(block.rows() == 3 && block.cols() == 3, util::kCheckStoreBlockShape);
            Eigen::Map<Eigen::Matrix<T, 3, 3>>(block.data()) += value;
        }

        // Calls f(key, block) in insertion order; stops and returns false as
        // soon as f does.
        template <class F>
        bool forEach(F&& f) const {
            for (std::size_t i = 0; i < liveCount; ++i) {
                if (!f(static_cast<int>(keyList[i]), blocks[i]))
                    return false;
            }
            return true;
        }

        // Empties the table; block storage stays for reuse.
        void reset() {
            liveCount = 0;
            keyList.clear();
            if (++generation == 0) {
                std::fill(slots.begin(), slots.end(), Slot{0, 0});
                generation = 1;
            }
        }

        std::size_t count() const { return liveCount; }
        // The block under `key`, or null.
        const Block* find(int key) const {
            const int slot = slotOf(key);
            return slot < 0 ? nullptr : &blocks[static_cast<std::size_t>(slot)];
        }

    private:
        struct Slot {
            int slot;
            std::uint32_t generation;
        };

        int slotOf(int key) const {
            if (key < 0 || static_cast<std::size_t>(key) >= slots.size())
                return -1;
            const Slot& entry = slots[static_cast<std::size_t>(key)];
            return entry.generation == generation ? entry.slot : -1;
        }

        // Slots follow insertion order: the k-th key after a reset takes the
        // k-th stored block, so keys and blocks share their position.
        Block& blockFor(int key, int rows, int cols) {
            util::check(key >= 0, util::kCheckStoreBlockShape);
            const std::size_t at = static_cast<std::size_t>(key);
            if (at >= slots.size())
                slots.resize(std::max(at + 1, 2 * slots.size()), Slot{0, 0});
            Slot& entry = slots[at];
            if (entry.generation == generation)
                return blocks[static_cast<std::size_t>(entry.slot)];
            entry = Slot{static_cast<int>(liveCount), generation};
            keyList.push_back(key);
            ++liveCount;
            if (blocks.size() < liveCount)
                blocks.emplace_back();
            Block& block = blocks[liveCount - 1];
            block.setZero(rows, cols);
            return block;
        }

        std::size_t liveCount = 0;
        std::vector<Slot> slots;
        std::uint32_t generation = 1;
        std::vector<std::int64_t> keyList;
        std::vector<Block> blocks;
    };

    // Damped LDLT factoriser of one block at a time. Damping multiplies every
    // diagonal element by (1 + damping); nothing is added to the diagonal.
    class Solver {
    public:
        // Factorises `block` damped. Always true: a singular or indefinite
        // block is caught later, by the reduced factorisation or the result check.
        bool compute(const BlockRef& block, T damping) {
            const T factor = T(1) + damping;
            if (block.rows() > 3) {
                useFixed = false;
                dynamicCopy = block;
                dynamicCopy.diagonal() *= factor;
                dynamicLdlt.compute(dynamicCopy);
            } else if (block.rows() == 3) {
                useFixed = true;
                exactThree = true;
                Eigen::Matrix<T, 3, 3> copy = block;
                copy.diagonal() *= factor;
                threeLdlt.compute(copy);
                // Solves with 3 x 3 blocks (map points) are products with the
                // LDLT's (pseudo-)inverse: no triangular solves per column.
                threeInverse = inverseOfFactors(threeLdlt);
            } else {
                useFixed = true;
                exactThree = false;
                fixedCopy = block;
                fixedCopy.diagonal() *= factor;
                fixedLdlt.compute(fixedCopy);
            }
            return true;
        }

        // Solution for `rhs` (vector or matrix) in the work area of the path
        // of the last compute; valid until the next solve.
        template <class Rhs>
        const MatrixX<T>& solve(const Rhs& rhs) {
            MatrixX<T>& work = useFixed ? fixedWork : dynamicWork;
            work = rhs;
            solveInPlace(work);
            return work;
        }

        // Overwrites `x` (rows of the block, any columns) with the solution.
        // A pivot not above the smallest normalised value gives 0 there.
        template <class X>
        void solveInPlace(X&& x) const {
            if (x.size() == 0)
                return;
            if (!useFixed)
                x = dynamicLdlt.solve(x);
            else if (exactThree)
                for (Eigen::Index c = 0; c < x.cols(); ++c) {
                    const Eigen::Matrix<T, 3, 1> column = x.col(c);
                    x.col(c).noalias() = threeInverse * column;
                }
            else
                x = fixedLdlt.solve(x);
        }

        // The inverse of the last block when it had 3 rows, else null.
        const Eigen::Matrix<T, 3, 3>* inverseOfThree() const {
            return useFixed && exactThree ? &threeInverse : nullptr;
        }

        bool useFixed = false;

    private:
        // The solution for the identity, P ᵀ L⁻ᵀ D⁺ L⁻¹ P, by the steps of
        // LDLT::solve written out for three columns: a pivot whose magnitude
        // does not exceed the smallest normalised value gives zero rows.
        static Eigen::Matrix<T, 3, 3> inverseOfFactors(
            const Eigen::LDLT<Eigen::Matrix<T, 3, 3>>& ldlt) {
            using Matrix3 = Eigen::Matrix<T, 3, 3>;
            const Matrix3& f = ldlt.matrixLDLT();
            Matrix3 m = ldlt.transpositionsP() * Matrix3::Identity();
            for (int c = 0; c < 3; ++c) {
                m(1, c) -= f(1, 0) * m(0, c);
                m(2, c) -= f(2, 0) * m(0, c) + f(2, 1) * m(1, c);
            }
            const T tolerance = (std::numeric_limits<T>::min)();
            for (int i = 0; i < 3; ++i) {
                const T d = f(i, i);
                if (std::abs(d) > tolerance)
                    m.row(i) /= d;
                else
                    m.row(i).setZero();
            }
            for (int c = 0; c < 3; ++c) {
                m(1, c) -= f(2, 1) * m(2, c);
                m(0, c) -= f(1, 0) * m(1, c) + f(2, 0) * m(2, c);
            }
            return ldlt.transpositionsP().transpose() * m;
        }

        bool exactThree = false;
        SmallBlock fixedCopy;
        MatrixX<T> fixedWork;
        Eigen::LDLT<SmallBlock> fixedLdlt;
        Eigen::LDLT<Eigen::Matrix<T, 3, 3>> threeLdlt;
        Eigen::Matrix<T, 3, 3> threeInverse;
        MatrixX<T> dynamicCopy;
        MatrixX<T> dynamicWork;
        Eigen::LDLT<MatrixX<T>> dynamicLdlt;
    };

    // Sizes the coupled block (`numCoupled` scalars from `offset`; none when 0)
    // and resets the store.
    void configure(int offset, int numCoupled) {
        if (numCoupled != 0) {
            coupledOffset = offset;
            coupledBlock.resize(numCoupled, numCoupled);
        } else {
            coupledOffset = 0;
            coupledBlock.resize(0, 0);
        }
        reset();
    }

    // Empties both tables and zeroes the coupled block; storage is kept.
    void reset() {
        smallBlocks.reset();
        largeBlocks.reset();
        coupledBlock.setZero();
    }

    // Adds a block at (row, col): into the coupled block when row lies in its
    // range, else into the table of its size under key row (col is then not used:
    // the tables hold diagonal blocks only).
    template <class S>
    void add(int row, int col, const ConstBlockView<S>& view) {
        if (inCoupledRange(row)) {
            const int end = coupledOffset + static_cast<int>(coupledBlock.rows());
            util::check(
                col >= coupledOffset && row + view.rows() <= end && col + view.cols() <= end,
                util::kCheckStoreBlockShape);
            coupledBlock.block(row - coupledOffset, col - coupledOffset, view.rows(),
                               view.cols()) += view.template cast<T>();
        } else if (view.rows() > 3) {
            largeBlocks.add(row, view);
        } else {
            util::check(view.cols() <= 3, util::kCheckStoreBlockShape);
            smallBlocks.add(row, view);
        }
    }

    bool inCoupledRange(int row) const {
        return row >= coupledOffset && row < coupledOffset + coupledBlock.rows();
    }

    // Calls f(key, block, blockSolver) for every small block, then every large
    // block (each in insertion order), then the coupled block if it exists.
    // Stops and returns false as soon as f does.
    template <class F>
    bool forEachBlock(F&& f) {
        const bool tablesDone = smallBlocks.forEach([&](int key, const SmallBlock& block) {
            return f(key, BlockRef(block), blockSolver);
        }) && largeBlocks.forEach([&](int key, const LargeBlock& block) {
            return f(key, BlockRef(block), blockSolver);
        });
        if (!tablesDone)
            return false;
        if (coupledBlock.rows() > 0 && !f(coupledOffset, BlockRef(coupledBlock), blockSolver))
            return false;
        return true;
    }

    int coupledOffset = 0;
    MatrixX<T> coupledBlock;
    BlockTable<SmallBlock> smallBlocks;
    BlockTable<LargeBlock> largeBlocks;
    Solver blockSolver;
};

}  // namespace aft

#endif
