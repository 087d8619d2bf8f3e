#ifndef TAVIREL_AFT_SOLVER_SCHUR_CROSS_TERMS_HPP
#define TAVIREL_AFT_SOLVER_SCHUR_CROSS_TERMS_HPP

// The blocks W between eliminated variables (rows) and reduced variables
// (columns) of a Schur system, kept block-sparse: a map point is seen by a few
// poses only, so a dense W would be almost all zeros and its products would
// dominate every solve. Blocks are keyed by (row, column) of their variables'
// first scalars, their values live in one pool, and the blocks of one row are
// chained in insertion order so that elimination and back-substitution visit a
// variable's blocks directly. A reset keeps all storage, and an accumulation
// that repeats the previous one's sequence of blocks does not hash. Internal to
// the Schur matrix; one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "aft/solver/matrix_types.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

template <class T>
class SchurCrossTerms {
public:
    using BlockMap = Eigen::Map<const MatrixX<T>>;

    // Rows [firstRow, firstRow + rowCount) may hold blocks; empties the store.
    void configure(int firstRow, int rows) {
        if (firstRow != rowBase || static_cast<std::size_t>(rows) != rowSlots.size()) {
            rowBase = firstRow;
            rowSlots.assign(static_cast<std::size_t>(rows), RowSlot{-1, 0});
            rowGeneration = 1;
        }
        reset();
    }

    // Adds `view` into the block at (row, col), created zeroed on first use.
    template <class S>
    void add(int row, int col, const ConstBlockView<S>& view) {
        const int rows = static_cast<int>(view.rows());
        const int cols = static_cast<int>(view.cols());
        util::check(row >= rowBase && row - rowBase < static_cast<int>(rowSlots.size()),
                    util::kCheckSchurBlockPlacement);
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

    // Adds a 3 x 3 block at (row, col).
    void addThree(int row, int col, const Eigen::Matrix<T, 3, 3>& value) {
        util::check(row >= rowBase && row - rowBase < static_cast<int>(rowSlots.size()),
                    util::kCheckSchurBlockPlacement);
        const Entry& entry = entries[static_cast<std::size_t>(entryFor(row, col, 3, 3))];
        util::check(entry.rows == 3 && entry.cols == 3, util::kCheckStoreBlockShape);
        Eigen::Map<Eigen::Matrix<T, 3, 3>>(pool.data() + entry.data) += value;
    }

    // Empties the store; storage stays for reuse.
    void reset() {
        entryCount = 0;
        rowCount = 0;
        poolUsed = 0;
        indexedRow = -1;
        if (++rowGeneration == 0) {
            std::fill(rowSlots.begin(), rowSlots.end(), RowSlot{-1, 0});
            rowGeneration = 1;
        }
    }

    // Calls f(col, block) for every block of the eliminated variable at `row`,
    // in insertion order.
    template <class F>
    void forEachInRow(int row, F&& f) const {
        const int list = rowList(row);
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

private:
    struct Entry {
        int row, col, rows, cols;
        std::ptrdiff_t data;
        int next;
    };
    struct RowList {
        int first, last;
    };
    struct RowSlot {
        int list;
        std::uint32_t generation;
    };
    int rowList(int row) const {
        const std::ptrdiff_t at = row - rowBase;
        if (at < 0 || at >= static_cast<std::ptrdiff_t>(rowSlots.size()))
            return -1;
        const RowSlot& slot = rowSlots[static_cast<std::size_t>(at)];
        return slot.generation == rowGeneration ? slot.list : -1;
    }

    // The blocks of the row looked up last are indexed by column, so that a
    // point's blocks, which arrive together, are found without a search; a
    // row met again later has its chain indexed once when it comes back.
    int entryFor(int row, int col, int rows, int cols) {
        if (row != indexedRow)
            indexRow(row);
        const std::size_t at = static_cast<std::size_t>(col);
        if (col >= 0 && at < columnEntries.size() && columnEntries[at].epoch == indexEpoch)
            return columnEntries[at].entry;
        const int index = entryCount;
        appendEntry(row, col, rows, cols);
        indexColumn(col, index);
        return index;
    }

    void indexRow(int row) {
        indexedRow = row;
        if (++indexEpoch == 0) {
            std::fill(columnEntries.begin(), columnEntries.end(), ColumnEntry{0, 0});
            indexEpoch = 1;
        }
        const int list = rowList(row);
        if (list < 0)
            return;
        for (int i = rowLists[static_cast<std::size_t>(list)].first; i >= 0;) {
            const Entry& entry = entries[static_cast<std::size_t>(i)];
            indexColumn(entry.col, i);
            i = entry.next;
        }
    }

    void indexColumn(int col, int entry) {
        util::check(col >= 0, util::kCheckSchurBlockPlacement);
        const std::size_t at = static_cast<std::size_t>(col);
        if (at >= columnEntries.size())
            columnEntries.resize(std::max(at + 1, 2 * columnEntries.size()), ColumnEntry{0, 0});
        columnEntries[at] = {indexEpoch, entry};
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

        RowSlot& slot = rowSlots[static_cast<std::size_t>(row - rowBase)];
        if (slot.generation != rowGeneration) {
            slot = RowSlot{rowCount, rowGeneration};
            if (rowLists.size() <= static_cast<std::size_t>(rowCount))
                rowLists.push_back({entryCount, entryCount});
            else
                rowLists[static_cast<std::size_t>(rowCount)] = {entryCount, entryCount};
            ++rowCount;
        } else {
            RowList& list = rowLists[static_cast<std::size_t>(slot.list)];
            entries[static_cast<std::size_t>(list.last)].next = entryCount;
            list.last = entryCount;
        }
        ++entryCount;
    }

    // Per eliminated row: its list of blocks in the current generation.
    std::vector<RowSlot> rowSlots;
    std::uint32_t rowGeneration = 1;
    int rowBase = 0;
    std::vector<Entry> entries;
    std::vector<RowList> rowLists;
    std::vector<T> pool;
    int entryCount = 0;
    int rowCount = 0;
    std::ptrdiff_t poolUsed = 0;
    // The entries of `indexedRow` by column, valid where their epoch is the
    // current one.
    struct ColumnEntry {
        std::uint32_t epoch;
        int entry;
    };
    std::vector<ColumnEntry> columnEntries;
    std::uint32_t indexEpoch = 1;
    int indexedRow = -1;
};

}  // namespace aft

#endif
