/*
 * Writes calibration results out: the calibration as it stands between phases, the final one, and
 * per-image corner data for visualization. The corner records live in one map keyed by timestamp
 * and camera and are filled in two passes, detections with the visual phase's projections first,
 * then the projections of the camera-IMU phase. The second pass only completes records made by the
 * first, so their order matters. Files go through one helper that throws when writing fails.
 */
#include "tavirel/calibration/calibration_outputs.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tavirel/calibration/calibration_json.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

// Replaces the file; a file that cannot be written is an error rather than a
// calibration reported as written.
void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a write that fails only at that point, on a full disk for
    // instance, still sets the state tested next.
    file.close();
    if (!file)
        util::throwHostError("Could not write %s", path.c_str());
}

// Creates the last level only: create_directory makes no parents, so cachePath itself must exist
// or the standard library throws.
std::string outputFolder(const std::string& cachePath) {
    const std::string folder = cachePath + "/output";
    if (!std::filesystem::exists(folder))
        std::filesystem::create_directory(folder);
    return folder;
}

}  // namespace

// Having no cache folder or no calibration yet is a normal case and saves nothing.
void saveIntermediateCalibration(const rigcal::Calibration<double>* calibration,
                                 const std::string& cachePath) {
    if (cachePath.empty() || calibration == nullptr)
        return;
    const std::string path = cachePath + "calibration.json";
    writeTextFile(path, rigcal::calibrationFileText(*calibration));
    std::cout << "Saved intermediate calibration in " << path << std::endl;
}

// The destination is chosen in order: args.output, then the cache's output folder, then standard
// output. With output empty and cache_path "/tmp/c" the file is /tmp/c/output/calibration.json.
void writeCalibrationOutput(const Args& args, const rigcal::Calibration<double>& calibration,
                            const rigcal::Calibration<double>* extrinsicsSource) {
    const std::string text = deviceCalibrationText(calibration, extrinsicsSource);
    std::string path = args.output;
    if (path.empty() && !args.cache_path.empty())
        path = outputFolder(args.cache_path) + "/calibration.json";
    if (path.empty()) {
        std::printf("\nCalibration result:\n%s", text.c_str());
        std::fflush(stdout);
        return;
    }
    writeTextFile(path, text);
    std::printf("\nCalibration written to: %s\n", path.c_str());
    std::fflush(stdout);
}

// Overwrites the record of each image that has detections, so a repeated call refreshes the map in
// place; records under other keys stay as they are.
void collectVisualizationRecords(const rigcal::CamCalibState& visual,
                                 VisualizationRecords& records) {
    for (const auto& [key, observations] : visual.detected_corners) {
        const rigcal::CornerProjections& projection = util::mapAt(visual.projected_corners, key);
        VisualizationRecord& record = records[key];
        record.corner_ids = observations.corner_ids;
        record.detected = observations.corners;
        record.reprojected_cam = projection.points;
        // Projections from an earlier camera-IMU phase would not belong to the new detections.
        record.reprojected_cam_imu.clear();
    }
}

// Walks the records rather than the projections, so an image known to the camera-IMU state alone
// adds no record.
void completeVisualizationRecords(const rigcal::CamImuCalibState& camImu,
                                  VisualizationRecords& records) {
    for (auto& [key, record] : records) {
        const auto projection = camImu.projected_corners.find(key);
        if (projection == camImu.projected_corners.end())
            record.reprojected_cam_imu.clear();
        else
            record.reprojected_cam_imu = projection->second.points;
    }
}

namespace {

// x, y and the distance to the detection of every corner's projection; all
// three empty when the image has no projection of this phase.
void projectedColumns(const VisualizationRecord& record, const rigcal::Points2d& projected,
                      nlohmann::json& xs, nlohmann::json& ys, nlohmann::json& errors) {
    // Set to arrays first because a default json value is null; the early return then leaves [] in
    // the output.
    xs = nlohmann::json::array();
    ys = nlohmann::json::array();
    errors = nlohmann::json::array();
    if (projected.empty())
        return;
    for (std::size_t k = 0; k < record.corner_ids.size(); ++k) {
        // The two lists are indexed differently: projected by corner id, detected by position.
        // With corner_ids {4, 7}, k = 1 compares projected[7] with detected[1]; a difference of
        // (3, 4) pixels gives an error of 5.
        const std::size_t id = static_cast<std::size_t>(record.corner_ids[k]);
        const Eigen::Vector2d& point = util::at(projected, id);
        xs.push_back(point.x());
        ys.push_back(point.y());
        errors.push_back((point - util::at(record.detected, k)).norm());
    }
}

}  // namespace

// Elements come out by time, then by camera. The dataset must be attached to visual, as its
// timestamps drive the loop.
nlohmann::json visualizationData(const rigcal::CamCalibState& visual, std::size_t cameraCount,
                                 const VisualizationRecords& records) {
    nlohmann::json data = nlohmann::json::array();
    const std::vector<std::int64_t>& timestamps = visual.dataset->imageTimestamps();
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        for (std::size_t j = 0; j < cameraCount; ++j) {
            const auto found = records.find({timestamps[i], j});
            // A missing camera-IMU projection does not exclude an image; a missing visual one
            // does.
            if (found == records.end() || found->second.corner_ids.empty() ||
                found->second.reprojected_cam.empty())
                continue;
            const VisualizationRecord& record = found->second;
            nlohmann::json element;
            element["camera_ind"] = j;
            // Position in the timestamp list, so skipped images leave gaps in the numbering.
            element["frame_ind"] = i;
            element["time"] = static_cast<double>(timestamps[i]) * 1e-9;
            element["corner_ids"] = record.corner_ids;
            nlohmann::json xs = nlohmann::json::array(), ys = nlohmann::json::array();
            for (std::size_t k = 0; k < record.corner_ids.size(); ++k) {
                const Eigen::Vector2d& point = util::at(record.detected, k);
                xs.push_back(point.x());
                ys.push_back(point.y());
            }
            element["detected_px"] = xs;
            element["detected_py"] = ys;
            // Three references into element are held at once. That works because nlohmann::json
            // stores objects in a std::map, where inserting a member leaves the others in place.
            projectedColumns(record, record.reprojected_cam, element["reprojected_cam_px"],
                             element["reprojected_cam_py"], element["error_cam"]);
            projectedColumns(record, record.reprojected_cam_imu, element["reprojected_cam_imu_px"],
                             element["reprojected_cam_imu_py"], element["error_cam_imu"]);
            data.push_back(std::move(element));
        }
    }
    return data;
}

void writeVisualizationData(const rigcal::CamCalibState& visual, std::size_t cameraCount,
                            const VisualizationRecords& records) {
    const nlohmann::json data = visualizationData(visual, cameraCount, records);
    writeTextFile(outputFolder(visual.cache_path) + "/visualization_data.json",
                  data.dump(4) + "\n");
}

}  // namespace calibration
}  // namespace tavirel
