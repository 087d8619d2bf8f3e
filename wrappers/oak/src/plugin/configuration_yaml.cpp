// The engine parameter text of a device configuration.

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "tavirel/dai_configuration.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace daiPlugin {
namespace {

// Strips spaces and tabs at both ends; text made of nothing else gives an empty string. " 12 " has
// its first kept character at 1 and its last at 2, so two characters remain.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The size test keeps a lone quote character from passing as its own closing quote.
bool isQuoted(const std::string& text) {
    return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
           text.back() == text.front();
}

// An internal parameter's value as the YAML value it reads as, so that numbers,
// booleans and flow lists keep their meaning. Text that does not read back as
// exactly itself (several documents, a parse error, a comment, a half-quoted
// scalar) is written as a quoted string, so nothing of it is lost.
void emitInternalValue(YAML::Emitter& out, const std::string& text) {
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(text);
    } catch (const YAML::Exception&) {
        // An empty list fails the size test below, so text that does not parse is quoted.
        documents.clear();
    }
    const std::string bare = trimmed(text);
    if (documents.size() != 1 || bare.empty() || text.find_first_of("\r\n#") != std::string::npos) {
        out << YAML::DoubleQuoted << text;
        return;
    }
    YAML::Node node = documents.front();
    // yaml-cpp tags a quoted scalar "!", which is how "12" in quotes stays text and does not
    // become a number.
    if (node.IsScalar() && node.Tag() == "!" && isQuoted(bare)) {
        out << YAML::DoubleQuoted << node.Scalar();  // meant as text
    } else if (node.IsScalar() && node.Tag() != "!" && node.Scalar() == bare) {
        // A bare 3.0 is written back bare. With an explicit tag, as in "!!int 5", the scalar
        // differs from the source text and the whole is quoted below.
        out << node.Scalar();
    } else if (node.IsNull() &&
               (bare == "~" || bare == "null" || bare == "Null" || bare == "NULL")) {
        out << YAML::Null;
    } else if ((node.IsSequence() && bare.front() == '[') ||
               (node.IsMap() && bare.front() == '{')) {
        node.SetStyle(YAML::EmitterStyle::Flow);
        out << node;
    } else {
        out << YAML::DoubleQuoted << text;
    }
}

}  // namespace

std::string configurationToYaml(const Configuration& c) {
    // Copied because the steps below append to it; the list is therefore written as the last key.
    std::vector<std::string> sets = c.parameterSets;
    if (c.fastVio)
        sets.push_back("fast-vio");

    YAML::Emitter out;
    // The first setting picks the words, the second their case; together they give True and False.
    out.SetBoolFormat(YAML::TrueFalseBool);
    out.SetBoolFormat(YAML::CamelCase);
    out << YAML::BeginMap;
    if (!c.useStereo)
        out << YAML::Key << "useStereo" << YAML::Value << false;
    if (c.useFeatureTracker)
        out << YAML::Key << "depthErrorScale" << YAML::Value << "0.1";
    if (c.useSlam) {
        out << YAML::Key << "useSlam" << YAML::Value << true;
        if (c.keyframeCandidateEveryNthFrame <= 0)
            util::throwHostError(
                "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        // With the feature tracker the interval is 0, as the device scripts built in the pipeline
        // then pick every nth image themselves.
        out << YAML::Key << "keyframeCandidateInterval" << YAML::Value
            << (c.useFeatureTracker ? 0 : c.keyframeCandidateEveryNthFrame);
        // A map to load wins over April tags: with both paths set, the tag path is not written.
        if (!c.mapLoadPath.empty()) {
            out << YAML::Key << "mapLoadPath" << YAML::Value << YAML::DoubleQuoted << c.mapLoadPath;
            sets.push_back("relocalization");
        } else if (!c.aprilTagPath.empty()) {
            out << YAML::Key << "aprilTagPath" << YAML::Value << YAML::DoubleQuoted
                << c.aprilTagPath;
            sets.push_back("april-tags");
        }
        if (!c.mapSavePath.empty()) {
            out << YAML::Key << "mapSavePath" << YAML::Value << YAML::DoubleQuoted << c.mapSavePath;
            out << YAML::Key << "computeStereoPointCloud" << YAML::Value << true;
            out << YAML::Key << "stereoPointCloudMaxDepth" << YAML::Value << "3.0";
            if (c.inputResolution == "800p")
                out << YAML::Key << "stereoPointCloudStride" << YAML::Value << 10;
        }
    }
    if (c.lowLatency)
        sets.push_back("low-latency");
    // Same condition as Plan::rectified in the pipeline; change both together, or the engine is
    // told something else than the graph delivers.
    if ((c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo)
        out << YAML::Key << "alreadyRectified" << YAML::Value << true;
    if (c.useVioAutoExposure)
        out << YAML::Key << "aeEnabled" << YAML::Value << true;
    for (const auto& entry : c.internalParameters) {
        // These two are switches for this plugin, read by isRae() and useRaeBackCameras(), and are
        // kept from the engine.
        if (entry.first == "isRae" || entry.first == "useRaeBackCameras")
            continue;
        out << YAML::Key << entry.first << YAML::Value;
        emitInternalValue(out, entry.second);
    }
    out << YAML::Key << "parameterSets" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const auto& set : sets)
        out << set;
    out << YAML::EndSeq << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

}  // namespace daiPlugin
}  // namespace tavirel
