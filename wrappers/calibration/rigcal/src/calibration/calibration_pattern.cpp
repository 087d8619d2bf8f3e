/*
 * Turns the text of a board definition into a target that lays out its corner points and finds
 * them in images. kindOf picks the class, and that class's constructor parses the definition and
 * refills the corner list shared through CalibrationPattern. A corner's id is its index in that
 * list, so detection must number corners in the order the constructor lays them out. Three kinds
 * search the image; the two supplied kinds ignore it and look their corners up by recorded time
 * and camera.
 */
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"

namespace rigcal {

using CornerPositions = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;

// Most rows or columns of a target grid.
constexpr std::int32_t kMaxGridDimension = 1000;

namespace {

// One supplied corner and one supplied image of the custom and external kinds.
struct ExternalCorner {
    std::vector<double> pixel;
    std::int32_t id = 0;

    // cereal finds the members by name, so their order in the text is free, and a missing one
    // throws. Values beyond the second in `pixel` are accepted and not used. The id is loaded
    // before the check so that the message can name the corner.
    template <class Archive>
    void load(Archive& archive) {
        archive(cereal::make_nvp("pixel", pixel), cereal::make_nvp("id", id));
        if (pixel.size() < 2)
            util::throwHostError("A supplied corner (id %d) needs a pixel x and y.", id);
    }
};

struct ExternalDetection {
    std::int32_t id = 0;
    std::int32_t cameraId = 0;
    double time = 0.0;
    std::vector<ExternalCorner> points2d;

    template <class Archive>
    void load(Archive& archive) {
        archive(cereal::make_nvp("id", id), cereal::make_nvp("time", time),
                cereal::make_nvp("cameraId", cameraId), cereal::make_nvp("points2d", points2d));
    }
};

// The three lists run in parallel, one element per corner, and must be cleared and extended
// together.
void clear(CornerObservations& observations) {
    observations.corners.clear();
    observations.corner_ids.clear();
    observations.radii.clear();
}

// These corners come without a measured size, so each gets the fixed radius 2.
void append(CornerObservations& out, const cv::Point2f& point, int id) {
    out.corners.emplace_back(point.x, point.y);
    out.corner_ids.push_back(id);
    out.radii.push_back(2.0);
}

// Homogeneous with w = 1, so that a 4 × 4 pose matrix applies its translation to the point.
Eigen::Vector4d boardPoint(double x, double y, double z = 0.0) {
    return Eigen::Vector4d(x, y, z, 1.0);
}

// A definition read by name through cereal's JSON archive.
class DefinitionReader {
public:
    explicit DefinitionReader(const std::string& text) : stream(text), archive(stream) {}
    template <class T>
    T read(const char* name) {
        T value{};
        archive(cereal::make_nvp(name, value));
        return value;
    }
    // A grid dimension: a definition is outside input, and its corner list
    // is allocated from these.
    std::int32_t dimension(const char* name) {
        // The limit also keeps products of two dimensions within 32 bits: the largest AprilGrid
        // has 1000 × 1000 tags and 4,000,000 corners.
        const std::int32_t value = read<std::int32_t>(name);
        if (value < 1 || value > kMaxGridDimension)
            util::throwHostError("Calibration pattern member \"%s\" must be 1 to %d, not %d.", name,
                                 kMaxGridDimension, value);
        return value;
    }
    // A length or a ratio of the board: finite and not negative.
    double size(const char* name) {
        // Zero passes. Negative, infinite and NaN values throw.
        const double value = read<double>(name);
        if (!std::isfinite(value) || value < 0.0)
            util::throwHostError("Calibration pattern member \"%s\" must be a size, not %g.", name,
                                 value);
        return value;
    }

private:
    // The archive parses the stream in its own constructor, so the stream has to be declared, and
    // thereby initialised, first.
    std::istringstream stream;
    cereal::JSONInputArchive archive;
};

class AprilGrid : public AbstractCalibrationPattern {
public:
    AprilGrid(const std::string& definition, CornerPositions& positions) {
        DefinitionReader reader(definition);
        tagCols = reader.dimension("tagCols");
        tagRows = reader.dimension("tagRows");
        tagSize = reader.size("tagSize");
        tagSpacing = reader.size("tagSpacing");
        // tagSpacing is the gap as a fraction of the tag side. Example: tagSize 0.08 and
        // tagSpacing 0.25 give a pitch of 0.1, so tag 1 of the bottom row has its corner 0 at x =
        // 0.1 and its corner 1 at x = 0.18.
        const double pitch = tagSize * (1.0 + tagSpacing);
        const double ox[4] = {0.0, tagSize, tagSize, 0.0};
        const double oy[4] = {0.0, 0.0, tagSize, tagSize};
        positions.clear();
        // Tags run along x first, then y, with four corners each, which puts corner c of tag t at
        // index 4t + c, the id that the detector reports.
        for (int y = 0; y < tagRows; ++y)
            for (int x = 0; x < tagCols; ++x)
                for (int c = 0; c < 4; ++c)
                    positions.push_back(boardPoint(x * pitch + ox[c], y * pitch + oy[c]));
    }

    void detectCorners(const ManagedImage<std::uint16_t>& image, CornerObservations& corners,
                       CornerObservations& rejected, std::int64_t, int) override {
        clear(corners);
        clear(rejected);
        // The detector is told the tag count so that it knows which ids, 0 to tagCols × tagRows −
        // 1, belong to this grid.
        AprilGridTagDetector detector(tagCols * tagRows);
        detectAprilGridCorners(detector, image, corners.corners, corners.corner_ids, corners.radii,
                               rejected.corners, rejected.corner_ids, rejected.radii);
    }

    std::vector<std::vector<int>> collinearCornerGroups() const override {
        std::vector<std::vector<int>> groups;
        // Corners 0 and 1 lie on the lower edge of a tag, 2 and 3 on its upper edge, so each tag
        // row gives two lines of 2 × tagCols corners. Example: with 6 columns, the lower line of
        // row 1 starts at tag 6 and reads 24, 25, 28, 29 and so on. On the upper lines the two
        // corners of a tag come right before left, so a group is collinear but not sorted along
        // the line.
        for (int first : {0, 2}) {
            for (int y = 0; y < tagRows; ++y) {
                std::vector<int> group;
                for (int x = 0; x < tagCols; ++x) {
                    const int t = tagCols * y + x;
                    group.push_back(4 * t + first);
                    group.push_back(4 * t + first + 1);
                }
                groups.push_back(std::move(group));
            }
        }
        return groups;
    }

private:
    std::int32_t tagCols = 0, tagRows = 0;
    double tagSize = 0.0, tagSpacing = 0.0;
};

struct CheckerboardGeometry {
    std::int32_t targetCols = 0, targetRows = 0;
    double rowSpacingMeters = 0.0, colSpacingMeters = 0.0;

    // Corner (row i, column j) gets index i × targetCols + j, with columns along x and rows along
    // y. With 9 columns, row 2, column 4 is corner 22. rows() and the detection of the plain
    // checkerboard depend on this numbering.
    void read(DefinitionReader& reader, CornerPositions& positions) {
        targetCols = reader.dimension("targetCols");
        targetRows = reader.dimension("targetRows");
        rowSpacingMeters = reader.size("rowSpacingMeters");
        colSpacingMeters = reader.size("colSpacingMeters");
        positions.clear();
        for (int i = 0; i < targetRows; ++i)
            for (int j = 0; j < targetCols; ++j)
                positions.push_back(boardPoint(j * colSpacingMeters, i * rowSpacingMeters));
    }

    std::vector<std::vector<int>> rows() const {
        std::vector<std::vector<int>> groups(std::max(targetRows, 0));
        for (int i = 0; i < targetRows; ++i)
            for (int j = 0; j < targetCols; ++j)
                groups[i].push_back(i * targetCols + j);
        return groups;
    }
};

class Checkerboard : public AbstractCalibrationPattern {
public:
    Checkerboard(const std::string& definition, CornerPositions& positions) {
        DefinitionReader reader(definition);
        geometry.read(reader, positions);
    }

    void detectCorners(const ManagedImage<std::uint16_t>& image, CornerObservations& corners,
                       CornerObservations& rejected, std::int64_t, int) override {
        clear(corners);
        clear(rejected);
        const cv::Mat grey = highByteImage(image);
        std::vector<cv::Point2f> found;
        // OpenCV's size is corners per row, then corners per column, and its result is ordered row
        // by row, so position k in `found` serves directly as the corner id. A board that is not
        // found in full gives no corners, and both lists stay empty.
        if (!cv::findChessboardCorners(grey, cv::Size(geometry.targetCols, geometry.targetRows),
                                       found,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
            return;
        const int window = checkerboardHalfWindow(found, geometry.targetCols);
        // A half window of 1 or less means that some neighbouring corners are under 3 pixels
        // apart; the corners are then kept as found.
        if (window > 1) {
            // The size is a half window, so 5 means 11 × 11 pixels, and (-1, -1) leaves no dead
            // zone in the middle. Each corner stops after 30 iterations or once it moves by less
            // than 0.1 pixel.
            cv::cornerSubPix(
                grey, found, cv::Size(window, window), cv::Size(-1, -1),
                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1));
        }
        for (std::size_t k = 0; k < found.size(); ++k)
            append(corners, found[k], static_cast<int>(k));
    }

    std::vector<std::vector<int>> collinearCornerGroups() const override { return geometry.rows(); }

private:
    CheckerboardGeometry geometry;
};

class CircleGrid : public AbstractCalibrationPattern {
public:
    CircleGrid(const std::string& definition, CornerPositions& positions) {
        DefinitionReader reader(definition);
        const std::int32_t rows = reader.dimension("rows");
        const std::int32_t cols = reader.dimension("cols");
        pointDistanceMeters = reader.size("pointDistanceMeters");
        // Width holds `rows` and height holds `cols`: the centres are ordered with `rows` as the
        // fast index, matching the loops below.
        grid_size = cv::Size(rows, cols);
        positions.clear();
        const double d = pointDistanceMeters;
        // Neighbouring columns are d/2 apart and every odd one is shifted by d/2 along y. Example:
        // d = 0.04, i = 1, j = 2 gives x = 0.02 and y = 0.08 + 0.02 = 0.10, at index i × rows + j.
        for (int i = 0; i < cols; ++i)
            for (int j = 0; j < rows; ++j)
                positions.push_back(boardPoint(i * d / 2.0, j * d + (i % 2 == 1 ? d / 2.0 : 0.0)));
        cv::SimpleBlobDetector::Params parameters;
        parameters.thresholdStep = 5;
        // In pixels of area, so that the small dots of a distant board still count as blobs.
        parameters.minArea = 10;
        parameters.minConvexity = 0.9f;
        parameters.maxConvexity = 1.0f;
        blob_detector = cv::SimpleBlobDetector::create(parameters);
    }

    void detectCorners(const ManagedImage<std::uint16_t>& image, CornerObservations& corners,
                       CornerObservations& rejected, std::int64_t, int) override {
        clear(corners);
        clear(rejected);
        const cv::Mat grey = highByteImage(image);
        std::vector<cv::Point2f> centres;
        if (!cv::findCirclesGrid(grey, grid_size, centres, cv::CALIB_CB_ASYMMETRIC_GRID,
                                 blob_detector, finder_parameters))
            return;
        // Must come before the ids are given out, because reversing the column order changes which
        // board point a centre stands for.
        orientCircleGrid(centres, grid_size.width, grid_size.height);
        for (std::size_t k = 0; k < centres.size(); ++k)
            append(corners, centres[k], static_cast<int>(k));
    }

    // The line-based focal length guess asks for these groups, so it cannot start from this kind
    // of target.
    std::vector<std::vector<int>> collinearCornerGroups() const override {
        util::throwHostError("Circle calibration pattern requires base calibration");
    }

private:
    double pointDistanceMeters = 0.0;
    cv::Size grid_size;
    cv::Ptr<cv::SimpleBlobDetector> blob_detector;
    cv::CirclesGridFinderParameters finder_parameters;
};

// The supplied detections of the custom and external kinds, found by the
// frame's recorded time and the camera. A later detection of the same time
// and camera replaces an earlier one.
class SuppliedDetections {
public:
    // `cornerCount`: the target's corners; a supplied id outside them would
    // index past the corner list in the calibration.
    void read(DefinitionReader& reader, std::size_t cornerCount) {
        // All entries are checked before the index is built, so a bad one throws before any lookup
        // is possible.
        detections = reader.read<std::vector<ExternalDetection>>("images");
        for (const ExternalDetection& d : detections) {
            // Times convert to nanoseconds; beyond ±292 years they would not fit.
            if (!(std::fabs(d.time) < 9.2e9))
                util::throwHostError("Supplied image %d has no usable time (%g s).", d.id, d.time);
            for (const ExternalCorner& corner : d.points2d) {
                if (corner.id < 0 || static_cast<std::size_t>(corner.id) >= cornerCount)
                    util::throwHostError(
                        "Supplied image %d has corner id %d, which the target (%zu corners) does "
                        "not have.",
                        d.id, corner.id, cornerCount);
            }
        }
        for (std::size_t k = 0; k < detections.size(); ++k) {
            // The product is cut towards zero to whole nanoseconds: 1.5 s becomes 1500000000.
            // lookUp compares keys exactly, without tolerance. The time limit tested above keeps
            // the product under 9.2e18, which fits a signed 64-bit integer.
            const std::pair<std::int64_t, std::int32_t> key(
                static_cast<std::int64_t>(detections[k].time * 1e9), detections[k].cameraId);
            if (detection_index.count(key)) {
                std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                          << ") in custom calibration target!" << std::endl;
            }
            // The index stores positions in `detections`, so that list must not be reordered or
            // shortened afterwards.
            detection_index[key] = k;
        }
    }

    // Appends without clearing, so the callers empty the lists first. An image without a supplied
    // detection leaves `out` as it was. The pixel and id accesses rely on the checks made while
    // loading.
    void lookUp(std::int64_t recordedTimestamp, int cameraIndex, CornerObservations& out) const {
        const auto found = detection_index.find({recordedTimestamp, cameraIndex});
        if (found == detection_index.end())
            return;
        for (const ExternalCorner& corner : detections[found->second].points2d) {
            out.corners.emplace_back(corner.pixel[0], corner.pixel[1]);
            out.corner_ids.push_back(corner.id);
            out.radii.push_back(2.0);
        }
    }

    std::size_t size() const { return detections.size(); }

private:
    std::vector<ExternalDetection> detections;
    std::map<std::pair<std::int64_t, std::int32_t>, std::size_t> detection_index;
};

// kindOf can pick a class from a mere mention in the text. The constructors that call this insist
// on the member itself, so a definition without "kind" throws here.
void requireKind(DefinitionReader& reader, const char* kind) {
    const std::string found = reader.read<std::string>("kind");
    if (found != kind)
        util::throwHostError("Calibration pattern kind \"%s\" is not \"%s\".", found.c_str(), kind);
}

class CustomCalibrationTarget : public AbstractCalibrationPattern {
public:
    CustomCalibrationTarget(const std::string& definition, CornerPositions& positions) {
        DefinitionReader reader(definition);
        requireKind(reader, "custom");
        const auto features = reader.read<std::vector<std::vector<double>>>("features3d");
        // Built in a local list and moved out last, so a definition that throws leaves the
        // caller's corner list unchanged.
        CornerPositions read;
        for (std::size_t k = 0; k < features.size(); ++k) {
            if (features[k].size() < 3)
                util::throwHostError("Custom calibration target: feature %zu needs x, y and z.", k);
            read.push_back(boardPoint(features[k][0], features[k][1], features[k][2]));
        }
        supplied.read(reader, read.size());
        positions = std::move(read);
    }

    void detectCorners(const ManagedImage<std::uint16_t>&, CornerObservations& corners,
                       CornerObservations& rejected, std::int64_t recordedTimestamp,
                       int cameraIndex) override {
        clear(corners);
        clear(rejected);
        supplied.lookUp(recordedTimestamp, cameraIndex, corners);
    }

    std::vector<std::vector<int>> collinearCornerGroups() const override {
        util::throwHostError("Custom calibration pattern requires base calibration");
    }

private:
    SuppliedDetections supplied;
};

class ExternalCheckerboard : public AbstractCalibrationPattern {
public:
    ExternalCheckerboard(const std::string& definition, CornerPositions& positions) {
        DefinitionReader reader(definition);
        requireKind(reader, "ext_checker");
        geometry.read(reader, positions);
        // Needs the finished corner list, since the supplied ids are checked against its size.
        supplied.read(reader, positions.size());
        // Printed for each target made, thus also for the one that the CalibrationPattern
        // constructor makes and drops.
        std::cout << "Found " << supplied.size() << " frames" << std::endl;
    }

    void detectCorners(const ManagedImage<std::uint16_t>&, CornerObservations& corners,
                       CornerObservations& rejected, std::int64_t recordedTimestamp,
                       int cameraIndex) override {
        clear(corners);
        clear(rejected);
        supplied.lookUp(recordedTimestamp, cameraIndex, corners);
    }

    std::vector<std::vector<int>> collinearCornerGroups() const override { return geometry.rows(); }

private:
    SuppliedDetections supplied;
    CheckerboardGeometry geometry;
};

enum class Kind { Checkerboard, Custom, ExternalCheckerboard, AprilGrid, CircleGrid, Unknown };

// The definition's own "kind" member decides when there is one: a custom
// target whose other members mention a checkerboard is still custom.
Kind kindOf(const std::string& definition) {
    // Parsing without exceptions turns malformed text into a value that is no object, and the
    // choice then falls to the text search below.
    const nlohmann::json document = nlohmann::json::parse(definition, nullptr, false);
    if (document.is_object()) {
        const auto kind = document.find("kind");
        if (kind != document.end() && kind->is_string()) {
            static const std::map<std::string, Kind> kinds = {
                {"checkerboard", Kind::Checkerboard},
                {"custom", Kind::Custom},
                {"ext_checker", Kind::ExternalCheckerboard},
                {"aprilgrid", Kind::AprilGrid},
                {"circlegrid", Kind::CircleGrid}};
            const auto found = kinds.find(kind->get<std::string>());
            // A "kind" string that is not in the table ends the search; the text is not searched
            // in that case.
            return found == kinds.end() ? Kind::Unknown : found->second;
        }
    }
    // The order of these searches decides when several words occur: text that mentions both
    // "checkerboard" and "aprilgrid" is taken as a checkerboard.
    const auto has = [&](const char* text) { return definition.find(text) != std::string::npos; };
    if (has("checkerboard"))
        return Kind::Checkerboard;
    if (has("custom"))
        return Kind::Custom;
    if (has("ext_checker"))
        return Kind::ExternalCheckerboard;
    if (has("aprilgrid") || has("tagCols"))
        return Kind::AprilGrid;
    if (has("circlegrid"))
        return Kind::CircleGrid;
    return Kind::Unknown;
}

}  // namespace

CalibrationPattern::CalibrationPattern(std::string definition) : definition(std::move(definition)) {
    // The target itself is dropped. The call is made for its side effects: it fills
    // corner_positions and throws at once for a definition that cannot be used.
    makeTarget();
}

// Each call parses the definition anew and rewrites corner_positions, so references to its
// elements do not survive the call, and no other thread may read the list meanwhile.
std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::makeTarget() {
    switch (kindOf(definition)) {
        case Kind::Checkerboard:
            return std::make_unique<Checkerboard>(definition, corner_positions);
        case Kind::Custom:
            return std::make_unique<CustomCalibrationTarget>(definition, corner_positions);
        case Kind::ExternalCheckerboard:
            return std::make_unique<ExternalCheckerboard>(definition, corner_positions);
        case Kind::AprilGrid:
            return std::make_unique<AprilGrid>(definition, corner_positions);
        case Kind::CircleGrid:
            return std::make_unique<CircleGrid>(definition, corner_positions);
        case Kind::Unknown:
            break;
    }
    util::throwHostError("Unknown calibration pattern type");
}

cv::Mat highByteImage(const ManagedImage<std::uint16_t>& image) {
    const std::size_t count = image.w * image.h;
    // An image is checked before its pixels are read: a dataset hands over
    // whatever its decoder produced.
    if (image.pixels.size() != count || image.w > 1u << 20 || image.h > 1u << 20)
        util::throwError("image of %zu x %zu pixels holds %zu values", image.w, image.h,
                         image.pixels.size());
    // A newly allocated matrix has no gaps between its rows, so the flat index i below addresses
    // it just as it does the source pixels.
    cv::Mat grey(static_cast<int>(image.h), static_cast<int>(image.w), CV_8UC1);
    for (std::size_t i = 0; i < count; ++i)
        grey.data[i] = static_cast<std::uint8_t>(image.pixels[i] >> 8);
    return grey;
}

int checkerboardHalfWindow(const std::vector<cv::Point2f>& corners, int cols) {
    // The window must not reach the next corner in either direction: under a
    // steep view the rows close up while the corners along a row stay apart,
    // and a window measured along the rows alone then pulls corners onto
    // their neighbours of the next row.
    float shortest = 225.0f;
    // Compares squared distances, so a single square root at the end is enough.
    const auto closer = [&](std::size_t a, std::size_t b) {
        const cv::Point2f d = corners[a] - corners[b];
        shortest = std::min(shortest, d.x * d.x + d.y * d.y);
    };
    if (cols > 0) {
        // Leaves out an incomplete last row. Example: 20 corners with 9 columns are measured up to
        // corner 17.
        const std::size_t n = corners.size() - corners.size() % cols;
        for (std::size_t k = 0; k < n; ++k) {
            // The first corner of a row has no left neighbour; index k − 1 would be the far end of
            // the row before.
            if (k % cols != 0)
                closer(k, k - 1);
            if (k >= static_cast<std::size_t>(cols))
                closer(k, k - cols);
        }
    }
    // Half the shortest spacing, rounded to the nearest whole number: 10 pixels give floor(5.5) =
    // 5. The search starts from 225 = 15², so spacings of 15 pixels or more, and an empty list,
    // give floor(8.0) = 8.
    return std::min(static_cast<int>(std::floor(std::sqrt(shortest) * 0.5f + 0.5f)), 15);
}

void orientCircleGrid(std::vector<cv::Point2f>& centres, int w, int h) {
    if (w <= 0 || h <= 0 || centres.size() != static_cast<std::size_t>(w) * h)
        return;
    const cv::Point2f p0 = centres[0], p1 = centres[w - 1], p2 = centres[w * (h - 1)];
    // Cross product of the first line of centres with the step towards the last line; its sign
    // tells the turning sense of the ordering. Example: p0 = (0, 0), p1 = (10, 0), p2 = (0, 10)
    // gives 100 and stays; with p2 = (0, −10) it is −100 and the lines are reversed.
    const float s = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
    if (!(s < 0.0f))
        return;
    std::vector<cv::Point2f> reordered(centres.size());
    for (int q = 0; q < h; ++q)
        for (int u = 0; u < w; ++u)
            reordered[q * w + u] = centres[(h - 1 - q) * w + u];
    centres = std::move(reordered);
}

}  // namespace rigcal
