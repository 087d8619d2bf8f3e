#ifndef TAVIREL_UTIL_CONSTANT_TABLES_HPP
#define TAVIREL_UTIL_CONSTANT_TABLES_HPP

// Constant tables and texts shared by the filter, the recorder, the replay and
// the VIO initialisation. Built at load time without opening a file or
// starting a thread; never changed.

#include <array>
#include <cstddef>
#include <map>
#include <string>

namespace util {

// 0.95 quantiles of the chi-square distribution for 0 to 200 degrees of
// freedom; entry 0 is 0. The filter's gates reject a measurement whose
// normalised squared innovation exceeds the entry of its dimension.
constexpr std::size_t kChiSquareTableSize = 201;
extern const std::array<double, kChiSquareTableSize> kChiSquare95;

// Checked read: a dimension above 200 is std::out_of_range "invalid vector subscript".
double chiSquare95(std::size_t degreesOfFreedom);

// Layouts of recorded binary descriptor files: "64Bfffffii" 0, "64BfffBB" 1.
const std::map<std::string, int>& descriptorLayouts();
// Checked lookup: an unknown name is std::out_of_range "invalid map<K, T> key".
int descriptorLayoutNumber(const std::string& name);

// Extension of the recorder's binary feature files.
extern const char* const kBinaryFeatureExtension;  // "bin"
// Prefix of the VIO initialisation's warnings.
extern const char* const kVioInitWarningPrefix;  // "VIO init"

}  // namespace util

#endif
