/*
 * Writes a map to disk as CSV, PCD or PLY text, as the binary map file, or as a line-by-line JSON
 * dump for debugging. saveMap picks the format from the path's ending and hands over to writeFile
 * or writeBinary, which write through a StagedFile so that the target is replaced only by a
 * complete file. The text writers list either the map points or the key frames' cloud points,
 * moved into the world by each key frame's pose. They report stream trouble by returning false,
 * which their callers turn into an error. The JSON dump stands apart: it writes directly to its
 * path and answers failures with a warning.
 */
#include "slam/map_export.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "slam/map_file.hpp"
#include "slam/map_file_checks.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix. The comparison is case-sensitive, so "a.PLY" does not end with ".ply".
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ".sparse." followed by exactly three more characters.
bool isSparseName(const std::string& path) {
    const std::string marker = ".sparse.";
    // For "room.sparse.ply" (15 characters) the marker's 8 characters are compared from position
    // 15 - 3 - 8 = 4, just after "room". The size test keeps that position from wrapping below
    // zero.
    return path.size() >= marker.size() + 3 &&
           path.compare(path.size() - 3 - marker.size(), marker.size(), marker) == 0;
}

// A file written under a temporary name in the target's folder and renamed
// over the target only once it has been written, flushed and closed, so that
// a failed save never leaves a half-written file where a good one was. The
// temporary file goes when the save does not complete.
class StagedFile {
public:
    // Only the ".partial" name is opened, so an existing target keeps its content. Two saves to
    // the same path share that name and must not overlap.
    StagedFile(const std::string& path, std::ios::openmode mode)
        : path(path), temporaryPath(path + ".partial"), out(temporaryPath, mode) {}
    ~StagedFile() {
        if (!committed) {
            // Closed before the removal, since some platforms refuse to delete an open file.
            out.close();
            std::remove(temporaryPath.c_str());
        }
    }
    // One object owns one temporary file; a copy's destructor could remove the file while the
    // other still writes it.
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool isOpen() const { return out.is_open(); }
    std::ofstream& stream() { return out; }
    // Flushes, closes and renames; false, with the target untouched, when
    // any of it fails.
    bool commit() {
        // Flush and close both record a failure in the stream state, which stays set, so the one
        // test after them also catches any earlier failed write.
        out.flush();
        out.close();
        if (out.fail())
            return false;
        if (std::rename(temporaryPath.c_str(), path.c_str()) != 0)
            return false;
        // Set only after the rename has succeeded; every earlier return leaves the temporary file
        // to the destructor.
        committed = true;
        return true;
    }

private:
    std::string path;
    // Must stay declared before the stream, which is constructed from it: members are initialised
    // in declaration order.
    std::string temporaryPath;
    std::ofstream out;
    bool committed = false;
};

// Key frames whose cloud has at least one point, ascending by id.
std::vector<const KeyFrame*> cloudKeyFrames(const Map& map) {
    // The pointers refer to records inside the map and hold only while those key frames stay in
    // it. The candidate key frame is not in the table and so is not exported.
    std::vector<const KeyFrame*> frames;
    for (const auto& entry : map.keyFrames()) {
        const util::PointCloud* cloud = entry.second.pointCloud.get();
        if (cloud != nullptr && !cloud->positions.empty())
            frames.push_back(&entry.second);
    }
    return frames;
}

// A key frame's pose as used for its cloud: R·p + t and R·n.
struct WorldTransform {
    explicit WorldTransform(const util::SE3& pose)
        : rotation(pose.rotation.normalized().toRotationMatrix()),
          rotationFloat(rotation.cast<float>()),
          translation(pose.translation) {}

    // Computed in double, so that a large translation does not cost the float cloud point its
    // precision.
    Eigen::Vector3d point(const Eigen::Vector3f& p) const {
        return rotation * p.cast<double>() + translation;
    }
    // A normal is a direction: it is rotated but not translated.
    Eigen::Vector3f normal(const Eigen::Vector3f& n) const { return rotationFloat * n; }

    // Declared before its float copy, which is initialised from it.
    Eigen::Matrix3d rotation;
    Eigen::Matrix3f rotationFloat;
    Eigen::Vector3d translation;
};

// Colour i of a cloud, black when the cloud has none.
void colorOf(const util::PointCloud& cloud, std::size_t i, std::uint8_t* rgb) {
    // Preset to black, which is what remains when the cloud supplies no colour.
    rgb[0] = rgb[1] = rgb[2] = 0;
    cloud.colors.getRGB24(rgb, i);
}

// "%.4f" text of a value, appended.
void appendFixed4(std::string& line, double value) {
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "%.4f", value);
    // snprintf returns the length the full text would have had, which for a huge value exceeds the
    // buffer. The clamp to 63 keeps append within the characters really written, and a negative
    // result appends nothing.
    line.append(text, n > 0 ? static_cast<std::size_t>(std::min<int>(n, sizeof(text) - 1)) : 0);
}

// The colour packed as 0x00RRGGBB, read as a float.
float packedColor(const std::uint8_t* rgb) {
    // The colour (255, 128, 0) becomes 0x00FF8000. With the top byte zero, the float's exponent
    // field is 0 or 1, so the value is tiny but finite, never NaN or infinity.
    const std::uint32_t packed = (static_cast<std::uint32_t>(rgb[0]) << 16) |
                                 (static_cast<std::uint32_t>(rgb[1]) << 8) | rgb[2];
    float value;
    // Copies the bits unchanged; a cast would convert the number instead.
    std::memcpy(&value, &packed, sizeof(value));
    return value;
}

// Uses the stream's own number format, by default six significant digits, so 1234.5678 is written
// as 1234.57, whereas the PCD and PLY cloud rows have four decimals.
void writeMapPointLines(const Map& map, const char* separator, std::ostream& out) {
    for (const auto& entry : map.mapPoints()) {
        const Eigen::Vector3d& p = entry.second.position;
        out << p.x() << separator << p.y() << separator << p.z() << "\n";
    }
}

void writeFile(const Map& map, const std::string& path, int format, bool sparse) {
    // Checked before the file is opened, so an unknown format creates nothing on disk, and the
    // cast to the enum below sees only 0 to 2.
    if (format < 0 || format > 2)
        util::throwError("Unkown text format!");
    StagedFile file(path, std::ios::out | std::ios::trunc);
    if (!file.isOpen())
        util::throwError("failed to open %s for writing", path.c_str());
    bool written = false;
    switch (static_cast<MapTextFormat>(format)) {
        case MapTextFormat::kPcd:
            written = writeMapPcd(map, sparse, file.stream());
            break;
        case MapTextFormat::kCsv:
            written = writeMapCsv(map, sparse, file.stream());
            break;
        case MapTextFormat::kPly:
            written = writeMapPly(map, sparse, file.stream());
            break;
    }
    // The commit runs only if the writer reported success; otherwise the temporary file is dropped
    // and the old target stays.
    if (!written || !file.commit())
        util::throwError("failed to write map");
}

// With reportOpenFailure false, a file that cannot be opened gets no message naming its path. The
// failed open leaves the stream in error, so the save still ends in "failed to write map", at the
// latest at the commit.
void writeBinary(const Map& map, const std::string& path, bool withPointClouds,
                 bool reportOpenFailure) {
    StagedFile file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (reportOpenFailure && !file.isOpen())
        util::throwError("failed to open %s for writing", path.c_str());
    if (!writeMap(map, file.stream(), withPointClouds) || !file.commit())
        util::throwError("failed to write map");
}

// What an export lists: the map points when it is sparse or no key frame has a
// cloud, else every cloud point of `frames`, with colour or normal columns when
// any cloud has them.
struct ExportedPoints {
    std::vector<const KeyFrame*> frames;
    std::size_t count = 0;
    bool withColors = false;
    bool withNormals = false;
};

// The PCD and PLY headers state the point count and the columns ahead of the rows, so all clouds
// are surveyed first. Clouds of 100 and 50 points give a count of 150, and the writers must then
// emit exactly that many rows. Without clouds the count is that of the map points and both column
// flags stay false.
ExportedPoints exportedPoints(const Map& map, bool sparse) {
    ExportedPoints points;
    if (!sparse)
        points.frames = cloudKeyFrames(map);
    if (points.frames.empty()) {
        points.count = map.mapPointCount();
        return points;
    }
    for (const KeyFrame* keyFrame : points.frames) {
        points.count += keyFrame->pointCloud->positions.size();
        points.withColors = points.withColors || !keyFrame->pointCloud->colors.empty();
        points.withNormals = points.withNormals || !keyFrame->pointCloud->normals.empty();
    }
    return points;
}

}  // namespace

void saveMap(const Map& map, const std::string& path) {
    util::check(!path.empty(), slam::kCheckSaveMapEmptyPath);
    // Judged on the full path, before any ending is cut off.
    const bool sparse = isSparseName(path);
    if (endsWith(path, ".csv")) {
        exportMapText(map, path, static_cast<int>(MapTextFormat::kCsv), sparse);
    } else if (endsWith(path, ".ply")) {
        exportMapText(map, path, static_cast<int>(MapTextFormat::kPly), sparse);
    } else if (endsWith(path, ".pcd")) {
        exportMapText(map, path, static_cast<int>(MapTextFormat::kPcd), sparse);
    } else if (endsWith(path, "._")) {
        // "room._" yields two files, room.pcd and room.bin, the binary one without point clouds.
        // They are committed separately: if the second fails, the first is already in place.
        const std::string stem = path.substr(0, path.size() - 2);
        exportMapText(map, stem + ".pcd", static_cast<int>(MapTextFormat::kPcd), sparse);
        writeBinary(map, stem + ".bin", false, false);
    } else {
        // Any other ending means the binary format, here with point clouds and with open failures
        // reported by path.
        writeBinary(map, path, true, true);
    }
}

void exportMapText(const Map& map, const std::string& path, int format, bool sparse) {
    writeFile(map, path, format, sparse);
}

bool writeMapCsv(const Map& map, bool sparse, std::ostream& out) {
    const std::vector<const KeyFrame*> frames =
        sparse ? std::vector<const KeyFrame*>() : cloudKeyFrames(map);
    // Reached for a sparse export as well as for a map without clouds. Stream errors are not
    // tested here, but they stay in the stream state, where the commit finds them.
    if (frames.empty()) {
        out << "x,y,z\n";
        writeMapPointLines(map, ",", out);
        return true;
    }
    const util::PointCloud& first = *frames.front()->pointCloud;
    const bool withColors = !first.colors.empty();
    const bool withNormals = !first.normals.empty();
    // The same two flags steer the header and every row, so the column count is constant through
    // the file.
    out << "x,y,z" << (withColors ? ",r,g,b" : "") << (withNormals ? ",nx,ny,nz" : "") << "\n";
    for (const KeyFrame* keyFrame : frames) {
        const util::PointCloud& cloud = *keyFrame->pointCloud;
        const WorldTransform world(keyFrame->pose);
        for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
            const Eigen::Vector3d p = world.point(cloud.positions[i]);
            out << p.x() << "," << p.y() << "," << p.z();
            if (withColors) {
                std::uint8_t rgb[3];
                colorOf(cloud, i, rgb);
                // The conversion to int makes the stream print digits; a std::uint8_t would come
                // out as a raw character.
                out << "," << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
            }
            if (withNormals) {
                const Eigen::Vector3f n = world.normal(util::at(cloud.normals, i));
                out << "," << n.x() << "," << n.y() << "," << n.z();
            }
            out << "\n";
        }
        // Tested once per key frame, so a failed stream ends the export after the current cloud
        // rather than after all of them.
        if (!out.good())
            return false;
    }
    return true;
}

bool writeMapPcd(const Map& map, bool sparse, std::ostream& out) {
    const ExportedPoints points = exportedPoints(map, sparse);
    const std::vector<const KeyFrame*>& frames = points.frames;
    const std::size_t count = points.count;
    const bool withColors = points.withColors;
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n";
    // The colour is a single 4-byte float column, matching the packed value written in the rows.
    if (withColors)
        out << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    else
        out << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    // WIDTH times HEIGHT has to equal POINTS, hence a height of 1 for an unordered cloud. The
    // viewpoint is the identity because the rows already hold world coordinates.
    out << "WIDTH " << count << "\n"
        << "HEIGHT 1\n"
        << "VIEWPOINT 0 0 0 1 0 0 0\n"
        << "POINTS " << count << "\n"
        << "DATA ascii\n";
    if (frames.empty()) {
        writeMapPointLines(map, " ", out);
        return out.good();
    }
    std::string line;
    for (const KeyFrame* keyFrame : frames) {
        const util::PointCloud& cloud = *keyFrame->pointCloud;
        const WorldTransform world(keyFrame->pose);
        for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
            const Eigen::Vector3d p = world.point(cloud.positions[i]);
            line.clear();
            appendFixed4(line, p.x());
            line += ' ';
            appendFixed4(line, p.y());
            line += ' ';
            appendFixed4(line, p.z());
            if (withColors) {
                std::uint8_t rgb[3];
                colorOf(cloud, i, rgb);
                char text[64];
                // Packed colours lie below about 2.4e-38, so four decimals would print them all as
                // 0.0000. Nineteen significant digits let a reader recover the exact float bits.
                const int n = std::snprintf(text, sizeof(text), " %.18e",
                                            static_cast<double>(packedColor(rgb)));
                line.append(text, static_cast<std::size_t>(std::max(n, 0)));
            }
            line += '\n';
            out << line;
        }
        if (!out.good())
            return false;
    }
    return true;
}

bool writeMapPly(const Map& map, bool sparse, std::ostream& out) {
    const ExportedPoints points = exportedPoints(map, sparse);
    const std::vector<const KeyFrame*>& frames = points.frames;
    const std::size_t count = points.count;
    const bool withColors = points.withColors;
    const bool withNormals = points.withNormals;
    // The properties are declared in the order in which the rows write them: position, colour,
    // normal. A change to one needs the same change in the other.
    out << "ply\n"
        << "format ascii 1.0\n"
        << "element vertex " << count << "\n"
        << "property float x\nproperty float y\nproperty float z\n";
    if (withColors)
        out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (withNormals)
        out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "end_header\n";
    if (frames.empty()) {
        writeMapPointLines(map, " ", out);
        return out.good();
    }
    std::string line;
    for (const KeyFrame* keyFrame : frames) {
        const util::PointCloud& cloud = *keyFrame->pointCloud;
        const WorldTransform world(keyFrame->pose);
        for (std::size_t i = 0; i < cloud.positions.size(); ++i) {
            const Eigen::Vector3d p = world.point(cloud.positions[i]);
            line.clear();
            // Each value brings its own trailing space, so optional columns can follow without
            // separator logic, and every row ends in a space.
            for (int k = 0; k < 3; ++k) {
                appendFixed4(line, p[k]);
                line += ' ';
            }
            if (withColors) {
                std::uint8_t rgb[3];
                colorOf(cloud, i, rgb);
                for (int k = 0; k < 3; ++k)
                    line += std::to_string(int(rgb[k])) + ' ';
            }
            if (withNormals) {
                const Eigen::Vector3f n = world.normal(util::at(cloud.normals, i));
                for (int k = 0; k < 3; ++k) {
                    appendFixed4(line, n[k]);
                    line += ' ';
                }
            }
            line += '\n';
            out << line;
        }
        if (!out.good())
            return false;
    }
    return true;
}

void writeDebugMapJson(const Map& map, const Eigen::Matrix4d& outputTransform,
                       const Eigen::Matrix4d& cameraMatrix, const std::string& path) {
    // Opening truncates the path at once; unlike the exports, a failure midway leaves a partial
    // file.
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        util::warn("Could not open %s for writing the debug map", path.c_str());
        return;
    }
    const util::SE3 output = util::SE3::fromMatrix(outputTransform);
    const util::SE3 camera = util::SE3::fromMatrix(cameraMatrix);
    const util::SE3 outputInverse = util::SE3::inverse(output);
    for (const auto& entry : map.keyFrames()) {
        const KeyFrame& keyFrame = entry.second;
        // The key frame's pose is composed with the camera transform first and the inverted output
        // transform last; the order matters, as rigid transforms do not commute.
        const util::SE3 pose =
            util::SE3::compose(util::SE3::compose(keyFrame.pose, camera), outputInverse);
        nlohmann::json line;
        line["time"] = keyFrame.time;
        line["id"] = keyFrame.id;
        line["position"] = {
            {"x", pose.translation.x()}, {"y", pose.translation.y()}, {"z", pose.translation.z()}};
        line["orientation"] = {{"x", pose.rotation.x()},
                               {"y", pose.rotation.y()},
                               {"z", pose.rotation.z()},
                               {"w", pose.rotation.w()}};
        // Key frames without links get neither of the two loop-closure fields. When present, the
        // two arrays run in parallel: colour i belongs to id i.
        const auto links = map.loopClosureLinks(keyFrame.id);
        if (!links.empty()) {
            nlohmann::json ids = nlohmann::json::array();
            nlohmann::json colors = nlohmann::json::array();
            for (const auto& link : links) {
                ids.push_back(link.second.to);
                // Weights outside [0, 1] are clamped, so that the string stays
                // a colour.
                const double w = std::min(1.0, std::max(0.0, link.second.weight));
                char color[16];
                // Fades from red at weight 0 to green at weight 1, dropping fractions: 0.25 gives
                // 191 and 63, thus "#bf3f00". A NaN weight becomes 0 in the clamp above, because
                // max keeps its first argument when the comparison is false.
                std::snprintf(color, sizeof(color), "#%02x%02x%02x",
                              static_cast<unsigned>((1.0 - w) * 255),
                              static_cast<unsigned>(w * 255), 0u);
                colors.push_back(color);
            }
            line["loopClosureIds"] = ids;
            line["loopClosureLinkColors"] = colors;
        }
        // One complete JSON object per line, flushed each time, so that the key frames already
        // dumped can be read even if the program stops midway.
        out << line.dump() << "\n";
        out.flush();
    }
    // Closed before the test, so that an error while writing out the last data is noticed too.
    out.close();
    if (out.fail())
        util::warn("Could not write the debug map to %s", path.c_str());
}

}  // namespace slam
