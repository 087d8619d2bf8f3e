/*
 * Turns a simulated sequence into files on disk. Small builder functions first convert the
 * configuration into JSON values, which writeRecording stores before it starts one ffmpeg child
 * per video stream. Its main loop then walks IMU samples, ground truth and frames in time order,
 * renders each kept frame when its turn comes, pipes the pixels to the encoders and appends the
 * matching line to data.jsonl. The position of a frame in its video and the number in its line
 * come from the same pass, so the two must advance together. The encoders are waited for last,
 * which is when a failed encode comes to light. writePreviews stands apart and saves a few
 * rendered frames as PNG images.
 */
#include "tools/sim/recording_writer.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "util/child_process.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

using nlohmann::json;

// An ffmpeg child reading raw frames on its standard input, started from an
// argument vector (no shell).
class VideoPipe {
public:
    // The child starts here, before any frame exists. The path that ffmpeg writes to must already
    // be among the arguments; output is kept beside it for error messages and is not passed on.
    VideoPipe(const std::vector<std::string>& arguments, std::string output)
        : outputPath(std::move(output)) {
        util::ChildProcessOptions options;
        options.input = util::ChildStream::Pipe;
        child = util::ChildProcess::start(arguments, options);
    }

    // Raw video has no frame headers: ffmpeg cuts the byte stream by the size and pixel format
    // given in its arguments. Every call must therefore pass whole frames of exactly that layout,
    // or all later frames shift.
    void write(const std::uint8_t* data, std::size_t size) {
        if (!child->write(data, size))
            util::throwError("ffmpeg stopped reading frames for %s", outputPath.c_str());
    }

    // Ends the input and waits for the encoder; throws when it failed.
    void finish() {
        const int status = child->wait();
        if (status != 0)
            util::throwError("ffmpeg failed (status %d) writing %s", status, outputPath.c_str());
    }

private:
    std::string outputPath;
    std::unique_ptr<util::ChildProcess> child;
};

// The classic locale keeps the decimal separator a point whatever the global locale is, as ffmpeg
// expects. The stream's default precision keeps six significant digits, so 29.97 stays "29.97" and
// 33.3333333 becomes "33.3333".
std::string formatNumber(double value) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << value;
    return s.str();
}

// Camera 0 has no number and the others count from 2: with container "mkv", cameras 0, 1 and 2
// give data.mkv, data2.mkv and data3.mkv.
std::string videoName(int camera, const std::string& container) {
    return "data" + (camera == 0 ? std::string() : std::to_string(camera + 1)) + "." + container;
}

// Writes the matrix row by row through explicit indices, so the result does not depend on Eigen's
// storage order. For a rigid transform the translation is the last entry of each of the first
// three rows.
json matrixJson(const Eigen::Matrix4d& m) {
    json rows = json::array();
    for (int r = 0; r < 4; ++r) {
        json row = json::array();
        for (int c = 0; c < 4; ++c)
            row.push_back(m(r, c));
        rows.push_back(row);
    }
    return rows;
}

json vectorJson(const Eigen::Vector3d& v) {
    return json::array({v.x(), v.y(), v.z()});
}

// Builds the document as a JSON value instead of text because writeRecording still appends an
// entry to its camera list for RGB-D recordings.
json calibrationDocument(const SequenceConfig& config) {
    json cameras = json::array();
    for (const CameraConfig& c : config.cameras) {
        json camera;
        camera["model"] = calibrationModelName(c.model.kind);
        camera["focalLengthX"] = c.model.fx;
        camera["focalLengthY"] = c.model.fy;
        camera["principalPointX"] = c.model.cx;
        camera["principalPointY"] = c.model.cy;
        // The calibration files name the two sphere models' parameters.
        if (c.model.kind == CameraModelKind::DoubleSphere) {
            // The two sphere models keep their parameters by position, and the position depends on
            // the kind: alpha is coefficient 1 here but coefficient 0 in the branch below. Both
            // branches need at least two coefficients in the configuration.
            camera["xi"] = c.model.coefficients[0];
            camera["alpha"] = c.model.coefficients[1];
        } else if (c.model.kind == CameraModelKind::ExtendedUnified) {
            camera["alpha"] = c.model.coefficients[0];
            camera["beta"] = c.model.coefficients[1];
        } else if (!c.model.coefficients.empty()) {
            camera["distortionCoefficients"] = c.model.coefficients;
        }
        camera["imageWidth"] = c.model.width;
        camera["imageHeight"] = c.model.height;
        camera["imuToCamera"] = matrixJson(c.imuToCamera.matrix());
        // A camera without readout time gets neither shutter key, so readers must take their
        // absence as a global shutter.
        if (c.readoutTime > 0.0) {
            camera["shutterRollTimeSeconds"] = c.readoutTime;
            camera["rollingShutterLeftToRight"] = c.leftToRight;
        }
        cameras.push_back(camera);
    }
    json document;
    document["cameras"] = cameras;
    return document;
}

// A braced list of three numbers becomes a nested JSON array, so this overload gives the same row
// layout as the 4x4 one.
json matrixJson(const Eigen::Matrix3d& m) {
    json rows = json::array();
    for (int r = 0; r < 3; ++r)
        rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
    return rows;
}

// Combines the configured IMU settings with the biases that the sequence actually starts from. The
// settings come from the configuration, the biases from the first generated sample.
json imuDocument(const Sequence& sequence) {
    const ImuConfig& c = sequence.config().imu;
    const ImuNoise& n = c.noiseModel;
    json imu = {{"rate", c.rate},
                {"gravity", c.gravity},
                {"noise", c.noise},
                {"gyroscopeMatrix", matrixJson(c.gyroscopeMatrix)},
                {"accelerometerMatrix", matrixJson(c.accelerometerMatrix)},
                {"gyroscopeRange", c.gyroscopeRange},
                {"accelerometerRange", c.accelerometerRange},
                {"seed", c.seed}};
    // The densities and bias parameters are written only when noise is on; with noise off the
    // "noise" flag is false and these keys are missing.
    if (c.noise) {
        imu["gyroscopeNoiseDensity"] = n.gyroscopeNoiseDensity;
        imu["accelerometerNoiseDensity"] = n.accelerometerNoiseDensity;
        imu["gyroscopeBiasRandomWalk"] = n.gyroscopeBiasRandomWalk;
        imu["accelerometerBiasRandomWalk"] = n.accelerometerBiasRandomWalk;
        imu["gyroscopeInitialBiasStd"] = n.gyroscopeInitialBiasStd;
        imu["accelerometerInitialBiasStd"] = n.accelerometerInitialBiasStd;
    }
    // front() on an empty vector is undefined, so a sequence without IMU samples leaves both bias
    // keys out.
    if (!sequence.imuSamples().empty()) {
        imu["initialGyroscopeBias"] = vectorJson(sequence.imuSamples().front().gyroscopeBias);
        imu["initialAccelerometerBias"] =
            vectorJson(sequence.imuSamples().front().accelerometerBias);
    }
    return imu;
}

// Most values are copied from the configuration, but the light changes and the dropped frames are
// asked of the sequence, which holds the lists that were really applied.
json cameraEffectsDocument(const Sequence& sequence) {
    const CameraEffects& e = sequence.config().effects;
    const SensorResponse& s = e.sensor;
    // Each change becomes a two-element array of time and factor, in the order the schedule holds
    // them.
    json changes = json::array();
    for (const ExposureSchedule::Change& c : sequence.exposureSchedule().changes())
        changes.push_back({c.time, c.factor});
    return {{"exposureTime", e.exposureTime},
            {"gain", s.gain},
            {"vignetting", s.vignetting},
            {"shotNoise", s.shotNoise},
            {"readNoise", s.readNoise},
            {"blackLevel", s.blackLevel},
            {"whiteLevel", s.whiteLevel},
            {"flickerAmplitude", s.flickerAmplitude},
            {"flickerFrequency", s.flickerFrequency},
            {"cameraGains", e.cameraGains},
            {"lightChanges", changes},
            {"autoExposureResponseTime", e.autoExposure.responseTime},
            {"droppedFrames", sequence.droppedFrames()},
            {"seed", e.seed}};
}

// Boxes are recorded by their count only, while plain regions are written out in full with their
// bounds and level.
json sceneDocument(const SceneConfig& scene) {
    json plain = json::array();
    for (const PlainRegion& p : scene.plainRegions)
        plain.push_back({{"min", vectorJson(p.region.min)},
                         {"max", vectorJson(p.region.max)},
                         {"level", p.level}});
    return {{"roomMin", vectorJson(scene.roomMin)}, {"roomMax", vectorJson(scene.roomMax)},
            {"boxCount", scene.boxes.size()},       {"plainRegions", plain},
            {"flatTextures", scene.flatTextures},   {"seed", scene.seed}};
}

// Every camera's model and parameters as the simulator holds them.
json camerasDocument(const SequenceConfig& config) {
    json cameras = json::array();
    for (const CameraConfig& c : config.cameras) {
        const CameraModel& m = c.model;
        // Unlike calibrationDocument, this keeps the coefficients as one unnamed list for every
        // model and writes the readout fields even when the readout time is zero, so every entry
        // has the same keys.
        cameras.push_back({{"model", calibrationModelName(m.kind)},
                           {"width", m.width},
                           {"height", m.height},
                           {"fx", m.fx},
                           {"fy", m.fy},
                           {"cx", m.cx},
                           {"cy", m.cy},
                           {"coefficients", m.coefficients},
                           {"validLimit", m.validLimit},
                           {"imuToCamera", matrixJson(c.imuToCamera.matrix())},
                           {"readoutTime", c.readoutTime},
                           {"leftToRight", c.leftToRight}});
    }
    return cameras;
}

// Rebuilds each board's pattern from its configuration to list the corner positions and the
// outline, so a script can compare detections with them without repeating the pattern's geometry.
// Corners are two-dimensional; worldFromBoard places them in the scene.
json boardsDocument(const SceneConfig& scene) {
    json boards = json::array();
    for (const BoardConfig& b : scene.boards) {
        const BoardPattern pattern(b);
        json corners = json::array();
        for (const BoardCorner& c : pattern.corners())
            corners.push_back({c.position.x(), c.position.y()});
        const BoardRectangle& o = pattern.outline();
        // The definition arrives as JSON text and is parsed so that it nests as an object and not
        // as an escaped string. The circle radius is configured relative to the point distance and
        // stored multiplied out: 0.3 at a distance of 0.04 gives 0.012.
        boards.push_back({{"kind", boardKindName(b.kind)},
                          {"definition", json::parse(boardDefinitionJson(b))},
                          {"gapSquares", b.gapSquares},
                          {"circleRadius", b.circleRadius * b.pointDistance},
                          {"margin", b.margin},
                          {"outline", {o.x0, o.y0, o.x1, o.y1}},
                          {"blackLevel", b.blackLevel},
                          {"whiteLevel", b.whiteLevel},
                          {"worldFromBoard", matrixJson(b.worldFromBoard.matrix())},
                          {"cornerPositions", corners}});
    }
    return boards;
}

// Gathers the sections from the builders above and adds the values that belong to none of them.
// Most of it depends on the sequence; the command line, the pixel noise and the depth settings
// come from the recording options.
json simulationDocument(const Sequence& sequence, const RecordingOptions& options) {
    const SequenceConfig& c = sequence.config();
    // Each period is stored as start and length, so its end is the sum of the two.
    json stationary = json::array();
    for (const StationaryPeriod& p : c.trajectory.stationaryPeriods)
        stationary.push_back({p.start, p.length});
    json doc;
    doc["commandLine"] = options.commandLine;
    doc["conventions"] =
        "World z-up, gravity (0, 0, -gravity). groundTruth lines: IMU position in the world and "
        "the IMU-to-world orientation quaternion, at each frame's capture time on the IMU clock "
        "(dropped frames included). Frame time stamp = capture time + timeOffset; frames lines "
        "and videos leave the dropped frames out and number the rest consecutively. "
        "Accelerometer = sat(M f + bias + noise), gyroscope = sat(G w + bias + noise), both in "
        "IMU axes.";
    doc["trajectory"] = {{"kind", trajectoryKindName(c.trajectory.kind)},
                         {"duration", c.trajectory.duration},
                         {"stationaryPeriods", stationary},
                         {"rampTime", c.trajectory.rampTime},
                         {"motionRate", c.trajectory.motionRate},
                         {"seed", c.trajectory.seed}};
    doc["imu"] = imuDocument(sequence);
    doc["camera"] = cameraEffectsDocument(sequence);
    doc["scene"] = sceneDocument(c.scene);
    doc["cameras"] = camerasDocument(c);
    doc["boards"] = boardsDocument(c.scene);
    // Adds to the trajectory object assigned above. It has to come after that assignment, which
    // replaces the whole object and would discard the key.
    if (c.trajectory.kind == TrajectoryKind::Excitation) {
        const ExcitationConfig& e = c.trajectory.excitation;
        doc["trajectory"]["excitation"] = {{"target", vectorJson(e.target)},
                                           {"normal", vectorJson(e.normal)},
                                           {"up", vectorJson(e.up)},
                                           {"distance", e.distance}};
    }
    doc["frameRate"] = c.frameRate;
    doc["firstFrameTime"] = c.firstFrameTime;
    doc["timeOffset"] = c.timeOffset;
    doc["frameCount"] = sequence.frameCount();
    // The cast keeps the subtraction in signed integers. With 300 frames and 4 dropped, 296 are
    // recorded.
    doc["recordedFrameCount"] =
        sequence.frameCount() - static_cast<int>(sequence.droppedFrames().size());
    doc["pixelNoiseStd"] = options.pixelNoiseStd;
    if (options.rgbd) {
        doc["rgbdDepth"] = {{"scale", options.depth.scale},
                            {"noiseAtOneMetre", options.depth.noiseAtOneMetre},
                            {"dropoutAngle", options.depth.dropoutAngle},
                            {"seed", options.depth.seed},
                            {"truthMesh", "truth_mesh.obj"}};
    }
    // The same value as the seed inside "scene", repeated at the top level.
    doc["sceneSeed"] = c.scene.seed;
    return doc;
}

json imuLine(const char* type, double time, const Eigen::Vector3d& v) {
    return {{"sensor", {{"type", type}, {"values", vectorJson(v)}}}, {"time", time}};
}

json groundTruthLine(const TrajectorySample& s) {
    // The components are written by name, because Eigen's constructor takes w first while its
    // coefficient storage keeps w last.
    const Eigen::Quaterniond& q = s.orientation;
    return {{"groundTruth",
             {{"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}},
              {"position", {{"x", s.position.x()}, {"y", s.position.y()}, {"z", s.position.z()}}}}},
            {"time", s.time}};
}

// Also covers a failed open: writing to such a stream does nothing but leave its error state set,
// and the single test at the end reports it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << '\n';
    // Closing flushes the buffer. The test must follow it, or a disk that fills up during the
    // flush would go unnoticed.
    out.close();
    if (!out)
        util::throwError("could not write %s", path.c_str());
}

// The name that videoName would give camera 1, matching the depth stream's place as the second
// calibration entry.
std::string depthVideoName(const std::string& container) {
    return "data2." + container;
}

}  // namespace

// Works pixel by pixel: draw the noise, reject holes and surfaces seen too obliquely, add the
// noise to z, then round to whole units. The input must be CV_32FC1, since at<float> does not
// convert other types.
cv::Mat rgbdDepthImage(const cv::Mat& depth, const CameraModel& model, int frame,
                       const RgbdDepthOptions& options) {
    const int width = depth.cols;
    const int height = depth.rows;
    // Starting from zero lets each rejected pixel simply be skipped, as 0 already means that there
    // is no depth.
    cv::Mat out(height, width, CV_16UC1, cv::Scalar(0));
    // The frame's own stream of draws: a frame's noise does not depend on
    // which frames were written before it.
    std::mt19937_64 random(options.seed * 0x9E3779B97F4A7C15ull +
                           static_cast<std::uint64_t>(frame));
    std::normal_distribution<double> gauss(0.0, 1.0);
    // The angle limit becomes a limit on the cosine between the ray and the normal: with 60
    // degrees the cosine must be at least 0.5.
    const double minimumCosine = std::cos(options.dropoutAngle * M_PI / 180.0);
    // Back-projects a pixel with the focal lengths and principal point alone; distortion
    // coefficients are not applied. It reads the depth without a bounds check, so call it only for
    // pixels that passed valid.
    const auto point = [&](int u, int v) {
        const double z = depth.at<float>(v, u);
        return Eigen::Vector3d((u - model.cx) / model.fx * z, (v - model.cy) / model.fy * z, z);
    };
    // The bounds are tested before the depth is read, so a neighbour at column -1 or one row past
    // the end is rejected without touching the image.
    const auto valid = [&](int u, int v) {
        return u >= 0 && v >= 0 && u < width && v < height && depth.at<float>(v, u) > 0.0f;
    };
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            // Drawn before any test, so that each pixel uses exactly one draw. Moving it below the
            // tests would make a pixel's noise depend on how many holes came before it.
            const double n = gauss(random);
            if (!valid(u, v))
                continue;
            const double z = depth.at<float>(v, u);
            // At the default of 90 degrees the whole test is skipped, and pixels at the image
            // border or beside a hole keep their depth.
            if (options.dropoutAngle < 90.0) {
                // The surface normal from the neighbours' points; a pixel at
                // the image border or next to a hole has none.
                if (!valid(u - 1, v) || !valid(u + 1, v) || !valid(u, v - 1) || !valid(u, v + 1))
                    continue;
                // The cross product of the central differences along the row and the column.
                // Across a depth edge one difference runs almost along the ray, so the normal is
                // nearly perpendicular to the ray, the cosine comes close to 0 and the pixel drops
                // out.
                const Eigen::Vector3d normal =
                    (point(u + 1, v) - point(u - 1, v)).cross(point(u, v + 1) - point(u, v - 1));
                const Eigen::Vector3d p = point(u, v);
                const double length = normal.norm() * p.norm();
                // The negated comparison catches a zero length and a NaN before the division. The
                // absolute value makes the test independent of which way the cross product points.
                if (!(length > 0.0) || std::fabs(normal.dot(p)) / length < minimumCosine)
                    continue;
            }
            // The deviation grows with the square of z: with 0.005 at one metre, a pixel at 2 m
            // gets 0.005 * 4 = 0.02 m. A draw of 1 gives 2.02 m, which at a scale of 0.001 is
            // stored as 2020.
            const double noisy = z + options.noiseAtOneMetre * z * z * n;
            const double units = std::round(noisy / options.scale);
            // Values that do not fit stay 0 instead of wrapping around in the cast. At a scale of
            // 0.001 the largest depth that can be stored is 65.535 m.
            if (units >= 1.0 && units <= 65535.0)
                out.at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(units);
        }
    }
    return out;
}

// Writes four vertices, one normal and two triangles per face. The classic locale matters here
// too, since OBJ numbers need a decimal point.
std::string truthMeshObj(const Scene& scene) {
    std::ostringstream obj;
    obj.imbue(std::locale::classic());
    obj.precision(9);
    obj << "# The scene's true surfaces: every face rectangle as two triangles.\n";
    // OBJ indices start at 1 and run over the whole file. Vertices are not shared between faces,
    // so face k, counted from 0, owns vertices 4k + 1 to 4k + 4 and normal k + 1.
    std::size_t vertex = 1;
    std::size_t normal = 1;
    for (const SceneFace& f : scene.faces()) {
        const Eigen::Vector3d u = f.uAxis * f.uLength;
        const Eigen::Vector3d v = f.vAxis * f.vLength;
        // The corners go around the rectangle, so the triangles 0-1-2 and 0-2-3 meet along the
        // diagonal from corner 0 to corner 2 and cover it without overlap.
        const Eigen::Vector3d corners[4] = {f.origin, f.origin + u, f.origin + u + v, f.origin + v};
        for (const Eigen::Vector3d& c : corners)
            obj << "v " << c.x() << " " << c.y() << " " << c.z() << "\n";
        obj << "vn " << f.normal.x() << " " << f.normal.y() << " " << f.normal.z() << "\n";
        // Counter-clockwise seen from the side the normal points to.
        const bool counterClockwise = u.cross(v).dot(f.normal) >= 0.0;
        const std::size_t order[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (const auto& t : order) {
            obj << "f";
            for (int k = 0; k < 3; ++k) {
                // Reading the triple backwards reverses the winding. For the second face, where
                // vertex is 5 and normal is 2, the first triangle is "5//2 6//2 7//2", or "7//2
                // 6//2 5//2" when the axes turn the other way round.
                const std::size_t corner = counterClockwise ? t[k] : t[2 - k];
                obj << " " << vertex + corner << "//" << normal;
            }
            obj << "\n";
        }
        vertex += 4;
        ++normal;
    }
    return obj.str();
}

// Lists each camera once. The calibration.json of an RGB-D recording differs from this text,
// because writeRecording adds the depth stream's entry itself.
std::string calibrationJson(const SequenceConfig& config) {
    return calibrationDocument(config).dump(2);
}

std::string simulationJson(const Sequence& sequence, const RecordingOptions& options) {
    return simulationDocument(sequence, options).dump(2);
}

void writeRecording(const Sequence& sequence, const std::string& folder,
                    const RecordingOptions& options) {
    const SequenceConfig& config = sequence.config();
    // The overload with an error code reports failure without a filesystem exception, so that
    // callers see the engine's own error form. A folder that already exists is not an error.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        util::throwError("could not create %s: %s", folder.c_str(), error.message().c_str());

    const bool rgbd = options.rgbd;
    if (rgbd && config.cameras.size() != 1)
        util::throwError("an RGB-D recording needs exactly one camera, not %zu",
                         config.cameras.size());
    // RGB-D overrides the caller's choice. The code below must use these two locals and not the
    // option fields, or the colour stream would no longer match its pixel format and its lossless
    // coding.
    const bool color = options.color || rgbd;
    const bool lossless = options.lossless || rgbd;
    json calibration = calibrationDocument(config);
    // The depth stream is aligned to the colour camera: the same camera.
    if (rgbd)
        calibration["cameras"].push_back(calibration["cameras"][0]);
    writeText(folder + "/calibration.json", calibration.dump(2));
    writeText(folder + "/simulation.json", simulationJson(sequence, options));
    if (rgbd)
        writeText(folder + "/truth_mesh.obj", truthMeshObj(sequence.geometry()));

    // Entry c belongs to camera c. All encoders are started before the first frame is rendered, so
    // an ffmpeg that cannot be started stops the recording before the long part of the work.
    std::vector<std::unique_ptr<VideoPipe>> videos;
    for (std::size_t c = 0; c < config.cameras.size(); ++c) {
        const CameraModel& m = config.cameras[c].model;
        const std::string path = folder + "/" + videoName(static_cast<int>(c), options.container);
        // The position of an option matters to ffmpeg: those before "-i" describe the raw input,
        // those after it the output. "-y" overwrites without asking, which is needed because
        // standard input carries frames and cannot answer a prompt.
        std::vector<std::string> arguments = {
            options.ffmpeg, "-y",
            "-hide_banner", "-nostats",
            "-loglevel",    "error",
            "-f",           "rawvideo",
            "-pix_fmt",     color ? "rgb24" : "gray",
            "-s",           std::to_string(m.width) + "x" + std::to_string(m.height),
            "-r",           formatNumber(config.frameRate),
            "-i",           "-",
            "-an"};
        if (lossless) {
            // The bgr0 format holds the same 8-bit channels as rgb24 plus an unused byte, so the
            // conversion loses nothing. A group size of 1 makes each frame decodable on its own.
            arguments.insert(arguments.end(), {"-pix_fmt", color ? "bgr0" : "gray", "-c:v", "ffv1",
                                               "-level", "3", "-g", "1"});
        } else {
            // With the default yuv420p, libx264 accepts only even widths and heights. An odd image
            // size shows up as a failed write or a failed finish of the encoder.
            arguments.insert(arguments.end(),
                             {"-pix_fmt", options.outputPixelFormat, "-c:v", "libx264", "-crf",
                              std::to_string(options.crf), "-preset", options.preset});
        }
        arguments.push_back(path);
        videos.push_back(std::make_unique<VideoPipe>(arguments, path));
    }
    std::unique_ptr<VideoPipe> depthVideo;
    if (rgbd) {
        const CameraModel& m = config.cameras[0].model;
        const std::string path = folder + "/" + depthVideoName(options.container);
        // The same 16-bit format on both sides means no conversion. The depth image is piped as it
        // lies in memory, so gray16le assumes a little-endian host.
        depthVideo = std::make_unique<VideoPipe>(
            std::vector<std::string>{options.ffmpeg,
                                     "-y",
                                     "-hide_banner",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "gray16le",
                                     "-s",
                                     std::to_string(m.width) + "x" + std::to_string(m.height),
                                     "-r",
                                     formatNumber(config.frameRate),
                                     "-i",
                                     "-",
                                     "-an",
                                     "-pix_fmt",
                                     "gray16le",
                                     "-c:v",
                                     "ffv1",
                                     "-level",
                                     "3",
                                     "-g",
                                     "1",
                                     path},
            path);
    }

    const std::string dataPath = folder + "/data.jsonl";
    std::ofstream data(dataPath, std::ios::trunc);
    if (!data)
        util::throwError("could not write %s", dataPath.c_str());
    data << json{{"version", "1.0.0"}}.dump() << '\n';

    const std::vector<ImuSample>& imu = sequence.imuSamples();
    // Without cameras no frames lines are written, yet the IMU and ground truth streams still run
    // to their ends.
    const int frames = config.cameras.empty() ? 0 : sequence.frameCount();
    // Counts written frames, while nextFrame counts every frame of the sequence. If frame 2 is
    // dropped, frame 3 is written with number 2, which is also its index in the video.
    int recorded = 0;
    // Stands for an exhausted stream. Being later than any real time, it loses each comparison
    // while another stream still has entries, and the loop ends when all three have reached it.
    const double never = std::numeric_limits<double>::infinity();
    std::size_t nextImu = 0;
    int nextFrame = 0, nextTruth = 0;
    const int truths = options.groundTruth ? sequence.frameCount() : 0;
    // Merge the three streams in time order; at equal times IMU lines come
    // first, then ground truth, then frames.
    while (true) {
        // Each stream must already be sorted by time for the merged lines to be. Ground truth uses
        // the capture time and frames add the offset: a capture at 1.000 s with an offset of 0.010
        // s gives a ground truth line at 1.000 and a frames line at 1.010, with the IMU samples
        // between them written in between.
        const double tImu = nextImu < imu.size() ? imu[nextImu].time : never;
        const double tTruth = nextTruth < truths ? sequence.captureTime(nextTruth) : never;
        const double tFrame =
            nextFrame < frames ? sequence.captureTime(nextFrame) + config.timeOffset : never;
        if (tImu == never && tTruth == never && tFrame == never)
            break;
        if (tImu <= tTruth && tImu <= tFrame) {
            // One sample yields two lines with the same time, the gyroscope line first.
            const ImuSample& s = imu[nextImu++];
            data << imuLine("gyroscope", s.time, s.gyroscope).dump() << '\n';
            data << imuLine("accelerometer", s.time, s.accelerometer).dump() << '\n';
        } else if (tTruth <= tFrame) {
            data << groundTruthLine(sequence.trajectory().evaluate(tTruth)).dump() << '\n';
            ++nextTruth;
        } else if (sequence.isDropped(nextFrame)) {
            // No image is rendered and recorded stays as it is, but progress is still reported so
            // that its count reaches the total.
            ++nextFrame;
            if (options.progress)
                options.progress(nextFrame, frames);
        } else {
            json entries = json::array();
            for (std::size_t c = 0; c < config.cameras.size(); ++c) {
                const int camera = static_cast<int>(c);
                // The sequence supplies the settings for this frame and camera; only the fields
                // that the recording decides are replaced below.
                RenderOptions render = sequence.renderOptions(nextFrame, camera);
                render.color = color;
                render.depth = rgbd;
                render.threads = options.renderThreads;
                // Independent noises add in variance, so the deviations combine as the root of the
                // sum of squares: 3 and 4 give 5.
                render.noiseStd = std::hypot(render.noiseStd, options.pixelNoiseStd);
                const RenderedImage image = sequence.render(nextFrame, camera, render);
                // Passes the image as one block, which requires a matrix without padding between
                // rows; the renderer allocates its images that way.
                videos[c]->write(image.image.data, image.image.total() * image.image.elemSize());
                entries.push_back({{"cameraInd", c},
                                   {"colorFormat", color ? "rgb" : "gray"},
                                   {"width", image.image.cols},
                                   {"height", image.image.rows},
                                   {"number", recorded}});
                if (rgbd) {
                    // The noise is keyed to the frame's index in the sequence and not to its
                    // recorded number, so dropping other frames does not change it.
                    const cv::Mat depth = rgbdDepthImage(image.depth, config.cameras[0].model,
                                                         nextFrame, options.depth);
                    depthVideo->write(depth.data, depth.total() * depth.elemSize());
                    entries.push_back({{"aligned", true},
                                       {"cameraInd", 1},
                                       {"colorFormat", "gray16"},
                                       {"depthScale", options.depth.scale},
                                       {"width", depth.cols},
                                       {"height", depth.rows},
                                       {"number", recorded}});
                }
            }
            // Written once all cameras have delivered their image to the encoders, and shared by
            // them: every entry carries the same number.
            data << json{{"frames", entries}, {"number", recorded}, {"time", tFrame}}.dump()
                 << '\n';
            ++recorded;
            ++nextFrame;
            if (options.progress)
                options.progress(nextFrame, frames);
        }
    }
    // As in writeText, closing first makes the following test cover the last flush.
    data.close();
    if (!data)
        util::throwError("could not write %s", dataPath.c_str());
    // A frame that was accepted by the pipe may still fail to be encoded or stored, so success is
    // known only from each exit status.
    for (auto& video : videos)
        video->finish();
    if (depthVideo != nullptr)
        depthVideo->finish();
}

// Renders with the sequence's own options for each frame and camera, without depth, and leaves no
// trace on disk when there is nothing to show.
std::vector<std::string> writePreviews(const Sequence& sequence, const std::string& folder,
                                       int count, int renderThreads) {
    std::vector<std::string> paths;
    const int frames = sequence.frameCount();
    const int cameras = static_cast<int>(sequence.config().cameras.size());
    // Also guards the arithmetic below: a count of zero would be a division by zero.
    if (count <= 0 || frames == 0 || cameras == 0)
        return paths;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        util::throwError("could not create %s: %s", folder.c_str(), error.message().c_str());
    for (int k = 0; k < count; ++k) {
        // Takes the middle of each of count equal parts: 100 frames and a count of 4 give frames
        // 12, 37, 62 and 87. The result stays below frames for any positive count. When count
        // exceeds the number of frames, some are picked again and their paths are listed again.
        int frame = static_cast<int>((k + 0.5) * frames / count);
        // Moves on to the next kept frame but stops at the last one, whether or not that was
        // dropped.
        while (frame + 1 < frames && sequence.isDropped(frame))
            ++frame;
        std::vector<cv::Mat> images;
        for (int c = 0; c < cameras; ++c) {
            RenderOptions render = sequence.renderOptions(frame, c);
            render.depth = false;
            render.threads = renderThreads;
            images.push_back(sequence.render(frame, c, render).image);
        }
        cv::Mat sideBySide;
        // hconcat needs images of equal height and type, so the cameras of a previewed sequence
        // must share their image height; widths may differ.
        cv::hconcat(images, sideBySide);
        char name[32];
        // The padding to five digits makes the names sort in frame order. The buffer also holds
        // the longest int.
        std::snprintf(name, sizeof(name), "preview_%05d.png", frame);
        const std::string path = folder + "/" + name;
        if (!cv::imwrite(path, sideBySide))
            util::throwError("could not write %s", path.c_str());
        paths.push_back(path);
    }
    return paths;
}

}  // namespace sim
