#ifndef TAVIREL_CALIBRATION_VIO_DATASET_HPP
#define TAVIREL_CALIBRATION_VIO_DATASET_HPP

// The calibration tool's datasets: a recording folder (data.jsonl with one
// video, or PNG image folder, per camera) or a single video file. Times are
// signed 64-bit nanoseconds; images are 16-bit (8-bit grey × 256). A dataset
// is loaded once and then used from one thread at a time, which requests its
// images in increasing timestamp order (videos are decoded forward only).
// Shared by the calibration run and the calibration states that hold it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rigcal/calibration.hpp"
#include "rigcal/se3.hpp"

namespace rigcal {

// An image that owns its pixels: width × height values, rows `pitch` bytes apart.
template <typename T>
struct ManagedImage {
    ManagedImage(std::size_t w, std::size_t h) : w(w), h(h), pitch(w * sizeof(T)), pixels(w * h) {}
    T& operator()(std::size_t x, std::size_t y) { return pixels[y * w + x]; }
    const T& operator()(std::size_t x, std::size_t y) const { return pixels[y * w + x]; }
    T* ptr() { return pixels.data(); }
    const T* ptr() const { return pixels.data(); }

    std::size_t w, h, pitch;
    std::vector<T> pixels;
};

struct CameraImage {
    std::shared_ptr<ManagedImage<std::uint16_t>> image;
    double exposure = 0.0;
    std::int32_t index = -1;
};

struct ImuReading {
    std::int64_t timestamp_ns = 0;
    double x = 0.0, y = 0.0, z = 0.0;
};

struct LoadDatasetArgs {
    std::string dataset_path;
    double shift_frame_timestamps_seconds = 0.0;
    // Mean absolute grey difference per pixel under which a frame counts as a
    // repeat of the last kept one and is blackened; 0 finds identical frames
    // only; negative switches the test off.
    double duplicate_frame_threshold = -1.0;
    std::string base_calibration_path;
    std::string ffmpeg_vf;
};

class VioDataset {
public:
    virtual ~VioDataset() = default;
    virtual std::uint64_t cameraCount() const = 0;
    // Whether the dataset has gyroscope samples (paired with accelerometer ones).
    virtual bool hasImu() const = 0;
    virtual std::vector<std::int64_t>& imageTimestamps() = 0;
    // Per image timestamp, the frame time as the source recorded it.
    virtual std::vector<std::int64_t>& recordedTimestamps() = 0;
    virtual const std::vector<ImuReading>& accelData() const = 0;
    virtual const std::vector<ImuReading>& gyroData() const = 0;
    virtual const std::vector<std::int64_t>& groundTruthTimestamps() const = 0;
    virtual const std::vector<SE3>& groundTruthPoses() const = 0;
    virtual std::int64_t timeOffsetNs() const = 0;
    // One image per camera, or an empty list when the frame cannot be read.
    virtual std::vector<CameraImage> imagesAt(std::int64_t timestamp) = 0;
    // Throws when the size is not known.
    virtual void imageSize(int& width, int& height) = 0;
    virtual const Calibration<double>* baseCalibration() = 0;
};

// A video file (name ending ".mov", ".avi", ".mp4" or ".mkv", case-sensitive)
// or else a recording folder.
std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs& args);
bool isVideoPath(const LoadDatasetArgs& args);

}  // namespace rigcal

namespace tavirel {
namespace calibration {

// FOLDER/NAME with at most one trailing "/" of the folder dropped; error
// "Cannot join string to empty path." for an empty folder.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace calibration
}  // namespace tavirel

#endif
