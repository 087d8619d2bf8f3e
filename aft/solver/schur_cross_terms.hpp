#ifndef TAVIREL_AFT_SOLVER_SCHUR_CROSS_TERMS_HPP
#define TAVIREL_AFT_SOLVER_SCHUR_CROSS_TERMS_HPP

// The blocks W between eliminated variables (rows) and reduced variables
// (columns) of a Schur system, kept block-sparse: a map point is seen by a few
// poses only, so a dense W would be almost all zeros and its products would
// dominate every solve. Blocks are keyed by (row, column) of their variables'
// first scalars, their values live in one pool, and the blocks of one row are
// chained in insertion order so that elimination and back-substitution visit a
// variable's blocks directly. A reset keeps all storage. Internal to the Schur
// matrix; one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "aft/solver/generational_index.hpp"
#include "aft/solver/matrix_types.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

template <class T>
class SchurCrossTerms {
public:
    using BlockMap = Eigen::Map<const MatrixX<T>>;

    // Adds `view` into the block at (row, col), created zeroed on first use.
    template <class S>
    void add(int row, int col, const ConstBlockView<S>& view) {
        const int rows = static_cast<int>(view.rows());
        const int cols = static_cast<int>(view.cols());
        const Entry& entry = entries[static_cast<std::size_t>(entryFor(row, col, rows, cols))];
        util::check(entry.rows == rows && entry.cols == cols, util::kCheckStoreBlockShape);
        T* data = pool.data() + entry.data;
        if (rows == 3 && cols == 3) {
            Eigen::Map<Eigen::Matrix<T, 3, 3>>(data) +=
                Eigen::Map<const Eigen::Matrix<S, 3, 3>>(view.data()).template cast<T>();
        } else {
            Eigen::Map<MatrixX<T>>(data, rows, cols) += view.template cast<T>();
        }
    }

    // Empties the store; storage stays for reuse.
    void reset() {
        blockIndex.reset(entryCount);
        rowIndex.reset(rowCount);
        entryCount = 0;
        rowCount = 0;
        poolUsed = 0;
        lastRow = lastCol = -1;
    }

    // Calls f(col, block) for every block of the eliminated variable at `row`,
    // in insertion order.
    template <class F>
    void forEachInRow(int row, F&& f) const {
        const int list = rowIndex.find(row);
        if (list < 0)
            return;
        for (int i = rowLists[static_cast<std::size_t>(list)].first; i >= 0;) {
            const Entry& entry = entries[static_cast<std::size_t>(i)];
            f(entry.col, BlockMap(pool.data() + entry.data, entry.rows, entry.cols));
            i = entry.next;
        }
    }

    // Calls f(row, col, block) for every block in insertion order.
    template <class F>
    void forEach(F&& f) const {
        for (int i = 0; i < entryCount; ++i) {
            const Entry& entry = entries[static_cast<std::size_t>(i)];
            f(entry.row, entry.col, BlockMap(pool.data() + entry.data, entry.rows, entry.cols));
        }
    }

    // Number of blocks of the eliminated variable at `row` and their total
    // number of columns.
    void rowShape(int row, int& blocks, int& columns) const {
        blocks = columns = 0;
        forEachInRow(row, [&](int, const BlockMap& block) {
            ++blocks;
            columns += static_cast<int>(block.cols());
        });
    }

private:
    struct Entry {
        int row, col, rows, cols;
        std::ptrdiff_t data;
        int next;
    };
    struct RowList {
        int first, last;
    };

    static std::uint64_t blockKey(int row, int col) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
               static_cast<std::uint32_t>(col);
    }

    int entryFor(int row, int col, int rows, int cols) {
        if (row == lastRow && col == lastCol)
            return lastEntry;
        bool inserted = false;
        const int index = blockIndex.findOrInsert(blockKey(row, col), entryCount, inserted);
        if (inserted)
            appendEntry(row, col, rows, cols);
        lastRow = row;
        lastCol = col;
        lastEntry = index;
        return index;
    }

    void appendEntry(int row, int col, int rows, int cols) {
        const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(rows) * cols;
        if (static_cast<std::ptrdiff_t>(pool.size()) < poolUsed + size)
            pool.resize(static_cast<std::size_t>(2 * (poolUsed + size)));
        std::fill(pool.begin() + poolUsed, pool.begin() + poolUsed + size, T(0));
        const Entry entry{row, col, rows, cols, poolUsed, -1};
        poolUsed += size;
        if (entries.size() <= static_cast<std::size_t>(entryCount))
            entries.push_back(entry);
        else
            entries[static_cast<std::size_t>(entryCount)] = entry;

        bool newRow = false;
        const int list = rowIndex.findOrInsert(row, rowCount, newRow);
        if (newRow) {
            if (rowLists.size() <= static_cast<std::size_t>(rowCount))
                rowLists.push_back({entryCount, entryCount});
            else
                rowLists[static_cast<std::size_t>(rowCount)] = {entryCount, entryCount};
            ++rowCount;
        } else {
            RowList& rowList = rowLists[static_cast<std::size_t>(list)];
            entries[static_cast<std::size_t>(rowList.last)].next = entryCount;
            rowList.last = entryCount;
        }
        ++entryCount;
    }

    GenerationalIndex<std::uint64_t> blockIndex;
    GenerationalIndex<int> rowIndex;
    std::vector<Entry> entries;
    std::vector<RowList> rowLists;
    std::vector<T> pool;
    int entryCount = 0;
    int rowCount = 0;
    std::ptrdiff_t poolUsed = 0;
    int lastRow = -1, lastCol = -1, lastEntry = 0;
};

}  // namespace aft

#endif
