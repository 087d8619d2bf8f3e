/*
 * Turns element names into objects. Each public create function owns a constant table of name and
 * maker pairs for one interface and passes it to a shared lookup, which calls the matching maker
 * or throws. Adding an element takes a maker declared in element_factories.hpp and a row in the
 * right table.
 */
#include <utility>

#include "slam/registration/element_factories.hpp"

namespace registration {
namespace {

// A plain function pointer is enough because the makers carry no state.
template <class T>
using Maker = std::unique_ptr<T> (*)(const Parameters&);

// Takes the table by reference to an array, so its length and element type are deduced and a new
// row needs no other change. The search is linear and the match exact, including case: asking for
// the matcher "KdTreeMatcher" throws "Unknown matcher element: KdTreeMatcher". The kind serves
// only the message.
template <class T, std::size_t N>
std::unique_ptr<T> make(const char* kind, const std::pair<const char*, Maker<T>> (&table)[N],
                        const std::string& name, const Parameters& parameters) {
    for (const auto& entry : table)
        if (name == entry.first)
            return entry.second(parameters);
    throw InvalidElement(std::string("Unknown ") + kind + " element: " + name);
}

}  // namespace

// Defining the virtual destructors here, outside the class bodies, gives the interfaces a single
// home for their destructor code.
DataPointsFilter::~DataPointsFilter() = default;
Matcher::~Matcher() = default;
OutlierFilter::~OutlierFilter() = default;
ErrorMinimizer::~ErrorMinimizer() = default;
TransformationChecker::~TransformationChecker() = default;
Transformation::~Transformation() = default;
Inspector::~Inspector() = default;

std::unique_ptr<DataPointsFilter> createDataPointsFilter(const std::string& name,
                                                         const Parameters& parameters) {
    // Built once and shared by later calls; it is only read afterwards.
    static const std::pair<const char*, Maker<DataPointsFilter>> table[] = {
        {"OctreeGridDataPointsFilter", createOctreeGridFilter},
        {"SurfaceNormalDataPointsFilter", createSurfaceNormalFilter},
        {"ObservationDirectionDataPointsFilter", createObservationDirectionFilter},
        {"OrientNormalsDataPointsFilter", createOrientNormalsFilter},
        {"RemovePointsWithoutNormalsDataPointsFilter", createRemovePointsWithoutNormalsFilter},
        {"SpectralDecompositionDataPointsFilter", createSpectralDecompositionFilter},
    };
    return make("data-points filter", table, name, parameters);
}

std::unique_ptr<Matcher> createMatcher(const std::string& name, const Parameters& parameters) {
    // A one-row table keeps the lookup and the error message the same as for the other kinds.
    static const std::pair<const char*, Maker<Matcher>> table[] = {
        {"KDTreeMatcher", createKdTreeMatcher},
    };
    return make("matcher", table, name, parameters);
}

std::unique_ptr<OutlierFilter> createOutlierFilter(const std::string& name,
                                                   const Parameters& parameters) {
    static const std::pair<const char*, Maker<OutlierFilter>> table[] = {
        {"TrimmedDistOutlierFilter", createTrimmedDistOutlierFilter},
        {"SurfaceNormalOutlierFilter", createSurfaceNormalOutlierFilter},
    };
    return make("outlier filter", table, name, parameters);
}

std::unique_ptr<ErrorMinimizer> createErrorMinimizer(const std::string& name,
                                                     const Parameters& parameters) {
    static const std::pair<const char*, Maker<ErrorMinimizer>> table[] = {
        {"PointToPlaneWithCovErrorMinimizer", createPointToPlaneMinimizer},
        {"PointToPointWithCovErrorMinimizer", createPointToPointMinimizer},
    };
    return make("error minimizer", table, name, parameters);
}

std::unique_ptr<TransformationChecker> createTransformationChecker(const std::string& name,
                                                                   const Parameters& parameters) {
    // The checkers repeat these names when they open their ParameterReader, so a renamed entry
    // should be changed in checkers.cpp too.
    static const std::pair<const char*, Maker<TransformationChecker>> table[] = {
        {"CounterTransformationChecker", createCounterChecker},
        {"DifferentialTransformationChecker", createDifferentialChecker},
        {"BoundTransformationChecker", createBoundChecker},
    };
    return make("transformation checker", table, name, parameters);
}

std::unique_ptr<Transformation> createTransformation(const std::string& name,
                                                     const Parameters& parameters) {
    static const std::pair<const char*, Maker<Transformation>> table[] = {
        {"RigidTransformation", createRigidTransformation},
    };
    return make("transformation", table, name, parameters);
}

// Both entries take the same route, so a do-nothing inspector is asked for by name like any other;
// an empty name is an error, not a default.
std::unique_ptr<Inspector> createInspector(const std::string& name, const Parameters& parameters) {
    static const std::pair<const char*, Maker<Inspector>> table[] = {
        {"NullInspector", createNullInspector},
        {"PerformanceInspector", createPerformanceInspector},
    };
    return make("inspector", table, name, parameters);
}

}  // namespace registration
