#include "slam/map_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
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
                remaining = static_cast<std::uint64_t>(end - start);
            }
        }
        in.clear(in.rdstate() & ~std::ios::failbit);
        if (!in.good())
            ok = false;
    }

    bool good() const { return ok; }
    void fail() { ok = false; }

    bool read(void* data, std::size_t size) {
        // Most values lie wholly inside the buffer.
        if (ok && size <= filled - position) {
            std::memcpy(data, buffer.data() + position, size);
            position += size;
            if (sizeKnown)
                remaining -= size;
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
            if (sizeKnown)
                remaining -= n;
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
        if (ok &&
            (count < 0 || (sizeKnown && static_cast<std::uint64_t>(count) * minBytes > remaining)))
            ok = false;
        return ok;
    }
    // How many of `count` records of `bytes` each may be reserved for at once.
    std::size_t reservable(std::int32_t count, std::size_t bytes) const {
        const std::size_t limit = sizeKnown ? remaining / std::max<std::size_t>(bytes, 1)
                                            : kBufferSize / std::max<std::size_t>(bytes, 1);
        return std::min(static_cast<std::size_t>(std::max(count, 0)), limit);
    }

private:
    bool refill() {
        if (!in.good())
            return false;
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
    std::uint64_t remaining = 0;
};

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float floatOf(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void putKeyPoint(Writer& writer, const DescriptorObservationBase& keyPoint) {
    writer.put(bitsOf(keyPoint.direction.x()));
    writer.put(bitsOf(keyPoint.direction.y()));
    writer.put(bitsOf(keyPoint.direction.z()));
    writer.put(bitsOf(keyPoint.logScale));
}

// Word 4, the scale factor, comes back as 0.
DescriptorObservationBase getKeyPoint(Reader& reader) {
    DescriptorObservationBase keyPoint;
    keyPoint.direction.x() = floatOf(reader.get<std::uint32_t>());
    keyPoint.direction.y() = floatOf(reader.get<std::uint32_t>());
    keyPoint.direction.z() = floatOf(reader.get<std::uint32_t>());
    keyPoint.scaleFactor = 0;
    keyPoint.logScale = floatOf(reader.get<std::uint32_t>());
    return keyPoint;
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

// Descriptors are told apart by their storage: a storage met again keeps the
// index it got first.
struct DescriptorNumbering {
    absl::flat_hash_map<const std::uint8_t*, std::int32_t> indexOf;
    std::vector<const std::uint8_t*> storages;  // by index - 1
};

DescriptorNumbering numberDescriptors(const Map& map) {
    DescriptorNumbering numbering;
    for (const auto& entry : map.mapPoints()) {
        for (const DescriptorObservationView descriptor : map.mapPointDescriptors(entry.first)) {
            const auto inserted = numbering.indexOf.try_emplace(
                descriptor.descriptor(), static_cast<std::int32_t>(numbering.storages.size() + 1));
            if (inserted.second)
                numbering.storages.push_back(descriptor.descriptor());
        }
    }
    return numbering;
}

void writeCameras(const Map& map, Writer& writer) {
    writer.put(static_cast<std::int32_t>(map.cameraCount()));
    for (const auto& entry : map.cameras()) {
        const Camera& camera = entry.second;
        if (camera.id >= kLargeCameraIdFirst && camera.id < kLoadedCameraIdOffset)
            util::warn("Large camera ID detected. This is likely break in map load\n");
        util::check(camera.model != nullptr, slam::kCheckMapWriteCameraModel);
        writer.put(camera.id);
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

void writeKeyFrame(const Map& map, const KeyFrame& keyFrame, bool withPointClouds, Writer& writer) {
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
    writer.put(static_cast<std::int32_t>(observed.size()));
    for (int mapPointId : observed) {
        const MapPointObservation& observation = map.getObservation(id, mapPointId);
        writer.put(observation.depth);
        writer.put(static_cast<std::uint8_t>(observation.useDepth));
        util::check(map.hasMapPoint(mapPointId), slam::kCheckMapWriteObservedPoint);
        writer.put(static_cast<std::int32_t>(mapPointId));
        writer.put(static_cast<std::int32_t>(observation.keyPoints.size()));
        for (const KeyPointReference& reference : observation.keyPoints) {
            writer.put(reference.cameraId);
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
// their copies: the bytes in one block, located by index.
struct DescriptorTable {
    std::size_t descriptorSize = 0;
    std::vector<std::uint8_t> bytes;
    absl::flat_hash_map<std::int32_t, std::size_t> offsetOf;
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
    table.offsetOf.reserve(entries);
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        const std::int32_t index = reader.get<std::int32_t>();
        const std::size_t offset = table.bytes.size();
        table.bytes.resize(offset + table.descriptorSize);
        if (!reader.read(table.bytes.data() + offset, table.descriptorSize))
            break;
        util::check(table.offsetOf.emplace(index, offset).second,
                    slam::kCheckMapReadDescriptorIndex);
    }
    return reader.good();
}

bool readMapPoints(Reader& reader, const DescriptorTable& table, Map& map) {
    const std::int32_t count = reader.getCount(kMinMapPointBytes);
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        const std::int32_t id = reader.get<std::int32_t>();
        Eigen::Vector3d position;
        reader.read(position.data(), 3 * sizeof(double));
        if (!reader.good())
            break;
        util::check(!map.hasMapPoint(id), slam::kCheckMapReadMapPointId);
        map.addMapPoint(id).position = position;
        map.resetMapPointDescriptors(id);
        const std::int32_t descriptors = reader.getCount(kMinDescriptorReferenceBytes);
        for (std::int32_t d = 0; d < descriptors && reader.good(); ++d) {
            const std::int32_t index = reader.get<std::int32_t>();
            const DescriptorObservationBase keyPoint = getKeyPoint(reader);
            if (!reader.good())
                break;
            util::check(index != 0, slam::kCheckMapReadDescriptorZero);
            const auto found = table.offsetOf.find(index);
            if (found == table.offsetOf.end()) {
                reader.fail();  // a reference into the table that is not there
                break;
            }
            map.addMapPointDescriptor(id, keyPoint, table.bytes.data() + found->second,
                                      table.descriptorSize);
        }
    }
    return reader.good();
}

bool readCameras(Reader& reader, Map& map) {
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
    return reader.good();
}

void readObservations(Reader& reader, int keyFrameId, Map& map) {
    const std::int32_t count = reader.getCount(kMinObservationBytes);
    MapPointObservation record;
    for (std::int32_t i = 0; i < count && reader.good(); ++i) {
        record.mapPointId = 0;
        record.depth = reader.get<float>();
        record.useDepth = reader.get<std::uint8_t>() != 0;
        const std::int32_t mapPointId = reader.get<std::int32_t>();
        const std::int32_t references = reader.get<std::int32_t>();
        if (!reader.good())
            break;
        util::check(references >= 1, slam::kCheckMapReadObservationKeyPoints);
        if (!reader.fits(references, kKeyPointReferenceBytes))
            break;
        record.keyPoints.clear();
        for (std::int32_t r = 0; r < references && reader.good(); ++r) {
            KeyPointReference reference;
            reference.cameraId = reader.get<std::int32_t>();
            reference.x = reader.get<float>();
            reference.y = reader.get<float>();
            if (reference.cameraId < kLoadedCameraIdOffset)
                reference.cameraId += kLoadedCameraIdOffset;
            if (reader.good() && !map.hasCamera(reference.cameraId))
                reader.fail();  // a key point of a camera the file does not hold
            record.keyPoints.push_back(reference);
        }
        if (!reader.good() || mapPointId == 0)
            continue;  // an observation stored without map point is dropped
        if (!map.hasMapPoint(mapPointId) || map.hasObservation(keyFrameId, mapPointId)) {
            reader.fail();
            break;
        }
        MapPointObservation& observation = map.addObservation(keyFrameId, mapPointId);
        observation.depth = record.depth;
        observation.useDepth = record.useDepth;
        observation.keyPoints = record.keyPoints;
    }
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

// Key frame links whose ends may be read later; checked once all are read.
struct LinkEnds {
    std::vector<std::pair<int, int>> previous;  // (key frame, its previous)
    std::vector<std::pair<int, int>> links;     // odometry and loop-closure ends
};

bool readKeyFrame(Reader& reader, Map& map, LinkEnds& ends) {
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
        ends.previous.emplace_back(id, previousId);
    if (hasOdometryLink == 1) {
        const util::SE3 relativePose = reader.getPose();
        const LinkStatistics statistics = getStatistics(reader);
        if (!reader.good())
            return false;
        map.addOdometryLink(previousId, id).setRelativePose(relativePose, statistics);
        ends.links.emplace_back(previousId, id);
    }
    readObservations(reader, id, map);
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
        ends.links.emplace_back(from, to);
    }
    readPointCloud(reader, keyFrame);
    readPoseSamples(reader, id, map);
    return reader.good();
}

// Every key frame named by another must be in the map.
bool resolveKeyFrameReferences(const LinkEnds& ends, Map& map) {
    for (const auto& link : ends.links)
        if (map.findKeyFrame(link.first, false) == nullptr ||
            map.findKeyFrame(link.second, false) == nullptr)
            return false;
    for (const auto& entry : ends.previous) {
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

    {
        DescriptorTable table;
        if (!readDescriptorTable(reader, table) || !readMapPoints(reader, table, map))
            return false;
    }
    if (!readCameras(reader, map))
        return false;
    LinkEnds ends;
    const std::int32_t keyFrames = reader.getCount(kMinKeyFrameBytes);
    for (std::int32_t i = 0; i < keyFrames; ++i)
        if (!readKeyFrame(reader, map, ends))
            return false;
    return reader.good() && resolveKeyFrameReferences(ends, map);
}

}  // namespace

bool writeMap(const Map& map, std::ostream& out, bool withPointClouds) {
    Writer writer(out);
    const std::size_t versionLength = std::strlen(kMapFileVersion);
    writer.put(static_cast<std::int32_t>(versionLength));
    for (std::size_t i = 0; i < versionLength; ++i)
        writer.put(static_cast<std::int32_t>(kMapFileVersion[i]));

    const DescriptorNumbering numbering = numberDescriptors(map);
    const std::size_t descriptorSize = map.descriptorSize();
    writer.put(static_cast<std::int32_t>(descriptorSize));
    writer.put(static_cast<std::int32_t>(numbering.storages.size()));
    for (std::size_t i = 0; i < numbering.storages.size(); ++i) {
        writer.put(static_cast<std::int32_t>(i + 1));
        writer.putBytes(numbering.storages[i], descriptorSize);
    }
    if (!writer.flush())
        return false;

    writer.put(static_cast<std::int32_t>(map.mapPointCount()));
    for (const auto& entry : map.mapPoints()) {
        writer.put(static_cast<std::int32_t>(entry.first));
        writer.putBytes(entry.second.position.data(), 3 * sizeof(double));
        const MapPointDescriptorView descriptors = map.mapPointDescriptors(entry.first);
        writer.put(static_cast<std::int32_t>(descriptors.size()));
        for (const DescriptorObservationView descriptor : descriptors) {
            writer.put(numbering.indexOf.at(descriptor.descriptor()));
            putKeyPoint(writer, descriptor.keyPoint());
        }
    }
    writeCameras(map, writer);
    if (!writer.flush())
        return false;

    writer.put(static_cast<std::int32_t>(map.keyFrameCount()));
    for (const auto& entry : map.keyFrames()) {
        writeKeyFrame(map, entry.second, withPointClouds, writer);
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
