/*
 * Turns a lidar model name into its numeric id by exact comparison with a fixed list.
 */
#include "util/lidar_model.hpp"

#include "util/error.hpp"

namespace util {

int parseLidarModel(const std::string& name) {
    // The position is the id, so reordering or inserting names would renumber the models.
    static const char* const kNames[] = {
        "Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT",
    };
    for (int id = 0; id < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])); ++id) {
        if (name == kNames[id]) return id;
    }
    throwError("Unknown lidar model `%s`.", name.c_str());
}

}  // namespace util
