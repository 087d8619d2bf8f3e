#include "aft/solver/qr_system.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace aft {

namespace {

constexpr int kMaxBlockValues = 16;
// A scalar column of the pivot column block is numerically zero when the
// squared length t of its Householder vector is below this fraction of the
// column's own squared norm: t lies between 2 and 4 times the squared norm of
// what the earlier columns left of it, so the column is refused when less
// than about 5e-4 of it is independent of them. Relative, so that a
// well-conditioned column block is eliminated whatever its units (at unit
// norm it is the absolute 1e-6 of before).
constexpr double kZeroColumnThreshold = 1e-6;

// A position for a new element of `elements`: the last freed one if any, else
// a new one at the end.
template <class Elements>
int takePosition(std::vector<int>& freePositions, Elements& elements) {
    if (!freePositions.empty()) {
        const int position = freePositions.back();
        freePositions.pop_back();
        return position;
    }
    elements.emplace_back();
    return static_cast<int>(elements.size()) - 1;
}

// A dense column-major block of at most 16 values.
struct SmallBlock {
    int rows = 0;
    int cols = 0;
    std::array<double, kMaxBlockValues> data{};

    Eigen::Map<Eigen::MatrixXd> matrix() { return {data.data(), rows, cols}; }
    Eigen::Map<const Eigen::MatrixXd> matrix() const { return {data.data(), rows, cols}; }
};

// The blocks of one column block (or of the right-hand side) by row position.
struct ColumnRecord {
    struct Entry {
        int row;  // -1 once freed
        SmallBlock block;
    };

    int column = -1;  // -1 while the record is free
    int width = 0;    // columns of every block; 0 while the record has none
    int liveCount = 0;
    absl::flat_hash_map<int, int> rowIndex;
    std::vector<Entry> entries;
    std::vector<int> freeEntries;

    SmallBlock* find(int row) {
        auto it = rowIndex.find(row);
        return it == rowIndex.end() ? nullptr
                                    : &entries[static_cast<std::size_t>(it->second)].block;
    }

    // The block at `row`, replaced by (or created as) a zero block of the given shape.
    SmallBlock& store(int row, int rows, int cols) {
        util::check(rows * cols <= kMaxBlockValues, util::kCheckQrBlockSize);
        util::check(liveCount == 0 || cols == width, util::kCheckQrBlockShape);
        auto it = rowIndex.find(row);
        int position;
        if (it != rowIndex.end()) {
            position = it->second;
        } else {
            position = takePosition(freeEntries, entries);
            rowIndex.emplace(row, position);
            if (liveCount == 0)
                width = cols;
            ++liveCount;
        }
        Entry& entry = entries[static_cast<std::size_t>(position)];
        entry.row = row;
        entry.block.rows = rows;
        entry.block.cols = cols;
        entry.block.matrix().setZero();
        return entry.block;
    }

    void remove(int row) {
        auto it = rowIndex.find(row);
        if (it == rowIndex.end())
            return;
        entries[static_cast<std::size_t>(it->second)].row = -1;
        freeEntries.push_back(it->second);
        rowIndex.erase(it);
        if (--liveCount == 0)
            width = 0;
    }

    void empty() {
        rowIndex.clear();
        entries.clear();
        freeEntries.clear();
        width = 0;
        liveCount = 0;
    }

    template <class F>
    void forEachLive(F&& f) {
        for (Entry& entry : entries) {
            if (entry.row >= 0)
                f(entry.row, entry.block);
        }
    }
};

class QRSystemImpl : public QRSystem {
public:
    void addBlock(std::int32_t row, std::int32_t column,
                  const Eigen::Ref<const Eigen::MatrixXd>& block) override {
        util::check(block.size() <= kMaxBlockValues, util::kCheckQrBlockSize);
        recordFor(column)
            .store(row, static_cast<int>(block.rows()), static_cast<int>(block.cols()))
            .matrix() = block;
    }

    void addRightHandSide(std::int32_t row,
                          const Eigen::Ref<const Eigen::VectorXd>& values) override {
        util::check(values.size() <= kMaxBlockValues, util::kCheckQrBlockSize);
        rightHandSideRecord.store(row, static_cast<int>(values.size()), 1).matrix() = values;
    }

    bool eliminate(std::int32_t row, std::int32_t column, bool remove) override;

    void clear() override {
        for (ColumnRecord& record : columns) {
            record.empty();
            record.column = -1;
        }
        rightHandSideRecord.empty();
        columnIndex.clear();
        freeColumns.clear();
        for (int position = 0; position < static_cast<int>(columns.size()); ++position)
            freeColumns.push_back(position);
    }

    const Eigen::VectorXd& rightHandSide(std::int32_t size) override {
        rightHandSideResult.setZero(size);
        rightHandSideRecord.forEachLive([&](int row, const SmallBlock& block) {
            util::check(row + block.rows <= size, util::kCheckQrExportSize);
            rightHandSideResult.segment(row, block.rows) = block.matrix();
        });
        return rightHandSideResult;
    }

    const Eigen::MatrixXd& denseColumns(std::int32_t firstColumn, std::int32_t rows,
                                        std::int32_t count) override {
        denseResult.setZero(rows, count);
        for (ColumnRecord& record : columns) {
            if (record.column < firstColumn || record.column >= firstColumn + count)
                continue;
            const int c = record.column - firstColumn;
            record.forEachLive([&](int row, const SmallBlock& block) {
                util::check(row + block.rows <= rows && c + block.cols <= count,
                            util::kCheckQrExportSize);
                denseResult.block(row, c, block.rows, block.cols) = block.matrix();
            });
        }
        return denseResult;
    }

    void exportSparse(Eigen::SparseMatrix<double>& A, Eigen::SparseVector<double>& b) override;

    int columnRecordPosition(std::int32_t column) const override {
        auto it = columnIndex.find(column);
        return it == columnIndex.end() ? -1 : it->second;
    }

private:
    ColumnRecord& recordFor(int column) {
        auto it = columnIndex.find(column);
        if (it != columnIndex.end())
            return columns[static_cast<std::size_t>(it->second)];
        const int position = takePosition(freeColumns, columns);
        columnIndex.emplace(column, position);
        columns[static_cast<std::size_t>(position)].column = column;
        return columns[static_cast<std::size_t>(position)];
    }

    // One row block of the pivot column: its row position, its row count and
    // the first of its rows that the current reflection covers.
    struct PivotRows {
        int row;
        int rows;
        int firstRow;
    };

    void reflect(ColumnRecord& record, int firstColumn, const std::vector<PivotRows>& pivotRows,
                 const Eigen::VectorXd& u);

    Eigen::VectorXd rightHandSideResult;
    Eigen::MatrixXd denseResult;
    absl::flat_hash_map<int, int> columnIndex;
    std::vector<ColumnRecord> columns;
    ColumnRecord rightHandSideRecord;
    std::vector<int> freeColumns;
    std::vector<PivotRows> pivotRows;
    std::vector<SmallBlock*> touched;
    Eigen::VectorXd x, u, y;
};

// Applies I − 2uuᵀ to the columns [firstColumn, width) of `record` over the
// pivot column's rows, first giving the record a zero block at each of those
// row positions it lacks (fill-in).
void QRSystemImpl::reflect(ColumnRecord& record, int firstColumn,
                           const std::vector<PivotRows>& rowsOfPivot, const Eigen::VectorXd& u) {
    touched.clear();
    for (const PivotRows& rows : rowsOfPivot) {
        SmallBlock* block = record.find(rows.row);
        if (!block)
            block = &record.store(rows.row, rows.rows, record.width);
        util::check(block->rows == rows.rows, util::kCheckQrBlockShape);
        touched.push_back(block);
    }
    // Stored blocks may have moved while missing ones were created.
    for (std::size_t i = 0; i < rowsOfPivot.size(); ++i)
        touched[i] = record.find(rowsOfPivot[i].row);
    for (int k = firstColumn; k < record.width; ++k) {
        double d = 0;
        int at = 0;
        for (std::size_t i = 0; i < rowsOfPivot.size(); ++i) {
            const SmallBlock& block = *touched[i];
            for (int r = rowsOfPivot[i].firstRow; r < block.rows; ++r)
                d += u[at++] * block.data[static_cast<std::size_t>(k * block.rows + r)];
        }
        at = 0;
        for (std::size_t i = 0; i < rowsOfPivot.size(); ++i) {
            SmallBlock& block = *touched[i];
            for (int r = rowsOfPivot[i].firstRow; r < block.rows; ++r)
                block.data[static_cast<std::size_t>(k * block.rows + r)] -= 2 * d * u[at++];
        }
    }
}

bool QRSystemImpl::eliminate(std::int32_t row, std::int32_t column, bool remove) {
    ColumnRecord& pivotColumn = columns[static_cast<std::size_t>(columnIndex.at(column))];
    SmallBlock* pivot = pivotColumn.find(row);
    if (pivot) {
        util::check(pivot->rows == pivot->cols, util::kCheckQrPivotShape);
        const int n = pivot->rows;
        // The columns' squared norms before any reflection (which keep them).
        std::array<double, kMaxBlockValues> columnNorms{};
        pivotColumn.forEachLive([&](int, const SmallBlock& block) {
            for (int e = 0; e < std::min(n, block.cols); ++e)
                columnNorms[static_cast<std::size_t>(e)] += block.matrix().col(e).squaredNorm();
        });
        for (int e = 0; e < n; ++e) {
            // The pivot's rows from e down, then every other block of the column.
            pivotRows.clear();
            pivotRows.push_back({row, n, e});
            pivotColumn.forEachLive([&](int blockRow, const SmallBlock& block) {
                if (blockRow != row)
                    pivotRows.push_back({blockRow, block.rows, 0});
            });
            int length = 0;
            for (const PivotRows& rows : pivotRows)
                length += rows.rows - rows.firstRow;
            x.resize(length);
            int at = 0;
            for (const PivotRows& rows : pivotRows) {
                const SmallBlock& block = *pivotColumn.find(rows.row);
                for (int r = rows.firstRow; r < rows.rows; ++r)
                    x[at++] = block.data[static_cast<std::size_t>(e * block.rows + r)];
            }
            const double h = x[0];
            double g = std::sqrt(x.squaredNorm());
            if (h > 0)
                g = -g;
            u = x;
            u[0] = h - g;
            const double t = u.squaredNorm();
            // Also refuses a column that is exactly zero, or not finite.
            if (!(t >= kZeroColumnThreshold * columnNorms[static_cast<std::size_t>(e)]) || t == 0)
                return false;
            u /= std::sqrt(t);
            for (ColumnRecord& record : columns) {
                if (record.column < 0 || record.width == 0)
                    continue;
                reflect(record, &record == &pivotColumn ? e + 1 : 0, pivotRows, u);
            }
            if (rightHandSideRecord.width == 0)
                rightHandSideRecord.width = 1;
            reflect(rightHandSideRecord, 0, pivotRows, u);
            // The reflection maps column e of the pivot column onto g·e₁.
            pivot = pivotColumn.find(row);
            for (int r = e + 1; r < n; ++r)
                pivot->data[static_cast<std::size_t>(e * n + r)] = 0;
            pivot->data[static_cast<std::size_t>(e * n + e)] = g;
            pivotColumn.forEachLive([&](int blockRow, SmallBlock& block) {
                if (blockRow != row)
                    block.matrix().col(e).setZero();
            });
        }
    }
    if (!remove)
        return true;
    for (ColumnRecord& record : columns) {
        if (record.column >= 0)
            record.remove(row);
    }
    rightHandSideRecord.remove(row);
    const int position = columnIndex.at(column);
    pivotColumn.empty();
    pivotColumn.column = -1;
    freeColumns.push_back(position);
    columnIndex.erase(column);
    return true;
}

void QRSystemImpl::exportSparse(Eigen::SparseMatrix<double>& A, Eigen::SparseVector<double>& b) {
    int rowCount = 0;
    int columnCount = 0;
    std::vector<Eigen::Triplet<double>> triplets;
    for (ColumnRecord& record : columns) {
        if (record.column < 0)
            continue;
        columnCount = std::max(columnCount, record.column + record.width);
        record.forEachLive([&](int row, const SmallBlock& block) {
            rowCount = std::max(rowCount, row + block.rows);
            for (int j = 0; j < block.cols; ++j) {
                for (int i = 0; i < block.rows; ++i)
                    triplets.emplace_back(row + i, record.column + j,
                                          block.data[static_cast<std::size_t>(j * block.rows + i)]);
            }
        });
    }
    rightHandSideRecord.forEachLive(
        [&](int row, const SmallBlock& block) { rowCount = std::max(rowCount, row + block.rows); });
    A.resize(rowCount, columnCount);
    A.setFromTriplets(triplets.begin(), triplets.end());
    b.resize(rowCount);
    b.setZero();
    rightHandSideRecord.forEachLive([&](int row, const SmallBlock& block) {
        for (int i = 0; i < block.rows; ++i)
            b.coeffRef(row + i) = block.data[static_cast<std::size_t>(i)];
    });
}

}  // namespace

std::unique_ptr<QRSystem> createQRSystem() {
    return std::make_unique<QRSystemImpl>();
}

}  // namespace aft
