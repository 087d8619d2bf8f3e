/*
 * Reads two on/off switches out of the free-form internal parameters. A missing key counts as off,
 * and so does text other than "true" or "True": "1" or "TRUE" leaves the switch off.
 */
#include "tavirel/dai_configuration.hpp"

#include <string>

namespace tavirel {
namespace daiPlugin {
namespace {

bool switchIsOn(const Configuration& configuration, const std::string& key) {
    auto it = configuration.internalParameters.find(key);
    return it != configuration.internalParameters.end() &&
           (it->second == "true" || it->second == "True");
}

}  // namespace

bool isRae(const Configuration& configuration) {
    return switchIsOn(configuration, "isRae");
}

bool useRaeBackCameras(const Configuration& configuration) {
    return switchIsOn(configuration, "useRaeBackCameras");
}

}  // namespace daiPlugin
}  // namespace tavirel
