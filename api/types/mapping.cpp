#include "tavirel/mapping.hpp"

namespace tavirel {
namespace mapping {

FrameSet::~FrameSet() = default;
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;

}  // namespace mapping
}  // namespace tavirel
