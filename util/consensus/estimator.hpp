#ifndef TAVIREL_UTIL_CONSENSUS_ESTIMATOR_HPP
#define TAVIREL_UTIL_CONSENSUS_ESTIMATOR_HPP

// What a model estimator offers the sample-consensus runs: models from minimal
// samples (and from larger sets), the error of one datum under a model and
// the residuals of all data. Estimators may keep scratch storage between
// calls, so one estimator serves one consensus object on one thread.

#include <cstddef>
#include <vector>

namespace util {
namespace consensus {

template <class DatumT, class ModelT>
class Estimator {
public:
    using Datum = DatumT;
    using Model = ModelT;

    virtual ~Estimator() = default;
    // Data in a minimal sample.
    virtual int sampleSize() const = 0;
    // Models of a minimal sample (appended to `models`, which the caller
    // clears); false when the sample gives none.
    virtual bool estimateModel(const std::vector<Datum>& data, std::vector<Model>& models) = 0;
    // Models of more than a minimal sample.
    virtual bool estimateModelNonMinimal(const std::vector<Datum>& data,
                                         std::vector<Model>& models) = 0;
    // Improves a model on its inliers; the default keeps it.
    virtual bool refineModel(const std::vector<Datum>& /*data*/, Model& /*model*/) { return true; }
    // Error of one datum; the quality measures compare it with their threshold.
    virtual double error(const Datum& datum, const Model& model) const = 0;
    // Errors of every datum, in order.
    virtual void residuals(const std::vector<Datum>& data, const Model& model,
                           std::vector<double>& out) const {
        out.resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            out[i] = error(data[i], model);
    }
    // Errors of the `count` data from `data` on, into `out`, for scoring
    // against the threshold `cap`: an error not below `cap` may come out as
    // any value not below it (the quality measures count all of those
    // alike), so an estimator may skip work for data that cannot be inliers.
    // The default is `error` for each datum.
    virtual void cappedResiduals(const Datum* data, std::size_t count, const Model& model,
                                 double /*cap*/, double* out) const {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = error(data[i], model);
    }
    // Models that fail this are not scored.
    virtual bool isValidModel(const Model& /*model*/) const { return true; }
};

}  // namespace consensus
}  // namespace util

#endif
