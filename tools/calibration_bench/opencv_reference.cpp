/*
 * Fits OpenCV's camera models to the corners our runs detected and checks our intrinsics, stereo
 * pose and RMS against its results. Each run is first turned into matching lists of board points
 * and image points, limited to the frames our run posed, so both sides work from the same
 * detections. Single-camera fits come first; the pair is then fitted jointly, starting from a fit
 * of each camera. Every check prints its own line and is folded into one verdict. The closing
 * table beside the published intrinsics is only printed and does not affect that verdict.
 */
#include "tools/calibration_bench/opencv_reference.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include <Eigen/Core>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

namespace calibration_bench {
namespace {

// The outer index is the view and the inner one the corner: object[v][i], left[v][i] and, for a
// pair, right[v][i] are the same board corner. OpenCV needs these lengths equal within each view.
// `right` stays empty for a single camera.
struct Views {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> left, right;
};

// The corners of the frames our run posed, as OpenCV takes them; for a pair
// only the corners both images hold, in the same order.
Views viewsOf(const RunResult& run, bool pair) {
    Views views;
    for (const std::int64_t t : run.frameTimes) {
        // A frame our run could not pose is left out, so that OpenCV is not given views missing
        // from our own figures.
        if (!run.framePoses.count(t))
            continue;
        // Corners are keyed by frame time and camera index; 0 fills the left lists and 1 the right
        // ones.
        const auto first = run.corners.find({t, 0});
        if (first == run.corners.end() || first->second.corners.empty())
            continue;
        // Stays null for a single camera, which switches off the matching below and keeps every
        // left corner.
        const rigcal::CornerObservations* second = nullptr;
        if (pair) {
            const auto it = run.corners.find({t, 1});
            if (it == run.corners.end() || it->second.corners.empty())
                continue;
            second = &it->second;
        }
        std::vector<cv::Point3f> object;
        std::vector<cv::Point2f> left, right;
        for (std::size_t i = 0; i < first->second.corners.size(); ++i) {
            const int id = first->second.corner_ids[i];
            std::size_t j = 0;
            if (second) {
                // Matches by corner id, not by position. With left ids 3, 4, 7 and right ids 4, 7,
                // 8, corner 3 is skipped, 4 pairs with right position 0 and 7 with position 1,
                // giving two corners in the left image's order.
                while (j < second->corner_ids.size() && second->corner_ids[j] != id)
                    ++j;
                if (j == second->corner_ids.size())
                    continue;
                // Added only once the match is certain, and nothing below skips the corner, so the
                // three lists stay equally long.
                right.emplace_back(static_cast<float>(second->corners[j].x()),
                                   static_cast<float>(second->corners[j].y()));
            }
            // The id is also the index into the board's points. Only the first three of the four
            // components are passed on.
            const Eigen::Vector4d& p = run.targetPoints[static_cast<std::size_t>(id)];
            object.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                static_cast<float>(p.z()));
            left.emplace_back(static_cast<float>(first->second.corners[i].x()),
                              static_cast<float>(first->second.corners[i].y()));
        }
        views.object.push_back(object);
        views.left.push_back(left);
        if (pair)
            views.right.push_back(right);
    }
    return views;
}

struct Mono {
    cv::Mat K, D;
    double rms = 0.0;         // as calibrateCamera returns it
    double recomputed = 0.0;  // from its own poses, the way ours is computed
};

// Stops after 200 iterations or once a step changes less than DBL_EPSILON, whichever comes first.
// The tiny threshold lets the fit settle, so that differences from ours do not come from stopping
// early.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, DBL_EPSILON);

// Fits one camera. The image points are passed apart from `views` so that the same board points
// serve the left and the right camera of a pair.
Mono calibrate(const Views& views, const std::vector<std::vector<cv::Point2f>>& image,
               cv::Size size, int flags, int coefficients) {
    Mono m;
    // Without CALIB_USE_INTRINSIC_GUESS the identity is no starting guess for the focal lengths.
    // With CALIB_FIX_ASPECT_RATIO, however, OpenCV takes fx/fy from this matrix, so the ones on
    // the diagonal hold the ratio at 1.
    m.K = cv::Mat::eye(3, 3, CV_64F);
    m.D = cv::Mat::zeros(coefficients, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    m.rms =
        cv::calibrateCamera(views.object, image, size, m.K, m.D, rvecs, tvecs, flags, kCriteria);
    // Sums squared distances and divides by the number of corners, not of coordinates. Errors of
    // (3, 4) and (0, 0) px give 25 over 2 corners, so an RMS of about 3.54 px.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t v = 0; v < views.object.size(); ++v) {
        std::vector<cv::Point2f> projected;
        cv::projectPoints(views.object[v], rvecs[v], tvecs[v], m.K, m.D, projected);
        for (std::size_t i = 0; i < projected.size(); ++i) {
            const cv::Point2f d = projected[i] - image[v][i];
            sum += static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y;
            ++count;
        }
    }
    m.recomputed = std::sqrt(sum / static_cast<double>(count));
    return m;
}

void printCoefficients(const char* who, const Eigen::VectorXd& values) {
    std::printf("    %-8s", who);
    for (Eigen::Index i = 0; i < values.size(); ++i)
        std::printf(" %+.5f", values[i]);
    std::printf("\n");
}

// Returns what it was given, so a caller can print a line and fold in the verdict in one
// statement.
bool check(bool ok, const char* what) {
    std::printf("    %-60s %s\n", what, ok ? "met" : "MISSED");
    return ok;
}

// One camera of ours against one OpenCV model.
bool compareMono(const char* title, const RunResult& ours, const Mono& cv, int coefficients) {
    // The order is fx, fy, cx, cy, then the distortion coefficients from index 4 on.
    const Eigen::VectorXd p = ours.calibration.intrinsics.at(0).intrinsicsVector();
    const double fx = cv.K.at<double>(0, 0), fy = cv.K.at<double>(1, 1);
    std::printf("\n%s (%zu views, %zu corners, %zu of them outside our model's valid field)\n",
                title, ours.posedFrames, ours.residuals, ours.outsideValid);
    std::printf("    %-8s %10s %10s %9s %9s %10s\n", "", "fx", "fy", "cx", "cy", "rms px");
    std::printf("    %-8s %10.4f %10.4f %9.4f %9.4f %10.6f\n", "ours", p[0], p[1], p[2], p[3],
                ours.reprojectionRms);
    std::printf("    %-8s %10.4f %10.4f %9.4f %9.4f %10.6f (returned %.6f)\n", "OpenCV", fx, fy,
                cv.K.at<double>(0, 2), cv.K.at<double>(1, 2), cv.recomputed, cv.rms);
    // `coefficients` is how many are shown. For radtan4 that is four, although OpenCV's vector has
    // five: the last is k3, which is held at zero. Both sides list k1 k2 p1 p2 first, so the
    // columns line up.
    Eigen::VectorXd ourCoefficients = p.segment(4, coefficients);
    Eigen::VectorXd theirs(coefficients);
    for (int i = 0; i < coefficients; ++i)
        theirs[i] = cv.D.at<double>(i);
    printCoefficients("ours", ourCoefficients);
    printCoefficients("OpenCV", theirs);
    // Relative to OpenCV's value: 500.4 against 500 differs by 0.0008 and passes, 501 against 500
    // by 0.002 and misses.
    const double dfx = std::abs(p[0] - fx) / fx, dfy = std::abs(p[1] - fy) / fy;
    std::printf("    focal lengths differ by %.4f %% and %.4f %%\n", 100.0 * dfx, 100.0 * dfy);
    bool ok = check(dfx < 0.001 && dfy < 0.001, "focal lengths within 0.1 % of OpenCV's");
    // `&=` on bools still evaluates the right side, so this line is printed even after a focal
    // length miss. The RMS is compared with the recomputed figure and has no tolerance; an equal
    // value passes.
    ok &= check(ours.reprojectionRms <= cv.recomputed, "our RMS at most OpenCV's");
    return ok;
}

}  // namespace

Comparison compareWithOpenCv(const RunResult& radtan4, const RunResult& radtan8,
                             const RunResult& pair, const std::string& intrinsicsFile) {
    Comparison result;
    // Camera 0 of the radtan4 run gives the image size for every fit below, the right camera's
    // included, so all the recordings must share one resolution.
    const auto& resolution = radtan4.calibration.resolution.at(0);
    const cv::Size size(resolution.first, resolution.second);
    std::printf("\n--- Side by side with OpenCV on our corners (opencv-doc chessboards)\n");

    const Views left = viewsOf(radtan4, false);
    const Mono four = calibrate(left, left.left, size, cv::CALIB_FIX_K3, 5);
    result.passed &= compareMono(
        "Left camera: pinhole-radtan4 against calibrateCamera with "
        "k1 k2 p1 p2 (CALIB_FIX_K3)",
        radtan4, four, 4);
    // Built anew from the radtan8 run, because its set of posed frames need not equal that of the
    // radtan4 run.
    const Views left8 = viewsOf(radtan8, false);
    // The rational model adds k4, k5 and k6 and leaves k3 free, which makes eight coefficients.
    const Mono rational = calibrate(left8, left8.left, size, cv::CALIB_RATIONAL_MODEL, 8);
    result.passed &= compareMono(
        "Left camera: pinhole-radtan8 against calibrateCamera with "
        "CALIB_RATIONAL_MODEL",
        radtan8, rational, 8);

    // The pair, each camera started from its own calibration.
    const Views both = viewsOf(pair, true);
    // These two fits use only the corners both images hold and supply the starting values for the
    // joint fit.
    Mono first = calibrate(both, both.left, size, cv::CALIB_FIX_K3, 5);
    Mono second = calibrate(both, both.right, size, cv::CALIB_FIX_K3, 5);
    cv::Mat R, T, E, F;
    // Overwrites K and D of both cameras with the jointly refined values, which the table and
    // checks below read; the `rms` fields still belong to the separate fits. Without the guess
    // flag the starting values would be ignored.
    const double stereoRms = cv::stereoCalibrate(
        both.object, both.left, both.right, first.K, first.D, second.K, second.D, size, R, T, E, F,
        cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_K3, kCriteria);
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    cv::cv2eigen(R, rotation);
    cv::cv2eigen(T, translation);
    // OpenCV's (R, T) takes points of the left camera into the right one's.
    const rigcal::SE3 ours =
        (pair.calibration.T_imu_cam[0].inverse() * pair.calibration.T_imu_cam[1]).inverse();
    // The logarithm of the remaining rotation is a vector whose length is the angle in radians. A
    // length of 0.0005 gives about 0.029 deg and meets the 0.05 deg limit, 0.001 gives about 0.057
    // and misses it.
    const double angle =
        (rigcal::SO3::fromMatrix(rotation).inverse() * ours.so3()).log().norm() * 180.0 / M_PI;
    // The length of the translation is the same in either direction of the transform, so only the
    // angle depends on inverting ours first.
    const double baselineOurs = ours.translation().norm(), baselineCv = translation.norm();
    std::printf(
        "\nPair: pinhole-radtan4 against stereoCalibrate with the intrinsics free, k3 fixed "
        "(%zu views, %zu corners)\n",
        pair.posedFrames, pair.residuals);
    std::printf("    %-8s %10s %10s %10s %10s %11s %10s\n", "", "fx left", "fy left", "fx right",
                "fy right", "baseline m", "rms px");
    const Eigen::VectorXd p0 = pair.calibration.intrinsics[0].intrinsicsVector();
    const Eigen::VectorXd p1 = pair.calibration.intrinsics[1].intrinsicsVector();
    std::printf("    %-8s %10.4f %10.4f %10.4f %10.4f %11.6f %10.6f\n", "ours", p0[0], p0[1], p1[0],
                p1[1], baselineOurs, pair.reprojectionRms);
    std::printf("    %-8s %10.4f %10.4f %10.4f %10.4f %11.6f %10.6f\n", "OpenCV",
                first.K.at<double>(0, 0), first.K.at<double>(1, 1), second.K.at<double>(0, 0),
                second.K.at<double>(1, 1), baselineCv, stereoRms);
    // The largest of the four relative differences, so one check covers both focal lengths of both
    // cameras.
    const double focal =
        std::max({std::abs(p0[0] - first.K.at<double>(0, 0)) / first.K.at<double>(0, 0),
                  std::abs(p0[1] - first.K.at<double>(1, 1)) / first.K.at<double>(1, 1),
                  std::abs(p1[0] - second.K.at<double>(0, 0)) / second.K.at<double>(0, 0),
                  std::abs(p1[1] - second.K.at<double>(1, 1)) / second.K.at<double>(1, 1)});
    // A baseline of 0.1004 m against 0.1 m differs by 0.004, within the 0.005 limit.
    const double baseline = std::abs(baselineOurs - baselineCv) / baselineCv;
    std::printf(
        "    rotation differs by %.4f deg, baseline by %.4f %%, focal lengths by at most "
        "%.4f %%\n",
        angle, 100.0 * baseline, 100.0 * focal);
    result.passed &= check(focal < 0.001, "focal lengths within 0.1 % of OpenCV's");
    result.passed &= check(angle < 0.05, "stereo rotation within 0.05 deg");
    result.passed &= check(baseline < 0.005, "baseline within 0.5 %");
    result.passed &= check(pair.reprojectionRms <= stereoRms, "our RMS at most OpenCV's");

    // opencv-doc's own calibration of the left camera: the aspect ratio
    // fixed and five coefficients.
    cv::FileStorage file(intrinsicsFile, cv::FileStorage::READ);
    // A file that cannot be opened only drops this table; the verdict stands as it is.
    if (file.isOpened()) {
        cv::Mat K, D;
        double error = 0.0;
        file["camera_matrix"] >> K;
        file["distortion_coefficients"] >> D;
        file["avg_reprojection_error"] >> error;
        // Refits the same left corners under the file's conditions: equal focal lengths and k3
        // free, since CALIB_FIX_K3 is not given. This row helps tell the effect of other corners
        // from that of another model.
        const Mono fixedAspect = calibrate(left, left.left, size, cv::CALIB_FIX_ASPECT_RATIO, 5);
        const Eigen::VectorXd p4 = radtan4.calibration.intrinsics[0].intrinsicsVector();
        const Eigen::VectorXd p8 = radtan8.calibration.intrinsics[0].intrinsicsVector();
        std::printf("\nLeft camera beside left_intrinsics.yml\n");
        std::printf("    %-44s %9s %9s %9s %9s %8s\n", "", "fx", "fy", "cx", "cy", "px");
        std::printf("    %-44s %9.3f %9.3f %9.3f %9.3f %8.4f\n",
                    "left_intrinsics.yml (aspect fixed, 5 coeffs)", K.at<double>(0, 0),
                    K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2), error);
        std::printf("    %-44s %9.3f %9.3f %9.3f %9.3f %8.4f\n",
                    "OpenCV on our corners, aspect fixed, 5 coeffs", fixedAspect.K.at<double>(0, 0),
                    fixedAspect.K.at<double>(1, 1), fixedAspect.K.at<double>(0, 2),
                    fixedAspect.K.at<double>(1, 2), fixedAspect.recomputed);
        std::printf("    %-44s %9.3f %9.3f %9.3f %9.3f %8.4f\n", "ours, pinhole-radtan4", p4[0],
                    p4[1], p4[2], p4[3], radtan4.reprojectionRms);
        std::printf("    %-44s %9.3f %9.3f %9.3f %9.3f %8.4f\n", "ours, pinhole-radtan8", p8[0],
                    p8[1], p8[2], p8[3], radtan8.reprojectionRms);
        std::printf(
            "    (the file's error is OpenCV's sample's own figure over its own corners)\n");
    }
    return result;
}

}  // namespace calibration_bench
