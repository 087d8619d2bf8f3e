// The bundled sample recording replayed with SLAM as a host runs it, judged
// from the outside: the mapper's objects against the map the engine saves at
// shut-down, the SLAM-corrected outputs against the recording's truth, a saved
// map loaded again by a second pass that must relocalise in it, and broken map
// files, whose errors must reach the host without ending the process.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tavirel/vio_output.hpp"
#include "tests/replay/replay_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "util/se3.hpp"

namespace {

using tavirel::mapping::MapperOutput;

struct Output {
    bench::TimedPose pose;
    tavirel::TrackingStatus status = tavirel::TrackingStatus::INIT;
};

struct ReplayRun {
    std::mutex mutex;
    std::vector<Output> outputs;
    std::vector<std::shared_ptr<const MapperOutput>> mapper;
    // Whether each key frame's primary image was present when the output
    // reached the host (the output's images may be let go of afterwards).
    std::vector<std::vector<std::pair<std::int64_t, bool>>> images;
    std::string errors;   // standard error of the run
    std::string thrown;   // what the replay threw, empty when nothing
    std::string thrower;  // "build", "runReplay" or "close"
};

// A private copy of the sample recording (nothing is written beside the
// original, and no vio_config.yaml of a parent folder applies).
class Sample {
public:
    Sample() {
        folder = dir.file("recording");
        std::filesystem::copy(test_support::sourceDir() + "/data/sample/recording", folder);
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    const std::string& path() const { return folder; }

private:
    test_support::TempDir dir;
    std::string folder;
};

// Plays the folder to its end, or to `stopTime` (data seconds) when positive.
void replay(const std::string& folder, const std::string& yaml, bool mapperCallback, ReplayRun& run,
            double stopTime = -1.0) {
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    if (mapperCallback) {
        vio = vio.setMapperCallback([&run](std::shared_ptr<const MapperOutput> o) {
            std::vector<std::pair<std::int64_t, bool>> seen;
            if (o->map)
                for (const auto& entry : o->map->keyFrames) {
                    const auto& frames = entry.second->frameSet;
                    seen.emplace_back(entry.first, frames && frames->primaryFrame &&
                                                       frames->primaryFrame->image != nullptr);
                }
            std::lock_guard<std::mutex> lock(run.mutex);
            run.mapper.push_back(o);
            run.images.push_back(std::move(seen));
        });
    }
    testing::internal::CaptureStderr();
    run.thrower = "build";
    try {
        tavirel::Replay::Builder builder = tavirel::Replay::builder(folder, vio);
        if (stopTime > 0.0)
            builder = builder.setStopTime(stopTime);
        std::unique_ptr<tavirel::Replay> r = builder.build();
        r->setOutputCallback([&run](std::shared_ptr<const tavirel::VioOutput> o) {
            Output out;
            out.status = o->status;
            out.pose.time = o->pose.time;
            out.pose.position = {o->pose.position.x, o->pose.position.y, o->pose.position.z};
            out.pose.orientation = Eigen::Quaterniond(o->pose.orientation.w, o->pose.orientation.x,
                                                      o->pose.orientation.y, o->pose.orientation.z);
            std::lock_guard<std::mutex> lock(run.mutex);
            run.outputs.push_back(out);
        });
        r->setPlaybackSpeed(-1.0);
        run.thrower = "runReplay";
        r->runReplay();
        run.thrower = "close";
        r->close();
    } catch (const std::exception& e) {
        run.thrown = e.what();
    }
    run.errors = testing::internal::GetCapturedStderr();
}

std::vector<bench::TimedPose> trackingPoses(const ReplayRun& run) {
    std::vector<bench::TimedPose> poses;
    for (const Output& o : run.outputs)
        if (o.status == tavirel::TrackingStatus::TRACKING)
            poses.push_back(o.pose);
    return poses;
}

const std::vector<bench::TimedPose>& truth() {
    static const std::vector<bench::TimedPose> poses =
        bench::readRecording(test_support::sourceDir() + "/data/sample/recording").groundTruth;
    return poses;
}

Eigen::Matrix4d matrixOf(const tavirel::Pose& pose) {
    const tavirel::Matrix4x4 m = pose.asMatrix();
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = m[r][c];
    return e;
}

// The SLAM map written at shut-down is the final mapper output's map: the same
// key frames, whose primary camera poses are the key frames' own poses, and
// the same map points. Every output before it comes from one SLAM step, adds
// the step's key frame, and carries a key frame's images only the first time it
// is delivered.
TEST(SampleRecordingMap, TheMapperOutputsAreTheSlamMap) {
    Sample sample;
    const std::string mapPath = sample.file("map.bin");
    ReplayRun run;
    replay(sample.path(), "useSlam: true\nmapSavePath: \"" + mapPath + "\"\n", true, run);
    ASSERT_EQ(run.thrown, "");
    EXPECT_EQ(run.errors.find("Tavirel ERROR"), std::string::npos) << run.errors;
    ASSERT_GE(run.mapper.size(), 3u);
    const MapperOutput& last = *run.mapper.back();
    ASSERT_TRUE(last.finalMap);
    for (std::size_t i = 0; i + 1 < run.mapper.size(); ++i)
        EXPECT_FALSE(run.mapper[i]->finalMap) << i;

    std::set<std::int64_t> seenIds;
    std::size_t firstWithImages = 0, laterWithImages = 0, laterChecked = 0;
    std::map<std::int64_t, std::size_t> firstOutput;
    for (std::size_t i = 0; i + 1 < run.mapper.size(); ++i) {
        SCOPED_TRACE(i);
        const MapperOutput& o = *run.mapper[i];
        ASSERT_NE(o.map, nullptr);
        // Without a loaded map every step commits its candidate, and its
        // output is the first to carry it.
        std::size_t added = 0;
        for (const auto& entry : o.map->keyFrames)
            added += seenIds.insert(entry.first).second;
        EXPECT_EQ(added, 1u);
        EXPECT_TRUE(std::is_sorted(o.updatedKeyFrames.begin(), o.updatedKeyFrames.end()));
        for (const auto& [id, hasImage] : run.images[i]) {
            const auto first = firstOutput.emplace(id, i);
            if (first.second) {
                firstWithImages += hasImage;
            } else if (i >= first.first->second + 2) {
                // The output after the first may have been made before the
                // first reached the host; the one after that may not.
                ++laterChecked;
                laterWithImages += hasImage;
            }
        }
    }
    EXPECT_EQ(firstWithImages, firstOutput.size()) << "key frames first delivered with images";
    EXPECT_GT(laterChecked, 0u);
    EXPECT_EQ(laterWithImages, 0u) << "of " << laterChecked << " later deliveries";
    // Some map points are present as soon as the map has a few key frames.
    EXPECT_FALSE(run.mapper[run.mapper.size() / 2]->map->mapPoints.empty());

    std::unique_ptr<slam::Map> saved = slam::createMap();
    slam::loadMap(*saved, mapPath, false);
    ASSERT_GT(saved->keyFrameCount(), 0u);
    ASSERT_EQ(saved->keyFrameCount(), last.map->keyFrames.size());
    EXPECT_EQ(saved->mapPointCount(), last.map->mapPoints.size());
    EXPECT_FALSE(last.map->mapPoints.empty());
    double worstPose = 0.0;
    auto outputKeyFrame = last.map->keyFrames.begin();
    for (const auto& entry : saved->keyFrames()) {
        SCOPED_TRACE(entry.first);
        ASSERT_EQ(outputKeyFrame->first, entry.first);
        const auto& frames = outputKeyFrame->second->frameSet;
        ASSERT_TRUE(frames && frames->primaryFrame);
        const Eigen::Matrix4d fromOutput = matrixOf(frames->primaryFrame->cameraPose.pose);
        const Eigen::Matrix4d fromMap = util::SE3::matrix(entry.second.pose);
        worstPose = std::max(worstPose, (fromOutput - fromMap).cwiseAbs().maxCoeff());
        ++outputKeyFrame;
    }
    EXPECT_LT(worstPose, 1e-9);
    double worstPoint = 0.0;
    for (const auto& [id, position] : last.map->mapPoints) {
        ASSERT_TRUE(saved->hasMapPoint(static_cast<int>(id))) << id;
        const Eigen::Vector3d& stored = saved->getMapPoint(static_cast<int>(id)).position;
        worstPoint = std::max(
            worstPoint, (stored - Eigen::Vector3d(position.x, position.y, position.z)).norm());
    }
    EXPECT_LT(worstPoint, 1e-9);
    std::printf(
        "mapper: %zu outputs, %zu key frames ever delivered, %zu in the final map with %zu map "
        "points; worst primary-pose difference to the saved map %.3g\n",
        run.mapper.size(), seenIds.size(), last.map->keyFrames.size(), last.map->mapPoints.size(),
        worstPose);
}

// What the key frames' clouds hold, read from each key frame's first mapper
// output (the only one that carries its images).
struct KeyFrameClouds : replay_test::KeyFrameCloudCount {
    int coloured = 0;
    // Points not in front of the camera or outside the configured depths.
    std::size_t misplaced = 0;
    // Points the primary camera does not see inside its image.
    std::size_t outside = 0;
    // The points' colours against the primary image where they project,
    // and against the image 8 pixels to the side.
    double colourError = 0, shiftedColourError = 0;
    std::size_t compared = 0;
};

// Grey level of a grey (or the mean of a colour) bitmap at a pixel.
double greyAt(tavirel::Bitmap& image, int x, int y) {
    const cv::Mat m = image.asOpenCV();
    if (m.channels() == 1)
        return m.at<std::uint8_t>(y, x);
    const cv::Vec3b c = m.at<cv::Vec3b>(y, x);
    return (c[0] + c[1] + c[2]) / 3.0;
}

void readKeyFrameClouds(const MapperOutput& o, double minDepth, double maxDepth,
                        KeyFrameClouds& out) {
    replay_test::visitNewKeyFrameClouds(o, out, [&](const auto& keyFrame, const auto& c) {
        const auto* cloud = &c;
        out.coloured += cloud->hasColors();
        const auto& frames = keyFrame.frameSet;
        const std::shared_ptr<const tavirel::mapping::Frame> primary =
            frames ? frames->primaryFrame : nullptr;
        for (std::size_t i = 0; i < cloud->size(); ++i) {
            const tavirel::Vector3f p = cloud->getPosition(i);
            const double distance = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            if (!(p.z > 0) || distance < minDepth - 1e-3 || distance > maxDepth + 1e-3)
                ++out.misplaced;
            if (!primary || !primary->image || !primary->cameraPose.camera)
                continue;
            tavirel::PixelCoordinates pixel;
            const int w = primary->image->getWidth(), h = primary->image->getHeight();
            if (!primary->cameraPose.camera->rayToPixel({p.x, p.y, p.z}, pixel) || pixel.x < 0 ||
                pixel.y < 0 || pixel.x >= w || pixel.y >= h) {
                ++out.outside;
                continue;
            }
            const int x = static_cast<int>(pixel.x), y = static_cast<int>(pixel.y);
            if (!cloud->hasColors() || x + 8 >= w)
                continue;
            const std::array<std::uint8_t, 3> rgb = cloud->getRGB24(i);
            const double colour = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
            out.colourError += std::abs(colour - greyAt(*primary->image, x, y));
            out.shiftedColourError += std::abs(colour - greyAt(*primary->image, x + 8, y));
            ++out.compared;
        }
    });
}

// SLAM with stereo depth, with and without the per-frame depth clouds and
// without feature depths from stereo: every key frame keeps the stereo cloud
// of its frame set, in its primary camera's frame (in front of it, at the
// configured depths, inside its image), coloured from the image it sees.
TEST(SampleRecordingMap, KeyFramesKeepTheirStereoPointClouds) {
    const struct {
        const char* name;
        const char* yaml;
    } cases[] = {
        {"stereo point cloud", "computeStereoPointCloud: true\n"},
        {"stereo point cloud and depth clouds",
         "computeStereoPointCloud: true\ncomputeDepthClouds: true\n"},
        {"stereo point cloud of input images",
         "computeStereoPointCloud: true\ndirectImages: true\n"},
    };
    Sample sample;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFrameClouds clouds;
        tavirel::Vio::Builder vio =
            tavirel::Vio::builder()
                .setConfigurationYAML(std::string("useSlam: true\nundistort: true\n"
                                                  "stereoPointCloudMaxDepth: 6.0\n") +
                                      c.yaml)
                .setMapperCallback([&clouds](std::shared_ptr<const MapperOutput> o) {
                    readKeyFrameClouds(*o, 0.2, 6.0, clouds);
                });
        const replay_test::FinishedReplay run = replay_test::replayToTheEnd(sample.path(), vio);
        const std::string& errors = run.errors;
        ASSERT_EQ(run.thrown, "") << errors;
        std::lock_guard<std::mutex> lock(clouds.mutex);
        std::printf(
            "%s: %d key frames, %d with clouds (%d coloured), %.0f points each; colour error "
            "%.1f grey levels where the points project, %.1f 8 pixels beside\n",
            c.name, clouds.keyFrames, clouds.withCloud, clouds.coloured,
            clouds.withCloud ? static_cast<double>(clouds.points) / clouds.withCloud : 0.0,
            clouds.compared ? clouds.colourError / clouds.compared : -1.0,
            clouds.compared ? clouds.shiftedColourError / clouds.compared : -1.0);
        ASSERT_GE(clouds.keyFrames, 5);
        EXPECT_EQ(clouds.withCloud, clouds.keyFrames);
        EXPECT_EQ(clouds.coloured, clouds.withCloud);
        EXPECT_GT(clouds.points, 1000u * clouds.withCloud);
        EXPECT_EQ(clouds.misplaced, 0u);
        EXPECT_LT(clouds.outside, clouds.points / 100);
        ASSERT_GT(clouds.compared, clouds.points / 2);
        // Colour against grey: a few levels apart where the points project,
        // far more beside.
        EXPECT_LT(clouds.colourError / clouds.compared, 6.0);
        EXPECT_LT(clouds.colourError, 0.25 * clouds.shiftedColourError);
    }
}

// Input images that are not rectified cannot be matched for stereo: the key
// frames go without stereo clouds, the run goes on, and one warning says why.
TEST(SampleRecordingMap, UnrectifiedInputImagesGiveKeyFramesNoStereoClouds) {
    Sample sample;
    KeyFrameClouds clouds;
    tavirel::Vio::Builder vio =
        tavirel::Vio::builder()
            .setConfigurationYAML(
                "useSlam: true\ndirectImages: true\ncomputeStereoPointCloud: true\n")
            .setMapperCallback([&clouds](std::shared_ptr<const MapperOutput> o) {
                readKeyFrameClouds(*o, 0.2, 20.0, clouds);
            });
    const replay_test::FinishedReplay run = replay_test::replayToTheEnd(sample.path(), vio);
    const std::string& errors = run.errors;
    ASSERT_EQ(run.thrown, "") << errors;
    const std::string warning =
        "Tavirel WARN: Stereo depth needs rectified frames (undistort or alreadyRectified): SLAM "
        "key frames get no stereo point clouds.\n";
    const std::size_t first = errors.find(warning);
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find(warning, first + 1), std::string::npos) << errors;
    std::lock_guard<std::mutex> lock(clouds.mutex);
    EXPECT_GE(clouds.keyFrames, 5);
    EXPECT_EQ(clouds.withCloud, 0);
}

bench::AbsoluteError ateOf(const ReplayRun& run, Eigen::Isometry3d* alignment = nullptr) {
    const std::vector<bench::PosePair> pairs = bench::associate(trackingPoses(run), truth());
    if (pairs.size() < 2)
        return {};
    const Eigen::Isometry3d a = bench::alignTrajectories(pairs, bench::Alignment::YawTranslation);
    if (alignment != nullptr)
        *alignment = a;
    return bench::absoluteError(pairs, a);
}

// With SLAM feeding its results back, the outputs differ from the filter's
// alone and still meet the truth.
TEST(SampleRecordingMap, SlamResultsCorrectTheOutputs) {
    Sample sample;
    ReplayRun filter, corrected;
    replay(sample.path(), "useSlam: false\n", false, filter);
    replay(sample.path(), "useSlam: true\nslamEnabled: true\n", true, corrected);
    ASSERT_EQ(filter.thrown, "");
    ASSERT_EQ(corrected.thrown, "");
    EXPECT_EQ(corrected.errors.find("Tavirel ERROR"), std::string::npos) << corrected.errors;
    const bench::AbsoluteError a = ateOf(filter), b = ateOf(corrected);
    std::printf(
        "ATE RMSE (yaw and translation aligned): filter alone %.4f m over %d poses, "
        "SLAM-corrected %.4f m over %d poses (max %.4f / %.4f m)\n",
        a.rmse, a.count, b.rmse, b.count, a.max, b.max);
    ASSERT_GT(a.count, 100);
    ASSERT_GT(b.count, 100);
    // Same frames, other poses: the SLAM results reached the filter.
    double largest = 0.0;
    for (std::size_t i = 0, j = 0; i < filter.outputs.size() && j < corrected.outputs.size();) {
        if (filter.outputs[i].pose.time < corrected.outputs[j].pose.time - 1e-9) {
            ++i;
        } else if (corrected.outputs[j].pose.time < filter.outputs[i].pose.time - 1e-9) {
            ++j;
        } else {
            largest = std::max(
                largest,
                (filter.outputs[i].pose.position - corrected.outputs[j].pose.position).norm());
            ++i;
            ++j;
        }
    }
    std::printf("largest position difference at the same output time: %.4f m\n", largest);
    EXPECT_GT(largest, 1e-3);
    EXPECT_LT(b.rmse, 0.04);
}

// One pass that saves its map, shared by the tests that load it.
class SavedSampleMap : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sample = new Sample();
        mapPath = sample->file("map.bin");
        pass1 = new ReplayRun();
        replay(sample->path(), "useSlam: true\nmapSavePath: \"" + mapPath + "\"\n", false, *pass1);
    }
    static void TearDownTestSuite() {
        delete pass1;
        delete sample;
        pass1 = nullptr;
        sample = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(pass1->thrown, "");
        ASSERT_TRUE(std::filesystem::exists(mapPath)) << pass1->errors;
    }

    static std::string loadingConfiguration(const std::string& path) {
        return "useSlam: true\nfixedMap: true\nemitInitOutputs: true\nmapLoadPath: \"" + path +
               "\"\n";
    }

    static Sample* sample;
    static std::string mapPath;
    static ReplayRun* pass1;
};

Sample* SavedSampleMap::sample = nullptr;
std::string SavedSampleMap::mapPath;
ReplayRun* SavedSampleMap::pass1 = nullptr;

// A second pass over the same recording against the first pass's map: no
// TRACKING output until SLAM has relocalised in it, then TRACKING outputs in
// the first pass's world, which the first pass's own alignment to the truth
// puts onto the truth.
TEST_F(SavedSampleMap, ASecondPassRelocalisesInTheSavedMap) {
    ReplayRun pass2;
    replay(sample->path(), loadingConfiguration(mapPath), false, pass2);
    ASSERT_EQ(pass2.thrown, "");
    EXPECT_EQ(pass2.errors.find("Tavirel ERROR"), std::string::npos) << pass2.errors;
    ASSERT_FALSE(pass2.outputs.empty());

    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    const bench::AbsoluteError own1 = ateOf(*pass1, &alignment);
    ASSERT_GT(own1.count, 100);

    std::size_t first = pass2.outputs.size();
    for (std::size_t i = 0; i < pass2.outputs.size(); ++i)
        if (pass2.outputs[i].status == tavirel::TrackingStatus::TRACKING) {
            first = i;
            break;
        }
    ASSERT_LT(first, pass2.outputs.size()) << "the second pass never relocalised";
    std::size_t tracking = 0;
    for (std::size_t i = first; i < pass2.outputs.size(); ++i)
        tracking += pass2.outputs[i].status == tavirel::TrackingStatus::TRACKING;
    const double start = pass2.outputs.front().pose.time;
    const double located = pass2.outputs[first].pose.time - start;
    const double share = static_cast<double>(tracking) / (pass2.outputs.size() - first);

    const std::vector<bench::PosePair> pairs = bench::associate(trackingPoses(pass2), truth());
    ASSERT_GT(pairs.size(), 10u);
    const bench::AbsoluteError inPass1 = bench::absoluteError(pairs, alignment);
    const bench::AbsoluteError own2 = bench::absoluteError(
        pairs, bench::alignTrajectories(pairs, bench::Alignment::YawTranslation));
    std::printf(
        "map reload: pass 1 ATE RMSE %.4f m (%d poses); pass 2 first TRACKING %.2f s after its "
        "first output (%zu outputs before), %.1f %% TRACKING after it; pass 2 under pass 1's "
        "alignment: median %.4f m, max %.4f m, RMSE %.4f m over %d poses (own alignment RMSE "
        "%.4f m)\n",
        own1.rmse, own1.count, located, first, 100.0 * share, inPass1.median, inPass1.max,
        inPass1.rmse, inPass1.count, own2.rmse);
    std::printf(
        "data times: pass 1 first output %.3f s; pass 2 first output %.3f s, first "
        "TRACKING %.3f s\n",
        pass1->outputs.empty() ? -1.0 : pass1->outputs.front().pose.time, start,
        pass2.outputs[first].pose.time);
    // The odometry alone tracks from the first output of pass 1; pass 2 holds
    // TRACKING back until a SLAM result has found it in the map.
    EXPECT_GT(first, 0u);
    ASSERT_FALSE(pass1->outputs.empty());
    EXPECT_GT(pass2.outputs[first].pose.time, pass1->outputs.front().pose.time);
    EXPECT_GT(share, 0.8);
    EXPECT_LT(inPass1.median, 0.07);
    EXPECT_LT(inPass1.max, 0.2);
}

// A map file that cannot be read fails the first SLAM step; the error reaches
// the host from the replay, and the process goes on.
TEST_F(SavedSampleMap, BrokenMapFilesFailTheReplayWithTheMapError) {
    std::ifstream in(mapPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    const std::string truncated = sample->file("truncated.bin");
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const std::string text = sample->file("foreign.bin");
    std::ofstream(text) << "x,y,z\n1,2,3\n";
    const std::string missing = sample->file("missing.bin");
    const struct {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"missing", missing, "Tavirel error: failed to open " + missing + " for reading"},
        {"truncated", truncated, "Tavirel error: failed to read map from " + truncated},
        {"foreign", text, "Tavirel error: failed to read map from " + text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayRun run;
        // The first SLAM step runs at about 3 s of data time.
        replay(sample->path(), loadingConfiguration(c.path), false, run, 4.5);
        EXPECT_EQ(run.thrown, c.message) << run.errors;
        // The failed engine ends the replay at once: runReplay hands its
        // failure to the host, and no later sample is fed only to be refused.
        EXPECT_EQ(run.thrower, "runReplay");
        EXPECT_EQ(run.errors.find("Skipping the"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message.substr(std::string("Tavirel error: ").size())),
                  std::string::npos)
            << run.errors;
        for (const Output& o : run.outputs)
            EXPECT_NE(o.status, tavirel::TrackingStatus::TRACKING);
        std::printf("%s map file: the replay threw \"%s\" after %zu outputs\n", c.name,
                    run.thrown.c_str(), run.outputs.size());
    }
}

}  // namespace
