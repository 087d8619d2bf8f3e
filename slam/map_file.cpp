#include "slam/map_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map_file_checks.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace slam {

const char* const kMapFileVersion = "1.38.3";

namespace {

// Bounds of the fields that size what follows them.
constexpr std::int32_t kMaxVersionLength = 256;
constexpr std::int32_t kMaxDescriptorSize = 4096;
constexpr std::int32_t kMaxCameraParameters = 99;
constexpr int kLoadedCameraIdOffset = 1000000;
constexpr int kLargeCameraIdFirst = 500000;

// Key point words 1, 2, 3 and 5 (the direction and the log scale); word 4,
// the scale factor, is not stored.
constexpr std::size_t kStoredKeyPointBytes = 16;
static_assert(sizeof(DescriptorObservationBase) == 5 * sizeof(float),
              "the key point record is five 32-bit words");

// How many records ahead the writer asks for the memory of the next ones.
constexpr std::size_t kAhead = 8;

// Smallest stored sizes of the repeated records, for bounding their counts.
constexpr std::size_t kMinDescriptorEntryBytes = 4;
constexpr std::size_t kMinMapPointBytes = 4 + 24 + 4;
constexpr std::size_t kMinDescriptorReferenceBytes = 4 + kStoredKeyPointBytes;
constexpr std::size_t kMinCameraBytes = 4 + 128 + 4 + 4;
constexpr std::size_t kMinKeyFrameBytes = 4 + 8 + 128 + 128 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4;
constexpr std::size_t kMinObservationBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kKeyPointReferenceBytes = 12;
constexpr std::size_t kLoopLinkBytes = 8 + 128 + 72;
constexpr std::size_t kPointBytes = 12;
constexpr std::size_t kColorBytes = 3;

// Writes through a buffer of its own: the file is a long run of small values,
// each copied in place with its size known at compile time.
class Writer {
public:
    explicit Writer(std::ostream& out) : out(out), buffer(kBufferSize) {}

    template <class T>
    void put(const T& value) {
        putBytes(&value, sizeof(T));
    }
    void putBytes(const void* data, std::size_t size) {
        // An empty vector's storage may be null, which memcpy must not see.
        if (size == 0)
            return;
        if (used + size > buffer.size()) {
            flush();
            if (size > buffer.size()) {
                if (out.good())
                    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
                return;
            }
        }
        std::memcpy(buffer.data() + used, data, size);
        used += size;
    }
    void putPose(const util::SE3& pose) {
        const Eigen::Matrix4d m = util::SE3::matrix(pose);
        putBytes(m.data(), 16 * sizeof(double));  // column-major
    }
    // Hands the buffer to the stream; false once the stream has failed.
    bool flush() {
        if (used > 0 && out.good())
            out.write(buffer.data(), static_cast<std::streamsize>(used));
        used = 0;
        return out.good();
    }

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    std::ostream& out;
    std::vector<char> buffer;
    std::size_t used = 0;
};

// Reads through a buffer of its own. The first read that fails leaves every
// later one failing too, so that nothing read after it is used.
class Reader {
public:
    explicit Reader(std::istream& in) : in(in), buffer(kBufferSize) {
        // A seekable stream tells how much is left, which bounds every count.
        const std::istream::pos_type start = in.tellg();
        if (start != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
            const std::istream::pos_type end = in.tellg();
            in.seekg(start);
            if (end != std::istream::pos_type(-1) && end >= start) {
                sizeKnown = true;
                total = static_cast<std::uint64_t>(end - start);
            }
        }
        in.clear(in.rdstate() & ~std::ios::failbit);
        if (!in.good())
            ok = false;
    }

    bool good() const { return ok; }
    void fail() { ok = false; }
    // Whether the stream's size bounds the counts (see fits).
    bool sizeBounded() const { return sizeKnown; }

    bool read(void* data, std::size_t size) {
        // An empty vector's storage may be null, which memcpy must not see.
        if (size == 0)
            return ok;
        // Most values lie wholly inside the buffer.
        if (ok && size <= filled - position) {
            std::memcpy(data, buffer.data() + position, size);
            position += size;
            return true;
        }
        return readSlow(data, size);
    }
    bool readSlow(void* data, std::size_t size) {
        if (!ok)
            return false;
        char* out = static_cast<char*>(data);
        while (size > 0) {
            if (position == filled && !refill()) {
                ok = false;
                return false;
            }
            const std::size_t n = std::min(size, filled - position);
            std::memcpy(out, buffer.data() + position, n);
            position += n;
            out += n;
            size -= n;
        }
        return true;
    }
    template <class T>
    T get() {
        T value{};
        read(&value, sizeof(T));
        return value;
    }
    util::SE3 getPose() {
        Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
        read(m.data(), 16 * sizeof(double));
        return util::SE3::fromMatrix(m);
    }
    // A count of records of at least `minBytes` each; negative counts and
    // counts the rest of the stream cannot hold fail the read.
    std::int32_t getCount(std::size_t minBytes) {
        const std::int32_t count = get<std::int32_t>();
        return ok && fits(count, minBytes) ? count : 0;
    }
    // Whether `count` records of at least `minBytes` each can follow; fails
    // the read when not.
    bool fits(std::int32_t count, std::size_t minBytes) {
        if (ok && (count < 0 ||
                   (sizeKnown && static_cast<std::uint64_t>(count) * minBytes > remaining())))
            ok = false;
        return ok;
    }
    // How many of `count` records of `bytes` each may be reserved for at once.
    std::size_t reservable(std::int32_t count, std::size_t bytes) const {
        const std::size_t limit = sizeKnown ? remaining() / std::max<std::size_t>(bytes, 1)
                                            : kBufferSize / std::max<std::size_t>(bytes, 1);
        return std::min(static_cast<std::size_t>(std::max(count, 0)), limit);
    }

private:
    // Bytes of the stream not yet read, when its size is known.
    std::uint64_t remaining() const {
        const std::uint64_t consumed = passed + position;
        return consumed < total ? total - consumed : 0;
    }

    bool refill() {
        if (!in.good())
            return false;
        passed += filled;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        filled = static_cast<std::size_t>(in.gcount());
        position = 0;
        return filled > 0;
    }

    static constexpr std::size_t kBufferSize = 1 << 16;
    std::istream& in;
    std::vector<char> buffer;
    std::size_t position = 0;
    std::size_t filled = 0;
    bool ok = true;
    bool sizeKnown = false;
    std::uint64_t total = 0;   // of the stream from where reading began
    std::uint64_t passed = 0;  // bytes before the buffer's first
};

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

void putKeyPoint(Writer& writer, const DescriptorObservationBase& keyPoint) {
    writer.put(bitsOf(keyPoint.direction.x()));
    writer.put(bitsOf(keyPoint.direction.y()));
    writer.put(bitsOf(keyPoint.direction.z()));
    writer.put(bitsOf(keyPoint.logScale));
}

void putStatistics(Writer& writer, const LinkStatistics& statistics) {
    writer.putBytes(statistics.data(), sizeof(float) * statistics.size());
}

LinkStatistics getStatistics(Reader& reader) {
    LinkStatistics statistics{};
    reader.read(statistics.data(), sizeof(float) * statistics.size());
    return statistics;
}

void putMatrix3(Writer& writer, const Eigen::Matrix3d& m) {
    writer.putBytes(m.data(), 9 * sizeof(double));  // column-major
}

Eigen::Matrix3d getMatrix3(Reader& reader) {
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    reader.read(m.data(), 9 * sizeof(double));
    return m;
}

const KeyFramePoseSample* findSample(const Map& map, int keyFrameId, int kind) {
    for (const KeyFramePoseSample& sample : map.keyFramePoseSamples(keyFrameId))
        if (sample.kind == kind)
            return &sample;
    return nullptr;
}

// A set of map-point ids for checking observations without asking the map:
// a bit per id over their range when they lie close together (as ids handed
// out in turn do), else the sorted ids.
class MapPointIds {
public:
    void add(int id) { ids.push_back(id); }

    // After the last add.
    void seal() {
        if (ids.empty())
            return;
        const auto range = std::minmax_element(ids.begin(), ids.end());
        first = *range.first;
        const std::uint64_t span =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(*range.second) - first) + 1;
        // At most 64 bits per point: a small part of what the map holds for it.
        if (span <= std::max<std::uint64_t>(64 * ids.size(), 1 << 16)) {
            present.assign(static_cast<std::size_t>((span + 63) / 64), 0);
            marked.assign(present.size(), 0);
            for (int id : ids)
                present[bit(id) / 64] |= std::uint64_t(1) << (bit(id) % 64);
            ids = std::vector<int>();
        } else {
            std::sort(ids.begin(), ids.end());
        }
    }

    bool contains(int id) const {
        if (present.empty())
            return std::binary_search(ids.begin(), ids.end(), id);
        if (id < first || bit(id) / 64 >= present.size())
            return false;
        return (present[bit(id) / 64] >> (bit(id) % 64)) & 1;
    }

    // Whether the records (of points this holds) name distinct map points.
    bool distinct(const MapPointObservation* records, std::size_t count) {
        if (present.empty()) {
            batch.clear();
            for (std::size_t i = 0; i < count; ++i)
                batch.push_back(records[i].mapPointId);
            std::sort(batch.begin(), batch.end());
            return std::adjacent_find(batch.begin(), batch.end()) == batch.end();
        }
        bool unique = true;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t b = bit(records[i].mapPointId);
            const std::uint64_t mask = std::uint64_t(1) << (b % 64);
            unique = unique && (marked[b / 64] & mask) == 0;
            marked[b / 64] |= mask;
        }
        for (std::size_t i = 0; i < count; ++i)
            marked[bit(records[i].mapPointId) / 64] = 0;
        return unique;
    }

private:
    std::uint64_t bit(int id) const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(id) - first);
    }

    std::vector<int> ids;
    std::int64_t first = 0;
    std::vector<std::uint64_t> present;
    std::vector<std::uint64_t> marked;
    std::vector<int> batch;
};

// The map points as the writer walks them twice, once to number their
// descriptors and once to write them, with what the second walk needs kept
// from the first: the table of map points is walked once and each store
// looked up once.
//
// Descriptors are told apart by their storage: a storage met again keeps the
// index it got first. A map whose descriptors cannot share storage numbers
// them in walk order, without looking for repeats.
struct DescriptorNumbering {
    std::vector<const MapPointTable::value_type*> points;  // ascending id
    std::vector<MapPointDescriptorView> views;             // per point
    MapPointIds ids;
    bool shared = false;
    // With shared storage only:
    std::vector<std::int32_t> indexes;          // per descriptor, in walk order
    std::vector<const std::uint8_t*> storages;  // by index - 1
    std::size_t total = 0;                      // descriptors, repeats included
};

DescriptorNumbering numberDescriptors(const Map& map) {
    DescriptorNumbering numbering;
    numbering.points.reserve(map.mapPointCount());
    numbering.views.reserve(map.mapPointCount());
    for (const auto& entry : map.mapPoints()) {
        numbering.points.push_back(&entry);
        numbering.views.push_back(map.mapPointDescriptors(entry.first));
        numbering.total += numbering.views.back().size();
        numbering.ids.add(entry.first);
    }
    numbering.ids.seal();
    numbering.shared = map.mayShareDescriptorStorage();
    if (!numbering.shared)
        return numbering;
    absl::flat_hash_map<const std::uint8_t*, std::int32_t> indexOf;
    indexOf.reserve(numbering.total);
    numbering.indexes.reserve(numbering.total);
    for (const MapPointDescriptorView& view : numbering.views) {
        for (const DescriptorObservationView descriptor : view) {
            const auto inserted = indexOf.try_emplace(
                descriptor.descriptor(), static_cast<std::int32_t>(numbering.storages.size() + 1));
            if (inserted.second)
                numbering.storages.push_back(descriptor.descriptor());
            numbering.indexes.push_back(inserted.first->second);
        }
    }
    return numbering;
}

void writeDescriptorTable(const DescriptorNumbering& numbering, std::size_t descriptorSize,
                          Writer& writer) {
    writer.put(static_cast<std::int32_t>(descriptorSize));
    if (numbering.shared) {
        writer.put(static_cast<std::int32_t>(numbering.storages.size()));
        for (std::size_t i = 0; i < numbering.storages.size(); ++i) {
            writer.put(static_cast<std::int32_t>(i + 1));
            writer.putBytes(numbering.storages[i], descriptorSize);
        }
        return;
    }
    writer.put(static_cast<std::int32_t>(numbering.total));
    std::int32_t index = 0;
    for (const MapPointDescriptorView& view : numbering.views) {
        for (const DescriptorObservationView descriptor : view) {
            writer.put(++index);
            writer.putBytes(descriptor.descriptor(), descriptorSize);
        }
    }
}

void writeMapPoints(const DescriptorNumbering& numbering, Writer& writer) {
    writer.put(static_cast<std::int32_t>(numbering.points.size()));
    const std::int32_t* repeated = numbering.indexes.data();
    std::int32_t index = 0;
    for (std::size_t i = 0; i < numbering.points.size(); ++i) {
        const auto& entry = *numbering.points[i];
        writer.put(static_cast<std::int32_t>(entry.first));
        writer.putBytes(entry.second.position.data(), 3 * sizeof(double));
        const MapPointDescriptorView& descriptors = numbering.views[i];
        writer.put(static_cast<std::int32_t>(descriptors.size()));
        for (const DescriptorObservationView descriptor : descriptors) {
            writer.put(numbering.shared ? *repeated++ : ++index);
            putKeyPoint(writer, descriptor.keyPoint());
        }
    }
}

// The ids cameras are stored under. The reader raises every id below
// kLoadedCameraIdOffset by that offset, so a map holding a live camera next to
// the loaded camera it would be raised onto (a fixed map that a session gave
// its own cameras) cannot be stored under its own ids: the file would not read
// back. Such a live twin is stored under a free id the reader keeps, its key
// points with it; a twin no key point refers to is left out, so that a map
// saved again in session after session gathers no unused cameras. Every other
// camera keeps its id.
struct CameraNumbering {
    std::vector<std::pair<int, int>> renamed;  // map id, stored id; ascending map id
    std::vector<int> skipped;                  // ascending

    bool plain() const { return renamed.empty() && skipped.empty(); }
    int stored(int id) const {
        if (renamed.empty())
            return id;
        const auto it =
            std::lower_bound(renamed.begin(), renamed.end(), std::make_pair(id, 0),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        return it != renamed.end() && it->first == id ? it->second : id;
    }
    bool isSkipped(int id) const { return std::binary_search(skipped.begin(), skipped.end(), id); }
};

CameraNumbering numberCameras(const Map& map) {
    CameraNumbering numbering;
    std::vector<int> twins;
    for (const auto& entry : map.cameras())
        if (entry.first >= 0 && entry.first < kLoadedCameraIdOffset &&
            map.hasCamera(entry.first + kLoadedCameraIdOffset))
            twins.push_back(entry.first);
    if (twins.empty())
        return numbering;
    std::vector<char> used(twins.size(), 0);
    std::vector<const MapPointObservation*> records;
    for (const auto& entry : map.keyFrames()) {
        map.getObservations(entry.first, records);
        for (const MapPointObservation* observation : records)
            for (const KeyPointReference& reference : observation->keyPoints) {
                const auto it = std::lower_bound(twins.begin(), twins.end(), reference.cameraId);
                if (it != twins.end() && *it == reference.cameraId)
                    used[static_cast<std::size_t>(it - twins.begin())] = 1;
            }
    }
    // Stored ids from twice the offset up are kept by the reader and cannot be
    // the raised id of any other stored camera.
    int next = 2 * kLoadedCameraIdOffset;
    for (std::size_t i = 0; i < twins.size(); ++i) {
        if (!used[i]) {
            numbering.skipped.push_back(twins[i]);
            continue;
        }
        while (map.hasCamera(next))
            ++next;
        numbering.renamed.emplace_back(twins[i], next++);
    }
    return numbering;
}

void writeCameras(const Map& map, const CameraNumbering& numbering, Writer& writer) {
    std::vector<std::pair<int, const Camera*>> cameras;
    cameras.reserve(map.cameraCount());
    for (const auto& entry : map.cameras())
        if (!numbering.isSkipped(entry.first))
            cameras.emplace_back(numbering.stored(entry.first), &entry.second);
    if (!numbering.plain())
        std::sort(cameras.begin(), cameras.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    writer.put(static_cast<std::int32_t>(cameras.size()));
    for (const auto& [storedId, pointer] : cameras) {
        const Camera& camera = *pointer;
        if (camera.id >= kLargeCameraIdFirst && camera.id < kLoadedCameraIdOffset)
            util::warn("Large camera ID detected. This is likely break in map load\n");
        util::check(camera.model != nullptr, slam::kCheckMapWriteCameraModel);
        writer.put(static_cast<std::int32_t>(storedId));
        writer.putPose(camera.pose);
        writer.put(static_cast<std::int32_t>(camera.model->type()));
        const int count = camera.model->parameterCount();
        writer.put(static_cast<std::int32_t>(count));
        if (count > 0)
            writer.putBytes(camera.model->parameters(), sizeof(double) * count);
    }
}

void writePointCloud(const KeyFrame& keyFrame, bool withPointClouds, Writer& writer) {
    const util::PointCloud* cloud = withPointClouds ? keyFrame.pointCloud.get() : nullptr;
    if (cloud == nullptr) {
        writer.put(std::int32_t(0));
        writer.put(std::int32_t(0));
        writer.put(std::int32_t(0));
        return;
    }
    const std::size_t count = cloud->positions.size();
    writer.put(static_cast<std::int32_t>(count));
    for (const Eigen::Vector3f& p : cloud->positions)
        writer.putBytes(p.data(), kPointBytes);
    if (cloud->normals.empty()) {
        writer.put(std::int32_t(0));
    } else {
        util::check(cloud->normals.size() == count, slam::kCheckMapWriteNormalCount);
        writer.put(static_cast<std::int32_t>(count));
        for (const Eigen::Vector3f& n : cloud->normals)
            writer.putBytes(n.data(), kPointBytes);
    }
    if (cloud->colors.empty()) {
        writer.put(std::int32_t(0));
    } else {
        util::check(cloud->colors.size() == count, slam::kCheckMapWriteColorCount);
        writer.put(static_cast<std::int32_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t rgb[3] = {0, 0, 0};
            cloud->colors.getRGB24(rgb, i);
            writer.putBytes(rgb, kColorBytes);
        }
    }
}

void writePoseSamples(const Map& map, int keyFrameId, Writer& writer) {
    const KeyFramePoseSample* absolute =
        findSample(map, keyFrameId, KeyFramePoseSample::kAbsolutePose);
    writer.put(static_cast<std::uint8_t>(absolute != nullptr));
    if (absolute != nullptr) {
        const AbsolutePoseSample& sample = absolute->sample;
        writer.put(sample.time);
        writer.putBytes(sample.position.data(), 3 * sizeof(double));
        putMatrix3(writer, sample.positionCovariance);
        writer.put(static_cast<std::uint8_t>(sample.hasOrientation));
        writer.putBytes(sample.orientation.data(), 4 * sizeof(double));
        putMatrix3(writer, sample.orientationCovariance);
    }
    for (int kind : {KeyFramePoseSample::kSlamSideMarker, KeyFramePoseSample::kFrameMarker,
                     KeyFramePoseSample::kVioSideMarker})
        writer.put(static_cast<std::uint8_t>(findSample(map, keyFrameId, kind) != nullptr));
}

void writeKeyFrame(const Map& map, const KeyFrame& keyFrame, bool withPointClouds,
                   const MapPointIds& mapPointIds, const CameraNumbering& cameras,
                   std::vector<const MapPointObservation*>& records, Writer& writer) {
    const int id = keyFrame.id;
    writer.put(keyFrame.id);
    writer.put(keyFrame.time);
    writer.putPose(keyFrame.pose);
    writer.putPose(keyFrame.vioPose);
    const int previousId = keyFrame.previous != nullptr ? keyFrame.previous->id : 0;
    writer.put(static_cast<std::int32_t>(previousId));
    const bool linked = keyFrame.previous != nullptr && map.hasOdometryLink(previousId, id);
    writer.put(static_cast<std::int32_t>(linked ? 1 : 0));
    if (linked) {
        const OdometryLink& link = map.getOdometryLink(previousId, id);
        writer.putPose(link.relativePose());
        putStatistics(writer, link.statistics());
    }
    const std::vector<int>& observed = map.observedMapPointIds(id);
    map.getObservations(id, records);
    writer.put(static_cast<std::int32_t>(observed.size()));
    for (std::size_t i = 0; i < observed.size(); ++i) {
        // The records and their key points lie anywhere in memory: ask for
        // them a few observations ahead.
        if (i + kAhead < records.size())
            __builtin_prefetch(records[i + kAhead]);
        if (i + kAhead / 2 < records.size())
            __builtin_prefetch(records[i + kAhead / 2]->keyPoints.data());
        const int mapPointId = observed[i];
        const MapPointObservation& observation = *records[i];
        writer.put(observation.depth);
        writer.put(static_cast<std::uint8_t>(observation.useDepth));
        util::check(mapPointIds.contains(mapPointId), slam::kCheckMapWriteObservedPoint);
        writer.put(static_cast<std::int32_t>(mapPointId));
        writer.put(static_cast<std::int32_t>(observation.keyPoints.size()));
        for (const KeyPointReference& reference : observation.keyPoints) {
            writer.put(static_cast<std::int32_t>(cameras.stored(reference.cameraId)));
            writer.put(reference.x);
            writer.put(reference.y);
        }
    }
    const auto links = map.loopClosureLinks(id);
    writer.put(static_cast<std::int32_t>(links.size()));
    for (const auto& entry : links) {
        const LoopClosureLink& link = entry.second;
        writer.put(link.from);
        writer.put(link.to);
        writer.putPose(link.relativePose);
        putStatistics(writer, link.statistics);
    }
    writePointCloud(keyFrame, withPointClouds, writer);
    writePoseSamples(map, id, writer);
}

// What the reader keeps of the descriptor table while the map points take
// their copies: the bytes in one block, located by index. The writer numbers
// its entries 1, 2, 3 … in file order; such a run needs no index of its own,
// entry i sits at (i - 1) × size. Entries after the first that breaks the run
// are found through a hash map.
struct DescriptorTable {
    std::size_t descriptorSize = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t sequential = 0;  // entries 1 to sequential, in file order
    absl::flat_hash_map<std::int32_t, std::size_t> offsetOf;

    // False for an index the table does not hold.
    bool find(std::int32_t index, const std::uint8_t*& descriptor) const {
        if (index >= 1 && static_cast<std::size_t>(index) <= sequential) {
            descriptor = bytes.data() + (static_cast<std::size_t>(index) - 1) * descriptorSize;
            return true;
        }
        const auto found = offsetOf.find(index);
        if (found == offsetOf.end())
            return false;
        descriptor = bytes.data() + found->second;
        return true;
    }
};

bool readDescriptorTable(Reader& reader, DescriptorTable& table) {
    const std::int32_t size = reader.get<std::int32_t>();
    if (!reader.good() || size < 0 || size > kMaxDescriptorSize) {
        reader.fail();
        return false;
    }
    table.descriptorSize = static_cast<std::size_t>(size);
    const std::int32_t count = reader.getCount(kMinDescriptorEntryBytes + table.descriptorSize);
    const std::size_t entries = reader.reservable(count, kMinDescriptorEntryBytes + size);
    table.bytes.reserve(entries * table.descriptorSize);
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        const std::int32_t index = reader.get<std::int32_t>();
        const std::size_t offset = table.bytes.size();
        table.bytes.resize(offset + table.descriptorSize);
        if (!reader.read(table.bytes.data() + offset, table.descriptorSize))
            break;
        if (table.offsetOf.empty() &&
            static_cast<std::int64_t>(index) == static_cast<std::int64_t>(table.sequential) + 1) {
            ++table.sequential;
            continue;
        }
        const bool inRun = index >= 1 && static_cast<std::size_t>(index) <= table.sequential;
        util::check(!inRun && table.offsetOf.emplace(index, offset).second,
                    slam::kCheckMapReadDescriptorIndex);
    }
    return reader.good();
}

// What the key frames are checked against and read into, kept from one key
// frame to the next.
struct ReadState {
    MapPointIds mapPoints;
    std::vector<int> cameraIds;  // ascending
    // Observation records of the key frame being read; their key-point lists
    // keep their room for the next key frame.
    std::vector<MapPointObservation> records;
    // Ends of key frame links that may be read later; checked once all are.
    std::vector<std::pair<int, int>> previous;  // (key frame, its previous)
    std::vector<std::pair<int, int>> links;     // odometry and loop-closure ends
};

// Key point words 1, 2, 3 and 5; word 4, the scale factor, comes back as 0.
DescriptorObservationBase keyPointOf(const std::uint8_t* words) {
    DescriptorObservationBase keyPoint;
    std::memcpy(keyPoint.direction.data(), words, 3 * sizeof(float));
    keyPoint.scaleFactor = 0;
    std::memcpy(&keyPoint.logScale, words + 3 * sizeof(float), sizeof(float));
    return keyPoint;
}

// Map points read but not yet stored, with their descriptors: the map takes
// them a batch at a time.
class PendingMapPoints {
public:
    PendingMapPoints(Map& map, std::size_t descriptorSize, MapPointIds& ids)
        : map(map), descriptorSize(descriptorSize), ids(ids) {}

    static constexpr std::size_t kBatch = 64;

    bool full() const { return points.size() == kBatch; }
    void addPoint(int id, const Eigen::Vector3d& position) {
        MapPoint point;
        point.id = id;
        point.position = position;
        points.push_back(point);
        ends.push_back(keyPoints.size());
    }
    // Of the point added last.
    void addDescriptor(const DescriptorObservationBase& keyPoint, const std::uint8_t* bytes) {
        keyPoints.push_back(keyPoint);
        descriptors.push_back(bytes);
        ++ends.back();
    }
    // Stores what is pending; each point's store starts empty.
    void flush() {
        map.addMapPoints(points.data(), points.size());
        std::size_t begin = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            map.addMapPointDescriptors(points[i].id, keyPoints.data() + begin,
                                       descriptors.data() + begin, ends[i] - begin, descriptorSize);
            begin = ends[i];
            ids.add(points[i].id);
        }
        points.clear();
        ends.clear();
        keyPoints.clear();
        descriptors.clear();
    }

private:
    Map& map;
    std::size_t descriptorSize;
    MapPointIds& ids;
    std::vector<MapPoint> points;
    std::vector<std::size_t> ends;  // of each point's descriptors
    std::vector<DescriptorObservationBase> keyPoints;
    std::vector<const std::uint8_t*> descriptors;
};

bool readMapPoints(Reader& reader, const DescriptorTable& table, Map& map,
                   MapPointIds& mapPointIds) {
    const std::int32_t count = reader.getCount(kMinMapPointBytes);
    map.reserveMapPoints(reader.reservable(count, kMinMapPointBytes));
    PendingMapPoints pending(map, table.descriptorSize, mapPointIds);
    // A point whose id is above all before it is new; only the others are
    // looked up, once those pending are stored.
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        std::uint8_t head[4 + 3 * sizeof(double)];
        if (!reader.read(head, sizeof(head)))
            break;
        std::int32_t id;
        Eigen::Vector3d position;
        std::memcpy(&id, head, sizeof(id));
        std::memcpy(position.data(), head + 4, 3 * sizeof(double));
        if (pending.full() || id <= highest)
            pending.flush();
        util::check(id > highest || !map.hasMapPoint(id), slam::kCheckMapReadMapPointId);
        highest = std::max<std::int64_t>(highest, id);
        pending.addPoint(id, position);
        const std::int32_t references = reader.getCount(kMinDescriptorReferenceBytes);
        for (std::int32_t d = 0; d < references && reader.good(); ++d) {
            std::uint8_t entry[4 + kStoredKeyPointBytes];
            if (!reader.read(entry, sizeof(entry)))
                break;
            std::int32_t index;
            std::memcpy(&index, entry, sizeof(index));
            if (index == 0) {
                pending.flush();
                util::check(false, slam::kCheckMapReadDescriptorZero);
            }
            const std::uint8_t* descriptor = nullptr;
            if (!table.find(index, descriptor)) {
                reader.fail();  // a reference into the table that is not there
                break;
            }
            pending.addDescriptor(keyPointOf(entry + 4), descriptor);
        }
    }
    pending.flush();
    mapPointIds.seal();
    return reader.good();
}

bool readCameras(Reader& reader, Map& map, std::vector<int>& cameraIds) {
    const std::int32_t count = reader.getCount(kMinCameraBytes);
    std::vector<double> parameters;
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        std::int32_t id = reader.get<std::int32_t>();
        if (id < kLoadedCameraIdOffset)
            id += kLoadedCameraIdOffset;
        const util::SE3 pose = reader.getPose();
        const std::int32_t type = reader.get<std::int32_t>();
        const std::int32_t parameterCount = reader.get<std::int32_t>();
        if (!reader.good())
            break;
        util::check(parameterCount >= 0 && parameterCount <= kMaxCameraParameters,
                    slam::kCheckMapReadParameterCount);
        parameters.assign(static_cast<std::size_t>(parameterCount), 0.0);
        if (!reader.read(parameters.data(), sizeof(double) * parameters.size()))
            break;
        if (map.hasCamera(id)) {
            reader.fail();  // two cameras under one id
            break;
        }
        std::unique_ptr<Camera::Model> model =
            Camera::Model::create(type, parameters.data(), parameterCount);
        Camera& camera = map.addCamera(id);
        camera.pose = pose;
        camera.model = std::move(model);
    }
    for (const auto& entry : map.cameras())
        cameraIds.push_back(entry.first);
    return reader.good();
}

static_assert(sizeof(KeyPointReference) == kKeyPointReferenceBytes &&
                  std::is_trivially_copyable<KeyPointReference>::value,
              "a key-point reference is read as it is stored: camera id, x, y");

// The key-point references of one observation, read straight into its list;
// a count the stream's size cannot bound is read in pieces, so that the list
// grows only by what arrives.
bool readReferences(Reader& reader, std::int32_t count, const std::vector<int>& cameraIds,
                    std::vector<KeyPointReference>& references) {
    references.clear();
    if (reader.sizeBounded()) {
        // The count fits what is left, so the list may be sized from it.
        references.resize(static_cast<std::size_t>(count));
        count = 0;
        if (!reader.read(references.data(), references.size() * kKeyPointReferenceBytes))
            return false;
    }
    while (count > 0 && reader.good()) {
        const std::size_t piece =
            std::max<std::size_t>(reader.reservable(count, kKeyPointReferenceBytes), 1);
        const std::size_t start = references.size();
        references.resize(start + piece);
        if (!reader.read(references.data() + start, piece * kKeyPointReferenceBytes))
            break;
        count -= static_cast<std::int32_t>(piece);
    }
    for (KeyPointReference& reference : references) {
        if (reference.cameraId < kLoadedCameraIdOffset)
            reference.cameraId += kLoadedCameraIdOffset;
        if (!std::binary_search(cameraIds.begin(), cameraIds.end(), reference.cameraId))
            reader.fail();  // a key point of a camera the file does not hold
    }
    return reader.good();
}

// The key frame's observations are read and checked in full, then stored in
// one batch.
void readObservations(Reader& reader, int keyFrameId, Map& map, ReadState& state) {
    const std::int32_t count = reader.getCount(kMinObservationBytes);
    std::vector<MapPointObservation>& records = state.records;
    std::size_t used = 0;
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        std::uint8_t head[kMinObservationBytes];  // depth, flag, map point, references
        if (!reader.read(head, sizeof(head)))
            break;
        float depth;
        std::int32_t mapPointId;
        std::int32_t references;
        std::memcpy(&depth, head, sizeof(depth));
        std::memcpy(&mapPointId, head + 5, sizeof(mapPointId));
        std::memcpy(&references, head + 9, sizeof(references));
        util::check(references >= 1, slam::kCheckMapReadObservationKeyPoints);
        if (!reader.fits(references, kKeyPointReferenceBytes))
            break;
        if (used == records.size())
            records.emplace_back();
        MapPointObservation& record = records[used];
        record.mapPointId = mapPointId;
        record.depth = depth;
        record.useDepth = head[4] != 0;
        if (!readReferences(reader, references, state.cameraIds, record.keyPoints))
            break;
        if (mapPointId == 0)
            continue;  // an observation stored without map point is dropped
        if (!state.mapPoints.contains(mapPointId)) {
            reader.fail();
            break;
        }
        ++used;
    }
    if (!reader.good())
        return;
    if (!state.mapPoints.distinct(records.data(), used)) {
        reader.fail();  // the key frame observes a map point twice
        return;
    }
    map.addObservations(keyFrameId, records.data(), used);
}

void readPointCloud(Reader& reader, KeyFrame& keyFrame) {
    const std::int32_t points = reader.getCount(kPointBytes);
    // The three counts are always there; without points only the counts are.
    auto cloud = points > 0 ? std::make_shared<util::PointCloud>() : nullptr;
    if (cloud) {
        // Grown as the points arrive, never sized from the count alone.
        cloud->positions.reserve(reader.reservable(points, kPointBytes));
        for (std::int32_t i = 0; i < points && reader.good(); ++i) {
            Eigen::Vector3f p;
            reader.read(p.data(), kPointBytes);
            cloud->positions.push_back(p);
        }
    }
    const std::int32_t normals = reader.getCount(kPointBytes);
    if (normals > 0) {
        util::check(normals == points, slam::kCheckMapReadNormalCount);
        cloud->normals.reserve(cloud->positions.size());
        for (std::int32_t i = 0; i < normals && reader.good(); ++i) {
            Eigen::Vector3f n;
            reader.read(n.data(), kPointBytes);
            cloud->normals.push_back(n);
        }
    }
    const std::int32_t colors = reader.getCount(kColorBytes);
    if (colors > 0) {
        util::check(colors == points, slam::kCheckMapReadColorCount);
        cloud->colors.bytes.reserve(cloud->positions.size() * kColorBytes);
        for (std::int32_t i = 0; i < colors && reader.good(); ++i) {
            std::uint8_t rgb[3];
            if (reader.read(rgb, kColorBytes))
                cloud->colors.pushRgb(rgb);
        }
    }
    if (cloud)
        keyFrame.pointCloud = std::move(cloud);
}

void readPoseSamples(Reader& reader, int keyFrameId, Map& map) {
    if (reader.get<std::uint8_t>() != 0) {
        AbsolutePoseSample sample;
        sample.time = reader.get<double>();
        reader.read(sample.position.data(), 3 * sizeof(double));
        sample.positionCovariance = getMatrix3(reader);
        sample.hasOrientation = reader.get<std::uint8_t>() != 0;
        reader.read(sample.orientation.data(), 4 * sizeof(double));
        sample.orientationCovariance = getMatrix3(reader);
        if (reader.good())
            map.addKeyFramePoseSample(keyFrameId) =
                KeyFramePoseSample::fromAbsolutePoseSample(sample);
    }
    const bool kind3 = reader.get<std::uint8_t>() != 0;
    const bool kind2 = reader.get<std::uint8_t>() != 0;
    const bool kind4 = reader.get<std::uint8_t>() != 0;
    if (!reader.good())
        return;
    if (kind3)
        map.addKeyFramePoseSample(keyFrameId).initKind3();
    if (kind2)
        map.addKeyFramePoseSample(keyFrameId).initKind2();
    if (kind4)
        map.addKeyFramePoseSample(keyFrameId).initKind4();
}

bool readKeyFrame(Reader& reader, Map& map, ReadState& state) {
    const std::int32_t id = reader.get<std::int32_t>();
    if (!reader.good())
        return false;
    util::check(id != 0, slam::kCheckMapReadKeyFrameZero);
    if (map.findKeyFrame(id, false) != nullptr) {
        reader.fail();  // two key frames under one id
        return false;
    }
    KeyFrame& keyFrame = map.addKeyFrame(id);
    keyFrame.time = reader.get<double>();
    keyFrame.pose = reader.getPose();
    keyFrame.vioPose = reader.getPose();
    const std::int32_t previousId = reader.get<std::int32_t>();
    const std::int32_t hasOdometryLink = reader.get<std::int32_t>();
    if (!reader.good())
        return false;
    if (previousId != 0)
        state.previous.emplace_back(id, previousId);
    if (hasOdometryLink == 1) {
        const util::SE3 relativePose = reader.getPose();
        const LinkStatistics statistics = getStatistics(reader);
        if (!reader.good())
            return false;
        map.addOdometryLink(previousId, id).setRelativePose(relativePose, statistics);
        state.links.emplace_back(previousId, id);
    }
    readObservations(reader, id, map, state);
    const std::int32_t loopLinks = reader.getCount(kLoopLinkBytes);
    for (std::int32_t i = 0; i < loopLinks && reader.good(); ++i) {
        const std::int32_t from = reader.get<std::int32_t>();
        const std::int32_t to = reader.get<std::int32_t>();
        const util::SE3 relativePose = reader.getPose();
        const LinkStatistics statistics = getStatistics(reader);
        if (!reader.good())
            break;
        LoopClosureLink& link = map.addLoopClosureLink(from, to);
        link.relativePose = relativePose;
        link.statistics = statistics;
        link.weight = 1.0;
        state.links.emplace_back(from, to);
    }
    readPointCloud(reader, keyFrame);
    readPoseSamples(reader, id, map);
    return reader.good();
}

// Every key frame named by another must be in the map.
bool resolveKeyFrameReferences(const ReadState& state, Map& map) {
    for (const auto& link : state.links)
        if (map.findKeyFrame(link.first, false) == nullptr ||
            map.findKeyFrame(link.second, false) == nullptr)
            return false;
    for (const auto& entry : state.previous) {
        if (entry.first == entry.second || map.findKeyFrame(entry.second, false) == nullptr)
            return false;
        map.setPreviousKeyFrame(entry.first, entry.second);
    }
    return true;
}

bool readContent(Map& map, Reader& reader, bool ignoreVersion) {
    const std::int32_t length = reader.get<std::int32_t>();
    if (!reader.good() || length < 0 || length > kMaxVersionLength)
        return false;
    std::string version;
    for (std::int32_t i = 0; i < length && reader.good(); ++i)
        version.push_back(static_cast<char>(reader.get<std::int32_t>() & 0xff));
    if (!reader.good())
        return false;
    if (!ignoreVersion && version != kMapFileVersion)
        util::throwError("Binary map version (%s) must be the same as the SDK version (%s)",
                         version.c_str(), kMapFileVersion);

    ReadState state;
    {
        DescriptorTable table;
        if (!readDescriptorTable(reader, table) ||
            !readMapPoints(reader, table, map, state.mapPoints))
            return false;
    }
    if (!readCameras(reader, map, state.cameraIds))
        return false;
    const std::int32_t keyFrames = reader.getCount(kMinKeyFrameBytes);
    for (std::int32_t i = 0; i < keyFrames; ++i)
        if (!readKeyFrame(reader, map, state))
            return false;
    return reader.good() && resolveKeyFrameReferences(state, map);
}

}  // namespace

bool writeMap(const Map& map, std::ostream& out, bool withPointClouds) {
    Writer writer(out);
    const std::size_t versionLength = std::strlen(kMapFileVersion);
    writer.put(static_cast<std::int32_t>(versionLength));
    for (std::size_t i = 0; i < versionLength; ++i)
        writer.put(static_cast<std::int32_t>(kMapFileVersion[i]));

    const DescriptorNumbering numbering = numberDescriptors(map);
    writeDescriptorTable(numbering, map.descriptorSize(), writer);
    if (!writer.flush())
        return false;

    writeMapPoints(numbering, writer);
    const CameraNumbering cameras = numberCameras(map);
    writeCameras(map, cameras, writer);
    if (!writer.flush())
        return false;

    writer.put(static_cast<std::int32_t>(map.keyFrameCount()));
    std::vector<const MapPointObservation*> records;
    for (const auto& entry : map.keyFrames()) {
        writeKeyFrame(map, entry.second, withPointClouds, numbering.ids, cameras, records, writer);
        if (!out.good())
            return false;
    }
    return writer.flush();
}

bool readMap(Map& map, std::istream& in, bool ignoreVersion) {
    map.clear();
    Reader reader(in);
    bool ok = false;
    try {
        ok = readContent(map, reader, ignoreVersion);
    } catch (...) {
        map.clear();
        throw;
    }
    if (!ok)
        map.clear();
    return ok;
}

void loadMap(Map& map, const std::string& path, bool ignoreVersion) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        util::throwError("failed to open %s for reading", path.c_str());
    if (!readMap(map, in, ignoreVersion))
        util::throwError("failed to read map from %s", path.c_str());
}

}  // namespace slam
