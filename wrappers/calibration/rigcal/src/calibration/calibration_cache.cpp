/*
 * Saves and restores two kinds of per-image map as raw bytes: detected corners with their rejected
 * counterparts, and initial poses. Each public function wraps its stream in one Writer or Reader
 * and walks the map entry by entry. Apart from the list counts nothing in the stream says what
 * comes next, so the read calls must mirror the write calls in type and order. A change on one
 * side needs the same change on the other, and files written before it no longer fit.
 */
#include "wrappers/calibration/rigcal/src/calibration/calibration_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <cereal/archives/binary.hpp>

namespace rigcal {
namespace {

// Values leave with the bytes they have in memory, so the width of each type handed to value() is
// part of the file format.
class Writer {
public:
    explicit Writer(std::ostream& out) : archive(out) {}

    template <class T>
    void value(const T& v) {
        archive.saveBinary(&v, sizeof v);
    }
    // Widened to 64 bits so that the layout does not depend on the width of size_t.
    void count(std::size_t n) { value(static_cast<std::uint64_t>(n)); }
    void key(const FrameCameraKey& key) {
        value(key.frame_time);
        value(key.camera_index);
    }
    void points(const Points2d& list) {
        count(list.size());
        for (const Eigen::Vector2d& p : list) {
            value(p.x());
            value(p.y());
        }
    }
    // Writes the elements in one piece, which gives the same bytes that Reader::list takes back
    // one at a time. T must therefore be a plain type without pointers. An empty list is its count
    // alone.
    template <class T>
    void block(const std::vector<T>& list) {
        count(list.size());
        if (!list.empty())
            archive.saveBinary(list.data(), static_cast<std::streamsize>(sizeof(T) * list.size()));
    }
    void pose(const SE3& pose) {
        const Eigen::Vector3d& t = pose.translation();
        const Eigen::Quaterniond& q = pose.unitQuaternion();
        for (double v : {t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()})
            value(v);
    }

private:
    cereal::BinaryOutputArchive archive;
};

// Reads element by element, so a short file fails on the element it cuts;
// lists grow with what was read and reserve no more than the bytes left can hold.
class Reader {
public:
    // Measures the rest of the stream by seeking to its end and back, so reading starts where the
    // caller left the stream. When the position cannot be told, `left` keeps its very large
    // default.
    explicit Reader(std::istream& in) : archive(in) {
        std::streambuf* buffer = in.rdbuf();
        const auto here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        const auto end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
        if (here != std::streampos(-1) && end != std::streampos(-1) && end >= here) {
            left = static_cast<std::uint64_t>(end - here);
            buffer->pubseekpos(here, std::ios_base::in);
        }
    }

    template <class T>
    void value(T& v) {
        archive.loadBinary(&v, sizeof v);
        // Clamped at zero: an unsigned wrap would turn an exhausted budget into a huge one and
        // lift the limit on reservations.
        left -= std::min<std::uint64_t>(left, sizeof v);
    }
    std::uint64_t count() {
        std::uint64_t n = 0;
        value(n);
        return n;
    }
    FrameCameraKey key() {
        FrameCameraKey k;
        value(k.frame_time);
        value(k.camera_index);
        return k;
    }
    void points(Points2d& list) {
        const std::uint64_t n = count();
        list.clear();
        list.reserve(reservable(n, 2 * sizeof(double)));
        for (std::uint64_t i = 0; i < n; ++i) {
            Eigen::Vector2d p;
            value(p.x());
            value(p.y());
            list.push_back(p);
        }
    }
    template <class T>
    void list(std::vector<T>& list) {
        const std::uint64_t n = count();
        list.clear();
        list.reserve(reservable(n, sizeof(T)));
        for (std::uint64_t i = 0; i < n; ++i) {
            T v{};
            value(v);
            list.push_back(v);
        }
    }
    SE3 pose() {
        double v[7];
        for (double& x : v)
            value(x);
        // Eigen's constructor takes w first, so v[6] leads although it is stored last.
        return SE3(Eigen::Quaterniond(v[6], v[3], v[4], v[5]), Eigen::Vector3d(v[0], v[1], v[2]));
    }

private:
    // Example: a count of 1,000,000 two-vectors with 160 bytes left reserves 160 / 16 = 10
    // entries, and the loop in points() then fails at the first missing coordinate.
    std::size_t reservable(std::uint64_t n, std::size_t size) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(n, left / size));
    }

    cereal::BinaryInputArchive archive;
    // Bytes the stream still holds; unbounded when it cannot tell.
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max() / 2;
};

void writeCornerMap(Writer& writer, const CornerMap& map) {
    writer.count(map.size());
    for (const auto& entry : map) {
        writer.key(entry.first);
        writer.points(entry.second.corners);
        writer.block(entry.second.corner_ids);
        writer.block(entry.second.radii);
    }
}

// An entry joins the map only after its three lists have been read completely, so a failure midway
// never leaves a partial entry behind.
void readCornerMap(Reader& reader, CornerMap& map) {
    const std::uint64_t n = reader.count();
    map.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
        const FrameCameraKey key = reader.key();
        CornerObservations observations;
        reader.points(observations.corners);
        reader.list(observations.corner_ids);
        reader.list(observations.radii);
        // The first of a repeated key stays; a file written here has none.
        map.emplace(key, std::move(observations));
    }
}

}  // namespace

void writeCornerMaps(std::ostream& out, const CornerMap& corners, const CornerMap& rejected) {
    Writer writer(out);
    writeCornerMap(writer, corners);
    writeCornerMap(writer, rejected);
}

void readCornerMaps(std::istream& in, CornerMap& corners, CornerMap& rejected) {
    // One Reader serves both maps, because the second starts where the first ends and the byte
    // budget runs on across them.
    Reader reader(in);
    readCornerMap(reader, corners);
    readCornerMap(reader, rejected);
}

void writeInitPoses(std::ostream& out, const InitPoseMap& poses) {
    Writer writer(out);
    writer.count(poses.size());
    for (const auto& entry : poses) {
        writer.key(entry.first);
        writer.pose(entry.second.T_w_c);
        writer.value(entry.second.inlier_count);
        writer.points(entry.second.projected_corners);
    }
}

void readInitPoses(std::istream& in, InitPoseMap& poses) {
    Reader reader(in);
    const std::uint64_t n = reader.count();
    poses.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
        const FrameCameraKey key = reader.key();
        InitPose pose;
        pose.T_w_c = reader.pose();
        reader.value(pose.inlier_count);
        reader.points(pose.projected_corners);
        poses.emplace(key, std::move(pose));
    }
}

}  // namespace rigcal
