/*
 * Sets up both passes over the corner records and implements the one that only measures error. For
 * each frame it chains the poses into a world-to-camera transform, projects the corners and adds
 * energy, norm and count to the running totals. With a reference set, it also tallies corners that
 * no longer project.
 */
#include "rigcal/optimization/poses_linearizer.hpp"

#include <variant>

namespace rigcal {

PosesLinearizer::PosesLinearizer(std::uint64_t opt_size, const FramePoses* poses,
                                 const CalibCommonData& common_data)
    : opt_size(opt_size), poses(poses) {
    this->common_data = common_data;
    accum.resetSystem(opt_size);
}

PosesErrorEvaluator::PosesErrorEvaluator(std::uint64_t opt_size, const FramePoses* poses,
                                         const CalibCommonData& common_data)
    : opt_size(opt_size), poses(poses) {
    this->common_data = common_data;
}

void PosesErrorEvaluator::accumulate_frame(const FrameCornerData& fcd,
                                           const CameraModelVariant& camera) {
    const SE3& T_w_i = poses->at(fcd.frame_time_ns);
    const SE3& T_i_c =
        common_data.calibration->T_imu_cam.at(static_cast<std::size_t>(fcd.camera_index));
    const Mat4 T_c_w = (T_w_i * T_i_c).inverse().matrix();
    double frame_error = 0.0, frame_reprojection_error = 0.0;
    int frame_points = 0;
    std::visit(
        [&](const auto& model) {
            using Model = std::decay_t<decltype(model)>;
            for (std::size_t i = 0; i < fcd.corners.size(); ++i) {
                double energy = 0.0, norm = 0.0;
                int count = 0;
                linearize_point<Model>(fcd.corners[i], fcd.corner_ids[i], T_c_w, model, nullptr,
                                       energy, count, norm);
                // next_corner runs on across frames and advances for every corner, so frames must
                // come in the order that filled reference_energy. If the reference holds 2.5 and
                // the corner now counts 0, lost_energy grows by 2.5 and lost_points by 1; a
                // negative reference is never counted as lost.
                if (reference_energy) {
                    const double before = reference_energy->at(next_corner);
                    if (count == 0 && before >= 0.0) {
                        lost_energy += before;
                        lost_points += 1;
                    }
                    ++next_corner;
                }
                frame_error += energy;
                frame_reprojection_error += norm;
                frame_points += count;
            }
        },
        camera.variant);
    error += frame_error;
    reprojection_error += frame_reprojection_error;
    num_points += frame_points;
}

}  // namespace rigcal
