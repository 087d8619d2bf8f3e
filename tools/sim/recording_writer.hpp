#ifndef TAVIREL_TOOLS_SIM_RECORDING_WRITER_HPP
#define TAVIREL_TOOLS_SIM_RECORDING_WRITER_HPP

// Writes a simulated sequence as a recording folder that the engine's replay
// reads like a real one:
//   data.jsonl        version line, then in time order: gyroscope and
//                     accelerometer lines, frames lines (time = frame time
//                     stamp) and groundTruth lines (IMU pose at each capture
//                     time: position, and orientation as the IMU-to-world
//                     quaternion)
//   calibration.json  the cameras' models, intrinsics and imuToCamera
//   data.mkv, data2.mkv, ...  one H.264 video per camera, encoded by ffmpeg
//   simulation.json   how the sequence was made (for evaluation scripts),
//                     including the camera effects and the dropped frames
// An RGB-D recording (one camera) has camera 0's colour frames in data.mkv and
// its aligned 16-bit depth in data2.mkv (depth scale 0.001, frames entries of
// colour format "gray16" with "aligned": true), both FFV1, so that the replay
// reads back exactly what was written; calibration.json lists the camera
// twice, for the colour and the depth stream; truth_mesh.obj holds the
// scene's true surfaces (two triangles per face rectangle).
// Dropped frames are left out of the frames lines and the videos, and the
// frames that remain are numbered consecutively, as their video frames are.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/sim/sequence.hpp"

namespace sim {

// How the depth of an RGB-D recording departs from the rendered depth.
struct RgbdDepthOptions {
    double scale = 0.001;  // metres per depth unit
    // Standard deviation of the depth at 1 m, metres; it grows with the
    // square of the depth.
    double noiseAtOneMetre = 0.0;
    // Pixels whose surface the ray meets more obliquely than this angle
    // from the surface normal (degrees) have no depth, as structured light
    // and time-of-flight sensors lose them; so do pixels at depth edges.
    double dropoutAngle = 90.0;
    std::uint64_t seed = 1;
};

struct RecordingOptions {
    bool color = false;  // RGB videos and "rgb" frames instead of grey
    int crf = 18;        // libx264 quality: lower is better and larger
    // FFV1 videos in the rendered pixel format ("gray" or "bgr0") instead of
    // H.264: replayed frames equal the rendered ones bit for bit, at several
    // times the size. crf, preset and outputPixelFormat are then unused.
    bool lossless = false;
    std::string preset = "medium";
    std::string outputPixelFormat = "yuv420p";
    std::string container = "mkv";
    std::string ffmpeg = "ffmpeg";  // program, looked up on PATH
    bool groundTruth = true;
    int renderThreads = 0;  // 0: all hardware threads
    double pixelNoiseStd = 0.0;
    // An RGB-D recording of the sequence's single camera (colour and
    // lossless implied), with the depth made by rgbdDepthImage.
    bool rgbd = false;
    RgbdDepthOptions depth;
    // Text of the tavirel_sim command that made the sequence, kept in simulation.json.
    std::string commandLine;
    // Called after each frame set is written with (frames done, frames in all).
    std::function<void(int, int)> progress;
};

// The calibration JSON text of the sequence's cameras.
std::string calibrationJson(const SequenceConfig& config);

// The simulation.json text of the sequence: how it was made.
std::string simulationJson(const Sequence& sequence, const RecordingOptions& options = {});

// The 16-bit depth image (depth units; 0 for none) that an RGB-D recording
// holds for a frame rendered with `depth` (CV_32FC1 z, metres) by a camera of
// the pinhole intrinsics of `model`: seeded Gaussian noise of the frame's own
// draws, dropouts at grazing angles and depth edges, rounding to units.
cv::Mat rgbdDepthImage(const cv::Mat& depth, const CameraModel& model, int frame,
                       const RgbdDepthOptions& options);

// The scene's face rectangles as a Wavefront OBJ text, two triangles each,
// wound so that their normals are the faces' normals.
std::string truthMeshObj(const Scene& scene);

// Creates the folder when needed and writes every file; existing files of the
// same names are replaced. Throws (engine error form) when a file cannot be
// written or ffmpeg cannot be started or fails.
void writeRecording(const Sequence& sequence, const std::string& folder,
                    const RecordingOptions& options);

// Saves `count` frames spread evenly over the sequence (dropped ones skipped)
// as "preview_NNNNN.png" in `folder`, the cameras side by side, for a person
// to look at. Returns the paths written.
std::vector<std::string> writePreviews(const Sequence& sequence, const std::string& folder,
                                       int count, int renderThreads = 0);

}  // namespace sim

#endif
