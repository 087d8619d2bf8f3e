/*
 * Declares one maker function for each registration element, grouped by the interface it returns.
 * The registry stores these functions in its tables, so the concrete classes can stay hidden in
 * their own source files.
 */
#ifndef TAVIREL_SLAM_REGISTRATION_ELEMENT_FACTORIES_HPP
#define TAVIREL_SLAM_REGISTRATION_ELEMENT_FACTORIES_HPP

// The makers of the individual elements, one per element name; the registry
// (element_registry.cpp) dispatches to them by name. Internal to the layer.

#include <memory>

#include "slam/registration/elements.hpp"

namespace registration {

// Return type and parameter list must match the registry's Maker pointer type for this interface;
// a different signature would not fit its table.
std::unique_ptr<DataPointsFilter> createOctreeGridFilter(const Parameters& parameters);
std::unique_ptr<DataPointsFilter> createSurfaceNormalFilter(const Parameters& parameters);
std::unique_ptr<DataPointsFilter> createObservationDirectionFilter(const Parameters& parameters);
std::unique_ptr<DataPointsFilter> createOrientNormalsFilter(const Parameters& parameters);
std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter(
    const Parameters& parameters);
std::unique_ptr<DataPointsFilter> createSpectralDecompositionFilter(const Parameters& parameters);

std::unique_ptr<Matcher> createKdTreeMatcher(const Parameters& parameters);
std::unique_ptr<OutlierFilter> createTrimmedDistOutlierFilter(const Parameters& parameters);
std::unique_ptr<OutlierFilter> createSurfaceNormalOutlierFilter(const Parameters& parameters);

// Registered under the longer names PointToPlaneWithCovErrorMinimizer and
// PointToPointWithCovErrorMinimizer, which are the ones a chain description must use.
std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(const Parameters& parameters);
std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer(const Parameters& parameters);

// The checkers, the rigid transformation and the inspectors below are all defined in checkers.cpp.
std::unique_ptr<TransformationChecker> createCounterChecker(const Parameters& parameters);
std::unique_ptr<TransformationChecker> createDifferentialChecker(const Parameters& parameters);
std::unique_ptr<TransformationChecker> createBoundChecker(const Parameters& parameters);

std::unique_ptr<Transformation> createRigidTransformation(const Parameters& parameters);
std::unique_ptr<Inspector> createNullInspector(const Parameters& parameters);
std::unique_ptr<Inspector> createPerformanceInspector(const Parameters& parameters);

}  // namespace registration

#endif
