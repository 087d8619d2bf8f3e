// FREAK descriptors read from the binary files of a recording.

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "replay/filters/input_filters.hpp"
#include "replay/input/recording_path.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Record layouts: the recorder's ("64BfffBB", 78 bytes), an older one
// ("64Bfffffii", 96 bytes) and the detector's cache files (84 bytes).
enum class FreakLayout { Wide = 0, Recorder = 1, DetectorCache = 2 };

// The step from one record to the next, in bytes. It has to cover every offset `decode` reads for
// the same layout: the detector's last float starts at 80, hence 84, and the recorder's last byte
// is 77, hence 78.
std::size_t recordSize(FreakLayout layout) {
    switch (layout) {
        case FreakLayout::Wide:
            return 96;
        case FreakLayout::Recorder:
            return 78;
        case FreakLayout::DetectorCache:
        default:
            return 84;
    }
}

// Copies the bytes because a float in a record need not be aligned: in a file of 78-byte records,
// the second record's x starts at byte 142. The value is taken in the machine's own byte order.
float floatAt(const char* record, std::size_t offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// Descriptor, x, y and value sit at the same offsets in all layouts; only what follows byte 76
// differs. A size or extra value that the layout does not supply is set to -1. The caller must
// provide a whole record, as nothing is checked here.
FreakDescriptorFeature decode(const char* record, FreakLayout layout) {
    FreakDescriptorFeature feature;
    std::memcpy(feature.descriptor, record, sizeof(feature.descriptor));
    feature.x = floatAt(record, 64);
    feature.y = floatAt(record, 68);
    feature.value = floatAt(record, 72);
    feature.extra = -1.0f;
    switch (layout) {
        case FreakLayout::Wide:
            feature.size = floatAt(record, 76);
            break;
        case FreakLayout::Recorder:
            // Through `unsigned char`, since plain `char` may be signed: a stored 200 would
            // otherwise become -56.
            feature.size = static_cast<float>(static_cast<unsigned char>(record[77]));
            break;
        case FreakLayout::DetectorCache:
            feature.size = -1.0f;
            feature.extra = floatAt(record, 80);
            break;
    }
    return feature;
}

// The records of a file; false when it does not open.
bool readFreakFile(const std::string& path, FreakLayout layout, bool skipNonFinite,
                   std::vector<FreakDescriptorFeature>& out) {
    // A file that does not open leaves `out` untouched. The two filters treat that result
    // differently: the parser accepts it, the detector raises an error.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return false;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = recordSize(layout);
    // Only whole records are decoded. A file of 200 bytes with 78-byte records gives two features,
    // and the last 44 bytes are ignored.
    for (std::size_t at = 0; at + size <= data.size(); at += size) {
        const FreakDescriptorFeature feature = decode(data.data() + at, layout);
        if (skipNonFinite && (!std::isfinite(feature.x) || !std::isfinite(feature.y))) {
            util::warn("Non-finite point coordinates: [%f, %f].", feature.x, feature.y);
            continue;
        }
        out.push_back(feature);
    }
    return true;
}

// `camera` counts from 0 but the folders count from 1, while `frame` is used as it is: prefix
// "freak", camera 0 and frame 12 give "FOLDER/freak1/00000012.bin".
std::string numberedFile(const std::string& folder, const char* prefix, std::size_t camera,
                         std::size_t frame) {
    const std::string directory =
        util::stringFormat("%s/%s%zu", folder.c_str(), prefix, camera + 1);
    return util::stringFormat("%s/%08zu.bin", directory.c_str(), frame);
}

// Reads the upstream and, for samples with frames and images, fills the
// FREAK features of every frame; counts those samples (the file numbers).
class FreakFilter : public InputFilter {
public:
    FreakFilter(InputStage upstream, const std::string& dataFolder)
        : upstream(std::move(upstream)), folder(dataFolder) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (!sample.hasImages || !sample.hasFrames)
            return true;
        for (std::size_t i = 0; i < sample.frames.size(); ++i)
            fill(sample, i);
        // Advanced after all cameras are filled, so the files of one sample share a number. The
        // count starts at 0 and ignores `sample.frameNumber`: a sample that arrives without frames
        // or images uses up no file number.
        ++frames;
        return true;
    }

    void reset() override {}

protected:
    // Called with a valid index into `sample.frames`, while `frames` still holds the number of the
    // current sample.
    virtual void fill(InputSample& sample, std::size_t camera) = 0;

    InputStage upstream;
    std::string folder;
    std::size_t frames = 0;
};

class FilterFreakParser : public FreakFilter {
public:
    FilterFreakParser(InputStage upstream, const std::string& dataFolder)
        : FreakFilter(std::move(upstream), dataFolder) {
        const std::string infoPath = util::stringFormat("%s/info.json", folder.c_str());
        // Without a usable info.json the defaults stay: the wide layout and files numbered per
        // camera and sample.
        if (!util::fileExists(infoPath))
            return;
        // The last argument turns parse exceptions off; malformed JSON comes back as a discarded
        // value and is treated like a missing file.
        const nlohmann::json info = nlohmann::json::parse(util::readFile(infoPath), nullptr, false);
        if (info.is_discarded() || !info.is_object() || !info.contains("data"))
            return;
        static const std::map<std::string, FreakLayout> kLayouts = {
            {"64Bfffffii", FreakLayout::Wide}, {"64BfffBB", FreakLayout::Recorder}};
        for (const nlohmann::json& element : info.at("data")) {
            // The null default makes an element without a name compare unequal instead of
            // throwing.
            if (!element.is_object() || element.value("name", nlohmann::json()) != "freak1/")
                continue;
            // An element that matches must have a "binary layout" string, as `at` and `get` throw
            // otherwise. The layout found for "freak1/" is then used for every camera.
            layout = util::mapAt(kLayouts, element.at("binary layout").get<std::string>());
            perIndexNaming = false;
            break;
        }
    }

private:
    void fill(InputSample& sample, std::size_t camera) override {
        InputSample::Frame& frame = sample.frames[camera];
        // Cleared before the early returns, so a frame without a descriptor path, or with a
        // refused one, ends up with no features.
        frame.freakFeatures.clear();
        std::string path;
        if (perIndexNaming) {
            path = numberedFile(folder, "freak", camera, frames);
        } else if (frame.descriptorPath.empty()) {
            return;
        } else if (!replay::recordingFilePath(folder, frame.descriptorPath, path)) {
            if (refused.tick())
                util::warn("Refusing descriptor file `%s`: it is outside the recording folder.",
                           frame.descriptorPath.c_str());
            return;
        }
        // The result is ignored on purpose of the missing-file rule: the list was cleared above
        // and simply stays empty.
        readFreakFile(path, layout, true, frame.freakFeatures);
    }

    FreakLayout layout = FreakLayout::Wide;
    bool perIndexNaming = true;
    util::RepeatedWarning refused;
};

class FilterFreakDetector : public FreakFilter {
public:
    using FreakFilter::FreakFilter;

private:
    void fill(InputSample& sample, std::size_t camera) override {
        // A camera without an image entry needs no cache file, and its frame keeps the features it
        // came with.
        if (sample.images.count(static_cast<int>(camera)) == 0)
            return;
        InputSample::Frame& frame = sample.frames[camera];
        frame.freakFeatures.clear();
        // Points with non-finite coordinates are kept here, unlike in the parser. A file that
        // opens but holds no whole record counts as zero features, not as an error.
        if (!readFreakFile(numberedFile(folder, "freak-bin", camera, frames),
                           FreakLayout::DetectorCache, false, frame.freakFeatures))
            util::throwError("Built without FREAK detector support.");
    }
};

}  // namespace

std::unique_ptr<InputFilter> createFilterFreakParser(InputStage upstream,
                                                     const std::string& dataFolder) {
    return std::make_unique<FilterFreakParser>(std::move(upstream), dataFolder);
}

std::unique_ptr<InputFilter> createFilterFreakDetector(InputStage upstream,
                                                       const std::string& dataFolder,
                                                       const ParametersTracker&) {
    return std::make_unique<FilterFreakDetector>(std::move(upstream), dataFolder);
}

}  // namespace odometry
