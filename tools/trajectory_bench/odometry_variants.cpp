/*
 * Turns the names of odometry paths into named YAML fragments. odometryVariants resolves each
 * requested name through odometryPath before it appends the settings comparisons, so an unknown
 * name throws and no partial list is returned.
 */
#include "tools/trajectory_bench/odometry_variants.hpp"

#include "util/error.hpp"

namespace bench {

namespace {

// Each fragment ends in a newline, so joined fragments stay one key per line.
constexpr const char* kOptimization = "aftVio: true\n";
constexpr const char* kSlam = "useSlam: true\n";

}  // namespace

OdometryVariant odometryPath(const std::string& name) {
    if (name == "filter")
        return {"filter", ""};
    if (name == "slam")
        return {"slam", kSlam};
    if (name == "slam-lba")
        return {"slam-lba", std::string(kSlam) + "localBundleAdjustment: true\n"};
    if (name == "optim")
        return {"optim", kOptimization};
    if (name == "optim-slam")
        return {"optim-slam", std::string(kOptimization) + kSlam};
    util::throwError("no odometry path `%s` (filter, slam, slam-lba, optim or optim-slam)",
                     name.c_str());
}

std::vector<OdometryVariant> odometryVariants(const std::vector<std::string>& paths,
                                              const std::string& sequence, bool settings) {
    std::vector<OdometryVariant> variants;
    bool optimization = false;
    for (const std::string& name : paths) {
        variants.push_back(odometryPath(name));
        // Only the exact name counts: optim-slam alone adds no settings variants, and optim given
        // twice adds them once, though it is listed twice itself.
        optimization = optimization || name == "optim";
    }
    if (optimization && settings && (sequence == "stereo-walk" || sequence == "mono-walk")) {
        const std::string base = kOptimization;
        variants.push_back({"opt-fullm", base + "fullMarginalization: true\n"});
        variants.push_back(
            {"opt-thin", base + "keyFrameThinningWindow: 4\nkeyFrameThinningStride: 2\n"});
        variants.push_back({"opt-stat", base + "removeStationaryKeyFrames: true\n"});
    }
    return variants;
}

}  // namespace bench
