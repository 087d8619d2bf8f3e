/*
 * Keeps rendered simulation images on disk and reuses them only while they match the sequence. The
 * sequence is written out as text, the hash of that text goes into the folder's name, and a stamp
 * file inside records the same key. ensureRenderCache first asks renderCacheValid, which compares
 * the stamp and re-renders up to two frames, and renders the whole recording again when that
 * fails. Readers then step forward through the videos, so frames have to be asked for in rising
 * order.
 */
#include "tools/trajectory_bench/render_cache.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/video/reader.hpp"
#include "tools/sim/recording_writer.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace bench {

namespace {

constexpr const char* kStampName = "render_cache.json";
constexpr const char* kKeyTextName = "render_key.txt";

// Folds in one byte at a time: exclusive or first, then a multiplication that wraps modulo 2^64.
// The unsigned char keeps bytes above 127 from being sign-extended into the upper bits. A change
// here alters the folder names, so existing folders would no longer be found.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Digits and decimal point come from the stream's settings, which renderCacheKeyText fixes before
// the first call.
void writeVector(std::ostream& out, const Eigen::Vector3d& v) {
    out << v.x() << ' ' << v.y() << ' ' << v.z();
}

// What is written here decides which option changes give a new key. Two sequences that differ only
// in a field left out share a key, so a new option that alters the image belongs in this text.
void writeRenderOptions(std::ostream& out, const sim::RenderOptions& o) {
    const sim::SensorResponse& s = o.sensor;
    out << "color " << o.color << " noise " << o.noiseStd << ' ' << o.noiseSeed << " exposure "
        << o.exposureTime << ' ' << o.blurStep << ' ' << o.maxExposureSamples << " sensor "
        << s.gain << ' ' << s.vignetting << ' ' << s.shotNoise << ' ' << s.readNoise << ' '
        << s.blackLevel << ' ' << s.whiteLevel << ' ' << s.flickerAmplitude << ' '
        << s.flickerFrequency << ' ' << s.flickerPhase;
}

void writeScene(std::ostream& out, const sim::SceneConfig& s) {
    out << "scene room ";
    writeVector(out, s.roomMin);
    out << ' ';
    writeVector(out, s.roomMax);
    out << "\nboxes";
    for (const sim::Box& b : s.boxes) {
        out << " [";
        writeVector(out, b.min);
        out << ' ';
        writeVector(out, b.max);
        out << ']';
    }
    // Textures enter by folder and file name, not by content; a file replaced under its old name
    // can show up only through the images compared in renderCacheValid.
    out << "\ntextures " << s.textureFolder;
    for (const std::string& file : s.textureFiles)
        out << ' ' << file;
    out << "\nspans " << s.textureSpan << ' ' << s.floorTextureSpan << ' ' << s.boxTextureSpan
        << " filtering " << s.textureLodBias << ' ' << s.maxAnisotropy << "\nplain";
    for (const sim::PlainRegion& p : s.plainRegions) {
        out << " [";
        writeVector(out, p.region.min);
        out << ' ';
        writeVector(out, p.region.max);
        out << ' ' << p.level << ']';
    }
    out << "\nflat " << s.flatTextures << ' ' << s.flatLevel << " spots " << s.spotSigma;
    for (const Eigen::Vector3d& spot : s.spots) {
        out << ' ';
        writeVector(out, spot);
    }
    out << "\nseed " << s.seed << "\n";
}

std::string stampPath(const std::string& folder) {
    return util::joinPath(folder, kStampName);
}

// The first camera's file has no number and the next ones start at 2: data.mkv, data2.mkv,
// data3.mkv.
std::string videoPath(const std::string& folder, std::size_t camera) {
    return util::joinPath(
        folder, "data" + (camera == 0 ? std::string() : std::to_string(camera + 1)) + ".mkv");
}

int recordedFrameCount(const sim::Sequence& sequence) {
    return sequence.frameCount() - static_cast<int>(sequence.droppedFrames().size());
}

// The frames a cached folder is checked on: the first recorded one and one
// from the middle (moving, so blur and rolling shutter count).
std::vector<int> checkedFrames(const sim::Sequence& sequence) {
    std::vector<int> frames;
    // Each start moves on to the next recorded frame. With 10 frames and 0 and 5 dropped the
    // result is 1 and 6; if 0 to 5 are all dropped, both starts reach 6 and it is kept once. The
    // list rises, as CachedImagesImpl needs.
    for (int start : {0, sequence.frameCount() / 2}) {
        int frame = start;
        while (frame < sequence.frameCount() && sequence.isDropped(frame))
            ++frame;
        if (frame < sequence.frameCount() && (frames.empty() || frames.back() != frame))
            frames.push_back(frame);
    }
    return frames;
}

cv::Mat renderedImage(const sim::Sequence& sequence, int frame, int camera) {
    sim::RenderOptions options = sequence.renderOptions(frame, camera);
    options.depth = false;
    return sequence.render(frame, camera, options).image;
}

// Holds one sequential reader per camera. nextFrame is the first sequence frame not yet taken from
// the videos, and the readers advance together. The sequence is held by reference and must outlive
// this object.
class CachedImagesImpl : public CachedImages {
public:
    CachedImagesImpl(const sim::Sequence& sequence, const std::string& folder)
        : sequence(sequence), folder(folder) {
        const std::size_t cameras = sequence.config().cameras.size();
        if (cameras == 0)
            util::throwError("the sequence in %s has no camera", folder.c_str());
        for (std::size_t c = 0; c < cameras; ++c) {
            replay::VideoInputConfig config;
            config.path = videoPath(folder, c);
            // Matches the colour setting that ensureRenderCache records with.
            config.grey = !sequence.config().render.color;
            readers.push_back(replay::Reader::create(config));
        }
    }

    std::vector<cv::Mat> images(int frame) override {
        // The same frame cannot be read twice, because a successful call leaves nextFrame one past
        // it.
        if (frame < nextFrame || frame >= sequence.frameCount() || sequence.isDropped(frame))
            util::throwError(
                "cached frame %d of %s cannot be read (next is %d, dropped: %s)", frame,
                folder.c_str(), nextFrame,
                frame < sequence.frameCount() && sequence.isDropped(frame) ? "yes" : "no");
        std::vector<cv::Mat> result(readers.size());
        // Frames passed over still have to be read to move the readers on, while dropped ones are
        // not in the video and take no read. Asking for frame 3 first, with frame 2 dropped, reads
        // three images per camera (0, 1 and 3), and the last one is returned.
        for (; nextFrame <= frame; ++nextFrame) {
            if (sequence.isDropped(nextFrame))
                continue;
            for (std::size_t c = 0; c < readers.size(); ++c) {
                if (!readers[c]->read(result[c]))
                    util::throwError("the cached video %s ends before frame %d",
                                     videoPath(folder, c).c_str(), nextFrame);
            }
        }
        return result;
    }

private:
    const sim::Sequence& sequence;
    std::string folder;
    std::vector<std::unique_ptr<replay::Reader>> readers;
    int nextFrame = 0;
};

}  // namespace

std::string renderCacheKeyText(const sim::Sequence& sequence) {
    const sim::SequenceConfig& c = sequence.config();
    std::ostringstream out;
    // Equal sequences must give equal text on each run: the classic locale rules out decimal
    // commas and digit grouping, and 17 significant digits tell any two different doubles apart.
    out.imbue(std::locale::classic());
    out.precision(17);
    out << "render cache " << kRenderCacheVersion << "\n"
        << sim::simulationJson(sequence) << "\n"
        << sim::calibrationJson(c) << "\n";
    writeScene(out, c.scene);
    out << "landmark spots " << c.renderLandmarkSpots << ' ' << c.features.landmarkCount << ' '
        << c.seed << "\n";
    for (std::size_t k = 0; k < c.cameras.size(); ++k)
        out << "camera " << k << " readout " << c.cameras[k].readoutTime << ' '
            << c.cameras[k].leftToRight << "\n";
    for (int frame = 0; frame < sequence.frameCount(); ++frame) {
        const double time = sequence.captureTime(frame);
        const sim::TrajectorySample pose = sequence.trajectory().evaluate(time);
        out << frame << ' ' << time << ' ' << sequence.isDropped(frame) << ' ';
        writeVector(out, pose.position);
        const Eigen::Quaterniond& q = pose.orientation;
        out << ' ' << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z();
        for (std::size_t k = 0; k < c.cameras.size(); ++k) {
            out << " | ";
            writeRenderOptions(out, sequence.renderOptions(frame, static_cast<int>(k)));
        }
        out << "\n";
    }
    return out.str();
}

std::string renderCacheKey(const sim::Sequence& sequence) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx",
                  static_cast<unsigned long long>(fnv1a(renderCacheKeyText(sequence))));
    return text;
}

std::string renderCacheFolder(const sim::Sequence& sequence, const std::string& name,
                              const std::string& cacheFolder) {
    return util::joinPath(cacheFolder, name + "-" + renderCacheKey(sequence));
}

bool renderCacheValid(const sim::Sequence& sequence, const std::string& folder) {
    std::ifstream in(stampPath(folder));
    if (!in)
        return false;
    const nlohmann::json stamp = nlohmann::json::parse(in, nullptr, false);
    // The defaults fail these comparisons, so a stamp with a missing entry is rejected. All this
    // comes before a video is opened or a frame rendered.
    if (stamp.is_discarded() || stamp.value("key", "") != renderCacheKey(sequence) ||
        stamp.value("recordedFrames", -1) != recordedFrameCount(sequence) ||
        !stamp.value("complete", false))
        return false;
    try {
        const auto cached = openRenderCache(sequence, folder);
        for (int frame : checkedFrames(sequence)) {
            const std::vector<cv::Mat> images = cached->images(frame);
            for (std::size_t c = 0; c < images.size(); ++c) {
                const cv::Mat fresh = renderedImage(sequence, frame, static_cast<int>(c));
                // Size and type go first because cv::norm throws on matrices that differ in
                // either. A largest difference of 0 demands equal pixels.
                if (images[c].size() != fresh.size() || images[c].type() != fresh.type() ||
                    cv::norm(images[c], fresh, cv::NORM_INF) != 0)
                    return false;
            }
        }
    } catch (const std::exception&) {
        // An exception while opening, reading or rendering counts as an invalid folder, so
        // ensureRenderCache renders it anew instead of failing.
        return false;
    }
    return true;
}

std::string ensureRenderCache(const sim::Sequence& sequence, const std::string& name,
                              const std::string& cacheFolder, const RenderCacheOptions& options) {
    const std::string folder = renderCacheFolder(sequence, name, cacheFolder);
    if (renderCacheValid(sequence, folder))
        return folder;
    std::error_code error;
    // Leftovers of an interrupted or outdated render are cleared first; a folder that does not
    // exist is no error.
    std::filesystem::remove_all(folder, error);
    if (error)
        util::throwError("could not clear %s: %s", folder.c_str(), error.message().c_str());
    std::printf("rendering %s into %s (%d frame sets)\n", name.c_str(), folder.c_str(),
                recordedFrameCount(sequence));
    std::fflush(stdout);
    sim::RecordingOptions recording;
    // Needed for the exact pixel comparison in renderCacheValid; with lossy coding the cache would
    // fail its own check and be rendered again.
    recording.lossless = true;
    recording.color = sequence.config().render.color;
    recording.renderThreads = options.renderThreads;
    recording.commandLine = "render cache of " + name;
    recording.progress = options.progress;
    sim::writeRecording(sequence, folder, recording);
    // close() comes before the test because buffered data may fail to be written only at the
    // flush.
    const auto writeFile = [&](const std::string& file, const std::string& text) {
        std::ofstream out(util::joinPath(folder, file));
        out << text;
        out.close();
        if (!out)
            util::throwError("could not write %s in %s", file.c_str(), folder.c_str());
    };
    if (!options.engineConfiguration.empty())
        writeFile("vio_config.yaml", options.engineConfiguration);
    const std::string keyText = renderCacheKeyText(sequence);
    char key[17];
    // The same hash as renderCacheKey, taken from the text already at hand, so the key text file
    // and the key in the stamp agree.
    std::snprintf(key, sizeof(key), "%016llx", static_cast<unsigned long long>(fnv1a(keyText)));
    writeFile(kKeyTextName, keyText);
    // The stamp goes last: a folder without it is incomplete.
    writeFile(kStampName, nlohmann::json{{"name", name},
                                         {"key", key},
                                         {"version", kRenderCacheVersion},
                                         {"recordedFrames", recordedFrameCount(sequence)},
                                         {"complete", true}}
                                  .dump(2) +
                              "\n");
    return folder;
}

std::unique_ptr<CachedImages> openRenderCache(const sim::Sequence& sequence,
                                              const std::string& folder) {
    return std::make_unique<CachedImagesImpl>(sequence, folder);
}

}  // namespace bench
